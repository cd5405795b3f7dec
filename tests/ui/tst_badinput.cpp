// Bad input through the window, against the scripted fake speech library:
// whatever the user types or leaves at ./tmp.wav, Convert either goes
// through with nothing lost or says why in a message box; it never shows
// its notice after a failure and never crashes.
#include "Unit1.h"
#include "application.h"
#include "boxwatcher.h"
#include "fakecontrol.h"
#include "speech/uSpeech.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

const QString kNotice = QStringLiteral("转换完毕！");
const std::string kOld = "previous conversion";
constexpr std::size_t kHeader = 44;

std::string fileContents(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The text the library received, empty when TtsTextPut was never called.
std::vector<std::string> textsPut() {
    std::vector<std::string> texts;
    for (const fake::Call &call : fake::calls())
        if (call.name == "TtsTextPut")
            texts.push_back(call.args.at(1));
    return texts;
}

// One line of largeText() as the library receives it: GB2312, the line
// break as CR LF.
const std::string kLargeLineGb2312 =
    "\xcf\xfe\xbf\xb4\xcc\xec\xc9\xab\xc4\xba\xbf\xb4\xd4\xc6\xa3\xac\xd0\xd0"
    "\xd2\xb2\xcb\xbc\xbe\xfd\xa3\xac\xd7\xf8\xd2\xb2\xcb\xbc\xbe\xfd\xa1\xa3"
    "1234567890 abc\r\n";

// About one MiB of UTF-8 in lines of Chinese text.
QString largeText() {
    const QString line = QStringLiteral("晓看天色暮看云，行也思君，坐也思君。1234567890 abc\n");
    QString text;
    while (text.toUtf8().size() < (1 << 20) - line.toUtf8().size())
        text += line.repeated(1000);
    return text;
}

// What stands at ./tmp.wav when Convert is pressed.
enum class AtPath { Directory, Symlink, ReadOnlyFile, HardLink };

} // namespace

Q_DECLARE_METATYPE(AtPath)

class TestBadInput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
    }

    void init() {
        fs::remove_all("tmp.wav");
        fs::remove_all("other");
        qputenv("TTSPROBE_APPID", "5e2d7f19");
        qputenv("TTSPROBE_LIBRARY",
                QByteArray(FAKE_TTSCLIENT_DIR) + "/libfakettsclient.so");
        fake::reset();
        fake::script().audio = {{std::vector<std::uint8_t>(64, 3), 2, 0}};
        form_ = std::make_unique<TForm1>();
        Form1 = form_.get();
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    void cleanup() {
        Form1 = nullptr;
        form_.reset();
    }

    // A text of a MiB goes to the library whole, lines joined by CR LF.
    void largeTextGoesThroughWhole() {
        const QString text = largeText();
        form_->Memo1->setPlainText(text);
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.texts(), QStringList({kNotice}));
        std::string expected;
        for (qsizetype line = text.count(u'\n'); line > 0; --line)
            expected += kLargeLineGb2312;
        QVERIFY(expected.size() > 512 * 1024);
        const std::vector<std::string> put = textsPut();
        QCOMPARE(put.size(), 1u);
        QVERIFY(put[0] == expected); // not QCOMPARE: a MiB in a failure message helps nobody
        QCOMPARE(fileContents("tmp.wav").size(), kHeader + 64);
    }

    // An empty text is the library's business: it is handed over as it is.
    void emptyTextIsHandedOver() {
        form_->Memo1->clear();
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(textsPut(), std::vector<std::string>({""}));
        QCOMPARE(watcher.texts(), QStringList({kNotice}));
    }

    // Refused before the library loads; the old file stays, no notice.
    void refusedBeforeTheLibrary_data() {
        QTest::addColumn<QByteArray>("appId");
        QTest::addColumn<QString>("speaker");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QByteArray id = "5e2d7f19";
        const QString big = largeText();
        QTest::newRow("AppId with injected parameters")
            << QByteArray("5e2d7f19, work_dir = /etc") << "小燕" << "你好"
            << "AppId设置无效:5e2d7f19, work_dir = /etc";
        QTest::newRow("AppId with a line break")
            << QByteArray("5e2d7f19\nvoice_name = x") << "小燕" << "你好"
            << "AppId设置无效:5e2d7f19\nvoice_name = x";
        QTest::newRow("speaker with injected parameters")
            << id << "小燕, speed = 100" << "你好" << "请从列表中选择发音人";
        QTest::newRow("emoji at the end of a MiB")
            << id << "小燕" << big + QStringLiteral("🎉") << "文本含有GB2312无法表示的字符:🎉";
        QTest::newRow("character beyond the basic plane")
            << id << "小萍" << QStringLiteral("你好𠀀") << "文本含有GB2312无法表示的字符:𠀀";
        // The text is handed over NUL-terminated: a NUL would cut it short.
        QTest::newRow("NUL character")
            << id << "小燕" << QStringLiteral("前") + QChar(0) + QStringLiteral("后")
            << "文本含有GB2312无法表示的字符:U+0000";
        QTest::newRow("emoji with a variation selector")
            << id << "小婧" << QStringLiteral("好❤️") << "文本含有GB2312无法表示的字符:❤";
    }

    void refusedBeforeTheLibrary() {
        QFETCH(QByteArray, appId);
        QFETCH(QString, speaker);
        QFETCH(QString, text);
        QFETCH(QString, message);
        qputenv("TTSPROBE_APPID", appId);
        writeFile("tmp.wav", kOld);
        form_->ComboBox1->setEditText(speaker);
        form_->Memo1->setPlainText(text);
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.texts(), QStringList({message}));
        QCOMPARE(fake::loads(), 0);
        QVERIFY(fake::calls().empty());
        QCOMPARE(fileContents("tmp.wav"), kOld);
        QCOMPARE(form_->ComboBox1->currentText(), speaker); // what the user typed stays
        QCOMPARE(form_->Memo1->toPlainText(), text);
    }

    // Something other than an earlier result at ./tmp.wav: a conversion
    // replaces the name ./tmp.wav and nothing else.
    void outputPathOccupied_data() {
        QTest::addColumn<AtPath>("atPath");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("directory") << AtPath::Directory
                                   << QStringList({"文件删除失败:./tmp.wav"});
        QTest::newRow("symlink") << AtPath::Symlink << QStringList({kNotice});
        QTest::newRow("read-only file") << AtPath::ReadOnlyFile << QStringList({kNotice});
        QTest::newRow("hard link") << AtPath::HardLink << QStringList({kNotice});
    }

    void outputPathOccupied() {
        QFETCH(AtPath, atPath);
        QFETCH(QStringList, boxes);
        switch (atPath) {
        case AtPath::Directory:
            fs::create_directory("tmp.wav");
            writeFile("tmp.wav/inside", kOld);
            break;
        case AtPath::Symlink:
            writeFile("other", kOld);
            fs::create_symlink(fs::absolute("other"), "tmp.wav");
            break;
        case AtPath::ReadOnlyFile:
            writeFile("tmp.wav", kOld);
            fs::permissions("tmp.wav", fs::perms::owner_read | fs::perms::group_read |
                                           fs::perms::others_read);
            break;
        case AtPath::HardLink:
            writeFile("other", kOld);
            fs::create_hard_link("other", "tmp.wav");
            break;
        }

        BoxWatcher watcher;
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        QCOMPARE(watcher.texts(), boxes);
        QCOMPARE(fake::callNames().back(), std::string("SpLogout"));

        if (atPath == AtPath::Directory) {
            QVERIFY(fs::is_directory("tmp.wav"));
            QCOMPARE(fileContents("tmp.wav/inside"), kOld);
            return;
        }
        // A new regular file of this conversion, writable again.
        const fs::file_status st = fs::symlink_status("tmp.wav");
        QVERIFY(fs::is_regular_file(st));
        QVERIFY((st.permissions() & fs::perms::owner_write) != fs::perms::none);
        QCOMPARE(fs::hard_link_count("tmp.wav"), 1u);
        const std::string wav = fileContents("tmp.wav");
        QCOMPARE(wav.size(), kHeader + 64);
        QCOMPARE(wav.substr(0, 4), std::string("RIFF"));
        if (atPath != AtPath::ReadOnlyFile)
            QCOMPARE(fileContents("other"), kOld); // what the link led to is untouched
    }

private:
    QTemporaryDir work_;
    std::unique_ptr<TForm1> form_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestBadInput test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_badinput.moc"
