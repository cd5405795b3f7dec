// The program's own start-up (as in ui/Project1.cpp) that presses one
// command once the window is shown, for the desktop tests: they close the
// window from outside while the command's dialog is up and wait for the
// program's end.  Usage: tst_desktop_child convert|play
#include "Unit1.h"
#include "application.h"

#include <QPushButton>
#include <QTimer>

#include <cstring>

int main(int argc, char *argv[]) {
    Application application(argc, argv);
    TForm1 form;
    Form1 = &form;
    Form1->show();
    const bool play = argc > 1 && std::strcmp(argv[1], "play") == 0;
    QTimer::singleShot(0, &form, [&form, play] { (play ? form.Button2 : form.Button1)->click(); });
    return Application::exec();
}
