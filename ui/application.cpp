#include "application.h"

#include "dialogs.h"

#include <QMessageBox>

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
        return false;
    }
}

QString ErrorBoxText(const QString &what) {
    if (what.endsWith(u'.') || what.endsWith(u'。'))
        return what;
    return what + u'.';
}

void HandleException() noexcept {
    QString text;
    try {
        throw;
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown error");
    }
    try {
        QMessageBox box(QMessageBox::Critical, ApplicationTitle(), ErrorBoxText(text),
                        QMessageBox::Ok, DialogOwner(nullptr));
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } catch (...) {
        // Showing the box failed (out of memory): nothing more can be shown.
    }
}
