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
#include "Unit1.h"
#include "application.h"
#include "pulsefixture.h"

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
#include <numbers>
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

void writeTone(const char *path) {
    SndfileHandle out(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, PulseServer::kRate);
    std::vector<short> samples(PulseServer::kRate * 3 / 10); // 0.3 s
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(16000.0 * std::cos(2.0 * std::numbers::pi * 440.0 *
                                                           static_cast<double>(i) /
                                                           PulseServer::kRate));
    out.write(samples.data(), static_cast<sf_count_t>(samples.size()));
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
        const pa_sample_spec spec{PA_SAMPLE_S16LE, PulseServer::kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = kChunk * 2; // 10 ms
        int error = 0;
        stream_ = pa_simple_new(nullptr, "ttsprobe-bench-monitor", PA_STREAM_RECORD,
                                "probe.monitor", "monitor", &spec, nullptr, &attr, &error);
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
            if (!armed_)
                continue;
            const auto loud = std::find_if(chunk, chunk + kChunk,
                                           [](std::int16_t v) { return std::abs(v) > kLoud; });
            if (loud == chunk + kChunk)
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
    return met ? 0 : 1;
}
