/*
 * Drives the capacity ramp and renders its results. RunRamp repeats the run plans into whole
 * rounds for each level and gives each copy its own scratch folder. It runs them with `level` as
 * the pool's job count, turns each outcome into a run record and a trace entry, and folds the
 * level's records through LevelRecord. The per-level verdicts then feed Capacity. RampText,
 * RampHolds and CapacityShortfall read back a report's "ramp" array and its summary.capacity and
 * summary.min_capacity.
 */
#include "ramp.h"

#include "audio.h"
#include "junit.h"
#include "report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <cmath>

namespace check {

namespace {

// Non-numeric values, such as a null quantile from a level without that figure, print as "-".
QString Cell(const QJsonValue &v, int decimals) {
    return v.isDouble() ? QString::number(v.toDouble(), 'f', decimals) : QStringLiteral("-");
}

} // namespace

// Each problem becomes "name (N runs)", with "1 run" for a single one; problems [{x, 2}] at level
// 3 with 2 of 4 failed give "level 3: 2 of 4 runs failed: x (2 runs)".
QString LevelFailures(const QJsonObject &level) {
    QStringList parts;
    for (const QJsonValue &p : level[QLatin1String("problems")].toArray())
        parts << QStringLiteral("%1 (%2)")
                     .arg(p[QLatin1String("problem")].toString(),
                          p[QLatin1String("count")].toInt() == 1 ? QStringLiteral("1 run")
                                                                 : QStringLiteral("%1 runs").arg(p[QLatin1String("count")].toInt()));
    return QStringLiteral("level %1: %2 of %3 runs failed: %4")
        .arg(level[QLatin1String("level")].toInt())
        .arg(level[QLatin1String("failed")].toInt())
        .arg(level[QLatin1String("runs")].toInt())
        .arg(parts.join(QStringLiteral("; ")));
}

// levels is cleared first; on failure it keeps the levels parsed before the bad part. Each part is
// trimmed, so "1, 2" parses, while an empty part, as in "1,,2" or an empty text, fails toInt and
// is rejected.
bool ParseRampLevels(const QString &text, std::vector<int> *levels, QString *error) {
    levels->clear();
    for (const QString &part : text.split(',')) {
        bool ok = false;
        const int level = part.trimmed().toInt(&ok);
        if (!ok || level < 1 || level > kMaxRampLevel) {
            *error = QStringLiteral("--ramp takes levels from 1 to %1, comma-separated, not \"%2\"")
                         .arg(kMaxRampLevel)
                         .arg(part.trimmed());
            return false;
        }
        // Strictly rising: "1,2,2" fails with "2 after 2" and "4,2" with "2 after 4".
        if (!levels->empty() && level <= levels->back()) {
            *error = QStringLiteral("--ramp takes rising levels: %1 after %2").arg(level).arg(levels->back());
            return false;
        }
        levels->push_back(level);
    }
    return true;
}

// Walks the levels in order and stops at the first failed one, returning the last level seen
// before it. For {1 ok, 2 ok, 4 failed, 8 ok} this gives 2; later passing levels never raise it.
std::optional<int> Capacity(const std::vector<LevelVerdict> &levels) {
    std::optional<int> capacity;
    for (const LevelVerdict &l : levels) {
        if (l.failed)
            return capacity;
        capacity = l.level;
    }
    return capacity;
}

// Gathers the per-run figures in one pass, then builds the record. A run without a numeric figure
// is left out of that figure's quantiles, and a missing audio_s adds 0.
QJsonObject LevelRecord(int level, const QJsonArray &runs, double wallS, const Catalogues &catalogues,
                        const QString &version) {
    int passed = 0;
    double audioS = 0;
    std::vector<double> first, sound, rtf;
    QList<QPair<QString, int>> codeOrder;
    QMap<QPair<QString, int>, int> codeCounts;
    QStringList problemOrder;
    QMap<QString, int> problemCounts;
    for (const QJsonValue &r : runs) {
        const QJsonValue m = r[QLatin1String("metrics")];
        if (m[QLatin1String("first_audio_ms")].isDouble())
            first.push_back(m[QLatin1String("first_audio_ms")].toDouble());
        if (m[QLatin1String("rtf")].isDouble())
            rtf.push_back(m[QLatin1String("rtf")].toDouble());
        const QJsonValue fs = r[QLatin1String("stream")][QLatin1String("first_sound_ms")];
        if (fs.isDouble())
            sound.push_back(fs.toDouble());
        audioS += m[QLatin1String("audio_s")].toDouble();
        for (const QJsonValue &c : r[QLatin1String("calls")].toArray()) {
            const QJsonValue code = c[QLatin1String("code")];
            // Code 0 and calls without a numeric code are not counted.
            if (!code.isDouble() || code.toInt() == 0)
                continue;
            const QPair<QString, int> key{c[QLatin1String("call")].toString(), code.toInt()};
            // QMap orders keys by (call, code), so codeOrder keeps the order in which each pair
            // first appeared, and the output follows it; two runs hitting the same call and code
            // give one entry with count 2.
            if (!codeCounts.contains(key))
                codeOrder << key;
            ++codeCounts[key];
        }
        if (r[QLatin1String("ok")].toBool()) {
            ++passed;
            continue;
        }
        // A failed run counts under its first problem only, or under "failed" when it lists none;
        // problems keep first-appearance order the same way codes do.
        const QJsonArray problems = r[QLatin1String("problems")].toArray();
        const QString problem = problems.isEmpty() ? QStringLiteral("failed") : problems.first().toString();
        if (!problemCounts.contains(problem))
            problemOrder << problem;
        ++problemCounts[problem];
    }
    QJsonArray codes;
    for (const auto &key : codeOrder) {
        const CodeEntry *entry = catalogues.find(version, key.second);
        codes.append(QJsonObject{{"call", key.first},
                                 {"code", key.second},
                                 {"name", entry ? QJsonValue(entry->name) : QJsonValue(QJsonValue::Null)},
                                 {"count", codeCounts.value(key)}});
    }
    QJsonArray problems;
    for (const QString &p : problemOrder)
        problems.append(QJsonObject{{"problem", p}, {"count", problemCounts.value(p)}});
    // failed is runs minus passed, so a run with no "ok" field counts as failed.
    QJsonObject record{{"level", level},
                       {"runs", runs.size()},
                       {"passed", passed},
                       {"failed", int(runs.size()) - passed},
                       {"first_audio_ms", Quantiles(first)},
                       {"rtf", Quantiles(rtf)},
                       {"audio_per_s", wallS > 0 ? QJsonValue(std::round(audioS / wallS * 1000) / 1000)
                                                 : QJsonValue(QJsonValue::Null)},
                       {"wall_s", std::round(wallS * 1000) / 1000},
                       {"codes", codes},
                       {"problems", problems}};
    // Added only when some run had a stream figure, unlike the other quantiles, which are always
    // present.
    if (!sound.empty())
        record.insert("first_sound_ms", Quantiles(sound));
    return record;
}

RampResult RunRamp(const std::vector<RunPlan> &plans, const RampSettings &settings,
                   const Catalogues &catalogues, const QString &version,
                   const std::function<void(int, std::size_t, std::size_t)> &onStart,
                   const std::function<void()> &onTick) {
    RampResult result;
    // With no plans there is nothing to repeat; the result is empty, with no capacity and no
    // error.
    if (plans.empty())
        return result;
    std::vector<LevelVerdict> verdicts;
    bool past = false;
    for (const int level : settings.levels) {
        // At least `level` runs, whole rounds of the plans.
        const std::size_t rounds = (std::size_t(level) + plans.size() - 1) / plans.size();
        std::vector<RunPlan> levelPlans;
        std::vector<ChildTask> tasks;
        for (std::size_t round = 0; round < rounds; ++round)
            for (const RunPlan &base : plans) {
                RunPlan plan = base;
                // Numbered from 1 across all rounds of the level, so each copy of a plan gets its
                // own folder, and copies whose WAV files keep the plan's file name do not
                // overwrite each other.
                const QString folder = QStringLiteral("%1/level-%2/run-%3")
                                           .arg(settings.scratch)
                                           .arg(level)
                                           .arg(levelPlans.size() + 1);
                // Stops the whole ramp: levels already run stay in the result, but capacity is
                // left unset.
                if (!QDir().mkpath(folder)) {
                    result.error = QStringLiteral("cannot create the folder %1").arg(folder);
                    return result;
                }
                plan.wavPath = folder + '/' + QFileInfo(base.wavPath).fileName();
                tasks.push_back(ConversionTask(plan, settings.run.pollMs));
                levelPlans.push_back(plan);
            }
        PoolOptions pool;
        pool.jobs = level;
        pool.timeoutS = settings.timeoutS;
        pool.onTick = onTick;
        // Wraps the caller's onStart so it also gets the level and the level's run count alongside
        // the pool's index; a null onStart is skipped.
        pool.onStart = [&](std::size_t i) {
            if (onStart)
                onStart(level, i, levelPlans.size());
        };
        const std::vector<ChildOutcome> outcomes = RunChildren(tasks, pool);
        // The level's wall span runs from the earliest child start to the latest end. outcomes[i]
        // is paired with levelPlans[i], so outcomes must come back in task order.
        qint64 first = outcomes.front().startNs, last = outcomes.front().endNs;
        QJsonArray runs;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            first = std::min(first, outcomes[i].startNs);
            last = std::max(last, outcomes[i].endNs);
            std::optional<AudioInfo> audio;
            // The WAV is analysed only if the child left one, and it is removed once the record is
            // built, so the scratch folders keep no audio.
            if (QFileInfo::exists(levelPlans[i].wavPath))
                audio = AnalyseWav(levelPlans[i].wavPath);
            QJsonObject record = RunRecord(levelPlans[i], outcomes[i], settings.run, audio, catalogues, version);
            record.insert("level", level);
            AddChildFacts(&record, outcomes[i]);
            QFile::remove(levelPlans[i].wavPath);
            TraceRun traced = TraceRunOf(levelPlans[i], outcomes[i], record);
            // Trace names are prefixed with the level, since the same plan runs at several levels.
            traced.name = QStringLiteral("level %1: %2").arg(level).arg(traced.name);
            result.trace.push_back(std::move(traced));
            runs.append(record);
            result.runs.append(record);
        }
        // Nanoseconds to seconds: a span of 2.5e9 ns gives wallS 2.5.
        QJsonObject record = LevelRecord(level, runs, double(last - first) / 1e9, catalogues, version);
        double slowest = 0;
        // The slowest run's wall_ms, rounded to 3 decimals; runs without it count as 0.
        for (const QJsonValue &r : runs)
            slowest = std::max(slowest, r[QLatin1String("wall_ms")].toDouble());
        record.insert("slowest_ms", std::round(slowest * 1000) / 1000);
        const bool failed = record[QLatin1String("failed")].toInt() > 0;
        // Sticky: once a level fails, every later level is marked past_capacity, even one whose
        // runs all pass.
        past = past || failed;
        record.insert("past_capacity", past);
        result.levels.append(record);
        verdicts.push_back({level, failed});
        // Without stopPastCapacity the ramp goes on through failed levels; a termination signal
        // ends it after the current level in either case.
        if ((failed && settings.stopPastCapacity) || TerminationSignal())
            break;
    }
    // Computed from the levels actually run, so a ramp cut short reports capacity over those
    // levels only.
    result.capacity = Capacity(verdicts);
    return result;
}

// Returns an empty string for a report without ramp levels. Positive field widths right-align
// every column but codes.
QString RampText(const QJsonObject &report) {
    const QJsonArray levels = report[QLatin1String("ramp")].toArray();
    if (levels.isEmpty())
        return {};
    QString text = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9  %10\n")
                       .arg(QStringLiteral("level"), 5)
                       .arg(QStringLiteral("runs"), 5)
                       .arg(QStringLiteral("passed"), 6)
                       .arg(QStringLiteral("failed"), 6)
                       .arg(QStringLiteral("first_p50"), 9)
                       .arg(QStringLiteral("first_p95"), 9)
                       .arg(QStringLiteral("rtf_p50"), 7)
                       .arg(QStringLiteral("rtf_p95"), 7)
                       .arg(QStringLiteral("audio/s"), 7)
                       .arg(QStringLiteral("codes"));
    for (const QJsonValue &l : levels) {
        QStringList codes;
        for (const QJsonValue &c : l[QLatin1String("codes")].toArray()) {
            // Each code cell reads "call=code (name) ×count", with the name only when the
            // catalogues knew it, e.g. "X=5 ×2" without one.
            QString code = QStringLiteral("%1=%2").arg(c[QLatin1String("call")].toString()).arg(c[QLatin1String("code")].toInt());
            if (c[QLatin1String("name")].isString())
                code += QStringLiteral(" (%1)").arg(c[QLatin1String("name")].toString());
            codes << QStringLiteral("%1 ×%2").arg(code).arg(c[QLatin1String("count")].toInt());
        }
        text += QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9  %10\n")
                    .arg(l[QLatin1String("level")].toInt(), 5)
                    .arg(l[QLatin1String("runs")].toInt(), 5)
                    .arg(l[QLatin1String("passed")].toInt(), 6)
                    .arg(l[QLatin1String("failed")].toInt(), 6)
                    .arg(Cell(l[QLatin1String("first_audio_ms")][QLatin1String("p50")], 0), 9)
                    .arg(Cell(l[QLatin1String("first_audio_ms")][QLatin1String("p95")], 0), 9)
                    .arg(Cell(l[QLatin1String("rtf")][QLatin1String("p50")], 3), 7)
                    .arg(Cell(l[QLatin1String("rtf")][QLatin1String("p95")], 3), 7)
                    .arg(Cell(l[QLatin1String("audio_per_s")], 1), 7)
                    .arg(codes.isEmpty() ? QStringLiteral("-") : codes.join(QStringLiteral(", ")));
    }
    const QJsonObject summary = report[QLatin1String("summary")].toObject();
    const QJsonValue capacity = summary[QLatin1String("capacity")];
    // A null or missing capacity is the case Capacity gives when the first level failed.
    text += capacity.isDouble() ? QStringLiteral("capacity: %1 sessions").arg(capacity.toInt())
                                : QStringLiteral("capacity: none (the first level failed)");
    // Uses the same RampHolds test that ExitStatus applies, so the shortfall clause appears
    // exactly when the ramp makes the exit status 1.
    if (!RampHolds(report))
        text += QStringLiteral(", below the minimum of %1").arg(summary[QLatin1String("min_capacity")].toInt());
    return text + '\n';
}

bool RampHolds(const QJsonObject &report) {
    if (report[QLatin1String("ramp")].toArray().isEmpty())
        return true;
    const QJsonObject summary = report[QLatin1String("summary")].toObject();
    const QJsonValue capacity = summary[QLatin1String("capacity")];
    // A missing min_capacity reads as 0, so any numeric capacity then holds; a null capacity never
    // holds, whatever the minimum.
    return capacity.isDouble() && capacity.toInt() >= summary[QLatin1String("min_capacity")].toInt();
}

// Shares RampHolds's test, so it is empty exactly when the ramp holds; a null capacity prints as
// "none".
QString CapacityShortfall(const QJsonObject &report) {
    if (RampHolds(report))
        return {};
    const QJsonObject summary = report[QLatin1String("summary")].toObject();
    const QJsonValue capacity = summary[QLatin1String("capacity")];
    return QStringLiteral("capacity %1, below the minimum of %2")
        .arg(capacity.isDouble() ? QString::number(capacity.toInt()) : QStringLiteral("none"))
        .arg(summary[QLatin1String("min_capacity")].toInt());
}

} // namespace check
