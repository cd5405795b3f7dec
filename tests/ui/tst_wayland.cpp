// The fixed-size windows under a Wayland compositor that leaves the title
// bars to the program (a headless weston, tests/ui/weston.sh): Qt draws
// none of its own (its own offers maximise), the program's own bar offers
// minimise and close only, and shows the title whole.
#include "Unit1.h"
#include "application.h"
#include "dialogs.h"
#include "titlebar.h"

#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWindow>

class TestWayland : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
        QVERIFY(UseOwnTitleBar());
    }

    void fixedWindowsOfferNoMaximise() {
        TForm1 form;
        Form1 = &form;
        WorkDialog dialog(&form, QStringLiteral("文本转语音"), QStringLiteral("取消"),
                          QStringLiteral("转换进度"));
        QMessageBox notice(QMessageBox::Information, QStringLiteral("提示"),
                           QStringLiteral("转换完毕！"), QMessageBox::Ok, &form);
        FitTitle(notice);
        const std::vector<std::tuple<QWidget *, QString>> windows = {
            {&form, QStringLiteral("语音转换TTS(在线)版测试")},
            {&dialog, QStringLiteral("文本转语音")},
            {&notice, QStringLiteral("提示")}};
        for (const auto &[window, title] : windows) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QCOMPARE(window->minimumSize(), window->maximumSize());
            // No decoration of Qt's own (it would take frame margins).
            QCOMPARE(window->windowHandle()->frameMargins(), QMargins());
            auto *bar = window->findChild<OwnTitleBar *>();
            QVERIFY2(bar != nullptr, qPrintable(title));
            QStringList buttons;
            for (auto *button : bar->findChildren<QToolButton *>())
                buttons << button->accessibleName();
            QCOMPARE(buttons, QStringList({"最小化", "关闭"}));
            QCOMPARE(bar->title(), title);
            QLabel *label = bar->titleLabel();
            QVERIFY2(label->fontMetrics().horizontalAdvance(title) <= label->contentsRect().width(),
                     qPrintable(QStringLiteral("%1 in %2 px").arg(title).arg(label->width())));
            QCOMPARE(bar->geometry(), QRect(0, 0, window->width(), bar->height()));
        }
        // The window's own area keeps its size and layout below the bar.
        auto *bar = form.findChild<OwnTitleBar *>();
        QCOMPARE(form.size(), QSize(481, 276 + bar->height()));
        QCOMPARE(form.Label1->geometry(), QRect(24, 16 + bar->height(), 60, 13));
        notice.hide();
    }

    // Close on the bar is the window's close: the window closes, a work
    // dialog asks its work to stop.
    void closeButton() {
        TForm1 form;
        Form1 = &form;
        WorkDialog dialog(&form, QStringLiteral("播放语音"), QStringLiteral("停止"), QString());
        QSignalSpy stop(&dialog, &WorkDialog::stopRequested);
        form.show();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.findChild<OwnTitleBar *>()->closeButton()->click();
        QCOMPARE(stop.count(), 1);
        QVERIFY(dialog.isVisible());
        form.findChild<OwnTitleBar *>()->closeButton()->click();
        QVERIFY(!form.isVisible());
    }
};

int main(int argc, char *argv[]) {
    Application application(argc, argv);
    TestWayland test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland.moc"
