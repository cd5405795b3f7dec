// The window: its layout and behaviour, the Convert command against the
// scripted fake speech library, and the default error handler.
#include "Unit1.h"
#include "application.h"
#include "boxwatcher.h"
#include "fakecontrol.h"
#include "speech/uSpeech.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <fstream>
#include <memory>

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

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        qputenv("TTSPROBE_APPID", "5e2d7f19");
    }

    void init() {
        ::unlink("tmp.wav");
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
        QVERIFY(!form_->windowIcon().isNull());
        QCOMPARE(form_->windowIcon().availableSizes().size(), 8);
        QCOMPARE(form_->font().pixelSize(), 11);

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
        QVERIFY(fake::calls().empty()); // the library was never loaded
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
        QCOMPARE(voices[0], speech::SessionParams("xuxiaobao"));
        QCOMPARE(voices[1], speech::SessionParams("xujiu"));
        QCOMPARE(watcher.texts(), QStringList({"转换完毕！", "转换完毕！"}));
    }

    void convertHandsOverLinesWithCrLf() {
        BoxWatcher watcher;
        form_->Memo1->setPlainText(QStringLiteral("第一行\n\nabc"));
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        const std::string expected = speech::ToGb2312("第一行\r\n\r\nabc").bytes;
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

    // Saves a picture of the window for the documentation when
    // TTSPROBE_SCREENSHOT names a file (see README).
    void screenshot() {
        const QString path = qEnvironmentVariable("TTSPROBE_SCREENSHOT");
        if (path.isEmpty())
            QSKIP("TTSPROBE_SCREENSHOT not set");
        QVERIFY(form_->grab().save(path));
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
    QTemporaryDir work_;
    std::unique_ptr<TForm1> form_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
