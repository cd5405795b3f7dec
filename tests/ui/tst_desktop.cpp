// The window on a real X server under a real window manager (openbox):
// where the frame lands, what the window manager offers for the fixed-size
// windows, the notice's room for its title, the window's identity, Qt's
// own translations, and closing the window through the window manager
// while a command's dialog is up, with the fake speech library scripted
// through the environment of a program of its own.
#include "Unit1.h"
#include "application.h"
#include "fakecontrol.h"
#include "pulsefixture.h"

#include <sndfile.hh>

#include <QDir>
#include <QLayout>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace {

xcb_connection_t *connection() {
    return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t rootWindow() {
    return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
}

xcb_atom_t atom(const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection(), xcb_intern_atom(connection(), 0, static_cast<std::uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return a;
}

// The raw bytes of a window property; empty when it is not set.
QByteArray windowProperty(xcb_window_t window, const char *name) {
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection(),
        xcb_get_property(connection(), 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr);
    QByteArray bytes;
    if (reply != nullptr) {
        bytes = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply)); // in bytes
        free(reply);
    }
    return bytes;
}

std::vector<std::uint32_t> cardinals(xcb_window_t window, const char *name) {
    const QByteArray bytes = windowProperty(window, name);
    std::vector<std::uint32_t> values(static_cast<std::size_t>(bytes.size()) / 4);
    memcpy(values.data(), bytes.constData(), values.size() * 4);
    return values;
}

// The window manager's frame around a client window, in root coordinates,
// from _NET_FRAME_EXTENTS; nothing until the window manager has set it.
std::optional<QRect> frameOf(xcb_window_t window) {
    const std::vector<std::uint32_t> extents = cardinals(window, "_NET_FRAME_EXTENTS");
    if (extents.size() != 4)
        return std::nullopt;
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), window), nullptr);
    xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
        connection(), xcb_translate_coordinates(connection(), window, rootWindow(), 0, 0), nullptr);
    std::optional<QRect> frame;
    if (geometry != nullptr && origin != nullptr)
        frame = QRect(origin->dst_x - int(extents[0]), origin->dst_y - int(extents[2]),
                      geometry->width + int(extents[0] + extents[1]),
                      geometry->height + int(extents[2] + extents[3]));
    free(geometry);
    free(origin);
    return frame;
}

// The actions the window manager offers for a window (_NET_WM_ALLOWED_ACTIONS).
QList<xcb_atom_t> allowedActions(xcb_window_t window) {
    QList<xcb_atom_t> actions;
    for (std::uint32_t a : cardinals(window, "_NET_WM_ALLOWED_ACTIONS"))
        actions << a;
    return actions;
}

// The managed client windows (openbox keeps _NET_CLIENT_LIST).
std::vector<std::uint32_t> clients() { return cardinals(rootWindow(), "_NET_CLIENT_LIST"); }

QString windowName(xcb_window_t window) {
    return QString::fromUtf8(windowProperty(window, "_NET_WM_NAME"));
}

// The client window of process pid titled title; 0 when there is none.
xcb_window_t clientWindow(qint64 pid, const QString &title) {
    for (std::uint32_t window : clients()) {
        const std::vector<std::uint32_t> owner = cardinals(window, "_NET_WM_PID");
        if (!owner.empty() && owner[0] == pid && windowName(window) == title)
            return window;
    }
    return 0;
}

// Asks the window manager to close a window, as its close button does.
void closeThroughWindowManager(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_CLOSE_WINDOW");
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = 2; // from a pager or a taskbar
    xcb_send_event(connection(), 0, rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection());
}

QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void writeSine(const QString &path, double seconds) {
    SndfileHandle out(path.toLocal8Bit().constData(), SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                      1, 16000);
    std::vector<short> samples(static_cast<std::size_t>(16000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(
            8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000));
    out.write(samples.data(), static_cast<sf_count_t>(samples.size()));
}

const QString kMainTitle = QStringLiteral("语音转换TTS(在线)版测试");

} // namespace

class TestDesktop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        qputenv("TTSPROBE_APPID", "5e2d7f19");
        QString why;
        QVERIFY2(pulse_.start(why), qPrintable(why));
        wm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        QVERIFY2(wm_.waitForStarted(10000), qPrintable(wm_.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(!windowProperty(rootWindow(), "_NET_SUPPORTING_WM_CHECK").isEmpty(),
                                 20000);
        // It announces itself before it has finished starting up; a window
        // mapped meanwhile may never be shown.
        QTest::qWait(1000);
    }

    void cleanupTestCase() {
        wm_.terminate();
        wm_.waitForFinished(5000);
    }

    // The frame, as the window manager drew it, is centred on the screen.
    void centredOnTheScreen() {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, 20000));
        const auto window = static_cast<xcb_window_t>(form.winId());
        const QRect screen(0, 0, 1280, 800); // the X server's screen, no panels
        QRect frame;
        const bool centred = QTest::qWaitFor(
            [&] {
                const std::optional<QRect> f = frameOf(window);
                if (!f)
                    return false;
                frame = *f;
                const QPointF off = QRectF(frame).center() - QRectF(screen).center();
                return std::abs(off.x()) <= 2 && std::abs(off.y()) <= 2;
            },
            20000);
        QVERIFY2(centred, qPrintable(QStringLiteral("frame %1,%2 %3x%4; Qt's frame %5,%6 %7x%8")
                                         .arg(frame.x()).arg(frame.y()).arg(frame.width())
                                         .arg(frame.height()).arg(form.frameGeometry().x())
                                         .arg(form.frameGeometry().y())
                                         .arg(form.frameGeometry().width())
                                         .arg(form.frameGeometry().height())));
        // A real frame: the title bar is part of what is centred.
        QVERIFY2(frame.height() > 276 + 10, qPrintable(QStringLiteral("%1x%2").arg(frame.width()).arg(frame.height())));
    }

    // The fixed-size windows (the window, both work dialogs, the notice):
    // no maximise among what the window manager offers, no resizing, and
    // the notice wide enough for its title between the buttons of a title
    // bar: Qt's Wayland decoration centres a 14-pixel title over the whole
    // width and keeps 35 pixels left (border, icon) and 67 right (three
    // buttons) for itself, around a content 6 pixels narrower.
    void fixedWindowsOfferNoMaximise() {
        TForm1 form;
        Form1 = &form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, 20000));
        WorkDialog progress(&form, QStringLiteral("文本转语音"), QStringLiteral("取消"),
                            QStringLiteral("转换进度"));
        WorkDialog play(&form, QStringLiteral("播放语音"), QStringLiteral("停止"), QString());
        progress.show();
        play.show();
        QVERIFY(QTest::qWaitForWindowExposed(&progress, 20000));
        QVERIFY(QTest::qWaitForWindowExposed(&play, 20000));

        // The notice, as Convert shows it after a conversion.
        qputenv("TTSPROBE_LIBRARY", FAKE_TTSCLIENT_DIR "/libfakettsclient.so");
        fake::reset();
        QList<xcb_atom_t> noticeActions;
        QString noticeTitle;
        int noticeWidth = 0;
        bool noticeFixed = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible())
                return;
            const auto window = static_cast<xcb_window_t>(box->winId());
            noticeActions = allowedActions(window);
            if (noticeActions.isEmpty())
                return; // not managed yet
            noticeTitle = box->windowTitle();
            // The width it asks for and keeps (minimum and maximum agree);
            // a busy window manager may report a configure of its own first.
            noticeWidth = box->minimumWidth();
            noticeFixed = box->minimumSize() == box->maximumSize();
            
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(10);
        form.Button1->click();
        poll.stop();
        Form1 = nullptr;
        QCOMPARE(noticeTitle, QStringLiteral("提示"));
        QVERIFY(noticeFixed);

        const xcb_atom_t maximiseH = atom("_NET_WM_ACTION_MAXIMIZE_HORZ");
        const xcb_atom_t maximiseV = atom("_NET_WM_ACTION_MAXIMIZE_VERT");
        const xcb_atom_t resize = atom("_NET_WM_ACTION_RESIZE");
        const xcb_atom_t close = atom("_NET_WM_ACTION_CLOSE");
        const std::vector<std::pair<const char *, QWidget *>> windows = {
            {"window", &form}, {"progress dialog", &progress}, {"play dialog", &play}};
        std::vector<std::pair<const char *, QList<xcb_atom_t>>> offered;
        for (const auto &[name, widget] : windows) {
            QList<xcb_atom_t> actions;
            QTRY_VERIFY_WITH_TIMEOUT([&] {
                actions = allowedActions(static_cast<xcb_window_t>(widget->winId()));
                return !actions.isEmpty();
            }(), 20000);
            QCOMPARE(widget->minimumSize(), widget->maximumSize());
            offered.emplace_back(name, actions);
        }
        offered.emplace_back("notice", noticeActions);
        for (const auto &[name, actions] : offered) {
            QVERIFY2(actions.contains(close), name); // the list is real
            QVERIFY2(!actions.contains(maximiseH) && !actions.contains(maximiseV), name);
            QVERIFY2(!actions.contains(resize), name);
        }

        QFont titleFont;
        titleFont.setPixelSize(14);
        const int title = QFontMetrics(titleFont).horizontalAdvance(noticeTitle);
        const int width = noticeWidth + 6;
        QVERIFY2((width - title) / 2 >= 35 && (width + title) / 2 <= width - 67,
                 qPrintable(QStringLiteral("notice %1 px wide, title %2 px").arg(noticeWidth).arg(title)));
    }

    // The window belongs to its desktop entry: the Wayland app id is the
    // entry's name, and the entry names the X11 class of the program's
    // windows.
    void identity() {
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.ttsprobe.ttsprobe"));
        QFile entry(QStringLiteral(DESKTOP_ENTRY));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QString startupClass;
        for (const QString &line : QString::fromUtf8(entry.readAll()).split(u'\n'))
            if (line.startsWith(QLatin1String("StartupWMClass=")))
                startupClass = line.mid(15);
        QVERIFY(!startupClass.isEmpty());

        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(PROGRAM), {});
        QVERIFY(program.waitForStarted(10000));
        xcb_window_t window = 0;
        QTRY_VERIFY_WITH_TIMEOUT((window = clientWindow(program.processId(), kMainTitle)) != 0,
                                 20000);
        const QList<QByteArray> wmClass = windowProperty(window, "WM_CLASS").split('\0');
        program.kill();
        program.waitForFinished(5000);
        QVERIFY(wmClass.size() >= 2);
        QCOMPARE(wmClass[0], QByteArray("ttsprobe")); // instance
        QCOMPARE(QString::fromLatin1(wmClass[1]), startupClass);
    }

    // On a Chinese desktop Qt's own buttons read Chinese.
    void qtTranslations() {
        QTranslator translator;
        QVERIFY(InstallQtTranslations(translator, QLocale(QLocale::Chinese, QLocale::China)));
        QMessageBox box(QMessageBox::Information, QStringLiteral("提示"),
                        QStringLiteral("转换完毕！"), QMessageBox::Ok);
        const QString ok = box.button(QMessageBox::Ok)->text();
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(ok, QStringLiteral("确定"));
    }

    // Closing the window through the window manager while a command's
    // dialog is up stops the command, runs its closing steps and ends the
    // program; a library call that never returns does not keep it alive.
    void closeWhileADialogIsUp_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("script"); // FAKE_TTSCLIENT_SCRIPT
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QStringList>("lastCalls");
        QTest::addColumn<bool>("gaveUp"); // ended without waiting for the library
        QTest::newRow("conversion, session held open")
            << "convert" << "TtsAudioGet=endless" << "文本转语音"
            << QStringList({"TtsSessionEnd\tfake-session-1\tTextPutError", "SpLogout"}) << false;
        QTest::newRow("conversion, a fetch that never returns")
            << "convert" << "TtsAudioGet=hold" << "文本转语音"
            << QStringList({"TtsTextPut", "TtsAudioGet"}) << true;
        QTest::newRow("playback") << "play" << "" << "播放语音" << QStringList() << false;
    }

    void closeWhileADialogIsUp() {
        QFETCH(QString, command);
        QFETCH(QString, script);
        QFETCH(QString, dialog);
        QFETCH(QStringList, lastCalls);
        QFETCH(bool, gaveUp);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("calls.txt"));
        writeSine(dir.filePath(QStringLiteral("tmp.wav")), 10.0);

        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TTSPROBE_LIBRARY"), QStringLiteral(FAKE_TTSCLIENT_DIR "/libfakettsclient.so"));
        env.insert(QString::fromLatin1(fake::kScriptVariable), script);
        env.insert(QString::fromLatin1(fake::kCallLogVariable), log);
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(dir.path());
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(QStringLiteral(CHILD), {command});
        QVERIFY(program.waitForStarted(10000));
        const auto ended = [&] { return program.state() == QProcess::NotRunning; };
        QTRY_VERIFY_WITH_TIMEOUT(clientWindow(program.processId(), dialog) != 0 || ended(), 20000);
        QVERIFY2(!ended(), program.readAllStandardError().constData());
        closeThroughWindowManager(clientWindow(program.processId(), kMainTitle));

        // A hang guard only: the program ends well within this.
        const bool finished = program.waitForFinished(30000);
        if (!finished)
            program.kill();
        QVERIFY2(finished, "the program did not end after its window was closed");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(errors.contains(QLatin1String("did not end within 5 s")), gaveUp);

        const QStringList calls = readLines(log);
        if (command == QLatin1String("play")) {
            QVERIFY(calls.isEmpty());
            return;
        }
        QVERIFY(calls.size() >= lastCalls.size());
        QStringList last = calls.mid(calls.size() - lastCalls.size());
        for (QString &call : last)
            if (!call.startsWith(QLatin1String("TtsSessionEnd")))
                call = call.section(u'\t', 0, 0);
        QCOMPARE(last, lastCalls);
        QVERIFY(!calls.contains(QStringLiteral("TtsSessionEnd\tfake-session-1\tNormal")));
    }

private:
    QTemporaryDir work_;
    PulseServer pulse_;
    QProcess wm_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop.moc"
