// Start-up benchmark, the baseline: a bare Qt dialog of the window's size
// and window flags, ended at its first paint.
#include "firstpaint.h"

#include <QApplication>
#include <QDialog>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QDialog dialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setFixedSize(481, 276);
    ExitAtFirstPaint exitAtPaint(&dialog);
    dialog.show();
    return QApplication::exec();
}
