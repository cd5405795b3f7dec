// The program's own title bar for its fixed-size windows on Wayland.
//
// Where the compositor leaves the decorations to the program (weston,
// GNOME), Qt draws a title bar of its own, and that one offers maximise
// on every window, a fixed-size one included: the button turns into
// "restore" and does nothing. There the fixed-size windows (the main
// window, the work dialogs, the message boxes) are made frameless and get
// this title bar instead: the window's title, minimise and close; dragging
// it moves the window. On X11, and under compositors that decorate the
// windows themselves, it is never used.
#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

// True on Wayland when Qt would draw the windows' decorations itself; the
// answer is found once (a throwaway window that is never mapped) and kept.
bool UseOwnTitleBar();

// Adds the title bar to the top of window (a top-level widget of fixed
// size) and makes it frameless, when UseOwnTitleBar(); otherwise does
// nothing. The window grows by the bar's height: a window with a layout
// gets the bar as its layout's menu bar, one without has its children
// moved down.
void AddOwnTitleBar(QWidget *window);

class OwnTitleBar final : public QWidget {
    Q_OBJECT

public:
    explicit OwnTitleBar(QWidget *window);

    QString title() const;
    QLabel *titleLabel() const { return title_; }
    QToolButton *minimiseButton() const { return minimise_; }
    QToolButton *closeButton() const { return close_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *window_;
    QLabel *title_;
    QToolButton *minimise_;
    QToolButton *close_;
};
