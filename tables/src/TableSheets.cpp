/*
 * Localises a sheet's texts, hands it to the presenter and wraps the caller's answer in checks,
 * because the sheet may end long after this call returned.
 */
#include "TableSheets.h"

#include "tables/AlertSheetPresenter.h"

#include "LocalizedText.h"

#include <QPointer>
#include <QWidget>

namespace sorvel {

void showTableSheet(AlertSheetPresenter& alerts, const QObject* owner, QWidget* table, const char* title,
                    const char* text, SheetButtons buttons, std::function<void(int button)> answer)
{
    const QStringList titles = buttons == SheetButtons::Ok ? QStringList{localizedText("OK")}
                                                           : QStringList{localizedText("No"), localizedText("Yes")};
    // These become null when their object is destroyed, where captured raw pointers would dangle.
    QPointer<const QObject> alive(owner);
    QPointer<QWidget> view(table);
    alerts.beginSheet(table ? table->window() : nullptr, AlertSheet{localizedText(title), localizedText(text), titles},
                      [alive, view, answer = std::move(answer)](int button) {
                          if (!alive)
                              return;
                          // A table that is gone only skips the raising; the answer still runs as
                          // long as the owner lives.
                          if (view && view->window()) {
                              view->window()->raise();
                              view->window()->activateWindow();
                          }
                          if (answer)
                              answer(button);
                      });
}

} // namespace sorvel
