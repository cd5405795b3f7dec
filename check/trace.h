// The runs on a timeline: Chrome's trace event format (JSON), which the
// Perfetto UI and chrome://tracing open. One process per run, named by its
// case and speaker; one thread per job slot; the run's span and every
// library call as complete events ("ph": "X") with times in microseconds.
// A second thread of each run, "player", shows the model player's timeline:
// its playing spans and, between them, its stalls.
#pragma once

#include "children.h"
#include "runs.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

namespace check {

struct TraceRun {
    QString name;       // "case 1#2 xiaoyan"
    qint64 startNs = 0; // its turn came
    qint64 endNs = 0;   // it handed its job slot back, else its child was reaped
    qint64 beginNs = 0; // the child began the run; the calls' start_ms count from here
    QJsonArray calls;   // the run record's calls
    bool ok = true;
    int slot = -1;      // the job slot; -1 until AssignSlots

    // The model player, in ms from beginNs as the calls' start_ms; no
    // player when no block of audio arrived.
    struct Stall {
        double atMs = 0, ms = 0;
    };
    bool played = false;
    double playStartMs = 0, playEndMs = 0;
    std::vector<Stall> stalls;
    QJsonValue firstSoundMs; // the record's stream.first_sound_ms
};

// The trace entry of a run from its plan, its child's outcome and its record.
TraceRun TraceRunOf(const RunPlan &plan, const ChildOutcome &outcome, const QJsonObject &record);

// Gives each run the lowest job slot free at its start: the slots the pool
// ran them in, as at most jobs runs overlap.
void AssignSlots(std::vector<TraceRun> &runs);

// The trace file's content: {"traceEvents": [...], "displayTimeUnit": "ms"},
// times from the earliest run's start.
QByteArray TraceJson(std::vector<TraceRun> runs);

bool WriteTrace(const std::vector<TraceRun> &runs, const QString &file, QString *error);

} // namespace check
