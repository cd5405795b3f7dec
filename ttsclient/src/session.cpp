#include "session.h"

#include "engine.h"
#include "ttsclient.h"
#include "voices.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <soxr.h>
#include <sys/mman.h>

namespace ttsclient {

void *mapPages(std::size_t bytes) noexcept {
    constexpr std::size_t align = PageAllocator<short>::kHugePage;
    // Map one huge page more than asked and cut the ends off, so that the
    // block starts on a huge-page boundary.
    void *raw =
        ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + align - 1) / align * align;
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (start + align > aligned)
        ::munmap(reinterpret_cast<void *>(aligned + bytes), start + align - aligned);
    // Only advice: without huge pages the block works the same, with more
    // page faults as it fills.
    (void)::madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void unmapPages(void *pages, std::size_t bytes) noexcept {
    if (pages)
        ::munmap(pages, bytes);
}

// Feeds the engine's audio through the resampler into the session; used on
// the session's resampling thread.
class SessionSink final : public AudioSink {
public:
    SessionSink(Session &session, double inRate, double outRate) : session_(session) {
        // Float out: the gain and the rounding to 16 bits are done here,
        // the same on every machine, and the output depends on the
        // engine's samples alone.
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
        io.flags |= SOXR_NO_DITHER;
        // Medium quality: 16-bit precision, as much as 16-bit samples
        // carry, at less CPU than the high-quality filters, which take
        // time from the engine when the cores are busy.
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(inRate, outRate, 1, &error, &io, &quality, &runtime);
        if (error) {
            soxr_delete(soxr_);
            soxr_ = nullptr;
        }
        ratio_ = outRate / inRate;
    }
    ~SessionSink() { soxr_delete(soxr_); }
    SessionSink(const SessionSink &) = delete;
    SessionSink &operator=(const SessionSink &) = delete;

    bool ok() const { return soxr_ != nullptr; }
    bool failed() const { return failed_; }

    // Called from inside the engine: nothing may be thrown through it.
    bool consume(const short *samples, int count) override {
        try {
            size_t offset = 0;
            while (offset < static_cast<size_t>(count)) {
                size_t used = 0;
                if (!process(samples + offset, static_cast<size_t>(count) - offset, &used))
                    return false;
                offset += used;
            }
            return true;
        } catch (const std::bad_alloc &) {
            failed_ = true;
            return false;
        }
    }

    // Drains what the resampler still holds at the end of the text.
    bool flush() {
        try {
            return drain();
        } catch (const std::bad_alloc &) {
            failed_ = true;
            return false;
        }
    }

private:
    // The engine drives its loudest vowels to within a few steps of full
    // scale, and the resampler's filter overshoots them, so that at its
    // natural loudness one sample in 20 000 would clip. The output is
    // scaled by kGain (-3 dB) before the 16-bit conversion, which keeps
    // every text's peak below -1 dBFS at volume 50; samples beyond full
    // scale (louder volumes) saturate.
    static constexpr float kGain = 0.70794578f; // 10^(-3/20)

    // Scales and rounds the resampler's output into out16_ and hands it on.
    bool deliver(size_t made) {
        out16_.resize(made);
        for (size_t i = 0; i < made; ++i) {
            const float v = std::nearbyint(out_[i] * 32768.0f * kGain);
            out16_[i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
        }
        return session_.append(out16_.data(), made);
    }

    bool drain() {
        for (;;) {
            size_t made = 0;
            out_.resize(4096);
            if (soxr_process(soxr_, nullptr, 0, nullptr, out_.data(), out_.size(), &made)) {
                failed_ = true;
                return false;
            }
            if (made == 0)
                return true;
            if (!deliver(made))
                return false;
        }
    }

    bool process(const short *in, size_t count, size_t *used) {
        out_.resize(static_cast<size_t>(static_cast<double>(count) * ratio_) + 64);
        size_t made = 0;
        if (soxr_process(soxr_, in, count, used, out_.data(), out_.size(), &made) ||
            (*used == 0 && made == 0)) {
            failed_ = true;
            return false;
        }
        return made == 0 || deliver(made);
    }

    Session &session_;
    soxr_t soxr_ = nullptr;
    double ratio_ = 1.0;
    bool failed_ = false;
    std::vector<float> out_;
    std::vector<short> out16_;
};

// Queues the engine's audio, as it comes, for the resampling thread.
class RawSink final : public AudioSink {
public:
    explicit RawSink(Session &session) : session_(session) {}

    bool failed() const { return failed_; }

    void reached(int position) override { session_.reached(position); }

    // Called from inside the engine: nothing may be thrown through it.
    bool consume(const short *samples, int count) override {
        try {
            return session_.queueEngineAudio(samples, static_cast<std::size_t>(count));
        } catch (const std::bad_alloc &) {
            failed_ = true;
            return false;
        }
    }

private:
    Session &session_;
    bool failed_ = false;
};

Session::Session(const SessionParams &params, const ServiceProfile &service)
    : params_(params), service_(service), jitter_(service.seed) {
    if (service_.jitterMs > 0)
        blockJitterMs_ = jitter_.next(service_.jitterMs);
}

Session::~Session() {
    stop();
}

int Session::start(std::string utf8) {
    if (started_)
        return TTS_ERR_TEXT_ALREADY_PUT;
    const Voice *voice = findVoice(params_.voiceName);
    if (!voice)
        return TTS_ERR_UNKNOWN_VOICE;
    if (const int code =
            engineConfigure(voice->engine, params_.speed, params_.volume, params_.pitch))
        return code;
    int characters = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
    try {
        pending_.reserve(kBufferSamples);
        delivered_.reserve(kBufferSamples);
    } catch (const std::bad_alloc &) {
        return TTS_ERR_OUT_OF_RESOURCES;
    }
    textLength_ = characters;
    startedAt_ = std::chrono::steady_clock::now();
    try {
        resampler_ = std::thread(&Session::resample, this);
        worker_ = std::thread(&Session::run, this, std::move(utf8));
    } catch (const std::exception &) { // no thread, or no memory for its text
        abandonStart();
        return TTS_ERR_OUT_OF_RESOURCES;
    }
    started_ = true;
    // The pace of a service profile counts from here, the latest moment
    // before the text put returns.
    putAt_ = std::chrono::steady_clock::now();
    return 0;
}

void Session::abandonStart() {
    stop();
    // Neither thread runs now: the next start begins from scratch.
    std::lock_guard lock(mutex_);
    pending_.clear();
    taken_ = 0;
    stopRequested_ = false;
    engineAudio_.clear();
    engineDone_ = false;
    engineCode_ = 0;
    finished_ = false;
    error_ = 0;
    position_ = 0;
    textLength_ = 0;
}

void Session::run(std::string utf8) {
    RawSink sink(*this);
    int code = engineSynthesize(utf8, sink);
    if (code == 0 && sink.failed())
        code = TTS_ERR_SYNTHESIS;
    std::lock_guard lock(mutex_);
    engineDone_ = true;
    engineCode_ = code;
    changed_.notify_all();
}

bool Session::queueEngineAudio(const short *samples, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopRequested_ || engineAudio_.size() < kEngineQueue; });
    if (stopRequested_)
        return false;
    engineAudio_.insert(engineAudio_.end(), samples, samples + count);
    // The resampler is woken for batches, not for every piece of the
    // engine's: waking a thread costs more than resampling 40 ms of audio.
    if (engineAudio_.size() >= kEngineBatch)
        changed_.notify_all();
    return true;
}

void Session::resample() {
    SessionSink sink(*this, engineSampleRate(), params_.sampleRate);
    int code = sink.ok() ? 0 : TTS_ERR_SYNTHESIS;
    bool stopped = false;
    std::vector<short> piece;
    while (code == 0) {
        bool engineDone = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] {
                return stopRequested_ || engineDone_ || engineAudio_.size() >= kEngineBatch;
            });
            stopped = stopRequested_;
            engineDone = engineDone_;
            if (engineDone)
                code = engineCode_;
            piece.clear();
            piece.swap(engineAudio_);
        }
        changed_.notify_all(); // room again for the engine
        if (stopped)
            break;
        if (!piece.empty() && !sink.consume(piece.data(), static_cast<int>(piece.size()))) {
            if (sink.failed())
                code = TTS_ERR_SYNTHESIS;
            break;
        }
        if (engineDone) {
            if (code == 0 && !sink.flush() && sink.failed())
                code = TTS_ERR_SYNTHESIS;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    if (!stopRequested_)
        error_ = code;
    finished_ = true;
    changed_.notify_all();
}

bool Session::append(const short *samples, std::size_t count) {
    std::unique_lock lock(mutex_);
    if (stopRequested_)
        return false;
    // What paced fetches took from the front makes room before the buffer
    // has to grow.
    if (taken_ > 0 && pending_.size() + count > pending_.capacity()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
        taken_ = 0;
    }
    pending_.insert(pending_.end(), samples, samples + count);
    changed_.notify_all();
    changed_.wait(lock,
                  [this] { return stopRequested_ || unread() * sizeof(short) < kPauseBytes; });
    return !stopRequested_;
}

void Session::reached(int position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

std::chrono::steady_clock::duration Session::remaining() const {
    if (position_ <= 0 || textLength_ <= 0)
        return std::chrono::steady_clock::duration::max();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startedAt_;
    const double left = std::max(textLength_ - position_, 0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed *
                                                                           (left / position_));
}

int Session::fetch(const void *&block, unsigned int &length, int &status) {
    block = nullptr;
    length = 0;
    status = TTS_STATUS_MORE_AUDIO;
    if (!started_)
        return TTS_ERR_TEXT_NOT_PUT;
    if (cut_) {
        status = TTS_STATUS_LAST_BLOCK;
        return 0;
    }
    if (service_.paced())
        return fetchPaced(block, length, status);

    std::unique_lock lock(mutex_);
    if (!fetchedOnce_) {
        fetchedOnce_ = true;
        changed_.wait_for(lock, std::chrono::milliseconds(kFirstFetchWaitMs),
                          [this] { return finished_; });
    } else if (!finished_ && remaining() < std::chrono::milliseconds(kEndWaitMs)) {
        changed_.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), [this] {
            return finished_ || pending_.size() * sizeof(short) >= kPauseBytes;
        });
    }
    if (error_)
        return error_;
    delivered_.clear();
    delivered_.swap(pending_);
    const bool last = finished_;
    lock.unlock();
    changed_.notify_all(); // room again for a paused worker

    if (last)
        status = TTS_STATUS_LAST_BLOCK;
    if (!delivered_.empty()) {
        block = delivered_.data();
        length = static_cast<unsigned int>(delivered_.size() * sizeof(short));
    }
    return 0;
}

std::size_t Session::allowed() const {
    using namespace std::chrono;
    const double since = duration<double, std::milli>(steady_clock::now() - putAt_).count() -
                         service_.firstMs - blockJitterMs_;
    if (since < 0)
        return 0;
    std::size_t n = unread();
    if (service_.rate > 0) {
        const double due = since / 1000 * service_.rate * params_.sampleRate;
        const auto dueSamples = static_cast<std::size_t>(std::min(due, 1e15));
        n = std::min(n, dueSamples > handedOver_ ? dueSamples - handedOver_ : 0);
    }
    if (service_.blockMs > 0)
        n = std::min(n, std::size_t(service_.blockMs) * std::size_t(params_.sampleRate) / 1000);
    return n;
}

int Session::fetchPaced(const void *&block, unsigned int &length, int &status) {
    std::unique_lock lock(mutex_);
    if (error_)
        return error_;
    const std::size_t n = allowed();
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(taken_);
    delivered_.assign(from, from + static_cast<std::ptrdiff_t>(n));
    taken_ += n;
    if (taken_ == pending_.size()) {
        pending_.clear();
        taken_ = 0;
    }
    const bool last = finished_ && unread() == 0;
    lock.unlock();
    changed_.notify_all(); // room again for a paused worker

    handedOver_ += n;
    if (n > 0 && service_.jitterMs > 0)
        blockJitterMs_ = jitter_.next(service_.jitterMs);
    if (last)
        status = TTS_STATUS_LAST_BLOCK;
    if (n > 0) {
        block = delivered_.data();
        length = static_cast<unsigned int>(n * sizeof(short));
    }
    return 0;
}

AudioFault Session::spoil(const AudioFault &fault, bool keep, const void *&block,
                          unsigned int &length, int &status) {
    if (!block || length == 0)
        return fault;
    AudioFault left;
    if (fault.actions & kAudioRepeat) {
        if (previous_.empty())
            left.actions |= kAudioRepeat;
        else
            delivered_.assign(previous_.begin(), previous_.end());
    }
    if (fault.actions & kAudioDrop)
        std::fill(delivered_.begin(), delivered_.end(), short(0));
    if (fault.actions & kAudioDc)
        for (short &v : delivered_)
            v = static_cast<short>(std::clamp(int(v) + fault.dc, -32768, 32767));
    if (fault.actions & kAudioClick)
        delivered_[0] = (delivered_.size() > 1 ? delivered_[1] : delivered_[0]) < 0 ? short(32767)
                                                                                    : short(-32768);
    if (fault.actions & kAudioSwap)
        for (short &v : delivered_) {
            const auto u = static_cast<unsigned short>(v);
            v = static_cast<short>(static_cast<unsigned short>((u >> 8) | (u << 8)));
        }
    if (fault.actions & kAudioCut) {
        cut_ = true;
        status = TTS_STATUS_LAST_BLOCK;
        {
            // The rest of the text is never delivered: the workers stop
            // now, and are joined when the session ends.
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        changed_.notify_all();
    }
    if (keep)
        previous_.assign(delivered_.begin(), delivered_.end());
    block = delivered_.data();
    length = static_cast<unsigned int>(delivered_.size() * sizeof(short));
    return left;
}

void Session::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
    if (resampler_.joinable())
        resampler_.join();
}

} // namespace ttsclient
