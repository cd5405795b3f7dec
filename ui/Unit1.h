// The main window, TForm1, and its one instance Form1.
//
// The window is a fixed-size dialog laid out in Unit1.ui. Its two commands
// drive the two layers beneath it:
//   Convert (Button1Click): the chosen speaker becomes speech::CurrentVoice,
//     the text of Memo1 is brought into GB2312 and speech::TextToWavFile
//     writes ./tmp.wav, showing the library's messages through dialogs;
//     the notice "转换完毕！" follows a fully successful conversion.
//   Play (Button2Click): the sound layer (sound.h) plays ./tmp.wav to the
//     end, the window blocked meanwhile.
// The file on disk is the only link between the two commands. An error
// that escapes a command goes to the application's default error handler
// (application.h).
#pragma once

#include "dialogs.h"

#include <QDialog>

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
    void keyPressEvent(QKeyEvent *event) override;

private:
    Ui::TForm1 *ui_;
    DialogMessageSink messages_{this};
};

// The main window, created at start-up.
extern TForm1 *Form1;
