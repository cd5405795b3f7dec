#include "sound.h"

#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.hh>

#include <sys/stat.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <vector>

namespace sound {
namespace {

constexpr const char *kAppName = "ttsprobe";
constexpr std::size_t kChunkFrames = 4096;

struct Format {
    int rate = 0;
    int channels = 0;
};

// Interleaved 16-bit samples, read a chunk at a time.
class Source {
public:
    virtual ~Source() = default;
    virtual Format format() const = 0;
    // Fills buffer with up to frames frames; 0 at the end or on a read error.
    virtual std::size_t read(short *buffer, std::size_t frames) = 0;
};

class FileSource final : public Source {
public:
    explicit FileSource(SndfileHandle file) : file_(std::move(file)) {}
    Format format() const override { return {file_.samplerate(), file_.channels()}; }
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

// Where samples go.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes frames frames; false with why set when the output failed.
    virtual bool write(const short *samples, std::size_t frames, std::string &why) = 0;
    // Waits until everything written has been played.
    virtual void drain() = 0;
};

class PulseSink final : public Sink {
public:
    static std::unique_ptr<PulseSink> open(const Format &f, std::string &why) {
        const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(f.rate),
                                  static_cast<std::uint8_t>(f.channels)};
        int error = 0;
        pa_simple *s = pa_simple_new(nullptr, kAppName, PA_STREAM_PLAYBACK, nullptr,
                                     "playback", &spec, nullptr, nullptr, &error);
        if (s == nullptr) {
            why = std::string("PulseAudio: ") + pa_strerror(error);
            return nullptr;
        }
        return std::unique_ptr<PulseSink>(new PulseSink(s, f.channels));
    }
    ~PulseSink() override { pa_simple_free(stream_); }
    PulseSink(const PulseSink &) = delete;
    PulseSink &operator=(const PulseSink &) = delete;

    bool write(const short *samples, std::size_t frames, std::string &why) override {
        int error = 0;
        const std::size_t bytes = frames * static_cast<std::size_t>(channels_) * sizeof(short);
        if (pa_simple_write(stream_, samples, bytes, &error) < 0) {
            why = std::string("PulseAudio: ") + pa_strerror(error);
            return false;
        }
        return true;
    }
    void drain() override {
        int error = 0;
        pa_simple_drain(stream_, &error);
    }

private:
    PulseSink(pa_simple *s, int channels) : stream_(s), channels_(channels) {}
    pa_simple *stream_;
    int channels_;
};

// alsa-lib reports through a handler that writes to stderr by default; the
// reason reaches the user through the result instead.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

class AlsaSink final : public Sink {
public:
    static std::unique_ptr<AlsaSink> open(const Format &f, std::string &why) {
        snd_lib_error_set_handler(&quietAlsa);
        snd_pcm_t *pcm = nullptr;
        int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
        if (rc == 0) {
            rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                                    static_cast<unsigned>(f.channels),
                                    static_cast<unsigned>(f.rate), 1, 200000);
            if (rc < 0)
                snd_pcm_close(pcm);
        }
        if (rc < 0) {
            why = std::string("ALSA: ") + snd_strerror(rc);
            return nullptr;
        }
        return std::unique_ptr<AlsaSink>(new AlsaSink(pcm, f.channels));
    }
    ~AlsaSink() override { snd_pcm_close(pcm_); }
    AlsaSink(const AlsaSink &) = delete;
    AlsaSink &operator=(const AlsaSink &) = delete;

    bool write(const short *samples, std::size_t frames, std::string &why) override {
        while (frames > 0) {
            snd_pcm_sframes_t n =
                snd_pcm_writei(pcm_, samples, static_cast<snd_pcm_uframes_t>(frames));
            if (n == -EAGAIN)
                continue;
            if (n < 0)
                n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            if (n < 0) {
                why = std::string("ALSA: ") + snd_strerror(static_cast<int>(n));
                return false;
            }
            samples += static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_);
            frames -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void drain() override { snd_pcm_drain(pcm_); }

private:
    AlsaSink(snd_pcm_t *pcm, int channels) : pcm_(pcm), channels_(channels) {}
    snd_pcm_t *pcm_;
    int channels_;
};

std::unique_ptr<Sink> openOutput(const Format &f, Output &which, std::string &why) {
    std::string pulseWhy;
    std::string alsaWhy;
    if (auto pulse = PulseSink::open(f, pulseWhy)) {
        which = Output::PulseAudio;
        return pulse;
    }
    if (auto alsa = AlsaSink::open(f, alsaWhy)) {
        which = Output::Alsa;
        return alsa;
    }
    why = pulseWhy + "; " + alsaWhy;
    return nullptr;
}

// Reads source to its end, handing each chunk to write; false as soon as
// write refuses one.
template <typename Write>
bool pump(Source &source, Write &&write) {
    std::vector<short> buffer(kChunkFrames * static_cast<std::size_t>(source.format().channels));
    while (const std::size_t frames = source.read(buffer.data(), kChunkFrames)) {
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
    pump(*source, [&total](const short *, std::size_t frames) {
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
    (void)control;
    PlayResult result;
    std::unique_ptr<Source> source = openFile(path);
    if (!source) {
        result.defaultSound = true;
        source = openDefaultSound();
    }
    std::unique_ptr<Sink> sink = openOutput(source->format(), result.output, result.error);
    if (!sink)
        return result;

    if (!pump(*source, [&](const short *samples, std::size_t frames) {
            return sink->write(samples, frames, result.error);
        }))
        return result;
    sink->drain();
    result.played = true;
    return result;
}

} // namespace sound
