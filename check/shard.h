// One machine's part of a run plan: --shard K/N. The plan (cases x
// speakers x repeats, in the order the command builds it) is dealt out
// like cards: shard K runs the plan entries whose index modulo N is K - 1,
// so the same inputs give the same shards on every machine.
#pragma once

#include "runs.h"

#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <vector>

namespace check {

// More shards than this is a typing mistake, not a CI matrix.
inline constexpr int kMaxShards = 100000;

struct Shard {
    int index = 1; // K, from 1
    int count = 1; // N
};

// Reads "K/N" with 1 <= K <= N. On a bad value returns false and sets
// *error to one line naming it.
bool ParseShard(const QString &text, Shard *shard, QString *error);

// Whether the plan entry at planIndex (from 0) belongs to the shard.
bool InShard(std::size_t planIndex, const Shard &shard);

// How many entries of a plan of planRuns the shard holds.
std::size_t ShardSize(std::size_t planRuns, const Shard &shard);

// The index in the whole plan of the shard's n-th entry (both from 0).
std::size_t PlanIndex(std::size_t nth, const Shard &shard);

// A short digest of the whole plan (every entry's case id, text, speaker
// and repeat, in order): shards of the same plan carry the same digest.
QString PlanDigest(const std::vector<RunPlan> &plan);

// The report's "shard" entry: {index, count, plan_runs, plan}.
QJsonObject ShardRecord(const Shard &shard, std::size_t planRuns, const QString &digest);

} // namespace check
