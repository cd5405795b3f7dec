/*
 * Parses --shard K/N and deals plan entries out in turn: entry i goes to shard (i mod N) + 1.
 * ShardSize and PlanIndex count and walk the same entries without scanning the plan. PlanDigest
 * and ShardRecord let reports from different shards be matched to one plan.
 */
#include "shard.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace check {

bool ParseShard(const QString &text, Shard *shard, QString *error) {
    // At most six digits each, so toInt cannot overflow; anything else, spaces included, leaves k
    // and n at 0, which fails.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,6})/(\\d{1,6})$"));
    const QRegularExpressionMatch m = form.match(text);
    const int k = m.hasMatch() ? m.captured(1).toInt() : 0;
    const int n = m.hasMatch() ? m.captured(2).toInt() : 0;
    if (k < 1 || n < 1 || k > n || n > kMaxShards) {
        *error = QStringLiteral("--shard takes K/N with 1 <= K <= N <= %1, not \"%2\"")
                     .arg(kMaxShards)
                     .arg(text);
        return false;
    }
    *shard = Shard{k, n};
    return true;
}

bool InShard(std::size_t planIndex, const Shard &shard) {
    // With 4 shards, shard 3 takes entries 2, 6, 10 and so on.
    return planIndex % std::size_t(shard.count) == std::size_t(shard.index - 1);
}

std::size_t ShardSize(std::size_t planRuns, const Shard &shard) {
    const std::size_t first = std::size_t(shard.index - 1);
    // Counts the entries first, first + N and so on below planRuns: 10 entries in shard 3/4 give
    // (10 - 2 - 1) / 4 + 1 = 2, entries 2 and 6; a shard that starts past the plan's end holds 0.
    return planRuns > first ? (planRuns - first - 1) / std::size_t(shard.count) + 1 : 0;
}

std::size_t PlanIndex(std::size_t nth, const Shard &shard) {
    return std::size_t(shard.index - 1) + nth * std::size_t(shard.count);
}

QString PlanDigest(const std::vector<RunPlan> &plan) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const RunPlan &p : plan) {
        // Lengths first, so that no text can pass for another entry's fields.
        for (const QString &field : {p.caseId, p.text, p.voice, QString::number(p.repeat)}) {
            const QByteArray bytes = field.toUtf8();
            // "ab" then "c" hashes as "2:ab1:c" and "a" then "bc" as "1:a2:bc", so they differ.
            // wavPath and outputName are not hashed.
            hash.addData(QByteArray::number(bytes.size()) + ':');
            hash.addData(bytes);
        }
    }
    // The first 16 hex digits, 64 bits of the SHA-256.
    return QString::fromLatin1(hash.result().toHex().left(16));
}

QJsonObject ShardRecord(const Shard &shard, std::size_t planRuns, const QString &digest) {
    return QJsonObject{{"index", shard.index},
                       {"count", shard.count},
                       {"plan_runs", qint64(planRuns)},
                       {"plan", digest}};
}

} // namespace check
