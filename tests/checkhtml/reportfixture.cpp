/*
 * Makes inputs for report-page tests: WAV files written through libsndfile and JSON objects shaped
 * like the checker's output. Calls lays out one run's call trace, Run wraps it with fixed metrics
 * and audio facts, and Report gathers runs, counting passes from their ok flags and adding a fixed
 * contract table and regression. Speechlike seeds its own generator and Tone uses no randomness,
 * so signals repeat exactly.
 */
#include "reportfixture.h"

#include <QFile>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace fixture {

// False if opening fails, if fewer samples were written than given, or if closing fails; the write
// result is kept so the file is closed either way. An empty vector writes a header-only file.
bool WriteWav(const QString &path, const std::vector<int16_t> &samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t n = sf_count_t(samples.size());
    const bool ok = sf_write_short(file, samples.data(), n) == n;
    return sf_close(file) == 0 && ok;
}

std::vector<int16_t> Speechlike(double seconds, double lead, double trail, int rate,
                                unsigned seed) {
    // Truncated to whole samples: 2.5 s at 16000 Hz gives 40000.
    const size_t n = size_t(seconds * rate);
    std::vector<int16_t> out(n, 0);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        // Samples in the lead or after seconds - trail stay zero; with the defaults on 2.5 s,
        // sound runs from 0.2 s to 2.2 s.
        if (t < lead || t > seconds - trail)
            continue;
        // Pitch glides between 140 and 220 Hz at 0.7 Hz; phase is accumulated rather than taken
        // from t so the changing pitch makes no jumps.
        const double pitch = 180 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / rate;
        // A 4 Hz raised cosine: 0 at lead, 1 at lead + 0.125 s, 0 again at lead + 0.25 s.
        const double syllable = 0.5 - 0.5 * std::cos(2 * M_PI * 4.0 * (t - lead));
        double v = 0;
        // Twelve harmonics at 1/h amplitude; their sum stays under about 1.9, so peaks near 11000
        // before noise.
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h;
        v = v * 6000 * syllable + noise(random) * syllable;
        out[i] = int16_t(std::clamp(v, -32000.0, 32000.0));
    }
    return out;
}

std::vector<int16_t> Tone(double seconds, double hz, double amplitude, int rate) {
    std::vector<int16_t> out(size_t(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
    return out;
}

namespace {
QJsonObject Call(const char *name, double start, double ms, int code) {
    return {{"call", name}, {"start_ms", start}, {"ms", ms}, {"code", code}};
}
} // namespace

QJsonArray Calls(int fetches, int block) {
    QJsonArray calls{Call("SpLogin", 0.4, 2.1, 0), Call("SpGetVersion", 2.6, 0.1, 0),
                     Call("TtsSessionBegin", 2.8, 5.3, 0), Call("TtsTextPut", 8.2, 1.2, 0)};
    // Fetches start at 9.5 ms and follow every 150.3 ms; with 12 fetches the last starts at 1662.8
    // ms, session end at 1813.1 ms and logout at 1814.1 ms.
    double t = 9.5;
    for (int i = 1; i <= fetches; ++i) {
        QJsonObject fetch = Call("TtsAudioGet", t, 0.3, 0);
        const bool last = i == fetches;
        // The first fetch is always empty and only the last has status 2, so a single fetch is
        // both.
        fetch["length"] = i == 1 ? 0 : block;
        fetch["status"] = last ? 2 : 1;
        calls.append(fetch);
        t += 150.3;
    }
    calls.append(Call("TtsSessionEnd", t, 0.8, 0));
    calls.append(Call("SpLogout", t + 1, 0.5, 0));
    return calls;
}

QJsonObject Run(const QString &caseId, const QString &voice, bool ok, const QString &output,
                const QString &problem) {
    // The metrics are the same for every case and voice; fetches 12 with one empty matches
    // Calls(12), and bytes 35200 is its eleven 3200-byte blocks. When ok is true the problem text
    // is dropped.
    QJsonObject run{{"case", caseId},
                    {"voice", voice},
                    {"repeat", 1},
                    {"ok", ok},
                    {"problems", ok ? QJsonArray{} : QJsonArray{problem}},
                    {"messages", QJsonArray{}},
                    {"calls", Calls(12)},
                    {"metrics", QJsonObject{{"login_ms", 2.1},
                                            {"first_audio_ms", 160.2},
                                            {"total_ms", 1720.4},
                                            {"audio_s", 2.5},
                                            {"rtf", 0.62},
                                            {"fetches", 12},
                                            {"empty_fetches", 1},
                                            {"bytes", 35200}}},
                    {"audio", QJsonObject{{"header_ok", true},
                                          {"rate", 16000},
                                          {"channels", 1},
                                          {"bits", 16},
                                          {"seconds", 2.5},
                                          {"rms_dbfs", -21.5},
                                          {"peak_dbfs", -3.2},
                                          {"clipped", 0},
                                          {"lead_silence_s", 0.2},
                                          {"trail_silence_s", 0.3}}}};
    run["output"] = output.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(output);
    return run;
}

QJsonObject Report(const QJsonArray &runs, const QString &outDir) {
    int failed = 0;
    QJsonObject voices;
    for (const QJsonValue &r : runs) {
        // A run without an ok field counts as failed, since toBool gives false for a missing
        // value.
        failed += !r.toObject().value("ok").toBool();
        // Keyed by voice name, so runs sharing a voice leave one entry; three runs over two
        // voices, one failed, give runs 3, passed 2, failed 1 and two voice entries.
        voices[r.toObject().value("voice").toString()] =
            QJsonObject{{"first_audio_ms", QJsonObject{{"p50", 160.2}, {"p95", 310.0}}},
                        {"rtf", QJsonObject{{"p50", 0.41}, {"p95", 0.62}}}};
    }
    QJsonObject report{
        {"schema", 1},
        {"tool", "ttsprobe-check"},
        {"version", "0.1.0"},
        {"poll_ms", 150},
        {"library", QJsonObject{{"path", "/opt/speech/lib/libttsclient.so"},
                                {"version", "ttsclient stand-in 1.0"}}},
        {"runs", runs},
        {"contract", QJsonArray{QJsonObject{{"check", "fetch before any text"},
                                            {"ok", true},
                                            {"outcome", "pass"},
                                            {"codes", QJsonArray{10134}},
                                            {"detail", "TtsAudioGet gave 10134"}},
                                QJsonObject{{"check", "session ended twice"},
                                            {"ok", false},
                                            {"outcome", "crashed"},
                                            {"codes", QJsonArray{}},
                                            {"detail", "crashed: SIGSEGV during TtsSessionEnd"}}}},
        {"summary",
         QJsonObject{{"runs", runs.size()},
                     {"passed", runs.size() - failed},
                     {"failed", failed},
                     {"voices", voices},
                     {"regressions", QJsonArray{"xiaoyan: p95 first_audio_ms 310 against "
                                                "200 (+55 %, tolerance 20 %)"}}}}};
    report["out_dir"] = outDir.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(outDir);
    return report;
}

} // namespace fixture
