// ttsprobe: a desktop test tool for a text-to-speech client library.
#include "Unit1.h"
#include "application.h"
#include "fontwarmup.h"

int main(int argc, char *argv[]) {
    StartFontWarmUp();
    Application application(argc, argv);
    TForm1 form;
    Form1 = &form;
    Form1->show();
    return Application::exec();
}
