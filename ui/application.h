// The application object and its default error handler.
//
// An error raised inside a command and not handled there ends up here: it is
// shown in a message box (the application title as caption, the error icon,
// the error's text with a full stop appended when it has none, one OK
// button) and the window carries on. Commands run through RunCommand, which
// hands such an error to the handler before it could unwind into Qt;
// notify() catches whatever escapes any other event handler.
#pragma once

#include <QApplication>
#include <QTranslator>

#include <exception>
#include <utility>

// The application object also names the desktop entry the windows belong
// to (org.ttsprobe.ttsprobe: the Wayland app id) and installs Qt's own
// translations for the user's locale, so that Qt's buttons speak the
// desktop's language.
class Application : public QApplication {
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;

private:
    QTranslator qtTranslations_;
};

// The desktop entry's name, without ".desktop".
inline constexpr const char *kDesktopFileName = "org.ttsprobe.ttsprobe";

// Loads Qt's translations ("qtbase" in QLibraryInfo::TranslationsPath) for
// locale into translator and installs it; false when there are none.
bool InstallQtTranslations(QTranslator &translator, const QLocale &locale);

// The error box's text for an error text: a full stop appended unless the
// text ends in one.
QString ErrorBoxText(const QString &what);

// The default error handler: shows the current exception (call it inside a
// catch block).
void HandleException() noexcept;

// Runs one command; an error escaping it goes to the default error handler.
template <typename Command>
void RunCommand(Command &&command) noexcept {
    try {
        std::forward<Command>(command)();
    } catch (...) {
        HandleException();
    }
}
