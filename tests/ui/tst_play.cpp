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

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>

namespace {

constexpr double kKnownHz = 440.0;
constexpr double kKnownSeconds = 0.6;
constexpr int kLoud = 2000; // a sample above this is sound, not silence

// The known sound: a 440 Hz sine at 16 kHz, mono, 16-bit.
void writeKnownWav(const char *path, int rate = 16000) {
    SndfileHandle out(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate);
    std::vector<short> samples(static_cast<std::size_t>(rate * kKnownSeconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(
            16000.0 * std::sin(2.0 * std::numbers::pi * kKnownHz * static_cast<double>(i) / rate));
    out.write(samples.data(), static_cast<sf_count_t>(samples.size()));
}

QByteArray readAll(const char *path) {
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const char *path, const QByteArray &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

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
        const Loudness part = LoudPart(recording, kLoud);
        const double seconds = static_cast<double>(part.length) / PulseServer::kRate;
        QVERIFY2(std::abs(seconds - kKnownSeconds) < 0.05, qPrintable(QString::number(seconds)));
        QVERIFY2(ToneShare(recording, part, kKnownHz) > 0.8,
                 qPrintable(QString::number(ToneShare(recording, part, kKnownHz))));
    }

    void playsFilesOfOtherFormats() {
        // Any rate libsndfile reads reaches the server, which converts it.
        writeKnownWav("tmp.wav", 44100);
        MonitorRecorder recorder;
        QVERIFY(recorder.start());
        const sound::PlayResult result = sound::PlaySoundFile("tmp.wav");
        const std::vector<std::int16_t> recording = recorder.stop();
        QVERIFY(result.played);
        QVERIFY(!result.defaultSound);
        QCOMPARE(result.output, sound::Output::PulseAudio);
        QVERIFY(ToneShare(recording, LoudPart(recording, kLoud), kKnownHz) > 0.8);
    }

    // No file: the default sound plays, the sound theme's bell when it is
    // installed, the layer's own 880 Hz beep otherwise.
    void missingFilePlaysDefaultSound_data() {
        QTest::addColumn<bool>("theme");
        QTest::newRow("bell") << true;
        QTest::newRow("beep") << false;
    }

    void missingFilePlaysDefaultSound() {
        QFETCH(bool, theme);
        if (theme && sound::DefaultSoundPath().empty())
            QSKIP("the freedesktop sound theme is not installed");
        if (!theme)
            qputenv("XDG_DATA_DIRS", noTheme_);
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
        if (!theme)
            QVERIFY(ToneShare(recording, part, 880.0) > 0.8);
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

private:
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
