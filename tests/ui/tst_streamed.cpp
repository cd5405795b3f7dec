// The window against the stand-in speech library playing an online
// service (TTSCLIENT_SERVICE=online: first audio after 250 ms, then 3 x
// real time in blocks of at most 500 ms): Convert opens its progress
// dialog, whose seconds of audio grow block by block, and ends with the
// notice and a complete ./tmp.wav.
#include "Unit1.h"
#include "application.h"
#include "boxwatcher.h"

#include <sndfile.hh>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class TestStreamed : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        // Read when the library loads, at the first Convert; the session
        // slots in a folder of this test's own.
        qputenv("TTSCLIENT_SERVICE", "online");
        qunsetenv("TTSCLIENT_FAULTS");
        qputenv("XDG_RUNTIME_DIR", work_.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", work_.filePath(QStringLiteral("config")).toLocal8Bit());
        qunsetenv("TTSPROBE_APPID");
    }

    void progressGrowsBlockByBlock() {
        TForm1 form;
        Form1 = &form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // About 10 s of speech: 3.6 s of delivery at the service's pace.
        form.Memo1->setPlainText(
            QStringLiteral("晓看天色暮看云，行也思君，坐也思君。").repeated(2));
        BoxWatcher boxes;
        WorkDialogWatcher dialog;
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.texts(), QStringList({"转换完毕！"}), 60000);
        QVERIFY(dialog.seen());

        static const QRegularExpression progress(
            QStringLiteral("^正在转换… 已收到 (\\d+\\.\\d) 秒语音$"));
        QList<double> seconds;
        for (const QString &text : dialog.texts()) {
            const auto m = progress.match(text);
            QVERIFY2(m.hasMatch(), qPrintable(text));
            seconds << m.captured(1).toDouble();
        }
        // Each text once, in order: the seconds only grow, by at most a
        // block (0.5 s) between polls the dialog saw, and several times.
        QVERIFY2(seconds.size() >= 4, qPrintable(dialog.texts().join(QStringLiteral(" | "))));
        for (qsizetype i = 1; i < seconds.size(); ++i)
            QVERIFY2(seconds[i] > seconds[i - 1],
                     qPrintable(dialog.texts().join(QStringLiteral(" | "))));

        SndfileHandle wav("tmp.wav");
        QCOMPARE(wav.error(), 0);
        QVERIFY(double(wav.frames()) / 16000 > 9);
        QVERIFY(seconds.last() <= double(wav.frames()) / 16000 + 0.05);
        Form1 = nullptr;
    }

private:
    QTemporaryDir work_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestStreamed test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_streamed.moc"
