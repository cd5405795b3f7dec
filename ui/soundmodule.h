// The sound layer (sound.h) as the window uses it: built into a module of
// its own, libttsprobe-sound.so, that is loaded on the first Play, so that
// libsndfile, PulseAudio and ALSA cost the start-up nothing.
#pragma once

#include "sound.h"

#include <string>

namespace sound {

// The entry point the module exports.
using PlayEntry = void(const char *path, PlayControl *control, PlayResult *result);
inline constexpr const char *kPlayEntryName = "ttsprobe_play_sound_file";

// Plays the file at path as PlaySoundFile does, through the module, which
// is loaded on the first call and stays loaded. The module is looked for
// beside the program: <program dir>/../<libdir>/ttsprobe (installed), then
// <program dir>/../lib (the build tree). A module that cannot be loaded is
// a failure to play: nothing plays and error says why.
PlayResult PlayThroughModule(const std::string &path, PlayControl *control);

} // namespace sound
