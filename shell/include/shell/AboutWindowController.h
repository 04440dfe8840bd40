#pragma once

// The About window: the program's title, its version ("Version <short>
// (<build>)") and a copyright notice with the current year. Its size is
// fixed to what the texts need (no resizing, no maximize button). Made once
// and kept; closing it only hides it.
//
// Thread safety: a widget; main thread only.

#include <QWidget>

class QLabel;

namespace sorvel {

class AboutWindowController : public QWidget {
    Q_OBJECT

public:
    explicit AboutWindowController(QWidget* parent = nullptr);

    QLabel* versionLabel() const { return version; }
    QLabel* titleLabel() const { return title; }
    QLabel* copyrightLabel() const { return copyright; }

    // Centres the window on the screen of `reference` (or the primary screen).
    void centerWindow(const QWidget* reference = nullptr);

public slots:
    void closeWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();

    QLabel* version = nullptr;
    QLabel* title = nullptr;
    QLabel* copyright = nullptr;
};

} // namespace sorvel
