/*
 * Runs a private pulseaudio daemon with one null sink, records what that sink plays, and measures
 * the recordings. PulseServer::start launches the daemon with its files under the temporary
 * directory, sets PULSE_SERVER so that this process's later clients reach it, and polls until a
 * record stream opens. MonitorRecorder reads the monitor on a worker thread into samples_ under
 * mutex_; stop waits for a quiet tail before joining that thread. LoudPart finds the span above a
 * threshold, and ToneShare gives one frequency's share of the power in that span.
 */
#include "pulsefixture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace {

constexpr const char *kSink = "probe";

pa_simple *openRecording(int *error) {
    // The server argument is null, so libpulse takes the server from PULSE_SERVER, which start
    // sets to this daemon.
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, PulseServer::kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 640 bytes are 320 16-bit mono samples, which is 20 ms at 16000 Hz.
    attr.fragsize = 640; // 20 ms: reads return promptly
    return pa_simple_new(nullptr, "ttsprobe-tests", PA_STREAM_RECORD, "probe.monitor",
                         "monitor", &sampleFormat, nullptr, &attr, error);
}

} // namespace

PulseServer::~PulseServer() {
    // A stopped process does not act on SIGTERM until it is continued, so it is resumed first.
    freeze(false);
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000))
            daemon_.kill();
        // Waits a second time so that a daemon ended by kill is also reaped.
        daemon_.waitForFinished(5000);
    }
}

QByteArray PulseServer::serverAddress() const {
    return "unix:" + QFile::encodeName(dir_.filePath(QStringLiteral("native")));
}

bool PulseServer::freeze(bool frozen) {
    if (frozen == frozen_)
        return true;
    const qint64 pid = daemon_.processId();
    // processId is 0 when the daemon is not running, so freezing then fails and frozen_ stays
    // unchanged.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), frozen ? SIGSTOP : SIGCONT) != 0)
        return false;
    frozen_ = frozen;
    return true;
}

bool PulseServer::start(QString &why) {
    if (!dir_.isValid()) {
        why = QStringLiteral("no temporary directory");
        return false;
    }
    const QString runtime = dir_.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME, the XDG paths and the Pulse paths all point into dir_, so the daemon reads and writes
    // nothing of the user's setup.
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
    // With PULSE_SERVER removed, the daemon's environment does not name another server.
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    daemon_.setProcessEnvironment(env);
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    // -n skips the default script, so only the mono null sink at kRate and the anonymous unix
    // socket at dir_/native (the path serverAddress names) are loaded.
    daemon_.start(QStringLiteral("pulseaudio"),
                  {"-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                   "--use-pid-file=no", "--log-target=stderr", "--log-level=warn",
                   QStringLiteral("-Lmodule-null-sink sink_name=%1 rate=%2 channels=1")
                       .arg(kSink).arg(kRate),
                   QStringLiteral("-Lmodule-native-protocol-unix auth-anonymous=1 socket=%1")
                       .arg(dir_.filePath(QStringLiteral("native")))});
    if (!daemon_.waitForStarted(10000)) {
        why = daemon_.errorString();
        return false;
    }
    qputenv("PULSE_SERVER", serverAddress());

    // Ready once a client can connect to the monitor.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int error = 0;
        if (pa_simple *s = openRecording(&error)) {
            pa_simple_free(s);
            return true;
        }
        if (daemon_.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    daemon_.waitForFinished(100);
    // The channels are merged, so why gets both the daemon's stdout and its stderr.
    why = QString::fromLocal8Bit(daemon_.readAll());
    return false;
}

MonitorRecorder::~MonitorRecorder() {
    if (thread_.joinable())
        stop();
}

bool MonitorRecorder::start() {
    int error = 0;
    pa_simple *s = openRecording(&error);
    if (s == nullptr)
        return false;
    // The flags are reset before the thread starts, so a recorder can be started again after stop.
    stopRequested_ = false;
    running_ = true;
    samples_.clear();
    thread_ = std::thread([this, s] {
        std::int16_t chunk[320];
        int err = 0;
        while (!stopRequested_) {
            // When a read fails, the loop ends and running_ becomes false, so stop no longer
            // waits.
            if (pa_simple_read(s, chunk, sizeof chunk, &err) < 0)
                break;
            const std::lock_guard<std::mutex> lock(mutex_);
            samples_.insert(samples_.end(), std::begin(chunk), std::end(chunk));
        }
        pa_simple_free(s);
        running_ = false;
    });
    return true;
}

std::vector<std::int16_t> MonitorRecorder::stop(int quietLevel) {
    // 16000 * 3 / 10 = 4800 samples.
    constexpr std::size_t kQuiet = PulseServer::kRate * 3 / 10; // 300 ms
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t from = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Quiet counts only among samples that arrive after this call: the last 4800 samples must
        // all be newer than from.
        from = samples_.size();
    }
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t n = samples_.size();
            if (n >= from + kQuiet &&
                std::all_of(samples_.end() - static_cast<std::ptrdiff_t>(kQuiet), samples_.end(),
                            [quietLevel](std::int16_t v) { return std::abs(v) <= quietLevel; }))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The thread sees the flag only after its current read returns, so it stops at most one 20 ms
    // fragment later.
    stopRequested_ = true;
    if (thread_.joinable())
        thread_.join();
    // The thread has been joined, so the samples are moved out without taking the lock.
    return std::move(samples_);
}

// Example: {0, 500, 20, 600, 0} with threshold 100 gives first 1 and length 3; if no sample
// exceeds the threshold, the result is {0, 0}.
Loudness LoudPart(const std::vector<std::int16_t> &samples, int threshold) {
    Loudness part;
    std::size_t last = 0;
    bool found = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) > threshold) {
            if (!found)
                part.first = i;
            found = true;
            last = i;
        }
    }
    if (found)
        part.length = last - part.first + 1;
    return part;
}

double ToneShare(const std::vector<std::int16_t> &samples, const Loudness &part, double hz) {
    if (part.length == 0)
        return 0.0;
    // Goertzel filter at hz against the mean power of the stretch.
    const double w = 2.0 * std::numbers::pi * hz / PulseServer::kRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    double energy = 0.0;
    for (std::size_t i = part.first; i < part.first + part.length; ++i) {
        const double x = samples[i];
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    const double n = static_cast<double>(part.length);
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2; // |X(hz)|^2
    // For a pure sine of amplitude A, power is about (A·n/2)², so this gives A²/2, the sine's mean
    // power, and the ratio comes near 1.
    const double tonePower = 2.0 * power / (n * n);           // amplitude^2 / 2
    const double meanPower = energy / n;
    // A silent span returns 0 rather than dividing by zero.
    return meanPower > 0.0 ? tonePower / meanPower : 0.0;
}
