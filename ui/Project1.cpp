// ttsprobe: a desktop test tool for a text-to-speech client library.
#include "Unit1.h"
#include "application.h"

int main(int argc, char *argv[]) {
    Application application(argc, argv);
    TForm1 form;
    Form1 = &form;
    Form1->show();
    return Application::exec();
}
