// Reports of the shards of one plan merged into one report, as if one
// machine had run the whole plan: the runs in plan order, each saying where
// it came from; the contract checks of the shard that ran them; the summary
// computed afresh. Reports that cannot belong together are refused.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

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

// "shards 2 of 3 missing: 40 of 120 runs"; "shards 2, 4 of 4 missing: ...".
QString MissingShardsText(const QList<int> &missing, int count, qint64 missingRuns, qint64 planRuns);

} // namespace check
