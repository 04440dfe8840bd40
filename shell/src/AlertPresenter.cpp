#include "shell/AlertPresenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace sorvel {

namespace {

QMessageBox* makeBox(QWidget* parent, const Alert& alert)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(alert.style == Alert::Style::Critical ? QMessageBox::Critical : QMessageBox::Warning);
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    for (int i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* button = box->addButton(alert.buttons[i], QMessageBox::AcceptRole);
        button->setProperty("alertButtonIndex", i);
        if (i == 0)
            box->setDefaultButton(button);
    }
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
