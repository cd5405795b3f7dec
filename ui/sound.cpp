#include "sound.h"

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>
#include <sndfile.hh>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace sound {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kAppName = "ttsprobe";
constexpr std::size_t kChunkFrames = 4096; // decoding without playing
constexpr int kChunkMs = 25;               // one write to the output
constexpr int kBufferMs = 500; // what the output holds ahead of play-out: a busy
                               // machine may keep the writer away for a while
// How long a sound server may take to accept the connection and the
// stream, and how long an output may stop taking samples before playback
// is given up.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kStallTimeout = std::chrono::seconds(5);
// How often a stop request is looked at while waiting for an output.
constexpr auto kPollStep = std::chrono::milliseconds(10);

struct Format {
    int rate = 0;
    int channels = 0;
};

// Interleaved 16-bit samples, read a chunk at a time: a file is streamed
// from disk, never decoded whole into memory.
class Source {
public:
    virtual ~Source() = default;
    virtual Format format() const = 0;
    virtual double seconds() const = 0;
    // Fills buffer with up to frames frames; 0 at the end or on a read error.
    virtual std::size_t read(short *buffer, std::size_t frames) = 0;
};

class FileSource final : public Source {
public:
    explicit FileSource(SndfileHandle file) : file_(std::move(file)) {}
    Format format() const override { return {file_.samplerate(), file_.channels()}; }
    double seconds() const override {
        return static_cast<double>(file_.frames()) / file_.samplerate();
    }
    std::size_t read(short *buffer, std::size_t frames) override {
        const sf_count_t got = file_.readf(buffer, static_cast<sf_count_t>(frames));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    SndfileHandle file_;
};

// A short beep: the default sound when the sound theme has none.
class ToneSource final : public Source {
public:
    Format format() const override { return {kRate, 1}; }
    double seconds() const override { return static_cast<double>(kLength) / kRate; }
    std::size_t read(short *buffer, std::size_t frames) override {
        std::size_t n = 0;
        for (; n < frames && next_ < kLength; ++n, ++next_) {
            const double t = static_cast<double>(next_) / kRate;
            const double edge = std::min(next_, kLength - 1 - next_) / (kRate * 0.01);
            const double gain = std::min(1.0, edge) * 0.3;
            buffer[n] = static_cast<short>(gain * 32767.0 *
                                           std::sin(2.0 * std::numbers::pi * kPitch * t));
        }
        return n;
    }

private:
    static constexpr int kRate = 16000;
    static constexpr double kPitch = 880.0;
    static constexpr int kLength = kRate / 5; // 200 ms
    int next_ = 0;
};

bool usableFormat(const Format &f) {
    const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(f.rate),
                              static_cast<std::uint8_t>(f.channels)};
    return f.channels >= 1 && f.channels <= static_cast<int>(PA_CHANNELS_MAX) && f.rate >= 1 &&
           pa_sample_spec_valid(&spec) != 0;
}

// A sound file that libsndfile can decode into a format an output takes;
// nothing otherwise. Only regular files are opened, so a FIFO or a device
// at the path cannot block or feed the player.
std::unique_ptr<Source> openFile(const std::string &path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    SndfileHandle file(path);
    if (file.error() != SF_ERR_NO_ERROR || file.frames() <= 0)
        return nullptr;
    auto source = std::make_unique<FileSource>(std::move(file));
    if (!usableFormat(source->format()))
        return nullptr;
    return source;
}

std::unique_ptr<Source> openDefaultSound() {
    if (auto bell = openFile(DefaultSoundPath()))
        return bell;
    return std::make_unique<ToneSource>();
}

// The caller's view of one playback: its stop request and its progress.
class Watch {
public:
    explicit Watch(PlayControl *control) : control_(control != nullptr ? control : &own_) {}
    bool stopRequested() const { return control_->stopRequested.load(); }
    void setDuration(double seconds) { control_->durationSeconds = seconds; }
    void setPlayed(double seconds) {
        const double duration = control_->durationSeconds.load();
        control_->playedSeconds = std::clamp(seconds, 0.0, duration);
    }

private:
    PlayControl own_;
    PlayControl *control_;
};

enum class Step { Done, Stopped, Failed };

// Where samples go.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes frames frames, waiting while the output is full; Stopped as
    // soon as a stop is requested, Failed with why set when the output
    // failed or stopped taking samples.
    virtual Step write(const short *samples, std::size_t frames, Watch &watch,
                       std::string &why) = 0;
    // Waits until everything written has been played, as write does.
    virtual Step drain(Watch &watch, std::string &why) = 0;
    // Drops everything written and not yet played.
    virtual void flush() = 0;
};

// PulseAudio through its asynchronous API on a main loop run here, on the
// playing thread, in steps of at most kPollStep: every wait has a deadline
// and sees a stop request, so neither a server that never answers nor one
// that stops answering can hold the caller.
class PulseSink final : public Sink {
public:
    // The output, or nothing with why set; stopped tells a stop request
    // apart from a failure.
    static std::unique_ptr<PulseSink> open(const Format &f, Watch &watch, std::string &why,
                                           bool &stopped) {
        std::unique_ptr<PulseSink> sink(new PulseSink(f));
        const Step step = sink->connect(watch, why);
        stopped = step == Step::Stopped;
        if (step != Step::Done)
            return nullptr;
        return sink;
    }
    ~PulseSink() override {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr)
            pa_mainloop_free(loop_);
    }
    PulseSink(const PulseSink &) = delete;
    PulseSink &operator=(const PulseSink &) = delete;

    Step write(const short *samples, std::size_t frames, Watch &watch,
               std::string &why) override {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(samples);
        std::size_t left = frames * frameBytes_;
        Clock::time_point progress = Clock::now();
        while (left > 0) {
            if (watch.stopRequested())
                return Step::Stopped;
            if (!streamGood())
                return fail(why);
            const std::size_t room = pa_stream_writable_size(stream_);
            if (room == static_cast<std::size_t>(-1))
                return fail(why);
            const std::size_t n = std::min(room, left) / frameBytes_ * frameBytes_;
            if (n > 0) {
                if (pa_stream_write(stream_, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                    return fail(why);
                bytes += n;
                left -= n;
                written_ += n / frameBytes_;
                progress = Clock::now();
                // Sends what was written without waiting.
                if (pa_mainloop_iterate(loop_, 0, nullptr) < 0)
                    return fail(why);
                continue;
            }
            if (Clock::now() - progress > kStallTimeout)
                return timedOut(why);
            if (!iterate(kPollStep))
                return fail(why);
            report(watch);
        }
        report(watch);
        return Step::Done;
    }

    Step drain(Watch &watch, std::string &why) override {
        bool ok = false;
        pa_operation *op = pa_stream_drain(stream_, &PulseSink::onSuccess, &ok);
        if (op == nullptr)
            return fail(why);
        const Clock::time_point deadline =
            Clock::now() + kStallTimeout + std::chrono::milliseconds(kBufferMs);
        Step step = Step::Done;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (watch.stopRequested()) {
                step = Step::Stopped;
                break;
            }
            if (Clock::now() >= deadline) {
                step = timedOut(why);
                break;
            }
            if (!iterate(kPollStep) || !streamGood()) {
                step = fail(why);
                break;
            }
            report(watch);
        }
        if (step == Step::Done && !ok)
            step = fail(why);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        if (step == Step::Done)
            step = waitForPlayOut(watch);
        return step;
    }

    // The drain ends once the server has taken the last sample into the
    // sink, and the stream's clock stops there; the sink plays that sample
    // out its latency later, and the stream stays until then, or the sound's
    // end would be cut off when it goes.
    Step waitForPlayOut(Watch &watch) {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) != 0 || negative != 0)
            return Step::Done;
        const Clock::time_point end =
            Clock::now() + std::min<Clock::duration>(std::chrono::microseconds(latency),
                                                     std::chrono::milliseconds(kBufferMs * 2));
        while (Clock::now() < end) {
            if (watch.stopRequested())
                return Step::Stopped;
            if (!iterate(std::min<Clock::duration>(end - Clock::now(), kPollStep)))
                break;
        }
        return Step::Done;
    }

    void flush() override {
        if (!streamGood())
            return;
        bool ok = false;
        pa_operation *op = pa_stream_flush(stream_, &PulseSink::onSuccess, &ok);
        if (op == nullptr)
            return;
        // The server drops the stream's samples on the flush; the stream is
        // removed when this sink is destroyed.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Clock::now() < deadline &&
               iterate(kPollStep)) {
        }
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }

private:
    explicit PulseSink(const Format &f)
        : spec_{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(f.rate),
                static_cast<std::uint8_t>(f.channels)},
          frameBytes_(static_cast<std::size_t>(f.channels) * sizeof(short)) {}

    Step connect(Watch &watch, std::string &why) {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr)
            return failWith(why, PA_ERR_INTERNAL);
        context_ = pa_context_new(pa_mainloop_get_api(loop_), kAppName);
        if (context_ == nullptr)
            return failWith(why, PA_ERR_INTERNAL);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return fail(why);
        Step step = waitFor(
            [this] {
                const pa_context_state_t s = pa_context_get_state(context_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            },
            watch, why);
        if (step != Step::Done)
            return step;
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return fail(why);

        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(context_, "playback", &spec_, &map);
        if (stream_ == nullptr)
            return fail(why);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferMs * 1000, &spec_));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
            PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            return fail(why);
        step = waitFor(
            [this] {
                const pa_stream_state_t s = pa_stream_get_state(stream_);
                return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
            },
            watch, why);
        if (step != Step::Done)
            return step;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return fail(why);
        return Step::Done;
    }

    // Runs the main loop until done() holds, for at most kConnectTimeout.
    template <typename Done>
    Step waitFor(Done done, Watch &watch, std::string &why) {
        const Clock::time_point deadline = Clock::now() + kConnectTimeout;
        while (!done()) {
            if (watch.stopRequested())
                return Step::Stopped;
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                return timedOut(why);
            if (!iterate(std::min<Clock::duration>(deadline - now, kPollStep)))
                return fail(why);
        }
        return Step::Done;
    }

    // One pass of the main loop, waiting at most timeout for an event.
    bool iterate(Clock::duration timeout) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        return pa_mainloop_prepare(loop_, static_cast<int>(std::max<long long>(us, 0))) >= 0 &&
               pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
    }

    bool streamGood() const {
        return pa_context_get_state(context_) == PA_CONTEXT_READY &&
               pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // How far play-out has got, from the server's timing of the stream.
    // The server's clock is interpolated between its timing updates and
    // runs on when the server stops answering: never past what was written.
    void report(Watch &watch) const {
        pa_usec_t played = 0;
        if (pa_stream_get_time(stream_, &played) == 0)
            watch.setPlayed(std::min(static_cast<double>(played) / 1e6,
                                     static_cast<double>(written_) / spec_.rate));
    }

    Step fail(std::string &why) const {
        const int error = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        return failWith(why, error != PA_OK ? error : PA_ERR_UNKNOWN);
    }
    static Step timedOut(std::string &why) { return failWith(why, PA_ERR_TIMEOUT); }
    static Step failWith(std::string &why, int error) {
        why = std::string("PulseAudio: ") + pa_strerror(error);
        return Step::Failed;
    }

    static void onSuccess(pa_stream *, int success, void *ok) {
        *static_cast<bool *>(ok) = success != 0;
    }

    pa_sample_spec spec_;
    std::size_t frameBytes_;
    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    std::size_t written_ = 0; // frames
};

// alsa-lib reports through a handler that writes to stderr by default; the
// reason reaches the user through the result instead.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

// Opens ALSA's default device for f, non-blocking; 0 or a negative error
// code.
int openAlsaDevice(const Format &f, snd_pcm_t *&pcm) {
    int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc == 0) {
        rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                                static_cast<unsigned>(f.channels), static_cast<unsigned>(f.rate),
                                1, kBufferMs * 1000);
        if (rc < 0) {
            snd_pcm_close(pcm);
            pcm = nullptr;
        }
    }
    return rc;
}

// Opening the device can block without end: the system's configuration
// may ask the sound server whether it runs (alsa-lib's configuration hook
// for PulseAudio), and a server that takes connections and never answers
// holds that question forever. So the open runs on a thread of its own and
// is waited for kConnectTimeout at most, seeing stop requests. A thread
// given up on stays behind, closes whatever it opens in the end, and while
// it is still blocked no other open is tried (alsa-lib's configuration is
// locked meanwhile anyway).
class AlsaOpener {
public:
    // 0 with pcm set, a negative error code, or 1 on a stop request.
    static int open(const Format &f, Watch &watch, snd_pcm_t *&pcm) {
        {
            const std::lock_guard<std::mutex> lock(blockedMutex());
            if (blocked())
                return -ETIMEDOUT;
        }
        auto pending = std::make_shared<Pending>();
        std::thread([pending, f] {
            snd_pcm_t *opened = nullptr;
            const int rc = openAlsaDevice(f, opened);
            const std::lock_guard<std::mutex> lock(blockedMutex());
            if (pending->abandoned) {
                if (opened != nullptr)
                    snd_pcm_close(opened);
                blocked() = false;
                return;
            }
            pending->pcm = opened;
            pending->rc = rc;
            pending->done = true;
            pending->finished.notify_all();
        }).detach();

        const Clock::time_point deadline = Clock::now() + kConnectTimeout;
        std::unique_lock<std::mutex> lock(blockedMutex());
        while (!pending->done) {
            const bool stop = watch.stopRequested();
            if (stop || Clock::now() >= deadline) {
                pending->abandoned = true;
                blocked() = true;
                return stop ? 1 : -ETIMEDOUT;
            }
            pending->finished.wait_for(lock, kPollStep);
        }
        pcm = pending->pcm;
        return pending->rc;
    }

private:
    struct Pending {
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        snd_pcm_t *pcm = nullptr;
        int rc = 0;
    };
    // Both guarded by blockedMutex(); they live as long as the process, so
    // a thread left behind can still use them at exit.
    static std::mutex &blockedMutex() {
        static auto *mutex = new std::mutex;
        return *mutex;
    }
    static bool &blocked() {
        static bool value = false;
        return value;
    }
};

// ALSA's default device, opened non-blocking: writes wait in steps of
// kPollStep, so a stop request is seen and a device that stops taking
// samples is given up.
class AlsaSink final : public Sink {
public:
    static std::unique_ptr<AlsaSink> open(const Format &f, Watch &watch, std::string &why,
                                          bool &stopped) {
        snd_lib_error_set_handler(&quietAlsa);
        snd_pcm_t *pcm = nullptr;
        const int rc = AlsaOpener::open(f, watch, pcm);
        stopped = rc == 1;
        if (rc != 0) {
            if (!stopped)
                why = std::string("ALSA: ") + snd_strerror(rc);
            return nullptr;
        }
        return std::unique_ptr<AlsaSink>(new AlsaSink(pcm, f));
    }
    ~AlsaSink() override { snd_pcm_close(pcm_); }
    AlsaSink(const AlsaSink &) = delete;
    AlsaSink &operator=(const AlsaSink &) = delete;

    Step write(const short *samples, std::size_t frames, Watch &watch,
               std::string &why) override {
        Clock::time_point progress = Clock::now();
        while (frames > 0) {
            if (watch.stopRequested())
                return Step::Stopped;
            snd_pcm_sframes_t n =
                snd_pcm_writei(pcm_, samples, static_cast<snd_pcm_uframes_t>(frames));
            if (n == -EAGAIN) {
                if (Clock::now() - progress > kStallTimeout)
                    return fail(why, -ETIMEDOUT);
                n = snd_pcm_wait(pcm_, static_cast<int>(kPollStep.count()));
                if (n >= 0)
                    continue;
            }
            if (n < 0)
                n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            if (n < 0)
                return fail(why, static_cast<int>(n));
            samples += static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_);
            frames -= static_cast<std::size_t>(n);
            written_ += static_cast<std::size_t>(n);
            progress = Clock::now();
            report(watch);
        }
        return Step::Done;
    }

    Step drain(Watch &watch, std::string &why) override {
        // Non-blocking, the drain returns at once and the device leaves
        // the draining state when the last sample has been played.
        int rc = snd_pcm_drain(pcm_);
        if (rc == 0)
            return Step::Done;
        if (rc != -EAGAIN)
            return fail(why, rc);
        const Clock::time_point deadline =
            Clock::now() + kStallTimeout + std::chrono::milliseconds(kBufferMs);
        while (snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING) {
            if (watch.stopRequested())
                return Step::Stopped;
            if (Clock::now() >= deadline) {
                snd_pcm_drop(pcm_);
                return fail(why, -ETIMEDOUT);
            }
            std::this_thread::sleep_for(kPollStep);
            report(watch);
        }
        return Step::Done;
    }

    void flush() override { snd_pcm_drop(pcm_); }

private:
    AlsaSink(snd_pcm_t *pcm, const Format &f) : pcm_(pcm), rate_(f.rate), channels_(f.channels) {}

    // Written minus what the device still holds.
    void report(Watch &watch) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) < 0)
            delay = 0;
        const double played = static_cast<double>(written_) - static_cast<double>(delay);
        watch.setPlayed(played / rate_);
    }

    static Step fail(std::string &why, int rc) {
        why = std::string("ALSA: ") + snd_strerror(rc);
        return Step::Failed;
    }

    snd_pcm_t *pcm_;
    int rate_;
    int channels_;
    std::size_t written_ = 0;
};

// The sound server, else ALSA; nothing, with both reasons in why, when
// neither opens, or when a stop was requested meanwhile (stopped then).
std::unique_ptr<Sink> openOutput(const Format &f, Watch &watch, Output &which,
                                 std::string &why, bool &stopped) {
    std::string pulseWhy;
    std::string alsaWhy;
    if (auto pulse = PulseSink::open(f, watch, pulseWhy, stopped)) {
        which = Output::PulseAudio;
        return pulse;
    }
    if (stopped)
        return nullptr;
    if (auto alsa = AlsaSink::open(f, watch, alsaWhy, stopped)) {
        which = Output::Alsa;
        return alsa;
    }
    if (!stopped)
        why = pulseWhy + "; " + alsaWhy;
    return nullptr;
}

// Reads source to its end, handing each chunk of chunkFrames to write; false
// as soon as write refuses one.
template <typename Write>
bool pump(Source &source, std::size_t chunkFrames, Write &&write) {
    std::vector<short> buffer(chunkFrames * static_cast<std::size_t>(source.format().channels));
    while (const std::size_t frames = source.read(buffer.data(), chunkFrames)) {
        if (!write(buffer.data(), frames))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::size_t> DecodeFile(const std::string &path) {
    std::unique_ptr<Source> source = openFile(path);
    if (!source)
        return std::nullopt;
    std::size_t total = 0;
    pump(*source, kChunkFrames, [&total](const short *, std::size_t frames) {
        total += frames;
        return true;
    });
    return total;
}

std::string DefaultSoundPath() {
    const char *env = std::getenv("XDG_DATA_DIRS");
    std::string dirs = env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share";
    std::istringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty())
            continue;
        for (const char *ext : {".oga", ".ogg", ".wav"}) {
            const std::string path = dir + "/sounds/freedesktop/stereo/bell" + ext;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return path;
        }
    }
    return {};
}

PlayResult PlaySoundFile(const std::string &path, PlayControl *control) {
    PlayResult result;
    Watch watch(control);
    std::unique_ptr<Source> source = openFile(path);
    if (!source) {
        result.defaultSound = true;
        source = openDefaultSound();
    }
    watch.setDuration(source->seconds());
    watch.setPlayed(0.0);
    const Format format = source->format();
    std::unique_ptr<Sink> sink =
        openOutput(format, watch, result.output, result.error, result.stopped);
    if (!sink)
        return result;

    const auto chunk = static_cast<std::size_t>(std::max(1, format.rate / (1000 / kChunkMs)));
    Step step = Step::Done;
    pump(*source, chunk, [&](const short *samples, std::size_t frames) {
        step = sink->write(samples, frames, watch, result.error);
        return step == Step::Done;
    });
    if (step == Step::Done)
        step = sink->drain(watch, result.error);
    switch (step) {
    case Step::Done:
        result.played = true;
        watch.setPlayed(source->seconds());
        break;
    case Step::Stopped:
        sink->flush();
        result.played = true;
        result.stopped = true;
        break;
    case Step::Failed:
        break;
    }
    return result;
}

} // namespace sound
