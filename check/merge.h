// Reports of the shards of one plan merged into one report, as if one
// machine had run the whole plan: the runs in plan order, each saying where
// it came from; the contract checks of the shard that ran them; the summary
// computed afresh. Reports that cannot belong together are refused.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace check {

struct ShardReport {
    QString file;       // as given on the command line
    QJsonObject report; // as ReadJsonReport read it
};

struct MergeOptions {
    bool allowPartial = false; // missing shards do not fail the merged report
};

// Merges the shard reports. Returns false, with the reason in *refusal (one
// line), when they differ in method, library version, poll or tool version,
// when one was not written with --shard, when two are the same shard, when
// they are shards of different plans, or when a shard holds other than its
// share of the plan.
//
// The merged report has the shards' common fields, "runs" (each with
// "from": {shard, report, out_dir}), "contract", a fresh "summary" without
// regressions, and "merge": {count, plan_runs, plan, shards, missing,
// missing_runs, partial, allow_partial, ok}. "partial" is the line naming
// the missing shards, or null; "ok" is false when shards are missing and
// allowPartial is not set.
//
// out_dir is the shard's, or, when that folder is not on this machine, the
// folder of the same name beside the shard's report file, where an
// artefact download usually puts it.
bool MergeShards(const QList<ShardReport> &shards, const MergeOptions &options, QJsonObject *merged,
                 QString *refusal);

// Reads the reports (ReadJsonReport), several at once. On a file that
// cannot be read returns false with the first such file's error.
bool ReadShardReports(const QStringList &files, QList<ShardReport> *shards, QString *error);

// The report as QJsonDocument::toJson(Indented) writes it, byte for byte,
// with the runs written several at once: a merged report is large.
QByteArray IndentedJson(const QJsonObject &report);

// Writes IndentedJson(report) to file; false with *error on failure.
bool WriteMergedJson(const QJsonObject &report, const QString &file, QString *error);

// "shards 2 of 3 missing: 40 of 120 runs"; "shards 2, 4 of 4 missing: ...".
QString MissingShardsText(const QList<int> &missing, int count, qint64 missingRuns,
                          qint64 planRuns);

} // namespace check
