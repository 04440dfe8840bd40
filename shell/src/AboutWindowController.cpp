#include "shell/AboutWindowController.h"

#include "platform/Version.h"
#include "shell/ShellText.h"

#include <QCloseEvent>
#include <QDate>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace sorvel {

namespace {

// A title and a close button only: the window has nothing to show larger.
constexpr Qt::WindowFlags kAboutWindowFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

} // namespace

AboutWindowController::AboutWindowController(QWidget* parent) : QWidget(parent, kAboutWindowFlags)
{
    setObjectName("aboutWindow");
    setWindowTitle(ShellText::localized("About Sorvel"));
    title = new QLabel(this);
    title->setObjectName("titleLabel");
    version = new QLabel(this);
    version->setObjectName("versionLabel");
    copyright = new QLabel(this);
    copyright->setObjectName("copyrightLabel");
    auto* layout = new QVBoxLayout(this);
    // The window keeps the size its texts need: neither the user nor the
    // window manager resizes it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    for (QLabel* label : {title, version, copyright}) {
        label->setAlignment(Qt::AlignHCenter);
        layout->addWidget(label);
    }
    // Escape and Ctrl+W close it from the keyboard, also where no window
    // manager offers a close button.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &AboutWindowController::closeWindow);
    }
    windowDidLoad();
}

void AboutWindowController::windowDidLoad()
{
    auto font = [](int points) {
        QFont f(QStringLiteral("Myriad Web Pro"));
        f.setPointSize(points);
        return f;
    };
    version->setFont(font(24));
    title->setFont(font(36));
    copyright->setFont(font(10));

    title->setText(QStringLiteral("Sorvel"));
    version->setText(ShellText::format(ShellText::localized("Version %@ (%@)"),
                                       {ShellText::fromStd(platform::shortVersionString()),
                                        ShellText::fromStd(platform::bundleVersion())}));
    copyright->setText(ShellText::format(ShellText::localized("Copyright © %d the Sorvel developers"),
                                         {QString::number(QDate::currentDate().year())}));
    adjustSize();
}

void AboutWindowController::centerWindow(const QWidget* reference)
{
    const QScreen* screen = reference && reference->screen() ? reference->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void AboutWindowController::closeWindow()
{
    hide();
}

void AboutWindowController::closeEvent(QCloseEvent* event)
{
    // Kept for the next About: hidden, not closed.
    event->ignore();
    hide();
}

} // namespace sorvel
