// A model player: what a listener of the stream would hear and wait for.
// It starts playing when the first block of audio arrives, plays in real
// time and stalls whenever the next block has not arrived yet. A block
// arrives when the fetch that brought it returns.
#pragma once

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <vector>

namespace checkstream {

// One fetch, times in ms from the return of the text put.
struct Fetch {
    double startMs = 0;
    double endMs = 0;    // its return: when its audio arrived
    double audioMs = 0;  // audio it brought; 0 for none
};

// A wait of the player, in ms from the return of the text put.
struct Stall {
    double atMs = 0;
    double ms = 0;
};

struct Playback {
    // Until the first sample that is not silence is played; nothing when
    // no block arrived or the audio is silence throughout.
    std::optional<double> firstSoundMs;
    std::optional<double> startMs;   // the first block's arrival: playing starts
    std::optional<double> endMs;     // the last sample played
    std::vector<Stall> stalls;       // after the start, in order
    double stallMs = 0;              // in all
    double worstStallMs = 0;
    double startDelayMs = 0;         // the least wait after the start that never stalls
    double pollWaitMs = 0;           // pauses between fetches before the first block
};

// Plays fetches (in call order) whose audio begins with leadSilenceS of
// silence.
Playback Play(const std::vector<Fetch> &fetches, double leadSilenceS);

// The fetches of a run's calls (as in the report's runs[].calls: call,
// start_ms, ms, code, length), relative to the return of the first
// successful TtsTextPut. Audio is 16 kHz 16-bit mono, so length / 32 ms.
// Fetches that failed or never returned bring no audio. Nothing when the
// text put never returned successfully.
std::optional<std::vector<Fetch>> FetchesFromCalls(const QJsonArray &calls, double *putReturnMs = nullptr);

// The model player of a run record (its calls and audio.lead_silence_s)
// on the calls' time axis, start_ms: when playing started and ended, and
// each stall at its place on that axis. Nothing when the text put never
// returned successfully or nothing was played.
struct Timeline {
    double startMs = 0;
    double endMs = 0;
    std::vector<Stall> stalls;
};
std::optional<Timeline> TimelineOfRun(const QJsonObject &run);

// runs[].stream: first_sound_ms (null without sound), stalls, stall_ms,
// worst_stall_ms, start_delay_ms, poll_wait_ms; null keys when no block
// arrived.
QJsonObject StreamRecord(const Playback &playback, bool anyBlock);

} // namespace checkstream
