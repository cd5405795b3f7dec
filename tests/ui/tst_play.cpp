// The Play command and the sound layer against a private PulseAudio server
// with a null sink: what the window plays is recorded from the sink's
// monitor and compared with what was meant to be heard.
#include "Unit1.h"
#include "application.h"
#include "boxwatcher.h"
#include "pulsefixture.h"
#include "sound.h"

#include <sndfile.hh>

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

Q_DECLARE_METATYPE(sound::Output)

namespace {

constexpr double kKnownHz = 440.0;
constexpr double kKnownSeconds = 0.6;
constexpr int kLoud = 2000; // a sample above this is sound, not silence

// A sine of hz at rate, mono, 16-bit.
void writeToneWav(const char *path, double hz, double seconds, int rate = 16000) {
    SndfileHandle out(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate);
    std::vector<short> samples(static_cast<std::size_t>(std::lround(rate * seconds)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(
            16000.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    out.write(samples.data(), static_cast<sf_count_t>(samples.size()));
}

// The known sound: a 440 Hz sine at 16 kHz, mono, 16-bit.
void writeKnownWav(const char *path, int rate = 16000) {
    writeToneWav(path, kKnownHz, kKnownSeconds, rate);
}

QByteArray readAll(const char *path) {
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const char *path, const QByteArray &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

// A sound server that never answers: a listening Unix socket. The kernel
// completes every connection, and nobody ever reads or writes on it.
class SilentServer {
public:
    explicit SilentServer(const QString &path) : path_(QFile::encodeName(path)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (static_cast<std::size_t>(path_.size()) >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, path_.constData(), static_cast<std::size_t>(path_.size()));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        listening_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
                     ::listen(fd_, 16) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.constData());
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    bool listening() const { return listening_; }
    QByteArray address() const { return "unix:" + path_; }

private:
    QByteArray path_;
    int fd_ = -1;
    bool listening_ = false;
};

// PlaySoundFile on a thread of its own. A call that never returns fails
// the test instead of holding it: the thread is left behind with its own
// copy of everything it uses.
class Playback {
public:
    explicit Playback(const std::string &path) : state_(std::make_shared<State>()) {
        std::thread([state = state_, path] {
            sound::PlayResult result = sound::PlaySoundFile(path, &state->control);
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->result = std::move(result);
            state->done.notify_all();
        }).detach();
    }
    sound::PlayControl &control() { return state_->control; }

    // The result, or nothing when the call has not returned by then.
    std::optional<sound::PlayResult> wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->done.wait_for(lock, limit, [this] { return state_->result.has_value(); });
        return state_->result;
    }

    // Whether playback has got as far as seconds within limit.
    bool reaches(double seconds, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (control().playedSeconds < seconds) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    struct State {
        sound::PlayControl control;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<sound::PlayResult> result;
    };
    std::shared_ptr<State> state_;
};

// A hang is the fault these limits catch; no working call comes near them.
constexpr auto kHang = std::chrono::seconds(20);

} // namespace

class TestPlay : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(::chdir(work_.path().toLocal8Bit().constData()) == 0);
        QString why;
        QVERIFY2(server_.start(why), qPrintable(why));
        noTheme_ = work_.filePath(QStringLiteral("no-theme")).toLocal8Bit();
        QVERIFY(QDir().mkpath(QString::fromLocal8Bit(noTheme_)));
    }

    void init() {
        ::unlink("tmp.wav");
        qunsetenv("XDG_DATA_DIRS");
        qputenv("PULSE_SERVER", server_.serverAddress());
        form_ = std::make_unique<TForm1>();
        form_->show();
    }

    void cleanup() { form_.reset(); }

    void playsTheFile() {
        writeKnownWav("tmp.wav");
        BoxWatcher watcher;
        MonitorRecorder recorder;
        QVERIFY(recorder.start());
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form_->Button2, Qt::LeftButton);
        const qint64 elapsed = clock.elapsed();
        const std::vector<std::int16_t> recording = recorder.stop();

        QVERIFY(watcher.boxes().empty());
        // Synchronous: the click returns once the sound has been played.
        QVERIFY2(elapsed >= 500, qPrintable(QString::number(elapsed)));
        // All of it, and nothing more; a dropout on a busy machine may cost
        // a little at the ends (the exact figure is the playback benchmark's).
        const Loudness part = LoudPart(recording, kLoud);
        const double seconds = static_cast<double>(part.length) / PulseServer::kRate;
        QVERIFY2(seconds >= 0.9 * kKnownSeconds && seconds <= kKnownSeconds + 0.1,
                 qPrintable(QString::number(seconds)));
        QVERIFY2(ToneShare(recording, part, kKnownHz) > 0.8,
                 qPrintable(QString::number(ToneShare(recording, part, kKnownHz))));
    }

    // Any rate libsndfile reads reaches the server, which converts it; the
    // progress ends at the sound's length, whatever the server's clock.
    void playsFilesOfAnyRate_data() {
        QTest::addColumn<int>("rate");
        QTest::newRow("16 kHz") << 16000;
        QTest::newRow("44.1 kHz") << 44100;
        QTest::newRow("8 kHz") << 8000;
    }

    void playsFilesOfAnyRate() {
        QFETCH(int, rate);
        writeKnownWav("tmp.wav", rate);
        MonitorRecorder recorder;
        QVERIFY(recorder.start());
        sound::PlayControl control;
        const sound::PlayResult result = sound::PlaySoundFile("tmp.wav", &control);
        const std::vector<std::int16_t> recording = recorder.stop();
        QVERIFY(result.played);
        QVERIFY(!result.defaultSound);
        QVERIFY(!result.stopped);
        QCOMPARE(result.output, sound::Output::PulseAudio);
        QVERIFY(ToneShare(recording, LoudPart(recording, kLoud), kKnownHz) > 0.8);
        QCOMPARE(control.durationSeconds.load(), 0.6);
        QCOMPARE(control.playedSeconds.load(), 0.6);
    }

    // Where the default sound is looked up: the first directory of
    // XDG_DATA_DIRS holding the theme's bell, .oga before .ogg before .wav,
    // regular files only.
    void defaultSoundPath_data() {
        QTest::addColumn<QStringList>("files"); // made under the scratch directory
        QTest::addColumn<QString>("dirs");      // XDG_DATA_DIRS, "" for unset
        QTest::addColumn<QString>("expected");  // "" for none
        const QString bell = QStringLiteral("/sounds/freedesktop/stereo/bell");
        QTest::newRow("installed theme")
            << QStringList() << QString() << QStringLiteral("/usr/share/sounds/freedesktop/stereo/bell.oga");
        QTest::newRow("first directory wins")
            << QStringList({"a" + bell + ".wav", "b" + bell + ".oga"}) << QStringLiteral("a:b")
            << "a" + bell + ".wav";
        QTest::newRow("oga before ogg before wav")
            << QStringList({"a" + bell + ".wav", "a" + bell + ".ogg", "a" + bell + ".oga"})
            << QStringLiteral("a") << "a" + bell + ".oga";
        QTest::newRow("ogg before wav")
            << QStringList({"a" + bell + ".wav", "a" + bell + ".ogg"}) << QStringLiteral("a")
            << "a" + bell + ".ogg";
        QTest::newRow("a directory is no sound")
            << QStringList({"a" + bell + ".oga/", "a" + bell + ".wav"}) << QStringLiteral("a")
            << "a" + bell + ".wav";
        QTest::newRow("no theme") << QStringList() << QStringLiteral("a:b") << QString();
    }

    void defaultSoundPath() {
        QFETCH(QStringList, files);
        QFETCH(QString, dirs);
        QFETCH(QString, expected);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString root = scratch.path() + '/';
        for (const QString &file : files) {
            if (file.endsWith('/')) {
                QVERIFY(QDir().mkpath(root + file));
                continue;
            }
            QVERIFY(QDir().mkpath(QFileInfo(root + file).path()));
            writeBytes(QFile::encodeName(root + file).constData(), "x");
        }
        if (!dirs.isEmpty()) {
            QStringList absolute;
            for (const QString &dir : dirs.split(':'))
                absolute << (dir.isEmpty() ? dir : root + dir);
            qputenv("XDG_DATA_DIRS", QFile::encodeName(absolute.join(':')));
        }
        const QString want = expected.isEmpty() || expected.startsWith('/') ? expected : root + expected;
        QCOMPARE(QString::fromStdString(sound::DefaultSoundPath()), want);
    }

    // No file: the default sound plays, the sound theme's bell when it is
    // installed, the layer's own 880 Hz beep otherwise. The recording tells
    // them apart: the beep is a pure 880 Hz tone, the bell is not.
    void missingFilePlaysDefaultSound_data() {
        QTest::addColumn<QByteArray>("theme"); // XDG_DATA_DIRS: "" for unset, "-" for a scratch theme
        QTest::addColumn<double>("hz");
        QTest::addColumn<bool>("pureTone"); // the sound is a sine of hz, or hardly any of hz
        QTest::newRow("installed bell") << QByteArray() << 880.0 << false;
        QTest::newRow("scratch theme's bell") << QByteArray("-") << 523.0 << true;
        QTest::newRow("no theme: beep") << noTheme_ << 880.0 << true;
    }

    void missingFilePlaysDefaultSound() {
        QFETCH(QByteArray, theme);
        QFETCH(double, hz);
        QFETCH(bool, pureTone);
        QString expectedPath;
        if (theme.isEmpty()) {
            expectedPath = QStringLiteral("/usr/share/sounds/freedesktop/stereo/bell.oga");
        } else if (theme == "-") {
            const QString dir = work_.filePath(QStringLiteral("theme"));
            expectedPath = dir + QStringLiteral("/sounds/freedesktop/stereo/bell.wav");
            QVERIFY(QDir().mkpath(QFileInfo(expectedPath).path()));
            writeToneWav(QFile::encodeName(expectedPath).constData(), hz, 0.3);
            qputenv("XDG_DATA_DIRS", QFile::encodeName(dir));
        } else {
            qputenv("XDG_DATA_DIRS", theme);
        }
        QCOMPARE(QString::fromStdString(sound::DefaultSoundPath()), expectedPath);

        BoxWatcher watcher;
        MonitorRecorder recorder;
        QVERIFY(recorder.start());
        QTest::mouseClick(form_->Button2, Qt::LeftButton);
        const std::vector<std::int16_t> recording = recorder.stop();

        QVERIFY(watcher.boxes().empty());
        QVERIFY(!QFile::exists(QStringLiteral("tmp.wav")));
        const Loudness part = LoudPart(recording, 500);
        QVERIFY(part.length > 0);
        QVERIFY(part.length < PulseServer::kRate); // short: under a second
        const double share = ToneShare(recording, part, hz);
        QVERIFY2(pureTone ? share > 0.8 : share < 0.2, qPrintable(QString::number(share)));
    }

    void damagedFiles_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("defaultSound");
        writeKnownWav("known.wav");
        const QByteArray known = readAll("known.wav");
        QByteArray garbage(4000, '\0');
        for (qsizetype i = 0; i < garbage.size(); ++i)
            garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
        QByteArray hugeChannels = known;
        hugeChannels[22] = static_cast<char>(0xff); // channel count 65535
        hugeChannels[23] = static_cast<char>(0xff);
        QByteArray zeroRate = known;
        for (int i = 24; i < 28; ++i)
            zeroRate[i] = 0;
        QTest::newRow("empty file") << QByteArray() << true;
        QTest::newRow("garbage") << garbage << true;
        QTest::newRow("header cut short") << known.left(20) << true;
        QTest::newRow("header only") << known.left(44) << true;
        QTest::newRow("cut in the audio") << known.left(44 + 3001) << false;
        QTest::newRow("65535 channels") << hugeChannels << true;
        QTest::newRow("rate 0") << zeroRate << true;
    }

    void damagedFiles() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, defaultSound);
        writeBytes("tmp.wav", bytes);
        const sound::PlayResult result = sound::PlaySoundFile("./tmp.wav");
        QVERIFY(result.played);
        QCOMPARE(result.defaultSound, defaultSound);
        QCOMPARE(readAll("tmp.wav"), bytes); // playing never changes the file
    }

    void directoryAtThePath() {
        QVERIFY(QDir().mkdir(QStringLiteral("tmp.wav")));
        const sound::PlayResult result = sound::PlaySoundFile("./tmp.wav");
        QVERIFY(QDir().rmdir(QStringLiteral("tmp.wav")));
        QVERIFY(result.played);
        QVERIFY(result.defaultSound);
    }

    // Without a sound server the layer writes to ALSA's default device;
    // with neither, the window says why nothing could be played.
    void withoutSoundServer() {
        writeKnownWav("tmp.wav");
        qputenv("PULSE_SERVER", "unix:" + work_.filePath(QStringLiteral("nobody")).toLocal8Bit());
        // alsa-lib reloads its configuration when the list of files changes.
        const QByteArray nullConf = work_.filePath(QStringLiteral("null.conf")).toLocal8Bit();
        const QByteArray noneConf = work_.filePath(QStringLiteral("none.conf")).toLocal8Bit();
        writeBytes(nullConf.constData(), "pcm.!default { type null }\n");
        writeBytes(noneConf.constData(), "pcm.!default { type hw card 97 }\n");

        qputenv("ALSA_CONFIG_PATH", nullConf);
        const sound::PlayResult viaAlsa = sound::PlaySoundFile("tmp.wav");
        QVERIFY2(viaAlsa.played, viaAlsa.error.c_str());
        QCOMPARE(viaAlsa.output, sound::Output::Alsa);

        qputenv("ALSA_CONFIG_PATH", noneConf);
        BoxWatcher watcher;
        QTest::mouseClick(form_->Button2, Qt::LeftButton);
        qunsetenv("ALSA_CONFIG_PATH");
        QCOMPARE(watcher.boxes().size(), 1u);
        const QString text = watcher.boxes()[0].text;
        QVERIFY2(text.startsWith(QStringLiteral("播放失败:PulseAudio: ")) &&
                     text.contains(QStringLiteral("; ALSA: ")),
                 qPrintable(text));
        QCOMPARE(watcher.boxes()[0].title, QStringLiteral("tst_play"));
    }

    // A sound server that takes the connection and never answers holds
    // Play for a short while only: ALSA is tried next, and when that fails
    // too both reasons are given.
    void unansweringServer_data() {
        QTest::addColumn<QByteArray>("alsaConfig"); // "" for the system's
        QTest::addColumn<bool>("played");
        QTest::addColumn<sound::Output>("output");
        QTest::addColumn<QString>("error");
        QTest::newRow("ALSA plays") << QByteArray("pcm.!default { type null }\n") << true
                                    << sound::Output::Alsa << QString();
        QTest::newRow("ALSA fails") << QByteArray("pcm.!default { type hw card 97 }\n") << false
                                    << sound::Output::None
                                    << QStringLiteral("PulseAudio: Timeout; ALSA: ");
        // The system's configuration asks the sound server whether it runs
        // before the device opens, and the server never answers that either.
        QTest::newRow("system ALSA configuration")
            << QByteArray() << false << sound::Output::None
            << QStringLiteral("PulseAudio: Timeout; ALSA: Connection timed out");
    }

    void unansweringServer() {
        QFETCH(QByteArray, alsaConfig);
        QFETCH(bool, played);
        QFETCH(sound::Output, output);
        QFETCH(QString, error);
        writeKnownWav("tmp.wav");
        SilentServer silent(work_.filePath(QStringLiteral("silent")));
        QVERIFY(silent.listening());
        qputenv("PULSE_SERVER", silent.address());
        if (!alsaConfig.isEmpty())
            qputenv("ALSA_CONFIG_PATH", alsaConfigFile(alsaConfig));
        Playback play("tmp.wav");
        const std::optional<sound::PlayResult> result = play.wait(kHang);
        qunsetenv("ALSA_CONFIG_PATH");
        QVERIFY2(result.has_value(), "Play still blocked");
        QCOMPARE(result->played, played);
        QCOMPARE(result->output, output);
        QVERIFY2(QString::fromStdString(result->error).startsWith(error), result->error.c_str());
        QCOMPARE(result->error.empty(), error.isEmpty());
    }

    // A server that stops answering in the middle of playback ends it with
    // a failure, soon.
    void serverStopsAnswering() {
        PulseServer frozen;
        QString why;
        QVERIFY2(frozen.start(why), qPrintable(why));
        writeToneWav("long.wav", kKnownHz, 8.0);
        Playback play("long.wav");
        QVERIFY(play.reaches(0.3, kHang));
        QVERIFY(frozen.freeze(true));
        const std::optional<sound::PlayResult> result = play.wait(kHang);
        QVERIFY(frozen.freeze(false));
        QVERIFY2(result.has_value(), "Play still blocked");
        QVERIFY(!result->played);
        QVERIFY(!result->stopped);
        QCOMPARE(result->output, sound::Output::PulseAudio);
        QCOMPARE(QString::fromStdString(result->error), QStringLiteral("PulseAudio: Timeout"));
        // Progress stops where the sound did, whatever the server's clock says.
        QVERIFY2(play.control().playedSeconds < 4.0,
                 qPrintable(QString::number(play.control().playedSeconds)));
    }

    // A stop request from another thread ends playback early: a stop before
    // the call plays nothing, one during playback cuts the sound short.
    void stopEndsPlayback_data() {
        QTest::addColumn<double>("stopAt"); // seconds played; < 0: before the call
        QTest::addColumn<bool>("played");
        QTest::addColumn<double>("minHeard");
        QTest::addColumn<double>("maxHeard");
        QTest::newRow("before the call") << -1.0 << false << 0.0 << 0.0;
        QTest::newRow("after a second") << 1.0 << true << 0.5 << 3.0;
    }

    void stopEndsPlayback() {
        QFETCH(double, stopAt);
        QFETCH(bool, played);
        QFETCH(double, minHeard);
        QFETCH(double, maxHeard);
        writeToneWav("long.wav", kKnownHz, 8.0);
        MonitorRecorder recorder;
        QVERIFY(recorder.start());
        std::optional<sound::PlayResult> result;
        std::optional<Playback> play;
        if (stopAt < 0) {
            sound::PlayControl control;
            control.stopRequested = true;
            result = sound::PlaySoundFile("long.wav", &control);
            QCOMPARE(control.durationSeconds.load(), 8.0);
            QCOMPARE(control.playedSeconds.load(), 0.0);
        } else {
            play.emplace("long.wav");
            QVERIFY(play->reaches(stopAt, kHang));
            play->control().stopRequested = true;
            result = play->wait(kHang);
        }
        const std::vector<std::int16_t> recording = recorder.stop();
        QVERIFY2(result.has_value(), "Play still blocked");
        QVERIFY(result->stopped);
        QCOMPARE(result->played, played);
        QVERIFY(result->error.empty());
        if (play) {
            QCOMPARE(play->control().durationSeconds.load(), 8.0);
            const double at = play->control().playedSeconds;
            QVERIFY2(at >= stopAt && at < 8.0, qPrintable(QString::number(at)));
        }
        const double heard =
            static_cast<double>(LoudPart(recording, kLoud).length) / PulseServer::kRate;
        QVERIFY2(heard >= minHeard && heard <= maxHeard, qPrintable(QString::number(heard)));
    }

private:
    // An ALSA configuration file holding text, one file per text: alsa-lib
    // reloads its configuration when the list of files changes.
    QByteArray alsaConfigFile(const QByteArray &text) {
        const QByteArray path =
            work_.filePath(QStringLiteral("alsa-%1.conf").arg(qHash(text))).toLocal8Bit();
        writeBytes(path.constData(), text);
        return path;
    }

    QTemporaryDir work_;
    PulseServer server_;
    QByteArray noTheme_;
    std::unique_ptr<TForm1> form_;
};

int main(int argc, char *argv[]) {
    Application app(argc, argv);
    TestPlay test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_play.moc"
