// The speech engine, espeak-ng, behind a small interface.
//
// espeak-ng keeps its state in process globals and is not thread-safe.
// The library therefore drives it from one thread at a time: set-up and
// voice selection run under the library's call lock while no synthesis is
// under way, and synthesis runs on the one worker of the open session.
//
// espeak-ng sets the process' LC_CTYPE when it starts. engineStart() sets
// back every category of the host's locale that changed, and each engine
// call runs in a thread locale of its own (uselocale) with the character
// type espeak-ng chose, so the host's threads never see it.
//
// espeak-ng draws its noise from rand(). engineConfigure() and
// engineSynthesize() run with random numbers of the engine's own, swapped
// in for the call's length: the first synthesis of a process does not
// depend on what the host or the libraries it loads drew before, and the
// host's sequence is not advanced by the engine. A rand() on another
// thread while a synthesis runs draws from the engine's numbers.
#pragma once

#include <string>
#include <string_view>

namespace ttsclient {

// Receives the engine's audio, 16-bit mono at engineSampleRate(). Returns
// false to stop the synthesis.
class AudioSink {
public:
    virtual bool consume(const short *samples, int count) = 0;
    // The engine has reached character `position` (1-based) of the text.
    virtual void reached(int position) { (void)position; }

protected:
    ~AudioSink() = default;
};

// Starts the engine once; later calls return the first success at once.
// 0 or TTS_ERR_ENGINE_INIT.
int engineStart();

// Rate of the engine's own output in Hz (valid after engineStart()).
int engineSampleRate();

// Selects the engine voice and the 0..100 settings of a session.
// 0, TTS_ERR_ENGINE_INIT when the voice's data is missing, or
// TTS_ERR_SYNTHESIS.
int engineConfigure(std::string_view voice, int speed, int volume, int pitch);

// Synthesises UTF-8 text, handing every piece of audio to `sink` as it is
// made. Returns when the text is done or the sink asked to stop.
// 0 or TTS_ERR_SYNTHESIS.
int engineSynthesize(const std::string &utf8, AudioSink &sink);

// The espeak-ng settings a 0..100 setting maps to (50 = espeak-ng's own
// default in each case): words a minute 80..175..450, amplitude 0..200,
// base pitch 0..100 unchanged.
int engineRate(int speed);
int engineAmplitude(int volume);
int enginePitch(int pitch);

} // namespace ttsclient
