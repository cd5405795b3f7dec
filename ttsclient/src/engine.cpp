#include "engine.h"

#include "ttsclient.h"

#include <array>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <locale.h>
#include <string>

namespace ttsclient {
namespace {

// Audio is handed over in pieces of this length; it bounds how long a
// stop request waits for the next piece.
constexpr int kBufferMs = 40;

bool g_started = false;
int g_sampleRate = 0;
AudioSink *g_sink = nullptr; // set only while engineSynthesize runs
// The locale the engine runs in: the C locale with the character type that
// espeak-ng chose for itself while it started. (locale_t)0 until then, or
// when no such locale can be made; the engine then runs in the thread's own.
locale_t g_locale = static_cast<locale_t>(0);

// Every category the process' locale has; espeak-ng sets LC_CTYPE at
// start-up, and the host gets back whatever changed.
constexpr std::array kCategories{LC_CTYPE,    LC_NUMERIC,   LC_TIME,        LC_COLLATE,
                                 LC_MONETARY, LC_MESSAGES,  LC_PAPER,       LC_NAME,
                                 LC_ADDRESS,  LC_TELEPHONE, LC_MEASUREMENT, LC_IDENTIFICATION};

std::string categoryName(int category) {
    const char *name = std::setlocale(category, nullptr);
    return name ? name : "";
}

// Keeps the names of the process' locale categories and sets back those
// that have changed.
class ProcessLocale {
public:
    ProcessLocale() {
        for (std::size_t i = 0; i < kCategories.size(); ++i)
            names_[i] = categoryName(kCategories[i]);
    }
    ~ProcessLocale() {
        for (std::size_t i = 0; i < kCategories.size(); ++i)
            if (!names_[i].empty() && categoryName(kCategories[i]) != names_[i])
                std::setlocale(kCategories[i], names_[i].c_str());
    }
    ProcessLocale(const ProcessLocale &) = delete;
    ProcessLocale &operator=(const ProcessLocale &) = delete;

private:
    std::array<std::string, kCategories.size()> names_;
};

// The engine's locale on the calling thread for the scope's length.
class EngineLocale {
public:
    EngineLocale() : previous_(g_locale ? ::uselocale(g_locale) : static_cast<locale_t>(0)) {}
    ~EngineLocale() {
        if (previous_)
            ::uselocale(previous_);
    }
    EngineLocale(const EngineLocale &) = delete;
    EngineLocale &operator=(const EngineLocale &) = delete;

private:
    locale_t previous_;
};

// The state of the engine's random numbers, and whether it has been seeded.
// espeak-ng takes the noise of its voices (xiaoyan's breath) from rand(),
// and the C library keeps one state for rand() and random() in the whole
// process, which other code draws from too: the PulseAudio client that
// espeak-ng loads with its audio output, for one, draws an uneven number
// of values when it makes a runtime folder in /tmp. The engine's calls
// swap this state in with setstate() and the caller's back afterwards; it
// starts from seed 1, as the C library's own does, so the first text has
// the same noise in every process, and the host's sequence goes on as if
// the engine drew nothing.
alignas(std::int32_t) char g_randomState[128];
bool g_randomSeeded = false;
constexpr unsigned kRandomSeed = 1;

// The engine's random numbers in effect for the scope's length.
class EngineRandom {
public:
    EngineRandom()
        : previous_(g_randomSeeded
                        ? ::setstate(g_randomState)
                        : ::initstate(kRandomSeed, g_randomState, sizeof g_randomState)) {
        g_randomSeeded = g_randomSeeded || previous_ != nullptr;
    }
    ~EngineRandom() {
        if (previous_)
            ::setstate(previous_);
    }
    EngineRandom(const EngineRandom &) = delete;
    EngineRandom &operator=(const EngineRandom &) = delete;

private:
    char *previous_;
};

// The C locale with the character type `ctype`; the plain C locale when
// that character type cannot be had, (locale_t)0 when not even that can.
locale_t makeEngineLocale(const std::string &ctype) {
    locale_t base = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (!base || ctype.empty())
        return base;
    if (locale_t withCtype = ::newlocale(LC_CTYPE_MASK, ctype.c_str(), base))
        return withCtype;
    return base;
}

int onSynth(short *wav, int count, espeak_EVENT *events) {
    if (!g_sink)
        return 1;
    int position = 0;
    for (const espeak_EVENT *e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e)
        if (e->text_position > position)
            position = e->text_position;
    if (position > 0)
        g_sink->reached(position);
    if (!wav || count <= 0)
        return 0;
    return g_sink->consume(wav, count) ? 0 : 1;
}

} // namespace

int engineStart() {
    if (g_started)
        return 0;
    espeak_ng_STATUS status = ENS_OK;
    {
        // espeak-ng sets the process' LC_CTYPE to a UTF-8 one here; the
        // host keeps its own, and the engine gets its choice on the threads
        // that run it.
        const ProcessLocale host;
        espeak_ng_InitializePath(nullptr);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        status = espeak_ng_Initialize(&context);
        espeak_ng_ClearErrorContext(&context);
        if (status == ENS_OK && !g_locale)
            g_locale = makeEngineLocale(categoryName(LC_CTYPE));
    }
    if (status != ENS_OK)
        return TTS_ERR_ENGINE_INIT;
    const EngineLocale scope;
    status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kBufferMs, nullptr);
    if (status != ENS_OK)
        return TTS_ERR_ENGINE_INIT;
    espeak_SetSynthCallback(onSynth);
    g_sampleRate = espeak_ng_GetSampleRate();
    if (g_sampleRate <= 0)
        return TTS_ERR_ENGINE_INIT;
    g_started = true;
    return 0;
}

int engineSampleRate() {
    return g_sampleRate;
}

int engineRate(int speed) {
    return speed <= 50 ? 80 + (175 - 80) * speed / 50 : 175 + (450 - 175) * (speed - 50) / 50;
}

int engineAmplitude(int volume) {
    return 2 * volume;
}

int enginePitch(int pitch) {
    return pitch;
}

int engineConfigure(std::string_view voice, int speed, int volume, int pitch) {
    if (!g_started)
        return TTS_ERR_ENGINE_INIT;
    const EngineLocale scope;
    const EngineRandom random;
    const std::string name(voice);
    if (espeak_ng_SetVoiceByName(name.c_str()) != ENS_OK)
        return TTS_ERR_ENGINE_INIT;
    if (espeak_SetParameter(espeakRATE, engineRate(speed), 0) != EE_OK ||
        espeak_SetParameter(espeakVOLUME, engineAmplitude(volume), 0) != EE_OK ||
        espeak_SetParameter(espeakPITCH, enginePitch(pitch), 0) != EE_OK)
        return TTS_ERR_SYNTHESIS;
    return 0;
}

int engineSynthesize(const std::string &utf8, AudioSink &sink) {
    if (!g_started)
        return TTS_ERR_ENGINE_INIT;
    const EngineLocale scope;
    const EngineRandom random;
    g_sink = &sink;
    const espeak_ERROR result = espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
    g_sink = nullptr;
    return result == EE_OK ? 0 : TTS_ERR_SYNTHESIS;
}

} // namespace ttsclient
