// The sound layer behind the Play command: plays one sound file to the end
// on the calling thread.
//
// The file is decoded with libsndfile (WAV, Ogg Vorbis, FLAC, ...; a damaged
// file gives a clean failure or plays the part that is readable). The
// samples go to the PulseAudio server through its simple API, or straight
// to ALSA's default device when no sound server answers. A file that cannot
// be played is replaced by the desktop's default sound: the freedesktop
// sound theme's "bell", else a short tone made here. No Qt in here.
#pragma once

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
};

// Plays the file at path and returns once playback has ended.
PlayResult PlaySoundFile(const std::string &path);

// Decodes the file at path as PlaySoundFile does, without playing it: the
// number of frames read, or nothing when the file cannot be played (Play
// then plays the default sound instead).
std::optional<std::size_t> DecodeFile(const std::string &path);

// The default sound file of the freedesktop sound theme ("bell") found in
// $XDG_DATA_DIRS (/usr/local/share:/usr/share when unset); empty when none.
std::string DefaultSoundPath();

} // namespace sound
