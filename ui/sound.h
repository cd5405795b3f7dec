// The sound layer behind the Play command: plays one sound file to the end
// on the calling thread, or until another thread asks it to stop.
//
// The file is decoded with libsndfile (WAV, Ogg Vorbis, FLAC, ...; a damaged
// file gives a clean failure or plays the part that is readable) and
// streamed: read and written a few tens of milliseconds at a time, never
// held whole in memory. The samples go to the PulseAudio server (its
// asynchronous API, every wait with a deadline: a server that does not
// answer within about 2 s is given up, as is one that stops taking samples
// for 5 s), or straight to ALSA's default device when no sound server
// answers. A file that cannot be played is replaced by the desktop's
// default sound: the freedesktop sound theme's "bell", else a short tone
// made here. No Qt in here.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace sound {

enum class Output { None, PulseAudio, Alsa };

struct PlayResult {
    bool played = false;       // a sound was sent to an output and has ended
    bool defaultSound = false; // the file could not be played; the default sound was
    Output output = Output::None;
    std::string error;         // when nothing played: why no output could be opened
    bool stopped = false;      // playback ended early on a stop request
};

// Shared between the thread that plays and another that watches or stops
// it; every member may be read or written from any thread.
struct PlayControl {
    std::atomic<bool> stopRequested{false}; // set to end playback early
    std::atomic<double> durationSeconds{0}; // length of what plays, once known
    std::atomic<double> playedSeconds{0};   // how much of it has been played
};

// Plays the file at path and returns once playback has ended, or soon after
// control->stopRequested is set: what the output still holds is dropped.
// A stop requested while an output is being opened returns with stopped
// set and played not (nothing was sent); one requested during playback
// returns with both set. durationSeconds is set before an output is
// opened; playedSeconds follows the output's play-out and ends at
// durationSeconds when the sound has played to its end.
PlayResult PlaySoundFile(const std::string &path, PlayControl *control = nullptr);

// Decodes the file at path as PlaySoundFile does, without playing it: the
// number of frames read, or nothing when the file cannot be played (Play
// then plays the default sound instead).
std::optional<std::size_t> DecodeFile(const std::string &path);

// The default sound file of the freedesktop sound theme ("bell") found in
// $XDG_DATA_DIRS (/usr/local/share:/usr/share when unset); empty when none.
std::string DefaultSoundPath();

} // namespace sound
