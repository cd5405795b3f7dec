// The window: its layout and behaviour, the Convert command against the
// scripted fake speech library, the dialogs of long Convert and Play runs,
// and the default error handler.
#include "Unit1.h"
#include "application.h"
#include "boxwatcher.h"
#include "fakecontrol.h"
#include "pulsefixture.h"
#include "speech/uSpeech.h"

#include <sndfile.hh>

#include <QComboBox>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>

namespace {

const QString kAppTitle = QStringLiteral("tst_window");

std::string fakeModule(const char *name = "libfakettsclient.so") {
    return std::string(FAKE_TTSCLIENT_DIR) + "/" + name;
}

void useLibrary(const std::string &path) {
    qputenv("TTSPROBE_LIBRARY", QByteArray::fromStdString(path));
}

std::string fileContents(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString widgetText(QWidget *w) {
    if (auto *label = qobject_cast<QLabel *>(w))
        return label->text();
    if (auto *button = qobject_cast<QPushButton *>(w))
        return button->text();
    if (auto *memo = qobject_cast<QPlainTextEdit *>(w))
        return memo->toPlainText();
    if (auto *combo = qobject_cast<QComboBox *>(w))
        return combo->currentText();
    return w->windowTitle();
}

// A fetch answer of the fake library: bytes of audio (value 5), the
// synthesis status, and how long the call blocks.
fake::AudioStep fetch(std::size_t bytes, int status = 1, int delayMs = 0) {
    fake::AudioStep step;
    step.bytes.assign(bytes, 5);
    step.status = status;
    step.delayMs = delayMs;
    return step;
}

std::uint32_t le32(const std::string &bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// ./tmp.wav is a finished file of exactly dataBytes of audio.
void verifyWav(std::size_t dataBytes) {
    const std::string wav = fileContents("tmp.wav");
    QCOMPARE(wav.size(), 44 + dataBytes);
    QCOMPARE(wav.substr(0, 4), std::string("RIFF"));
    QCOMPARE(le32(wav, 4), static_cast<std::uint32_t>(36 + dataBytes));
    QCOMPARE(le32(wav, 40), static_cast<std::uint32_t>(dataBytes));
}

// How a long conversion ends after a cancel: the session ended after a
// failure, then the logout; never a normal end.
void verifyCancelledCalls() {
    const std::vector<fake::Call> &calls = fake::calls();
    QVERIFY(calls.size() >= 2);
    QCOMPARE(calls[calls.size() - 2],
             (fake::Call{"TtsSessionEnd", {"fake-session-1", "TextPutError"}}));
    QCOMPARE(calls.back(), (fake::Call{"SpLogout", {}}));
    for (const fake::Call &call : calls)
        QVERIFY(call != (fake::Call{"TtsSessionEnd", {"fake-session-1", "Normal"}}));
}

// A 440 Hz sine of the given length at 16 kHz, mono, 16-bit.
void writeSine(const char *path, double seconds) {
    SndfileHandle out(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000);
    std::vector<short> samples(static_cast<std::size_t>(16000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(
            8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000));
    out.write(samples.data(), static_cast<sf_count_t>(samples.size()));
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// What a test does to a running conversion.
enum class Action { CancelButton, Escape, CloseButton, CancelAccessible, CloseWindow };

// What a test tries on the window while a conversion runs.
enum class Input { ClickConvert, ClickPlay, TypeText, PressConvert, PressPlay };

// An object whose event handler raises, to reach the application object's
// last-resort handler.
class Throwing : public QObject {
public:
    bool event(QEvent *e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("raised in an event handler");
        return QObject::event(e);
    }
};

} // namespace

Q_DECLARE_METATYPE(std::vector<fake::AudioStep>)
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(Input)

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        qputenv("TTSPROBE_APPID", "5e2d7f19");
        QString why;
        QVERIFY2(server_.start(why), qPrintable(why));
        // Play reaches the private server only where a test says so; else
        // there is no output at all, and Play says so in a box.
        qputenv("ALSA_CONFIG_PATH", noOutputConf());
        std::ofstream(noOutputConf().constData()) << "pcm.!default { type hw card 97 }\n";
    }

    void init() {
        ::unlink("tmp.wav");
        qputenv("PULSE_SERVER", "unix:" + work_.filePath(QStringLiteral("nobody")).toLocal8Bit());
        fake::reset();
        useLibrary(fakeModule());
        form_ = std::make_unique<TForm1>();
        Form1 = form_.get();
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    void cleanup() {
        Form1 = nullptr;
        form_.reset();
    }

    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("accessibleName");
        QTest::newRow("Label1") << "Label1" << QRect(24, 16, 60, 13) << "选择发音人" << "";
        QTest::newRow("Label2") << "Label2" << QRect(24, 77, 60, 13) << "转语音文本" << "";
        QTest::newRow("Button1") << "Button1" << QRect(175, 38, 129, 25) << "文本转语音"
                                 << "文本转语音";
        QTest::newRow("Memo1") << "Memo1" << QRect(24, 96, 431, 153)
                               << "晓看天色暮看云，行也思君，坐也思君。" << "转语音文本";
        QTest::newRow("Button2") << "Button2" << QRect(310, 38, 145, 25) << "播放语音"
                                 << "播放语音";
        QTest::newRow("ComboBox1") << "ComboBox1" << QRect(24, 40, 145, 21) << "小燕"
                                   << "选择发音人";
    }

    void layout() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(QString, accessibleName);
        auto *w = form_->findChild<QWidget *>(name);
        QVERIFY(w != nullptr);
        QCOMPARE(w->geometry(), geometry);
        QCOMPARE(widgetText(w), text);
        if (!accessibleName.isEmpty())
            QCOMPARE(w->accessibleName(), accessibleName);
    }

    void form() {
        QCOMPARE(form_->windowTitle(), QStringLiteral("语音转换TTS(在线)版测试"));
        QCOMPARE(form_->size(), QSize(481, 276));
        QCOMPARE(form_->minimumSize(), QSize(481, 276));
        QCOMPARE(form_->maximumSize(), QSize(481, 276));
        const Qt::WindowFlags flags = form_->windowFlags();
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        // Set once the window has been painted.
        QTRY_COMPARE(form_->windowIcon().availableSizes().size(), 8);
        QCOMPARE(form_->font().pixelSize(), 11);
        // The window's own face covers its Chinese texts (no fallback face is
        // needed for the first paint), and it is drawn unhinted, as the
        // face's fontconfig settings ask (fonts-wqy-microhei, a run package).
        const QString face = QFontInfo(form_->font()).family();
        QVERIFY2(QFontDatabase::writingSystems(face).contains(QFontDatabase::SimplifiedChinese),
                 qPrintable(face));
        QCOMPARE(form_->font().hintingPreference(), QFont::PreferNoHinting);

        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2((form_->frameGeometry().center() - screen.center()).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("%1,%2 in %3x%4").arg(form_->x()).arg(form_->y()).arg(screen.width()).arg(screen.height())));

        // Controls created in the layout's order, as declared in the class.
        QStringList created;
        for (QObject *child : form_->children())
            if (child->isWidgetType())
                created << child->objectName();
        QCOMPARE(created, QStringList({"Label1", "Label2", "Button1", "Memo1", "Button2",
                                       "ComboBox1"}));
        QCOMPARE(form_->Button1->objectName(), QStringLiteral("Button1"));
        QCOMPARE(form_->Label2->objectName(), QStringLiteral("Label2"));

        QCOMPARE(form_->Label1->buddy(), form_->ComboBox1);
        QCOMPARE(form_->Label2->buddy(), form_->Memo1);

        QCOMPARE(form_->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(form_->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form_->Memo1->document()->blockCount(), 1);
    }

    void speakerList() {
        QComboBox *combo = form_->ComboBox1;
        QVERIFY(combo->isEditable());
        QStringList entries;
        for (int i = 0; i < combo->count(); ++i)
            entries << combo->itemText(i);
        QCOMPARE(entries, QStringList({"小燕", "许久", "小萍", "小婧", "许小宝"}));
        QCOMPARE(combo->currentIndex(), 0);

        // Typing a name and pressing Enter never adds an entry.
        combo->setFocus();
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo, "abc");
        QTest::keyClick(combo, Qt::Key_Return);
        QCOMPARE(combo->count(), 5);
        QCOMPARE(combo->currentText(), QStringLiteral("abc"));
    }

    void tabOrder() {
        QApplication::setActiveWindow(form_.get());
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        QCOMPARE(QApplication::focusWidget(), form_->Button1);
        const QList<QWidget *> order = {form_->Memo1, form_->Button2, form_->ComboBox1,
                                        form_->Button1};
        for (QWidget *next : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    void escapeAndEnterDoNothing() {
        BoxWatcher watcher;
        form_->ComboBox1->setFocus();
        QTest::keyClick(form_->ComboBox1, Qt::Key_Return);
        QTest::keyClick(form_.get(), Qt::Key_Escape);
        QVERIFY(form_->isVisible());
        QVERIFY(watcher.boxes().empty());
        QVERIFY(fake::calls().empty());
    }

    void convertSucceeds() {
        fake::script().audio = {{std::vector<std::uint8_t>(100, 7), 1, 0},
                                {std::vector<std::uint8_t>(50, 9), 2, 0}};
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.boxes().size(), 1u);
        const ShownBox &notice = watcher.boxes()[0];
        QCOMPARE(notice.text, QStringLiteral("转换完毕！"));
        QCOMPARE(notice.title, QStringLiteral("提示"));
        QCOMPARE(notice.icon, QMessageBox::Information);
        QCOMPARE(notice.buttons, 1);
        QVERIFY(notice.okButton);
        QCOMPARE(fileContents("tmp.wav").size(), 44u + 150u);
        QCOMPARE(fake::callNames().back(), std::string("SpLogout"));
    }

    void convertSessionFails() {
        fake::script().sessionError = 10111;
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.texts(), QStringList({"启动合成,错误码:10111"}));
        const ShownBox &message = watcher.boxes()[0];
        QCOMPARE(message.title, kAppTitle);
        QCOMPARE(message.icon, QMessageBox::NoIcon);
        QVERIFY(message.modal);
        QVERIFY(message.okButton);
        QCOMPARE(message.buttons, 1);
    }

    void convertWithoutLibrary() {
        std::ofstream("tmp.wav") << "earlier";
        useLibrary(work_.filePath("no-such-library.so").toStdString());
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.boxes().size(), 1u);
        QVERIFY2(watcher.boxes()[0].text.startsWith(QStringLiteral("语音库加载失败:")),
                 qPrintable(watcher.boxes()[0].text));
        QCOMPARE(fileContents("tmp.wav"), std::string("earlier"));
    }

    void convertRefusesInput_data() {
        QTest::addColumn<QString>("speaker");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("free text") << "小燕 " << "你好" << "请从列表中选择发音人";
        QTest::newRow("no speaker") << "" << "你好" << "请从列表中选择发音人";
        QTest::newRow("speaker identifier") << "xiaoyan" << "你好" << "请从列表中选择发音人";
        QTest::newRow("emoji") << "小燕" << "你好😀" << "文本含有GB2312无法表示的字符:😀";
        QTest::newRow("traditional") << "许小宝" << "語音" << "文本含有GB2312无法表示的字符:語";
    }

    void convertRefusesInput() {
        QFETCH(QString, speaker);
        QFETCH(QString, text);
        QFETCH(QString, message);
        std::ofstream("tmp.wav") << "earlier";
        form_->ComboBox1->setEditText(speaker);
        form_->Memo1->setPlainText(text);
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.texts(), QStringList({message}));
        QCOMPARE(watcher.boxes()[0].title, kAppTitle);
        QCOMPARE(fake::loads(), 0); // the library was never loaded
        QVERIFY(fake::calls().empty());
        QCOMPARE(fileContents("tmp.wav"), std::string("earlier"));
    }

    void convertUsesChosenSpeaker() {
        BoxWatcher watcher;
        form_->ComboBox1->setCurrentIndex(4);
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        form_->ComboBox1->setEditText(QStringLiteral("许久")); // typed, not picked
        QTest::mouseClick(form_->Button1, Qt::LeftButton);

        std::vector<std::string> voices;
        for (const fake::Call &call : fake::calls())
            if (call.name == "TtsSessionBegin")
                voices.push_back(call.args.at(0));
        QCOMPARE(voices.size(), 2u);
        QCOMPARE(voices[0], std::string("voice_name = xuxiaobao, text_encoding = gb2312, "
                                        "sample_rate = 16000, speed = 50, volume = 50, "
                                        "pitch = 50, digit_mode = 2"));
        QCOMPARE(voices[1], std::string("voice_name = xujiu, text_encoding = gb2312, "
                                        "sample_rate = 16000, speed = 50, volume = 50, "
                                        "pitch = 50, digit_mode = 2"));
        QCOMPARE(watcher.texts(), QStringList({"转换完毕！", "转换完毕！"}));
    }

    void convertHandsOverLinesWithCrLf() {
        BoxWatcher watcher;
        form_->Memo1->setPlainText(QStringLiteral("第一行\n\nabc"));
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        // 第一行 in GB2312, then CR LF CR LF abc.
        const std::string expected = "\xb5\xda\xd2\xbb\xd0\xd0\r\n\r\nabc";
        for (const fake::Call &call : fake::calls())
            if (call.name == "TtsTextPut") {
                QCOMPARE(call.args.at(1), expected);
                QCOMPARE(call.args.at(2), std::to_string(expected.size()));
                return;
            }
        QFAIL("the text was not handed over");
    }

    // A file error raised by the conversion reaches the default error
    // handler; the window carries on and converts again afterwards.
    void convertFileErrorGoesToErrorHandler() {
        QTemporaryDir gone;
        QVERIFY(::chdir(gone.path().toLocal8Bit().constData()) == 0);
        QVERIFY(gone.remove()); // the output file cannot be created here
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        QCOMPARE(watcher.boxes().size(), 1u);
        const ShownBox &error = watcher.boxes()[0];
        QCOMPARE(error.icon, QMessageBox::Critical);
        QCOMPARE(error.title, kAppTitle);
        QVERIFY2(error.text.startsWith(QStringLiteral("Cannot create file \"")) &&
                     error.text.endsWith(QStringLiteral("No such file or directory.")),
                 qPrintable(error.text));
        QCOMPARE(fake::callNames().back(), std::string("SpLogout"));

        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.texts().last(), QStringLiteral("转换完毕！"));
    }

    // Work that lasts gets its dialog after about half a second, with the
    // seconds of audio received so far (32 000 bytes a second), updated at
    // every fetch; work that ends at once never shows one.
    void convertProgressDialog_data() {
        QTest::addColumn<std::vector<fake::AudioStep>>("audio");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QStringList>("texts"); // as the dialog shows them
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("ends at once")
            << std::vector<fake::AudioStep>{fetch(3200), fetch(3200, 2)} << false << QStringList()
            << QStringList({"转换完毕！"});
        QTest::newRow("runs long")
            << std::vector<fake::AudioStep>{fetch(3200), fetch(3200, 1, 1200), fetch(0, 2)}
            << true
            << QStringList({"正在转换… 已收到 0.1 秒语音", "正在转换… 已收到 0.2 秒语音"})
            << QStringList({"转换完毕！"});
        // A block returned with an error is not received.
        fake::AudioStep failing = fetch(3200, 1, 1200);
        failing.error = 10200;
        QTest::newRow("fetch fails after a long wait")
            << std::vector<fake::AudioStep>{fetch(16000), failing} << true
            << QStringList({"正在转换… 已收到 0.5 秒语音"}) << QStringList({"读取语音失败码:10200"});
    }

    void convertProgressDialog() {
        QFETCH(std::vector<fake::AudioStep>, audio);
        QFETCH(bool, shown);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, boxes);
        fake::script().audio = audio;
        BoxWatcher watcher;
        WorkDialogWatcher dialog;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(dialog.seen(), shown);
        QCOMPARE(watcher.texts(), boxes);
        if (!shown)
            return;
        QCOMPARE(dialog.title(), QStringLiteral("文本转语音"));
        // Not modal, so that a close request of the window manager still
        // reaches the window; the window itself takes no input meanwhile.
        QVERIFY(!dialog.modal());
        QVERIFY(dialog.fixedSize());
        QCOMPARE(dialog.owner(), form_.get());
        QCOMPARE(dialog.texts(), texts);
        // The label reads the progress; the bar and the button are named.
        QCOMPARE(dialog.accessibleNames(),
                 QStringList({texts[0], QStringLiteral("转换进度"), QStringLiteral("取消")}));
        QVERIFY(watcher.boxes()[0].modal);
    }

    // While one fetch blocks for seconds, the window still paints: an update
    // asked for then is painted before the fetch has returned (the dialog
    // still reads 0.0 seconds).
    void windowRepaintsWhileAFetchBlocks() {
        fake::script().audio = {fetch(3200, 1, 3000), fetch(3200, 2)};
        PaintCounter counter;
        form_->installEventFilter(&counter);
        int before = -1;
        bool paintedDuringFetch = false;
        const QString waiting = QStringLiteral("正在转换… 已收到 0.0 秒语音");
        BoxWatcher watcher;
        WorkDialogWatcher dialog(
            [&](WorkDialog *) {
                before = counter.paints;
                form_->update();
            },
            [&](WorkDialog *d) {
                if (counter.paints > before && d->text() == waiting)
                    paintedDuringFetch = true;
            });
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(dialog.seen());
        QVERIFY(paintedDuringFetch);
        QCOMPARE(watcher.texts(), QStringList({"转换完毕！"}));
    }

    // A message of the library that is still open when the dialog's time
    // comes keeps it back (the dialog would block the box); the dialog
    // opens once the box is closed, and the conversion waited for it.
    void dialogWaitsForAnOpenMessage() {
        fake::script().loginResult = 10100;
        fake::script().audio = {fetch(3200, 1, 1500), fetch(0, 2)};
        QStringList boxes;
        bool dialogOverBox = false;
        QElapsedTimer held;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QMessageBox *box = nullptr;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *b = qobject_cast<QMessageBox *>(w); b != nullptr && b->isVisible())
                    box = b;
            if (box == nullptr)
                return;
            if (!held.isValid())
                held.start();
            if (box->text() == QStringLiteral("登陆错误码:10100") && held.elapsed() < 800)
                return; // the user reads it for a while
            for (QWidget *w : QApplication::topLevelWidgets())
                if (qobject_cast<WorkDialog *>(w) != nullptr && w->isVisible())
                    dialogOverBox = true;
            boxes << box->text();
            held.invalidate();
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(5);
        WorkDialogWatcher dialog;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(!dialogOverBox);
        QVERIFY(dialog.seen());
        QCOMPARE(boxes, QStringList({"登陆错误码:10100", "转换完毕！"}));
    }

    // Cancel, by any of the dialog's ways, takes effect at the next pause or
    // once the blocking fetch returns: the session ends after a failure, the
    // logout follows, ./tmp.wav is a finished file of what arrived, and
    // nothing is shown.
    void convertCancelled_data() {
        QTest::addColumn<Action>("action");
        QTest::addColumn<std::vector<fake::AudioStep>>("audio");
        QTest::addColumn<int>("received");
        QTest::addColumn<bool>("whileBlocked"); // the dialog says "正在取消…" meanwhile
        const std::vector<fake::AudioStep> blocking{fetch(3200), fetch(3200, 1, 1500),
                                                    fetch(3200, 2)};
        std::vector<fake::AudioStep> pausing{fetch(3200)};
        pausing.resize(41); // 40 empty answers: six seconds of pauses
        QTest::newRow("取消 while a fetch blocks")
            << Action::CancelButton << blocking << 6400 << true;
        QTest::newRow("取消 during the pauses") << Action::CancelButton << pausing << 3200 << false;
        QTest::newRow("Escape") << Action::Escape << blocking << 6400 << true;
        QTest::newRow("the dialog's close button")
            << Action::CloseButton << blocking << 6400 << true;
        QTest::newRow("取消 through the accessibility tree")
            << Action::CancelAccessible << blocking << 6400 << true;
        QTest::newRow("closing the window") << Action::CloseWindow << blocking << 6400 << true;
    }

    void convertCancelled() {
        QFETCH(Action, action);
        QFETCH(std::vector<fake::AudioStep>, audio);
        QFETCH(int, received);
        QFETCH(bool, whileBlocked);
        fake::script().audio = audio;
        BoxWatcher watcher;
        WorkDialogWatcher dialog([&](WorkDialog *d) {
            switch (action) {
            case Action::CancelButton:
                QTest::mouseClick(d->button(), Qt::LeftButton);
                break;
            case Action::Escape:
                QTest::keyClick(d, Qt::Key_Escape);
                break;
            case Action::CloseButton:
                d->close();
                break;
            case Action::CancelAccessible:
                PressAccessible(d, QStringLiteral("取消"));
                break;
            case Action::CloseWindow:
                form_->close();
                break;
            }
        });
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(dialog.seen());
        QVERIFY(watcher.boxes().empty());
        verifyCancelledCalls();
        verifyWav(static_cast<std::size_t>(received));
        QCOMPARE(form_->isVisible(), action != Action::CloseWindow);
        if (whileBlocked)
            QCOMPARE(dialog.texts().last(), QStringLiteral("正在取消…"));
    }

    // 取消 while a call blocks (the fake's delays): once the call returns,
    // only the closing steps follow, no box appears even for the failure
    // the call reports, and the old file stays where its deletion was not
    // reached.
    void cancelDuringABlockingCall_data() {
        QTest::addColumn<QString>("entry"); // the call that blocks
        QTest::addColumn<int>("error");     // what it then reports
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("oldFileKept");
        QTest::newRow("login") << "SpLogin" << 0 << QStringList({"SpLogin", "SpLogout"}) << true;
        QTest::newRow("login that fails")
            << "SpLogin" << 10100 << QStringList({"SpLogin", "SpLogout"}) << true;
        QTest::newRow("text put")
            << "TtsTextPut" << 0
            << QStringList({"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut",
                            "TtsSessionEnd", "SpLogout"})
            << true;
        QTest::newRow("fetch that fails")
            << "TtsAudioGet" << 10162
            << QStringList({"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut",
                            "TtsAudioGet", "TtsSessionEnd", "SpLogout"})
            << false;
    }

    void cancelDuringABlockingCall() {
        QFETCH(QString, entry);
        QFETCH(int, error);
        QFETCH(QStringList, calls);
        QFETCH(bool, oldFileKept);
        std::ofstream("tmp.wav") << "earlier";
        fake::Script &script = fake::script();
        if (entry == QLatin1String("TtsAudioGet")) {
            fake::AudioStep failing = fetch(3200, 1, 1500);
            failing.error = error;
            script.audio = {failing};
        } else {
            script.delayMs[entry.toStdString()] = 1500;
            script.loginResult = error;
            script.audio = {fetch(3200, 2)};
        }
        BoxWatcher watcher;
        WorkDialogWatcher dialog(
            [&](WorkDialog *d) { QTest::mouseClick(d->button(), Qt::LeftButton); });
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(dialog.seen());
        QVERIFY2(watcher.boxes().empty(), qPrintable(watcher.texts().join(u'|')));
        QStringList made;
        for (const std::string &name : fake::callNames())
            made << QString::fromStdString(name);
        QCOMPARE(made, calls);
        for (const fake::Call &call : fake::calls())
            if (call.name == "TtsSessionEnd")
                QCOMPARE(call.args.at(1), std::string("TextPutError"));
        if (oldFileKept)
            QCOMPARE(fileContents("tmp.wav"), std::string("earlier"));
        else
            verifyWav(0); // the failing block is not written
    }

    // A cancel while the last block is being fetched keeps the whole file,
    // but the user asked for no result: the session is ended as after a
    // failure, and no notice follows.
    void cancelDuringTheLastFetch() {
        fake::script().audio = {fetch(3200), fetch(3200, 2, 1500)};
        BoxWatcher watcher;
        WorkDialogWatcher dialog(
            [&](WorkDialog *d) { QTest::mouseClick(d->button(), Qt::LeftButton); });
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(dialog.seen());
        QVERIFY(watcher.boxes().empty());
        QCOMPARE(fake::calls().back(), (fake::Call{"SpLogout", {}}));
        QCOMPARE(fake::calls()[fake::calls().size() - 2],
                 (fake::Call{"TtsSessionEnd", {"fake-session-1", "TextPutError"}}));
        verifyWav(6400);
    }

    // Closed before its dialog shows, the window waits for the closing
    // steps of the conversion, then closes.
    void closeWindowBeforeTheDialog() {
        fake::script().audio = {fetch(3200, 1, 1500), fetch(3200, 2)};
        BoxWatcher watcher;
        QTimer::singleShot(100, form_.get(), [this] { form_->close(); });
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(!form_->isVisible());
        QVERIFY(watcher.boxes().empty());
        verifyCancelledCalls();
        verifyWav(3200);
    }

    // While a conversion runs, the window takes no other input: no second
    // Convert, no Play (here it would say "播放失败:"), no edits.
    void noOtherInputWhileConverting_data() {
        QTest::addColumn<Input>("input");
        QTest::newRow("click Convert") << Input::ClickConvert;
        QTest::newRow("click Play") << Input::ClickPlay;
        QTest::newRow("type into the text") << Input::TypeText;
        QTest::newRow("press Convert through the accessibility tree") << Input::PressConvert;
        QTest::newRow("press Play through the accessibility tree") << Input::PressPlay;
    }

    void noOtherInputWhileConverting() {
        QFETCH(Input, input);
        fake::script().audio = {fetch(3200), fetch(3200, 2, 1200)};
        BoxWatcher watcher;
        WorkDialogWatcher dialog([&](WorkDialog *) {
            switch (input) {
            case Input::ClickConvert:
                QTest::mouseClick(form_->Button1, Qt::LeftButton);
                break;
            case Input::ClickPlay:
                QTest::mouseClick(form_->Button2, Qt::LeftButton);
                break;
            case Input::TypeText:
                QTest::keyClicks(form_->Memo1, "abc");
                break;
            case Input::PressConvert:
                PressAccessible(form_.get(), QStringLiteral("文本转语音"));
                break;
            case Input::PressPlay:
                PressAccessible(form_.get(), QStringLiteral("播放语音"));
                break;
            }
        });
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QVERIFY(dialog.seen());
        QTest::qWait(200); // a press through the accessibility tree clicks a moment later
        QCOMPARE(watcher.texts(), QStringList({"转换完毕！"}));
        QCOMPARE(fake::callNames(),
                 std::vector<std::string>({"SpLogin", "SpGetVersion", "TtsSessionBegin",
                                           "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
                                           "TtsSessionEnd", "SpLogout"}));
        QCOMPARE(form_->Memo1->toPlainText(),
                 QStringLiteral("晓看天色暮看云，行也思君，坐也思君。"));
    }

    // Playback longer than half a second gets a dialog with the position;
    // "停止", Escape and closing the window end it early. Play that ends at
    // once (here: no output at all) shows none, and says "播放失败:" as before.
    void playDialog_data() {
        QTest::addColumn<int>("action"); // -1: no output, none taken; else an Action
        QTest::newRow("no output, ends at once") << -1;
        QTest::newRow("停止") << int(Action::CancelButton);
        QTest::newRow("停止 through the accessibility tree") << int(Action::CancelAccessible);
        QTest::newRow("Escape") << int(Action::Escape);
        QTest::newRow("closing the window") << int(Action::CloseWindow);
    }

    void playDialog() {
        QFETCH(int, action);
        if (action >= 0)
            qputenv("PULSE_SERVER", server_.serverAddress());
        writeSine("tmp.wav", 10.0);
        BoxWatcher watcher;
        bool stopPending = action >= 0;
        WorkDialogWatcher dialog({}, [&](WorkDialog *d) {
            // Stops once the position is known.
            if (!stopPending || d->text() != QStringLiteral("正在播放… 0:00 / 0:10"))
                return;
            stopPending = false;
            switch (Action(action)) {
            case Action::CancelButton:
                QTest::mouseClick(d->button(), Qt::LeftButton);
                break;
            case Action::CancelAccessible:
                PressAccessible(d, QStringLiteral("停止"));
                break;
            case Action::Escape:
                QTest::keyClick(d, Qt::Key_Escape);
                break;
            default:
                form_->close();
                break;
            }
        });
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form_->Button2, Qt::LeftButton);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(dialog.seen(), action >= 0);
        if (action < 0) {
            QCOMPARE(watcher.boxes().size(), 1u);
            QVERIFY2(watcher.boxes()[0].text.startsWith(QStringLiteral("播放失败:PulseAudio: ")),
                     qPrintable(watcher.boxes()[0].text));
            return;
        }
        QVERIFY(watcher.boxes().empty());
        QCOMPARE(dialog.title(), QStringLiteral("播放语音"));
        QVERIFY(!dialog.modal());
        // Fixed, and its size did not follow the position's text.
        QVERIFY(dialog.fixedSize());
        QCOMPARE(dialog.sizes().size(), 1);
        QCOMPARE(dialog.accessibleNames().last(), QStringLiteral("停止"));
        QVERIFY(!stopPending);
        // Ended well before the sound's end: stopped, not played out.
        QVERIFY2(elapsed < 8000, qPrintable(QString::number(elapsed)));
        QCOMPARE(form_->isVisible(), Action(action) != Action::CloseWindow);
    }

    void progressTexts_data() {
        QTest::addColumn<double>("played");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0.0 << 0.0 << "正在播放… 0:00 / 0:00";
        QTest::newRow("whole seconds, cut down") << 59.99 << 61.5 << "正在播放… 0:59 / 1:01";
        QTest::newRow("ten minutes and more") << 600.0 << 3599.0 << "正在播放… 10:00 / 59:59";
        QTest::newRow("not a number") << std::nan("") << -3.0 << "正在播放… 0:00 / 0:00";
    }

    void progressTexts() {
        QFETCH(double, played);
        QFETCH(double, duration);
        QFETCH(QString, text);
        QCOMPARE(PlayProgressText(played, duration), text);
    }

    void convertProgressText_data() {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing yet") << 0ull << "正在转换… 已收到 0.0 秒语音";
        QTest::newRow("one second") << 32000ull << "正在转换… 已收到 1.0 秒语音";
        QTest::newRow("rounded to a tenth") << 33599ull << "正在转换… 已收到 1.0 秒语音";
        QTest::newRow("nine minutes") << 17296000ull << "正在转换… 已收到 540.5 秒语音";
    }

    void convertProgressText() {
        QFETCH(qulonglong, bytes);
        QFETCH(QString, text);
        QCOMPARE(ConvertProgressText(bytes), text);
    }

    void errorBoxText_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no stop") << "Stream write error" << "Stream write error.";
        QTest::newRow("stop") << "Done." << "Done.";
        QTest::newRow("ideographic stop") << "完成。" << "完成。";
        QTest::newRow("other mark") << "完毕！" << "完毕！.";
        QTest::newRow("empty") << "" << ".";
    }

    void errorBoxText() {
        QFETCH(QString, what);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText(what), shown);
    }

    void errorInEventHandler() {
        Throwing target;
        BoxWatcher watcher;
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&target, &event);
        QCOMPARE(watcher.texts(), QStringList({"raised in an event handler."}));
        QCOMPARE(watcher.boxes()[0].icon, QMessageBox::Critical);
        QVERIFY(form_->isVisible());
    }

private:
    QByteArray noOutputConf() const { return work_.filePath(QStringLiteral("none.conf")).toLocal8Bit(); }

    QTemporaryDir work_;
    PulseServer server_;
    std::unique_ptr<TForm1> form_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
