// The entry point of libttsprobe-sound.so (soundmodule.h).
#include "soundmodule.h"

extern "C" __attribute__((visibility("default"))) void
ttsprobe_play_sound_file(const char *path, sound::PlayControl *control, sound::PlayResult *result) {
    *result = sound::PlaySoundFile(path, control);
}
