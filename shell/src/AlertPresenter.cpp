#include "shell/AlertPresenter.h"

#include "shell/ShellText.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace sorvel {

namespace {

QMessageBox::Icon iconFor(Alert::Style style)
{
    switch (style) {
    case Alert::Style::Informational:
        return QMessageBox::Information;
    case Alert::Style::Warning:
        return QMessageBox::Warning;
    case Alert::Style::Critical:
        return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

// Puts the accessory view between the texts and the buttons.
void addAccessoryView(QMessageBox* box, QWidget* accessory)
{
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    auto* buttons = box->findChild<QDialogButtonBox*>();
    const int index = grid && buttons ? grid->indexOf(buttons) : -1;
    if (index < 0) {
        accessory->setParent(box);
        accessory->show();
        return;
    }
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    grid->removeWidget(buttons);
    grid->addWidget(accessory, row, 0, 1, grid->columnCount(), Qt::AlignCenter);
    grid->addWidget(buttons, row + 1, column, rowSpan, columnSpan);
    // It may have been hidden while it waited elsewhere.
    accessory->show();
}

// The widest a line of an alert's text may make the box before it wraps.
constexpr int kMaximumTextWidth = 560;

// Alert texts often carry what a server answered or a file held; markup in
// them is shown as typed, never interpreted. Each text label is also made
// wide enough for its longest line (up to a limit), so that a short box does
// not wrap a host name or a stream name into a narrow column.
void showTextsPlain(QMessageBox* box)
{
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        int widest = 0;
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
        label->setMinimumWidth(std::min(widest + 1, kMaximumTextWidth));
    }
}

QMessageBox* makeBox(QWidget* parent, const Alert& alert)
{
    auto* box = new QMessageBox(parent);
    // Titled by the application, whatever the program file is called.
    box->setWindowTitle(QStringLiteral("Sorvel"));
    box->setIcon(iconFor(alert.style));
    // Texts may carry what a server sent (an error message, a listed name):
    // shown as they are, never read as markup or links.
    box->setTextFormat(Qt::PlainText);
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    const QString cancel = ShellText::localized("Cancel");
    for (int i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* button = box->addButton(alert.buttons[i], QMessageBox::AcceptRole);
        button->setProperty("alertButtonIndex", i);
        if (i == alert.defaultButton)
            box->setDefaultButton(button);
        // Escape answers Cancel wherever a confirmation offers it.
        if (alert.buttons[i] == cancel)
            box->setEscapeButton(button);
    }
    showTextsPlain(box);
    if (alert.accessoryView)
        addAccessoryView(box, alert.accessoryView);
    return box;
}

int pressedIndex(const QMessageBox* box)
{
    const QAbstractButton* clicked = box->clickedButton();
    return clicked ? clicked->property("alertButtonIndex").toInt() : -1;
}

} // namespace

int MessageBoxAlertPresenter::runModal(const Alert& alert)
{
    std::unique_ptr<QMessageBox> box(makeBox(nullptr, alert));
    box->exec();
    return pressedIndex(box.get());
}

void MessageBoxAlertPresenter::beginSheet(QWidget* window, const Alert& alert,
                                          std::function<void(int button)> completion)
{
    QMessageBox* box = makeBox(window, alert);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, completion = std::move(completion)](int) { completion(pressedIndex(box)); });
    box->open();
}

} // namespace sorvel
