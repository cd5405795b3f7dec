// The message dialogs of the program.
#pragma once

#include "speech/host.h"

#include <QString>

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

// Shows the conversion routine's messages with ShowMessage.
class DialogMessageSink final : public speech::MessageSink {
public:
    explicit DialogMessageSink(QWidget *owner) : owner_(owner) {}
    void showMessage(const std::string &text) override;

private:
    QWidget *owner_; // not owned
};
