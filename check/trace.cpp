/*
 * Builds a Chrome trace-event timeline of runs. TraceRunOf gathers each run's span, begin time,
 * calls and model-player timeline. AssignSlots puts each run on the lowest slot free at its start.
 * TraceJson emits one process per run, with a slot thread holding the run span and its calls, plus
 * a player thread. Times are microseconds from the earliest run's start, rounded to the
 * nanosecond. WriteTrace saves the result through QSaveFile, which replaces the file only on
 * commit.
 */
#include "trace.h"

#include "stream/player.h"

#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>

namespace check {

namespace {

// Microseconds, to the nanosecond.
double Us(qint64 ns) { return double(ns) / 1000.0; }
double RoundUs(double us) { return std::round(us * 1000) / 1000; }

// A metadata event that names a process or thread.
QJsonObject Meta(const char *name, int pid, int tid, const QString &value) {
    return QJsonObject{{"ph", "M"}, {"name", QLatin1String(name)}, {"pid", pid}, {"tid", tid},
                       {"args", QJsonObject{{"name", value}}}};
}

// Above every job slot's id, so a run's player never shares its slot's.
constexpr int kPlayerTid = 1 << 20;

// The player's track: playing spans split by its stalls. The last span may
// outlast the run: the player still plays what arrived after the session
// ended.
void AppendPlayer(QJsonArray &events, const TraceRun &r, int pid, double beginUs, double spanTs) {
    events.append(Meta("thread_name", pid, kPlayerTid, QStringLiteral("player")));
    events.append(QJsonObject{{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", pid}, {"tid", kPlayerTid},
                              {"args", QJsonObject{{"sort_index", kPlayerTid}}}});
    // Player times are ms from the child's begin. at() converts them to trace microseconds and
    // never places one before the run span starts.
    auto at = [&](double ms) { return std::max(spanTs, RoundUs(beginUs + ms * 1000)); };
    // Durations are floored at zero, so an end before its start gives an empty span.
    auto append = [&](const char *name, double ts, double end, QJsonObject args) {
        events.append(QJsonObject{{"ph", "X"}, {"name", QLatin1String(name)}, {"cat", "player"}, {"pid", pid},
                                  {"tid", kPlayerTid}, {"ts", ts}, {"dur", RoundUs(std::max(0.0, end - ts))},
                                  {"args", args}});
    };
    double from = at(r.playStartMs);
    // Only the first playing span carries first_sound_ms; an undefined value is written as null.
    QJsonObject firstArgs{{"first_sound_ms", r.firstSoundMs.isUndefined() ? QJsonValue() : r.firstSoundMs}};
    for (const TraceRun::Stall &s : r.stalls) {
        const double ts = at(s.atMs);
        append("playing", from, ts, firstArgs);
        firstArgs = {};
        // A stall's length to the microsecond, as stream.stall_ms.
        const double dur = RoundUs(s.ms * 1000);
        append("stall", ts, ts + dur, QJsonObject{{"ms", std::round(s.ms * 1000) / 1000}});
        // The next playing span starts where this stall ends, so spans and stalls meet without
        // gaps.
        from = RoundUs(ts + dur);
    }
    append("playing", from, at(r.playEndMs), firstArgs);
}

} // namespace

TraceRun TraceRunOf(const RunPlan &plan, const ChildOutcome &outcome, const QJsonObject &record) {
    TraceRun run;
    run.name = QStringLiteral("case %1#%2 %3").arg(plan.caseId).arg(plan.repeat).arg(plan.voice);
    run.startNs = outcome.startNs;
    // A run holds its slot until it hands it back; what its child does
    // after that (checking the audio) runs beside the slot's next run.
    run.endNs = std::max(outcome.releaseNs ? outcome.releaseNs : outcome.endNs, outcome.startNs);
    run.beginNs = outcome.startNs;
    // The first begin event is the zero of the calls' start_ms; without one, the turn's start
    // stands in.
    for (const Event &e : outcome.events)
        if (e.kind == "begin") {
            run.beginNs = e.ns;
            break;
        }
    run.calls = record[QLatin1String("calls")].toArray();
    run.ok = record[QLatin1String("ok")].toBool();

    if (const auto t = checkstream::TimelineOfRun(record)) {
        run.played = true;
        run.playStartMs = t->startMs;
        run.playEndMs = t->endMs;
        for (const checkstream::Stall &s : t->stalls)
            run.stalls.push_back({s.atMs, s.ms});
        // Copied as stored, so it may be null or undefined; AppendPlayer handles both.
        run.firstSoundMs = record[QLatin1String("stream")][QLatin1String("first_sound_ms")];
    }
    return run;
}

// Greedy assignment in start order: a slot is free once its last run ended at or before this
// start. For example, runs [0,10), [5,8) and [10,12) get slots 0, 1 and 0.
void AssignSlots(std::vector<TraceRun> &runs) {
    std::vector<std::size_t> order(runs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // stable_sort keeps the input order among equal starts, so ties always get the same slots.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return runs[a].startNs < runs[b].startNs; });
    std::vector<qint64> busyUntil; // per slot
    for (std::size_t i : order) {
        std::size_t slot = 0;
        while (slot < busyUntil.size() && busyUntil[slot] > runs[i].startNs)
            ++slot;
        if (slot == busyUntil.size())
            busyUntil.push_back(0);
        busyUntil[slot] = runs[i].endNs;
        runs[i].slot = int(slot);
    }
}

QByteArray TraceJson(std::vector<TraceRun> runs) {
    // If any run lacks a slot, every run is reassigned. This only changes this copy, since runs is
    // taken by value.
    if (std::any_of(runs.begin(), runs.end(), [](const TraceRun &r) { return r.slot < 0; }))
        AssignSlots(runs);
    qint64 origin = std::numeric_limits<qint64>::max();
    for (const TraceRun &r : runs)
        origin = std::min(origin, r.startNs);
    QJsonArray events;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const TraceRun &r = runs[i];
        // Ids start at 1. Each run is its own process, so slot thread ids repeat across processes.
        const int pid = int(i) + 1, tid = r.slot + 1;
        events.append(Meta("process_name", pid, 0, r.name));
        events.append(QJsonObject{{"ph", "M"}, {"name", "process_sort_index"}, {"pid", pid}, {"tid", 0},
                                  {"args", QJsonObject{{"sort_index", pid}}}});
        events.append(Meta("thread_name", pid, tid, QStringLiteral("slot %1").arg(tid)));
        const double spanTs = RoundUs(Us(r.startNs - origin));
        const double spanEnd = RoundUs(Us(r.endNs - origin));
        events.append(QJsonObject{{"ph", "X"}, {"name", "run"}, {"cat", "run"}, {"pid", pid}, {"tid", tid},
                                  {"ts", spanTs}, {"dur", RoundUs(spanEnd - spanTs)},
                                  {"args", QJsonObject{{"ok", r.ok}}}});
        for (const QJsonValue &v : r.calls) {
            const QJsonObject c = v.toObject();
            // start_ms counts from the child's begin, to the microsecond.
            double ts = RoundUs(Us(r.beginNs - origin) + c[QLatin1String("start_ms")].toDouble() * 1000);
            // Calls are clamped into the run span. A call with no numeric ms never returned and
            // stretches to the span's end.
            ts = std::clamp(ts, spanTs, spanEnd);
            const bool returned = c[QLatin1String("ms")].isDouble();
            double end = returned ? RoundUs(ts + c[QLatin1String("ms")].toDouble() * 1000) : spanEnd;
            end = std::clamp(end, ts, spanEnd);
            // Besides code, only these keys are copied into args, and only when the call has them.
            QJsonObject args{{"code", c[QLatin1String("code")]}};
            for (const char *key : {"length", "status", "block", "params", "session", "text", "returned"})
                if (c.contains(QLatin1String(key)))
                    args.insert(QLatin1String(key), c[QLatin1String(key)]);
            events.append(QJsonObject{{"ph", "X"}, {"name", c[QLatin1String("call")].toString()}, {"cat", "call"},
                                      {"pid", pid}, {"tid", tid}, {"ts", ts}, {"dur", RoundUs(end - ts)},
                                      {"args", args}});
        }
        // The player's times count from the child's begin, like the calls, not from the run span.
        if (r.played)
            AppendPlayer(events, r, pid, Us(r.beginNs - origin), spanTs);
    }
    return QJsonDocument(QJsonObject{{"traceEvents", events}, {"displayTimeUnit", "ms"}})
        .toJson(QJsonDocument::Compact);
}

bool WriteTrace(const std::vector<TraceRun> &runs, const QString &file, QString *error) {
    const QByteArray data = TraceJson(runs);
    QSaveFile out(file);
    // Any failure of open, a short write or commit reports the save file's error, and the target
    // file is not replaced.
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

} // namespace check
