/*
 * Replays a run's recorded library calls through a model player. FetchesFromCalls turns the calls
 * into fetches timed from the text put's return, and Play plays each fetch's audio in real time,
 * stalling until the next block arrives. TimelineOfRun shifts Play's results back onto the calls'
 * own time axis. StreamRecord rounds a Playback to the microsecond for the run record.
 */
#include "player.h"

#include <algorithm>
#include <cmath>

namespace checkstream {

namespace {

double Round3(double x) { return std::round(x * 1000) / 1000; }

} // namespace

Playback Play(const std::vector<Fetch> &fetches, double leadSilenceS) {
    Playback p;
    const double leadMs = std::max(0.0, leadSilenceS) * 1000;
    double clock = 0;        // when the player has played all that arrived so far
    double played = 0;       // ms of audio before the current block
    double lastReturn = 0;   // the previous fetch's return, for the pauses
    bool started = false, haveLast = false;
    for (const Fetch &f : fetches) {
        // Only gaps before playback starts count as poll waits. A fetch without audio still sets
        // lastReturn, so each gap is measured from the previous fetch's return.
        if (!started && haveLast)
            p.pollWaitMs += std::max(0.0, f.startMs - lastReturn);
        lastReturn = f.endMs;
        haveLast = true;
        if (f.audioMs <= 0)
            continue;
        if (!started) {
            started = true;
            p.startMs = clock = f.endMs;
        } else if (f.endMs > clock) {
            p.stalls.push_back({clock, f.endMs - clock});
            p.stallMs += f.endMs - clock;
            p.worstStallMs = std::max(p.worstStallMs, f.endMs - clock);
            clock = f.endMs;
        }
        // Without stalls, this block would start at start + delay + played.
        p.startDelayMs = std::max(p.startDelayMs, f.endMs - (*p.startMs + played));
        // The lead silence ends inside this block when it is shorter than the audio so far plus
        // this block. First sound is then this block's play time plus the silence left in it. For
        // example, lead 200, played 150 and a block of 100 give clock + 50.
        if (!p.firstSoundMs && leadMs < played + f.audioMs)
            p.firstSoundMs = clock + (leadMs - played);
        clock += f.audioMs;
        played += f.audioMs;
    }
    if (started)
        p.endMs = clock;
    return p;
}

// Calls before the first successful put are skipped, so earlier fetches are lost. A call counts as
// returned when its ms is a number, and as ok only when its code is also 0.
std::optional<std::vector<Fetch>> FetchesFromCalls(const QJsonArray &calls, double *putReturnMs) {
    std::optional<double> put;
    std::vector<Fetch> fetches;
    for (const QJsonValue &v : calls) {
        const QJsonObject c = v.toObject();
        const QString name = c.value(QLatin1String("call")).toString();
        const double start = c.value(QLatin1String("start_ms")).toDouble();
        const QJsonValue ms = c.value(QLatin1String("ms"));
        const bool returned = ms.isDouble();
        const bool ok = returned && c.value(QLatin1String("code")).toInt(-1) == 0;
        if (name == QLatin1String("TtsTextPut") && ok && !put)
            put = start + ms.toDouble();
        if (name != QLatin1String("TtsAudioGet") || !put)
            continue;
        Fetch f;
        f.startMs = start - *put;
        // A fetch that never returned ends at its own start.
        f.endMs = (returned ? start + ms.toDouble() : start) - *put;
        const double length = c.value(QLatin1String("length")).toDouble();
        // A record without a block key counts as having a block.
        if (ok && c.value(QLatin1String("block")).toBool(true) && length > 0)
            f.audioMs = length / 32.0;
        fetches.push_back(f);
    }
    if (!put)
        return std::nullopt;
    if (putReturnMs)
        *putReturnMs = *put;
    return fetches;
}

std::optional<Timeline> TimelineOfRun(const QJsonObject &run) {
    double putMs = 0;
    const auto fetches = FetchesFromCalls(run.value(QLatin1String("calls")).toArray(), &putMs);
    if (!fetches)
        return std::nullopt;
    const double lead = run.value(QLatin1String("audio")).toObject().value(QLatin1String("lead_silence_s")).toDouble();
    const Playback p = Play(*fetches, lead);
    // Play sets startMs and endMs only once some fetch brought audio.
    if (!p.startMs || !p.endMs)
        return std::nullopt;
    Timeline t{putMs + *p.startMs, putMs + *p.endMs, {}};
    for (const Stall &stall : p.stalls)
        t.stalls.push_back({putMs + stall.atMs, stall.ms});
    return t;
}

QJsonObject StreamRecord(const Playback &p, bool anyBlock) {
    const QJsonValue null(QJsonValue::Null);
    // Every key stays present, as null, so records without sound keep the same shape.
    if (!anyBlock || !p.startMs)
        return QJsonObject{{"first_sound_ms", null}, {"stalls", null},        {"stall_ms", null},
                           {"worst_stall_ms", null}, {"start_delay_ms", null}, {"poll_wait_ms", null}};
    return QJsonObject{{"first_sound_ms", p.firstSoundMs ? QJsonValue(Round3(*p.firstSoundMs)) : null},
                       {"stalls", int(p.stalls.size())},
                       {"stall_ms", Round3(p.stallMs)},
                       {"worst_stall_ms", Round3(p.worstStallMs)},
                       {"start_delay_ms", Round3(p.startDelayMs)},
                       {"poll_wait_ms", Round3(p.pollWaitMs)}};
}

} // namespace checkstream
