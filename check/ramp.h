// The capacity curve: the whole set of runs at rising concurrency levels,
// each level's figures, and the capacity, the last level before the first
// one at which a run failed.
#pragma once

#include "catalogue.h"
#include "children.h"
#include "runs.h"
#include "trace.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace check {

constexpr int kMaxRampLevel = 256;

// "1,2,4,8": rising levels from 1 to kMaxRampLevel; false with *error set
// for anything else.
bool ParseRampLevels(const QString &text, std::vector<int> *levels, QString *error);

// The level to judge: its concurrency and whether any of its runs failed.
struct LevelVerdict {
    int level = 0;
    bool failed = false;
};
// The last level before the first failed one; the highest level when none
// failed; nothing when the first level failed or there are no levels.
std::optional<int> Capacity(const std::vector<LevelVerdict> &levels);

// The figures of one level from its runs' records: runs, passed, failed,
// p50/p95 of first_audio_ms (and of stream.first_sound_ms where the runs
// have it) and rtf, audio seconds per wall second over wallS, the library's
// error codes by count named from the catalogues, and the distinct
// problems of the failed runs with their counts.
QJsonObject LevelRecord(int level, const QJsonArray &runs, double wallS, const Catalogues &catalogues,
                        const QString &version);

struct RampSettings {
    std::vector<int> levels;
    bool stopPastCapacity = false;
    RunSettings run;
    double timeoutS = 60;
    QString scratch; // a folder for the runs' outputs
};

struct RampResult {
    QJsonArray levels;           // LevelRecord of each level run, with past_capacity
    std::optional<int> capacity;
    QJsonArray runs;             // every run's record, every level
    std::vector<TraceRun> trace; // every run, for --trace
    QString error;               // set when the runs could not be prepared
};

// Runs plans at each level in turn, at least `level` runs a level (the
// plans repeated as needed), `level` at once. onStart is told the level,
// the run's index in it and the level's run count.
RampResult RunRamp(const std::vector<RunPlan> &plans, const RampSettings &settings,
                   const Catalogues &catalogues, const QString &version,
                   const std::function<void(int level, std::size_t index, std::size_t count)> &onStart,
                   const std::function<void()> &onTick);

// The stdout table of the levels and the capacity line.
QString RampText(const QJsonObject &report);

// False when the report holds a ramp whose capacity is below its
// summary.min_capacity (or none at all).
bool RampHolds(const QJsonObject &report);

// A level's failures in one line: "level 3: 1 of 3 runs failed: ...".
QString LevelFailures(const QJsonObject &level);

// "capacity 2, below the minimum of 3", or empty when the ramp holds.
QString CapacityShortfall(const QJsonObject &report);

} // namespace check
