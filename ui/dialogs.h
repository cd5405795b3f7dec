// The message dialogs of the program, and the dialog that shows long work
// under way.
#pragma once

#include "speech/host.h"

#include <QDialog>
#include <QString>

#include <cstdint>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QWidget;

// The title shown in the captions of the simple message dialogs and of the
// error box: the application's own name (the program's file name unless
// set otherwise).
QString ApplicationTitle();

// The owner for a dialog: the active window, else fallback.
QWidget *DialogOwner(QWidget *fallback);

// The simple message dialog: modal, the text, one OK button, captioned with
// the application title, no icon. Returns when the user has closed it.
void ShowMessage(QWidget *owner, const QString &text);

// Widens a message box so that a title bar has room for its title beside
// the window's buttons and icon, the title centred as Qt's own Wayland
// decoration and most window managers draw it; gives it the program's own
// title bar where that is used (titlebar.h).
void FitTitle(QMessageBox &box);

// Shows the conversion routine's messages with ShowMessage.
class DialogMessageSink final : public speech::MessageSink {
public:
    explicit DialogMessageSink(QWidget *owner) : owner_(owner) {}
    void showMessage(const std::string &text) override;

private:
    QWidget *owner_; // not owned
};

// "正在转换… 已收到 N.N 秒语音": the seconds of audio in bytes of 16-bit mono
// PCM at 16 kHz (32 000 bytes a second), to one decimal.
QString ConvertProgressText(std::uint64_t bytes);

// "正在播放… m:ss / m:ss": played and duration, each in whole seconds.
QString PlayProgressText(double playedSeconds, double durationSeconds);

// A dialog over the window while long work runs: a text, optionally a busy
// bar, and one button that asks the work to stop. Escape and the close
// button ask the same; the dialog stays open until the work has ended and
// its owner hides it. It is not modal, so that the owner still receives a
// close request from the window manager (the owner drops user input
// itself), and it has a fixed size that fits its texts.
class WorkDialog final : public QDialog {
    Q_OBJECT

public:
    WorkDialog(QWidget *owner, const QString &title, const QString &buttonText,
               const QString &busyBarName);

    void setText(const QString &text);
    QString text() const;
    QPushButton *button() const { return button_; }

    void reject() override; // asks to stop, stays open

signals:
    void stopRequested();

private:
    QLabel *label_;
    QProgressBar *busyBar_ = nullptr;
    QPushButton *button_ = nullptr;
};
