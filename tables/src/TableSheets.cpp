#include "TableSheets.h"

#include "tables/AlertSheetPresenter.h"

#include "platform/Localization.h"

#include <QPointer>
#include <QWidget>

namespace sorvel {

namespace {

QString localized(const char* text)
{
    return QString::fromStdString(platform::localized(text));
}

} // namespace

void showTableSheet(AlertSheetPresenter& alerts, const QObject* owner, QWidget* table, const char* title,
                    const char* text, SheetButtons buttons, std::function<void(int button)> answer)
{
    const QStringList titles = buttons == SheetButtons::Ok ? QStringList{localized("OK")}
                                                           : QStringList{localized("No"), localized("Yes")};
    QPointer<const QObject> alive(owner);
    QPointer<QWidget> view(table);
    alerts.beginSheet(table ? table->window() : nullptr, AlertSheet{localized(title), localized(text), titles},
                      [alive, view, answer = std::move(answer)](int button) {
                          if (!alive)
                              return;
                          if (view && view->window()) {
                              view->window()->raise();
                              view->window()->activateWindow();
                          }
                          if (answer)
                              answer(button);
                      });
}

} // namespace sorvel
