#include "dialogs.h"

#include <QApplication>
#include <QMessageBox>

QString ApplicationTitle() {
    return QGuiApplication::applicationDisplayName();
}

QWidget *DialogOwner(QWidget *fallback) {
    QWidget *active = QApplication::activeWindow();
    return active != nullptr ? active : fallback;
}

void ShowMessage(QWidget *owner, const QString &text) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok,
                    DialogOwner(owner));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void DialogMessageSink::showMessage(const std::string &text) {
    ShowMessage(owner_, QString::fromStdString(text));
}
