#include "engine.h"

#include "ttsclient.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

namespace ttsclient {
namespace {

// Audio is handed over in pieces of this length; it bounds how long a
// stop request waits for the next piece.
constexpr int kBufferMs = 40;

bool g_started = false;
int g_sampleRate = 0;
AudioSink *g_sink = nullptr; // set only while engineSynthesize runs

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
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    if (status != ENS_OK)
        return TTS_ERR_ENGINE_INIT;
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
    g_sink = &sink;
    const espeak_ERROR result = espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
    g_sink = nullptr;
    return result == EE_OK ? 0 : TTS_ERR_SYNTHESIS;
}

} // namespace ttsclient
