// Start-up benchmark, the real window: the program's own start-up (as in
// ui/Project1.cpp), ended at the window's first paint.
#include "Unit1.h"
#include "application.h"
#include "firstpaint.h"
#include "fontwarmup.h"

int main(int argc, char *argv[]) {
    StartFontWarmUp();
    Application application(argc, argv);
    TForm1 form;
    Form1 = &form;
    ExitAtFirstPaint exitAtPaint(&form);
    Form1->show();
    return Application::exec();
}
