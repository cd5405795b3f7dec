// A private PulseAudio server for the playback tests: one null sink whose
// monitor the tests record, reached through a socket in a temporary
// directory. Works as root and as a normal user; nothing of the user's own
// sound setup is touched.
#pragma once

#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class PulseServer {
public:
    static constexpr int kRate = 16000; // rate of the sink and of recordings

    PulseServer() = default;
    ~PulseServer();
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;

    // Starts the daemon and points this process's clients at it
    // (PULSE_SERVER). False, with the daemon's output in why, when it does
    // not come up.
    bool start(QString &why);
    QByteArray serverAddress() const;
    // Stops the daemon where it stands (it keeps its connections and never
    // answers on them) or lets it go on.
    bool freeze(bool frozen);

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    bool frozen_ = false;
};

// Records the null sink's monitor (mono, 16-bit, PulseServer::kRate) on a
// thread of its own between start() and stop().
class MonitorRecorder {
public:
    ~MonitorRecorder();
    bool start(); // returns once the recording stream is connected
    // Ends the recording once the monitor has been quiet (no sample above
    // quietLevel) for a while after the call, so that what the sink still
    // holds is in it however slowly it arrives; after 10 s at most.
    std::vector<std::int16_t> stop(int quietLevel = 100);

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
    std::mutex mutex_; // guards samples_
    std::vector<std::int16_t> samples_;
};

// Analysis of a recording.
struct Loudness {
    std::size_t first = 0;  // first sample above the threshold
    std::size_t length = 0; // samples from there to the last one above it
};
Loudness LoudPart(const std::vector<std::int16_t> &samples, int threshold);
// Share of the signal's power (0..1) at frequency hz in samples[first, first+length).
double ToneShare(const std::vector<std::int16_t> &samples, const Loudness &part, double hz);
