// ttsprobe-screenshot FILE.png: renders the main window as the program
// shows it at start-up and saves the picture (the README's screenshot).
// Run it under a real or virtual X server for the desktop's own style.
#include "Unit1.h"
#include "application.h"

#include <QTest>

#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ttsprobe-screenshot FILE.png\n");
        return 2;
    }
    Application application(argc, argv);
    const QString path = QCoreApplication::arguments().at(1);
    TForm1 form;
    Form1 = &form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "ttsprobe-screenshot: the window was not shown\n");
        return 1;
    }
    if (!form.grab().save(path)) {
        std::fprintf(stderr, "ttsprobe-screenshot: cannot write %s\n", qPrintable(path));
        return 1;
    }
    return 0;
}
