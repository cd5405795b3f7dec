// The main window, TForm1, and its one instance Form1.
//
// The window is a fixed-size dialog laid out in Unit1.ui. Its two commands
// drive the two layers beneath it:
//   Convert (Button1Click): the chosen speaker becomes speech::CurrentVoice,
//     the text of Memo1 is brought into GB2312 and speech::TextToWavFile
//     writes ./tmp.wav, showing the library's messages through dialogs;
//     the notice "转换完毕！" follows a fully successful conversion.
//   Play (Button2Click): the sound layer (sound.h) plays ./tmp.wav to the
//     end.
// Both run their work on a thread of their own and return once it has
// ended; meanwhile the window repaints and takes no input, and work that
// lasts longer than half a second gets a dialog (dialogs.h) that
// shows its progress and can cancel or stop it. Closing the window during
// a command stops the work and closes the window once it has ended, or
// ends the program when the work has not ended 5 s after the close. The
// dialog is not modal (a window manager's close request still reaches the
// window); the window drops user input while the work runs.
// The file on disk is the only link between the two commands. An error
// that escapes a command goes to the application's default error handler
// (application.h).
#pragma once

#include "dialogs.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Ui {
class TForm1;
}

class TForm1 : public QDialog {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The controls, owned by the dialog.
    QPushButton *Button1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *Button2 = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;

    void Button1Click();
    void Button2Click();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Runs work on a thread of its own and returns once it has returned,
    // the window's events going on meanwhile. dialog opens after half a
    // second (not while a message box is open); its stop request, and a
    // close of the window, call stop on this thread.
    void runInBackground(WorkDialog &dialog, const std::function<void()> &work,
                         const std::function<void()> &stop);
    // A command pressed by the user; ignored while another one runs.
    void command(void (TForm1::*handler)());
    void showWorkDialogWhenDue();
    // Moves the window so that its frame is centred on its screen.
    void centreFrame();

    Ui::TForm1 *ui_;
    DialogMessageSink messages_{this};
    bool busy_ = false;           // a command's work is running
    bool closeRequested_ = false; // the window is closed once it has ended
    std::function<void()> stopWork_;
    int messagesOpen_ = 0;        // message boxes open for the running work
    WorkDialog *workDialog_ = nullptr;
    bool workDialogDue_ = false;  // its time has come, a message box in the way
    bool closeDeadlineSet_ = false;
    bool iconSet_ = false;
    bool placed_ = false;
};

// The main window, created at start-up.
extern TForm1 *Form1;
