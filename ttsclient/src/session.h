// One synthesis session: its settings, its worker thread and the audio
// waiting to be fetched.
//
// The worker decodes nothing: it receives the text in UTF-8 and runs the
// engine, whose audio it queues in `engineAudio_`. A second thread
// resamples that audio to the session's rate and appends it to `pending_`,
// so the engine and the resampler keep two cores busy. A fetch swaps
// `pending_` into `delivered_`, whose memory is what the caller reads until
// its next call. The resampler pauses while kPauseBytes wait unread, and
// the engine while kEngineQueue samples wait for the resampler, so memory
// stays flat however long the text.
//
// `pending_` and `delivered_` hold several megabytes each and are refilled
// on every poll; they live on pages of their own (PageAllocator), reserved
// once per session, so filling them costs no reallocation and, where the
// kernel offers huge pages, few page faults.
//
// With a paced service profile (service.h) a fetch hands over only what
// the profile lets be available by then, from the front of `pending_`
// (`taken_` counts what was handed over from there), and never waits.
// The samples are the same either way: the profile changes only when
// they arrive.
#pragma once

#include "faults.h"
#include "params.h"
#include "service.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace ttsclient {

// Maps `bytes` (a multiple of kHugePage) aligned to kHugePage and asks the
// kernel for huge pages there; nullptr when nothing can be mapped.
void *mapPages(std::size_t bytes) noexcept;
void unmapPages(void *pages, std::size_t bytes) noexcept;

// Allocator for the large sample buffers: blocks of kLargeBlock bytes and
// more come straight from mapPages, smaller ones from operator new.
template <typename T> class PageAllocator {
public:
    using value_type = T;
    static constexpr std::size_t kHugePage = 2u << 20;
    static constexpr std::size_t kLargeBlock = 1u << 20;

    PageAllocator() = default;
    template <typename U> PageAllocator(const PageAllocator<U> &) noexcept {}

    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T) - kHugePage)
            throw std::bad_alloc();
        if (n * sizeof(T) < kLargeBlock)
            return static_cast<T *>(::operator new(n * sizeof(T)));
        void *pages = mapPages(span(n));
        if (!pages)
            throw std::bad_alloc();
        return static_cast<T *>(pages);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlock)
            ::operator delete(p);
        else
            unmapPages(p, span(n));
    }
    template <typename U> bool operator==(const PageAllocator<U> &) const noexcept { return true; }

private:
    static std::size_t span(std::size_t n) {
        return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
    }
};

using SampleBuffer = std::vector<short, PageAllocator<short>>;

class Session {
public:
    explicit Session(const SessionParams &params, const ServiceProfile &service = {});
    ~Session(); // stops the worker and waits for it
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Audio waiting unread at which the worker pauses. A caller that polls
    // every 150 ms must find room for all the engine makes in that time
    // (about 7 MB at 16 kHz on a desktop machine), or the worker stalls
    // and the caller's interval becomes the bottleneck.
    static constexpr std::size_t kPauseBytes = 16u * 1024u * 1024u;
    // Engine samples that may wait for the resampler (about 12 s of audio).
    static constexpr std::size_t kEngineQueue = 256u * 1024u;
    // Engine samples the resampler takes at a time (about 3 s of audio).
    static constexpr std::size_t kEngineBatch = 64u * 1024u;
    // Samples reserved for each of `pending_` and `delivered_`: what waits
    // unread at the pause, plus the most one resampled piece can add
    // (kEngineQueue and one piece of the engine's, at a rate below the
    // engine's).
    static constexpr std::size_t kBufferSamples = kPauseBytes / sizeof(short) + kEngineQueue + 4096;
    // How long the first fetch waits for audio.
    static constexpr int kFirstFetchWaitMs = 100;
    // A later fetch that finds the synthesis about to finish waits for it,
    // at most this long, rather than leave the last block to the caller's
    // next poll.
    static constexpr int kEndWaitMs = 200;

    const SessionParams &params() const { return params_; }
    bool textPut() const { return started_; }

    // Starts synthesis of `utf8` on the worker. 0 or an error code.
    int start(std::string utf8);

    // Hands over all audio made since the previous fetch. Returns 0 or the
    // worker's error code; `status` is TTS_STATUS_LAST_BLOCK once the last
    // block is handed over.
    int fetch(const void *&block, unsigned int &length, int &status);

    // Applies `fault` to the block the last fetch handed over (`block`,
    // `length` and `status` as that fetch wrote them) and returns the
    // actions it could not apply: all of them without a block, a repeat
    // without a previous block. With `keep`, the block as delivered is
    // kept for a later repeat.
    AudioFault spoil(const AudioFault &fault, bool keep, const void *&block, unsigned int &length,
                     int &status);

    // Asks the worker to stop and waits until it has.
    void stop();

private:
    // Back to the state before start(), after a start that failed part way.
    void abandonStart();
    void run(std::string utf8);
    void resample();
    bool queueEngineAudio(const short *samples, std::size_t count); // worker side
    bool append(const short *samples, std::size_t count);           // resampler side
    void reached(int position);                                     // worker side
    // How long the synthesis still needs, judged by its pace so far.
    std::chrono::steady_clock::duration remaining() const;
    // Samples made and not yet handed over (under mutex_).
    std::size_t unread() const { return pending_.size() - taken_; }
    // How many of the unread samples the profile lets a fetch take now
    // (under mutex_).
    std::size_t allowed() const;
    int fetchPaced(const void *&block, unsigned int &length, int &status);

    const SessionParams params_;
    const ServiceProfile service_;
    bool started_ = false;
    bool fetchedOnce_ = false;
    bool cut_ = false;            // a fault made the last block: nothing more comes
    SampleBuffer delivered_;      // read by the caller, touched only by fetch()
    std::vector<short> previous_; // the block before, kept for a repeat
    std::size_t handedOver_ = 0;  // samples delivered by paced fetches
    JitterDraws jitter_;
    unsigned blockJitterMs_ = 0; // the next block's extra delay

    std::mutex mutex_; // guards the members below
    std::condition_variable changed_;
    SampleBuffer pending_;
    std::size_t taken_ = 0; // samples at the front of pending_ already handed over
    bool stopRequested_ = false;
    std::vector<short> engineAudio_;
    bool engineDone_ = false;
    int engineCode_ = 0;
    bool finished_ = false;
    int error_ = 0;
    int position_ = 0; // characters of the text synthesised so far

    int textLength_ = 0; // characters; set before the threads start
    std::chrono::steady_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point putAt_; // when start() succeeded

    std::thread worker_;    // the engine
    std::thread resampler_; // resamples the engine's audio

    friend class SessionSink;
    friend class RawSink;
};

} // namespace ttsclient
