/*
 * Merges the JSON reports of the shards of one plan into a single report. ReadShardReports loads
 * the files several at once through InParallel. MergeShards checks every report against the first
 * one, refuses duplicate shards and shards holding the wrong number of runs, then puts every run
 * back at its plan position and rebuilds the top-level fields. IndentedJson and WriteMergedJson
 * turn the merged object into indented JSON. They serialise the runs in parallel chunks and splice
 * them into the text of the rest of the document.
 */
#include "merge.h"

#include "report.h"
#include "shard.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace check {

namespace {

// Renders a value for a refusal message: strings in quotes, numbers plainly, a missing key as
// "none" and JSON null as "null". Booleans, arrays and objects all become "another value".
QString Shown(const QJsonValue &v) {
    if (v.isString())
        return QStringLiteral("\"%1\"").arg(v.toString());
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isUndefined())
        return QStringLiteral("none");
    if (v.isNull())
        return QStringLiteral("null");
    return QStringLiteral("another value");
}

// The folder of a shard's kept outputs on this machine, or null.
QJsonValue OutDirHere(const QJsonValue &recorded, const QString &reportFile) {
    // A missing, non-string or empty out_dir gives JSON null, so the merged report names no folder
    // for that shard.
    if (!recorded.isString() || recorded.toString().isEmpty())
        return QJsonValue(QJsonValue::Null);
    const QString dir = recorded.toString();
    if (QFileInfo(dir).isDir())
        return dir;
    // Example: if "/build/out-3" is not a folder here and the report is "dl/shard3.json", this
    // looks for "dl/out-3", made absolute. A path whose last part is empty gives no name and skips
    // the lookup.
    const QString name = QFileInfo(dir).fileName();
    if (!name.isEmpty()) {
        const QFileInfo beside(QFileInfo(reportFile).absoluteDir().filePath(name));
        if (beside.isDir())
            return beside.absoluteFilePath();
    }
    return dir; // as recorded: the page says the outputs are not there
}

// Calls work(i) once for every i below n, on a few threads at once; on
// this thread alone when no other can be started.
void InParallel(std::size_t n, const std::function<void(std::size_t)> &work) {
    // One shared counter hands out the indices, so each i is taken by exactly one thread and
    // threads that finish early pick up more. work must tolerate running concurrently for
    // different i.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next++; i < n; i = next++)
            work(i);
    };
    // Takes at most eight threads, never more than there are items, and at least one even when
    // hardware_concurrency reports 0. With n = 0 no helper starts and the worker loop does
    // nothing.
    const std::size_t threads =
        std::min<std::size_t>({n, std::max(1u, std::thread::hardware_concurrency()), 8});
    // The calling thread is itself a worker, so only threads - 1 helpers are started.
    const std::size_t helpers = threads > 1 ? threads - 1 : 0;
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < helpers; ++t) {
        // If the system refuses a thread, the helpers already started and this thread still finish
        // every index.
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error &) {
            break;
        }
    }
    worker();
    for (std::thread &th : pool)
        th.join();
}

// One validated shard report. source points into the caller's list, which must outlive the merge.
// shard, planRuns and plan come from the report's "shard" entry; runs and outDir come from the
// report itself.
struct Part {
    const ShardReport *source;
    Shard shard;
    qint64 planRuns = 0;
    QString plan;
    QJsonArray runs;
    QJsonValue outDir;
};

} // namespace

bool ReadShardReports(const QStringList &files, QList<ShardReport> *shards, QString *error) {
    // Each index writes only its own slots of read and errors, so the parallel reads need no lock.
    std::vector<ShardReport> read(std::size_t(files.size()));
    std::vector<QString> errors(std::size_t(files.size()));
    InParallel(read.size(), [&](std::size_t i) {
        read[i].file = files[qsizetype(i)];
        // A failure that leaves no message still gets one, so a non-empty entry always marks a
        // failed file.
        if (!ReadJsonReport(read[i].file, &read[i].report, &errors[i]) && errors[i].isEmpty())
            errors[i] = QStringLiteral("cannot read %1").arg(read[i].file);
    });
    // Errors are checked in command-line order, so the file reported is the first failing one in
    // that order, whichever thread failed first. *shards is left untouched on failure.
    for (const QString &e : errors)
        if (!e.isEmpty()) {
            *error = e;
            return false;
        }
    shards->clear();
    for (ShardReport &r : read)
        shards->append(std::move(r));
    return true;
}

QByteArray IndentedJson(const QJsonObject &report) {
    // The rest of the report is serialised once with an empty runs array, and the known text of
    // that array then marks where the runs go.
    const QJsonArray runs = report.value(QLatin1String("runs")).toArray();
    QJsonObject rest = report;
    rest.insert("runs", QJsonArray());
    const QByteArray head = QJsonDocument(rest).toJson(QJsonDocument::Indented);
    // The top level's empty "runs" array; no string holds a raw newline.
    const QByteArray empty = "\n    \"runs\": [\n    ]";
    const qsizetype at = head.indexOf(empty);
    // With no runs, or when the marker is not found, the whole report is serialised on this thread
    // instead.
    if (runs.isEmpty() || at < 0)
        return QJsonDocument(report).toJson(QJsonDocument::Indented);

    // Each run as a document of its own, moved two levels in.
    constexpr std::size_t kChunk = 256;
    // Runs are split into tasks of 256. For example, 600 runs make (600 + 255) / 256 = 3 chunks
    // covering 0–255, 256–511 and 512–599.
    const std::size_t chunks = (std::size_t(runs.size()) + kChunk - 1) / kChunk;
    std::vector<QByteArray> parts(chunks);
    std::atomic<bool> others{false}; // a run that is not an object
    InParallel(chunks, [&](std::size_t c) {
        QByteArray &out = parts[c];
        const qsizetype end = std::min<qsizetype>(runs.size(), qsizetype((c + 1) * kChunk));
        for (qsizetype i = qsizetype(c * kChunk); i < end; ++i) {
            const QJsonValue run = runs.at(i);
            if (!run.isObject()) {
                // A non-object run abandons this chunk. The whole output is then rebuilt by the
                // fallback below, so the partial chunk is never used.
                others = true;
                return;
            }
            QByteArray one = QJsonDocument(run.toObject()).toJson(QJsonDocument::Indented);
            one.chop(1); // its final newline
            // The separator goes before every run except the plan's first, including the first run
            // of a later chunk, so the chunks join with commas by plain concatenation.
            if (i > 0)
                out += ",\n";
            out += "        ";
            // Copies the run line by line and puts eight spaces after every inner newline, so each
            // line sits two four-space levels deeper, as an element of a top-level array.
            for (qsizetype from = 0; from < one.size();) {
                qsizetype line = one.indexOf('\n', from);
                line = line < 0 ? one.size() : line + 1;
                out += QByteArrayView(one).sliced(from, line - from);
                if (line < one.size())
                    out += "        ";
                from = line;
            }
        }
    });
    if (others)
        return QJsonDocument(report).toJson(QJsonDocument::Indented);
    QByteArray json;
    qsizetype size = head.size() + 16;
    for (const QByteArray &p : parts)
        size += p.size();
    json.reserve(size);
    // Writes the head up to the marker, then the runs between a rebuilt opening and closing
    // bracket, then the head after the marker.
    json += QByteArrayView(head).first(at);
    json += "\n    \"runs\": [\n";
    for (const QByteArray &p : parts)
        json += p;
    json += "\n    ]";
    json += QByteArrayView(head).sliced(at + empty.size());
    return json;
}

bool WriteMergedJson(const QJsonObject &report, const QString &file, QString *error) {
    const QByteArray json = IndentedJson(report);
    // QSaveFile writes to a temporary file, and only commit replaces file, so a failed write
    // leaves any earlier file as it was.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

QString MissingShardsText(const QList<int> &missing, int count, qint64 missingRuns,
                          qint64 planRuns) {
    QStringList numbers;
    for (int k : missing)
        numbers << QString::number(k);
    return QStringLiteral("shards %1 of %2 missing: %3 of %4 runs")
        .arg(numbers.join(QStringLiteral(", ")))
        .arg(count)
        .arg(missingRuns)
        .arg(planRuns);
}

bool MergeShards(const QList<ShardReport> &shards, const MergeOptions &options, QJsonObject *merged,
                 QString *refusal) {
    if (shards.isEmpty()) {
        *refusal = QStringLiteral("no reports to merge");
        return false;
    }
    std::vector<Part> parts;
    parts.reserve(std::size_t(shards.size()));
    for (const ShardReport &s : shards) {
        const QJsonValue record = s.report.value(QLatin1String("shard"));
        // Indexing a non-object yields undefined, so reading these before the isObject check is
        // harmless: they simply fail isDouble.
        const QJsonValue k = record[QLatin1String("index")], n = record[QLatin1String("count")];
        const QJsonValue planRuns = record[QLatin1String("plan_runs")];
        // The shard index must lie within 1..count, count must not exceed kMaxShards, and
        // plan_runs must lie between 0 and 1e12. The negated range test also rejects a value for
        // which both comparisons fail.
        if (!record.isObject() || !k.isDouble() || !n.isDouble() || !planRuns.isDouble() ||
            k.toInt() < 1 || k.toInt() > n.toInt() || n.toInt() > kMaxShards ||
            !(planRuns.toDouble() >= 0 && planRuns.toDouble() <= 1e12)) {
            *refusal =
                QStringLiteral("%1 is not the report of a shard: it has no valid \"shard\" entry")
                    .arg(s.file);
            return false;
        }
        Part part{&s,
                  Shard{k.toInt(), n.toInt()},
                  qint64(planRuns.toDouble()),
                  record[QLatin1String("plan")].toString(),
                  s.report.value(QLatin1String("runs")).toArray(),
                  OutDirHere(s.report.value(QLatin1String("out_dir")), s.file)};
        parts.push_back(std::move(part));
    }

    // Everything the figures depend on must be the same in every shard.
    const Part &first = parts.front();
    // Holds a field name for the message and a function that picks that field from a report. Every
    // shard's value must equal the first shard's.
    struct Same {
        const char *what;
        QJsonValue (*of)(const QJsonObject &);
    };
    const Same same[] = {
        {"method", [](const QJsonObject &r) { return r.value(QLatin1String("method")); }},
        {"library version",
         [](const QJsonObject &r) {
             return r[QLatin1String("library")][QLatin1String("version")];
         }},
        {"poll", [](const QJsonObject &r) { return r.value(QLatin1String("poll_ms")); }},
        {"tool version", [](const QJsonObject &r) { return r.value(QLatin1String("version")); }},
    };
    // Fields are checked in table order, so the refusal names the first field that differs and
    // shows both values through Shown. The first part is also compared with itself, which always
    // matches.
    for (const Same &field : same)
        for (const Part &p : parts) {
            const QJsonValue a = field.of(first.source->report), b = field.of(p.source->report);
            if (a != b) {
                *refusal = QStringLiteral(
                               "%1 and %2 differ in %3 (%4 and %5), so their runs cannot be merged")
                               .arg(first.source->file, p.source->file, QLatin1String(field.what),
                                    Shown(a), Shown(b));
                return false;
            }
        }
    // Shards must have the same count, plan size and plan name. An empty plan name is printed as
    // "unnamed".
    for (const Part &p : parts)
        if (p.shard.count != first.shard.count || p.planRuns != first.planRuns ||
            p.plan != first.plan) {
            *refusal =
                QStringLiteral(
                    "%1 and %2 are shards of different plans (%3 shards of %4 runs, plan %5; "
                    "%6 shards of %7 runs, plan %8)")
                    .arg(first.source->file, p.source->file)
                    .arg(first.shard.count)
                    .arg(first.planRuns)
                    .arg(first.plan.isEmpty() ? QStringLiteral("unnamed") : first.plan)
                    .arg(p.shard.count)
                    .arg(p.planRuns)
                    .arg(p.plan.isEmpty() ? QStringLiteral("unnamed") : p.plan);
            return false;
        }
    const int count = first.shard.count;
    const qint64 planRuns = first.planRuns;
    // Slot 0 stays unused, so shard index k maps to slot k directly. The validation above keeps
    // every index within 1..count.
    std::vector<const Part *> byIndex(std::size_t(count) + 1, nullptr);
    for (const Part &p : parts) {
        if (const Part *other = byIndex[std::size_t(p.shard.index)]) {
            *refusal = QStringLiteral("%1 and %2 are both shard %3 of %4")
                           .arg(other->source->file, p.source->file)
                           .arg(p.shard.index)
                           .arg(count);
            return false;
        }
        byIndex[std::size_t(p.shard.index)] = &p;
        // ShardSize gives the number of runs this shard should hold under the plan. Any other
        // number refuses the merge rather than leaving gaps or overlaps.
        const std::size_t share = ShardSize(std::size_t(planRuns), p.shard);
        if (std::size_t(p.runs.size()) != share) {
            *refusal =
                QStringLiteral("%1 holds %2 runs, but shard %3 of %4 of a plan of %5 runs has %6")
                    .arg(p.source->file)
                    .arg(p.runs.size())
                    .arg(p.shard.index)
                    .arg(count)
                    .arg(planRuns)
                    .arg(share);
            return false;
        }
    }

    // The runs in plan order: shard K's n-th run is the plan's entry
    // K - 1 + n * N.
    std::vector<QJsonObject> placed(static_cast<std::size_t>(planRuns));
    // Marks which plan positions a present shard filled. Positions of missing shards stay unmarked
    // and are dropped when runs is built.
    std::vector<bool> filled(std::size_t(planRuns), false);
    QJsonArray shardList, contract;
    QList<int> missing;
    qint64 missingRuns = 0;
    // Shards are walked by index, not by argument order, so the shard list, the contract source
    // and the missing numbers come out sorted by index.
    for (int k = 1; k <= count; ++k) {
        const Part *p = byIndex[std::size_t(k)];
        if (!p) {
            missing << k;
            missingRuns += qint64(ShardSize(std::size_t(planRuns), Shard{k, count}));
            continue;
        }
        const QJsonObject from{{"shard", k}, {"report", p->source->file}, {"out_dir", p->outDir}};
        for (qsizetype n = 0; n < p->runs.size(); ++n) {
            QJsonObject run = p->runs[n].toObject();
            run.insert("from", from);
            // Under the mapping above with N = 3, shard 2's run n = 1 lands at plan entry 2 - 1 +
            // 1 * 3 = 4.
            const std::size_t at = PlanIndex(std::size_t(n), p->shard);
            placed[at] = std::move(run);
            filled[at] = true;
        }
        const QJsonArray checks = p->source->report.value(QLatin1String("contract")).toArray();
        // Contract checks come only from the lowest-index present shard whose contract is
        // non-empty. The checks of later shards are ignored.
        if (contract.isEmpty())
            for (const QJsonValue &c : checks) {
                QJsonObject check = c.toObject();
                check.insert("from", QJsonObject{{"shard", k}, {"report", p->source->file}});
                contract.append(check);
            }
        shardList.append(QJsonObject{
            {"index", k},
            {"report", p->source->file},
            {"out_dir", p->outDir},
            {"runs", p->runs.size()},
            {"date", p->source->report.value(QLatin1String("date"))},
            {"host", p->source->report.value(QLatin1String("host"))},
            {"library_path", p->source->report[QLatin1String("library")][QLatin1String("path")]}});
    }
    // Runs of absent shards leave holes, which are skipped, so the remaining runs keep their plan
    // order.
    QJsonArray runs;
    for (std::size_t i = 0; i < placed.size(); ++i)
        if (filled[i])
            runs.append(placed[i]);

    const QString partial =
        missing.isEmpty() ? QString() : MissingShardsText(missing, count, missingRuns, planRuns);
    QJsonArray missingList;
    for (int k : missing)
        missingList.append(k);
    // Fields not compared above, such as timeout_s and jobs, are taken from the first report as
    // they stand. date is the merge's own time, and out_dir is null because each run's "from"
    // names its shard's folder.
    const QJsonObject &base = first.source->report;
    QJsonObject library = base.value(QLatin1String("library")).toObject();
    QJsonObject report{
        {"schema", base.value(QLatin1String("schema"))},
        {"tool", base.value(QLatin1String("tool"))},
        {"version", base.value(QLatin1String("version"))},
        {"date", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {"poll_ms", base.value(QLatin1String("poll_ms"))},
        {"timeout_s", base.value(QLatin1String("timeout_s"))},
        {"jobs", base.value(QLatin1String("jobs"))},
        {"library", library},
        {"out_dir", QJsonValue(QJsonValue::Null)},
        {"runs", runs},
        {"contract", contract},
        {"summary", Summarise(runs)},
        {"merge", QJsonObject{{"count", count},
                              {"plan_runs", planRuns},
                              {"plan", first.plan},
                              {"shards", shardList},
                              {"missing", missingList},
                              {"missing_runs", missingRuns},
                              {"partial", partial.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                            : QJsonValue(partial)},
                              {"allow_partial", options.allowPartial},
                              {"ok", missing.isEmpty() || options.allowPartial}}}};
    // method is copied only when the first report has it, so a report without one stays without
    // one.
    if (base.contains(QLatin1String("method")))
        report.insert("method", base.value(QLatin1String("method")));
    // When the first shard began; the host where every shard ran, if one.
    QString started, host = base.value(QLatin1String("host")).toString();
    // started is the lexically smallest non-empty value among the shards. host survives only when
    // every shard records the same one; otherwise it is cleared and left out.
    for (const Part &p : parts) {
        const QString s = p.source->report.value(QLatin1String("started")).toString();
        if (!s.isEmpty() && (started.isEmpty() || s < started))
            started = s;
        if (p.source->report.value(QLatin1String("host")).toString() != host)
            host.clear();
    }
    if (!started.isEmpty())
        report.insert("started", started);
    bool interrupted = false;
    for (const Part &p : parts)
        interrupted = interrupted || p.source->report.value(QLatin1String("interrupted")).toBool();
    report.insert("interrupted", interrupted);
    if (!host.isEmpty())
        report.insert("host", host);
    *merged = report;
    return true;
}

} // namespace check
