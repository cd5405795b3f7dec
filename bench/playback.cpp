// Playback benchmark: time from the Play click (TForm1::Button2Click) to the
// first sample of the file reaching the sound server, against a private
// PulseAudio server with a null sink (the test fixture's).
//
// Two clocks, both outside the program:
//   stream: the server announces the new playback stream (a sink-input
//     event to a subscribed client); the stream exists, nothing played yet.
//   sound:  the read of the null sink's monitor (10 ms fragments) that
//     holds the first loud sample returns. The null sink hands its mix to
//     the monitor as it takes the samples from the stream, so the first
//     sample had reached the server's mixer by then: an upper bound. The
//     monitor's reported latency is not taken off: it is how far the null
//     sink mixes ahead of its nominal play-out, not a delay before the
//     sample reached the server.
// The file starts loud at its first sample, so the first loud sample on
// the monitor is the file's first.
//
// Then the sound layer on its own (sound::PlaySoundFile):
//   length: a 0.6 s tone, recorded from the monitor until it is quiet; the
//     loud part of the recording against the file's length (|error| within
//     50 ms).
//   stop: an 8 s tone, stopped from another thread once 0.5 s has played;
//     from the stop request to the return of the call, and to the last
//     monitor read holding a loud sample (the sound's end: within 100 ms).
//   memory: a 9-minute file (17 MB of samples) stopped after 0.5 s; the
//     growth of the resident set while it plays (the file is streamed, so
//     far below the file's size: within 8 MB).
#include "Unit1.h"
#include "application.h"
#include "pulsefixture.h"
#include "sound.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <sndfile.hh>

#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLoud = 1000;
constexpr double kTarget = 50.0; // ms, first sound

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// A 440 Hz tone at the sink's rate, loud from its first sample; written a
// second at a time, so a long one never sits in memory here.
void writeTone(const char *path, double seconds = 0.3) {
    SndfileHandle out(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, PulseServer::kRate);
    const auto total = static_cast<std::size_t>(seconds * PulseServer::kRate);
    std::vector<short> samples(PulseServer::kRate);
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(samples.size(), total - done);
        for (std::size_t i = 0; i < n; ++i)
            samples[i] = static_cast<short>(
                16000.0 * std::cos(2.0 * std::numbers::pi * 440.0 *
                                   static_cast<double>(done + i) / PulseServer::kRate));
        out.write(samples.data(), static_cast<sf_count_t>(n));
        done += n;
    }
}

// The process's resident set, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Times of the server's "new sink input" events.
class StreamWatch {
public:
    bool start() {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ttsprobe-bench-watch");
        pa_context_set_state_callback(context_, &StreamWatch::onState, this);
        pa_context_set_subscribe_callback(context_, &StreamWatch::onEvent, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return false;
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        while (true) {
            const pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(s)) {
                pa_threaded_mainloop_unlock(loop_);
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_operation *op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                                nullptr, nullptr);
        if (op != nullptr)
            pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        return op != nullptr;
    }
    ~StreamWatch() {
        if (loop_ != nullptr)
            pa_threaded_mainloop_stop(loop_);
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr)
            pa_threaded_mainloop_free(loop_);
    }
    std::atomic<std::int64_t> newStream{0};

private:
    static void onState(pa_context *, void *self) {
        pa_threaded_mainloop_signal(static_cast<StreamWatch *>(self)->loop_, 0);
    }
    static void onEvent(pa_context *, pa_subscription_event_type_t t, std::uint32_t, void *self) {
        auto *watch = static_cast<StreamWatch *>(self);
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) {
            std::int64_t expected = 0;
            watch->newStream.compare_exchange_strong(expected, nowUs());
        }
    }
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
};

// Time of the first loud sample on the monitor after arm().
class FirstSound {
public:
    bool start() {
        const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, PulseServer::kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = kChunk * 2; // 10 ms
        int error = 0;
        stream_ = pa_simple_new(nullptr, "ttsprobe-bench-monitor", PA_STREAM_RECORD,
                                "probe.monitor", "monitor", &sampleFormat, nullptr, &attr, &error);
        if (stream_ == nullptr)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~FirstSound() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (stream_ != nullptr)
            pa_simple_free(stream_);
    }
    void arm() {
        first = 0;
        armed_ = true;
    }
    std::atomic<std::int64_t> first{0};
    std::atomic<std::int64_t> last{0}; // the latest read holding a loud sample
    // The recording's latency as the server reports it (asked while no
    // measurement runs: asking waits for a timing update).
    std::int64_t latency() {
        int error = 0;
        return static_cast<std::int64_t>(pa_simple_get_latency(stream_, &error));
    }

private:
    static constexpr std::size_t kChunk = 160;
    void run() {
        std::int16_t chunk[kChunk];
        int error = 0;
        while (!stop_) {
            if (pa_simple_read(stream_, chunk, sizeof chunk, &error) < 0)
                return;
            const std::int64_t readAt = nowUs();
            const auto loud = std::find_if(chunk, chunk + kChunk,
                                           [](std::int16_t v) { return std::abs(v) > kLoud; });
            if (loud == chunk + kChunk)
                continue;
            last = readAt;
            if (!armed_)
                continue;
            first = readAt;
            armed_ = false;
        }
    }
    pa_simple *stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void printRow(const char *name, const std::vector<double> &v) {
    std::printf("%-22s %10.1f %10.1f %10.1f\n", name, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

// Plays path on a thread of its own and asks it to stop once stopAt
// seconds have played; peakKiB, when given, follows the resident set.
struct StoppedPlay {
    sound::PlayResult result;
    std::int64_t stoppedAt = 0; // when the stop was asked for; 0: never
    std::int64_t returnedAt = 0;
};

StoppedPlay playAndStop(const char *path, double stopAt, long *peakKiB = nullptr) {
    sound::PlayControl control;
    StoppedPlay play;
    std::atomic<bool> done{false};
    std::thread player([&] {
        play.result = sound::PlaySoundFile(path, &control);
        play.returnedAt = nowUs();
        done = true;
    });
    while (!done) {
        if (peakKiB != nullptr)
            *peakKiB = std::max(*peakKiB, residentKiB());
        if (play.stoppedAt == 0 && control.playedSeconds >= stopAt) {
            play.stoppedAt = nowUs();
            control.stopRequested = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    player.join();
    return play;
}

// The sound layer alone: recorded length, stop and memory. False when a
// target is missed or the sound does not reach the server.
bool measureSoundLayer(FirstSound &sound, int runs) {
    constexpr double kLengthTarget = 50.0; // ms, |recorded - file|
    constexpr double kStopTarget = 100.0;  // ms, stop request to the sound's end
    constexpr double kMemoryTarget = 8.0;  // MiB, growth while a long file plays
    writeTone("length.wav", 0.6);
    writeTone("stop.wav", 8.0);
    writeTone("long.wav", 9.0 * 60.0);

    std::vector<double> lengthError;
    std::vector<double> stopReturn;
    std::vector<double> stopSound;
    for (int i = 0; i < runs; ++i) {
        MonitorRecorder recorder;
        if (!recorder.start())
            return false;
        const sound::PlayResult played = sound::PlaySoundFile("length.wav");
        const std::vector<std::int16_t> recording = recorder.stop();
        const Loudness part = LoudPart(recording, kLoud);
        if (!played.played || part.length == 0) {
            std::fprintf(stderr, "length run %d: nothing recorded (%s)\n", i, played.error.c_str());
            return false;
        }
        lengthError.push_back((static_cast<double>(part.length) / PulseServer::kRate - 0.6) *
                              1000.0);

        const StoppedPlay stop = playAndStop("stop.wav", 0.5);
        // What the monitor still has to hand over arrives meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!stop.result.stopped || stop.stoppedAt == 0) {
            std::fprintf(stderr, "stop run %d: playback was not stopped (%s)\n", i,
                         stop.result.error.c_str());
            return false;
        }
        stopReturn.push_back(static_cast<double>(stop.returnedAt - stop.stoppedAt) / 1000.0);
        stopSound.push_back(static_cast<double>(sound.last - stop.stoppedAt) / 1000.0);
    }

    const long before = residentKiB();
    long peak = before;
    const StoppedPlay longPlay = playAndStop("long.wav", 0.5, &peak);
    const double growthMiB = static_cast<double>(peak - before) / 1024.0;
    if (!longPlay.result.stopped) {
        std::fprintf(stderr, "the 9-minute file was not stopped (%s)\n",
                     longPlay.result.error.c_str());
        return false;
    }

    std::printf("\nSound layer (sound::PlaySoundFile, same server, %d runs)\n", runs);
    std::printf("%-22s %10s %10s %10s\n", "measure", "median_ms", "min_ms", "max_ms");
    printRow("length error", lengthError);
    printRow("stop to return", stopReturn);
    printRow("stop to sound's end", stopSound);
    std::printf("9-minute file, resident set growth while playing: %.1f MiB\n", growthMiB);
    double worstLength = 0.0;
    for (const double e : lengthError)
        worstLength = std::max(worstLength, std::abs(e));
    const bool lengthMet = worstLength <= kLengthTarget;
    const bool stopMet = median(stopSound) < kStopTarget;
    const bool memoryMet = growthMiB < kMemoryTarget;
    std::printf("length: target |error| <= %.0f ms: %s\n", kLengthTarget,
                lengthMet ? "met" : "MISSED");
    std::printf("stop: target < %.0f ms to the sound's end: %s\n", kStopTarget,
                stopMet ? "met" : "MISSED");
    std::printf("memory: target < %.0f MiB: %s\n", kMemoryTarget, memoryMet ? "met" : "MISSED");
    return lengthMet && stopMet && memoryMet;
}

} // namespace

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    QTemporaryDir work;
    if (!work.isValid() || ::chdir(work.path().toLocal8Bit().constData()) != 0)
        return 2;
    PulseServer server;
    QString why;
    if (!server.start(why)) {
        std::fprintf(stderr, "no sound server: %s\n", qPrintable(why));
        return 2;
    }
    StreamWatch watch;
    FirstSound sound;
    if (!watch.start() || !sound.start()) {
        std::fprintf(stderr, "cannot watch the sound server\n");
        return 2;
    }
    writeTone("tmp.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double recordingMs = static_cast<double>(sound.latency()) / 1000.0;
    TForm1 form;
    Form1 = &form;

    std::vector<double> streamMs;
    std::vector<double> soundMs;
    for (int i = 0; i < runs + 1; ++i) { // the first run warms up
        watch.newStream = 0;
        sound.arm();
        const std::int64_t click = nowUs();
        Form1->Button2Click();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (watch.newStream == 0 || sound.first == 0) {
            std::fprintf(stderr, "run %d: the sound did not reach the server\n", i);
            return 1;
        }
        if (i == 0)
            continue;
        streamMs.push_back(static_cast<double>(watch.newStream - click) / 1000.0);
        soundMs.push_back(static_cast<double>(sound.first - click) / 1000.0);
    }

    const double soundMedian = median(soundMs);
    std::printf("Playback: Play click to the server (private PulseAudio, null sink, %d runs)\n",
                runs);
    std::printf("%-22s %10s %10s %10s\n", "event", "median_ms", "min_ms", "max_ms");
    std::printf("%-22s %10.1f %10.1f %10.1f\n", "stream appears", median(streamMs),
                *std::min_element(streamMs.begin(), streamMs.end()),
                *std::max_element(streamMs.begin(), streamMs.end()));
    std::printf("%-22s %10.1f %10.1f %10.1f\n", "first sample mixed", soundMedian,
                *std::min_element(soundMs.begin(), soundMs.end()),
                *std::max_element(soundMs.begin(), soundMs.end()));
    std::printf("(the monitor reports %.1f ms of latency: the sink mixes that far ahead of "
                "play-out)\n",
                recordingMs);
    const bool met = soundMedian < kTarget;
    std::printf("first sample: target < %.0f ms: %s\n", kTarget, met ? "met" : "MISSED");
    Form1 = nullptr;
    const bool layerMet = measureSoundLayer(sound, std::max(1, runs / 4));
    return met && layerMet ? 0 : 1;
}
