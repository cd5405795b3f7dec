// End to end, on a real X server: the window is driven through its
// accessibility tree as a screen reader would, Convert runs against the
// stand-in speech library found through the program's RUNPATH and the
// default configuration, and Play is recorded from a private PulseAudio
// server's null sink.
#include "Unit1.h"
#include "application.h"
#include "boxwatcher.h"
#include "pulsefixture.h"

#include <sndfile.hh>

#include <QAccessible>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>

namespace {

// The control of the window whose accessible name is name.
QAccessibleInterface *control(QWidget *window, const QString &name) {
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window);
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) {
        QAccessibleInterface *child = root->child(i);
        if (child != nullptr && child->text(QAccessible::Name) == name)
            return child;
    }
    return nullptr;
}

bool press(QWidget *window, const QString &name) {
    QAccessibleInterface *button = control(window, name);
    if (button == nullptr || button->actionInterface() == nullptr)
        return false;
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        // Everything as a fresh installation has it: no settings of the user's.
        qunsetenv("TTSPROBE_LIBRARY");
        qunsetenv("TTSPROBE_APPID");
        qputenv("XDG_CONFIG_HOME", work_.filePath(QStringLiteral("config")).toLocal8Bit());
        QString why;
        QVERIFY2(server_.start(why), qPrintable(why));
    }

    void convertThenPlay() {
        TForm1 form;
        Form1 = &form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(control(&form, QStringLiteral("选择发音人")) != nullptr);
        QVERIFY(control(&form, QStringLiteral("转语音文本")) != nullptr);

        // A press through the accessibility tree clicks the button a moment
        // later; these run once a command has returned.
        int converted = 0;
        int played = 0;
        connect(form.Button1, &QPushButton::clicked, this, [&] { ++converted; });
        connect(form.Button2, &QPushButton::clicked, this, [&] { ++played; });

        BoxWatcher watcher;
        QVERIFY(press(&form, QStringLiteral("文本转语音")));
        QTRY_COMPARE_WITH_TIMEOUT(converted, 1, 120000);
        QCOMPARE(watcher.texts(), QStringList({"转换完毕！"}));

        SndfileHandle wav("tmp.wav");
        QCOMPARE(wav.error(), 0);
        QCOMPARE(wav.samplerate(), 16000);
        QCOMPARE(wav.channels(), 1);
        QVERIFY(wav.frames() > 16000 / 2); // a sentence lasts more than half a second
        // The file from its first to its last loud sample: the recording
        // must hold as much.
        std::vector<std::int16_t> samples(static_cast<std::size_t>(wav.frames()));
        QCOMPARE(wav.readf(samples.data(), wav.frames()), wav.frames());
        const double seconds = static_cast<double>(LoudPart(samples, 300).length) / 16000.0;

        MonitorRecorder recorder;
        QVERIFY(recorder.start());
        QVERIFY(press(&form, QStringLiteral("播放语音")));
        QTRY_COMPARE_WITH_TIMEOUT(played, 1, 120000);
        const std::vector<std::int16_t> recording = recorder.stop();
        QCOMPARE(watcher.boxes().size(), 1u); // no "播放失败:"
        const Loudness part = LoudPart(recording, 300);
        const double heard = static_cast<double>(part.length) / PulseServer::kRate;
        QVERIFY2(heard >= 0.9 * seconds && heard <= seconds + 0.1,
                 qPrintable(QStringLiteral("heard %1 s of %2 s").arg(heard).arg(seconds)));
        Form1 = nullptr;
    }

    // A long text (about 19 000 characters, over an hour of speech and
    // seconds of synthesis even on a fast machine, so the dialog surely
    // comes) is cancelled with "取消" in its dialog, pressed through the
    // accessibility tree: no notice, and ./tmp.wav is a valid file of what
    // arrived.
    void convertCancelled() {
        TForm1 form;
        Form1 = &form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Memo1->setPlainText(
            QStringLiteral("晓看天色暮看云，行也思君，坐也思君。\n").repeated(1000));
        int converted = 0;
        connect(form.Button1, &QPushButton::clicked, this, [&] { ++converted; });

        BoxWatcher watcher;
        bool pressed = false;
        WorkDialogWatcher dialog(
            [&](WorkDialog *d) { pressed = PressAccessible(d, QStringLiteral("取消")); });
        QVERIFY(press(&form, QStringLiteral("文本转语音")));
        QTRY_COMPARE_WITH_TIMEOUT(converted, 1, 120000);
        QVERIFY(dialog.seen());
        QVERIFY(pressed);
        QVERIFY2(watcher.boxes().empty(), qPrintable(watcher.texts().join(QStringLiteral(" | "))));

        SndfileHandle wav("tmp.wav");
        QCOMPARE(wav.error(), 0);
        QCOMPARE(wav.samplerate(), 16000);
        QCOMPARE(QFileInfo(QStringLiteral("tmp.wav")).size(), 44 + 2 * wav.frames());
        Form1 = nullptr;
    }

private:
    QTemporaryDir work_;
    PulseServer server_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"
