/*
 * Sets up the application object, which names the desktop entry and installs Qt's translations for
 * the locale, and routes errors to one modal error box. notify wraps every event delivery, and
 * HandleException reads the current exception by rethrowing it and shows its text, owned by the
 * active window.
 */
#include "application.h"

#include "dialogs.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    InstallQtTranslations(qtTranslations_, QLocale());
}

bool InstallQtTranslations(QTranslator &translator, const QLocale &locale) {
    if (!translator.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(&translator);
}

bool Application::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
        // Returning false reports the event as not handled.
        return false;
    }
}

QString ErrorBoxText(const QString &what) {
    // For example "Failed" becomes "Failed.", while "Done." and "完成。" stay as they are.
    if (what.endsWith(u'.') || what.endsWith(u'。'))
        return what;
    return what + u'.';
}

void HandleException() noexcept {
    QString text;
    try {
        // Rethrows the exception being handled, so this must run inside a catch block; outside
        // one, throw; calls std::terminate.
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
        FitTitle(box);
        box.exec();
    } catch (...) {
        // Showing the box failed (out of memory): nothing more can be shown.
    }
}
