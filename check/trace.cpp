#include "trace.h"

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

QJsonObject Meta(const char *name, int pid, int tid, const QString &value) {
    return QJsonObject{{"ph", "M"}, {"name", QLatin1String(name)}, {"pid", pid}, {"tid", tid},
                       {"args", QJsonObject{{"name", value}}}};
}

} // namespace

TraceRun TraceRunOf(const RunPlan &plan, const ChildOutcome &outcome, const QJsonObject &record) {
    TraceRun run;
    run.name = QStringLiteral("case %1#%2 %3").arg(plan.caseId).arg(plan.repeat).arg(plan.voice);
    run.startNs = outcome.startNs;
    run.endNs = std::max(outcome.endNs, outcome.startNs);
    run.beginNs = outcome.startNs;
    for (const Event &e : outcome.events)
        if (e.kind == "begin") {
            run.beginNs = e.ns;
            break;
        }
    run.calls = record[QLatin1String("calls")].toArray();
    run.ok = record[QLatin1String("ok")].toBool();
    return run;
}

void AssignSlots(std::vector<TraceRun> &runs) {
    std::vector<std::size_t> order(runs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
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
    if (std::any_of(runs.begin(), runs.end(), [](const TraceRun &r) { return r.slot < 0; }))
        AssignSlots(runs);
    qint64 origin = std::numeric_limits<qint64>::max();
    for (const TraceRun &r : runs)
        origin = std::min(origin, r.startNs);
    QJsonArray events;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const TraceRun &r = runs[i];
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
            ts = std::clamp(ts, spanTs, spanEnd);
            const bool returned = c[QLatin1String("ms")].isDouble();
            double end = returned ? RoundUs(ts + c[QLatin1String("ms")].toDouble() * 1000) : spanEnd;
            end = std::clamp(end, ts, spanEnd);
            QJsonObject args{{"code", c[QLatin1String("code")]}};
            for (const char *key : {"length", "status", "block", "params", "session", "text", "returned"})
                if (c.contains(QLatin1String(key)))
                    args.insert(QLatin1String(key), c[QLatin1String(key)]);
            events.append(QJsonObject{{"ph", "X"}, {"name", c[QLatin1String("call")].toString()}, {"cat", "call"},
                                      {"pid", pid}, {"tid", tid}, {"ts", ts}, {"dur", RoundUs(end - ts)},
                                      {"args", args}});
        }
    }
    return QJsonDocument(QJsonObject{{"traceEvents", events}, {"displayTimeUnit", "ms"}})
        .toJson(QJsonDocument::Compact);
}

bool WriteTrace(const std::vector<TraceRun> &runs, const QString &file, QString *error) {
    const QByteArray data = TraceJson(runs);
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

} // namespace check
