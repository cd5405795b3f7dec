// Shards of a run plan and the merge of their reports, through the check
// library: which runs each shard holds, and four saved shard reports
// (tests/check/shards) merged, refused or found incomplete.
#include "merge.h"
#include "report.h"
#include "shard.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstddef>
#include <functional>
#include <vector>

using namespace check;

namespace {

// Finds membership by brute force, asking InShard about every plan index from 0 upward. The result
// is in ascending plan order, and ShardSize and PlanIndex are checked against it.
std::vector<std::size_t> Members(std::size_t planRuns, const Shard &shard) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < planRuns; ++i)
        if (InShard(i, shard))
            out.push_back(i);
    return out;
}

// Every pair of plan size and shard count is tried. This includes an empty plan and more shards
// than runs (11 shards of 10, 150 of 120), where some shards hold nothing.
TEST(Shard, TheShardsCoverThePlanExactlyOnce) {
    for (const std::size_t planRuns : {0, 1, 2, 3, 5, 10, 97, 120}) {
        for (const int count : {1, 2, 3, 4, 7, 10, 11, 150}) {
            // owners[i] counts the shards that claim plan entry i. The check below requires
            // exactly one, so no entry is run twice or skipped.
            std::vector<int> owners(planRuns, 0);
            std::size_t total = 0;
            for (int k = 1; k <= count; ++k) {
                const Shard shard{k, count};
                const std::vector<std::size_t> members = Members(planRuns, shard);
                ASSERT_EQ(members.size(), ShardSize(planRuns, shard))
                    << planRuns << " " << k << "/" << count;
                for (std::size_t n = 0; n < members.size(); ++n) {
                    // PlanIndex(n, shard) must give the plan index of the shard's n-th run, which
                    // inverts the position held in Members.
                    ASSERT_EQ(PlanIndex(n, shard), members[n])
                        << planRuns << " " << k << "/" << count;
                    ++owners[members[n]];
                }
                total += members.size();
            }
            EXPECT_EQ(total, planRuns) << count;
            for (std::size_t i = 0; i < planRuns; ++i)
                ASSERT_EQ(owners[i], 1)
                    << "plan entry " << i << " of " << planRuns << " in " << count << " shards";
        }
    }
    // Dealt out like cards.
    EXPECT_EQ(Members(10, {1, 4}), (std::vector<std::size_t>{0, 4, 8}));
    // Shard K of 4 takes entries K-1, K+3 and K+7 that lie below 10. Shards 1 and 2 therefore get
    // three entries each, and shards 3 and 4 get two.
    EXPECT_EQ(Members(10, {2, 4}), (std::vector<std::size_t>{1, 5, 9}));
    EXPECT_EQ(Members(10, {3, 4}), (std::vector<std::size_t>{2, 6}));
    EXPECT_EQ(Members(10, {4, 4}), (std::vector<std::size_t>{3, 7}));
    // With 2 runs and 4 shards, shard 3 would begin at entry 2, which is past the plan, so it is
    // empty.
    EXPECT_EQ(Members(2, {3, 4}), (std::vector<std::size_t>{}));
}

// Only K/N made of digits with 1 <= K <= N is accepted. Zero, a negative index, an index above the
// count, a missing or extra part, letters, a leading space and empty text are all refused.
TEST(Shard, ParsesKOfN) {
    struct Row {
        const char *text;
        bool ok;
        int k, n;
    };
    const Row rows[] = {{"1/1", true, 1, 1},    {"3/4", true, 3, 4},   {"4/4", true, 4, 4},
                        {"0/3", false, 0, 0},   {"4/3", false, 0, 0},  {"a/b", false, 0, 0},
                        {"3", false, 0, 0},     {"1/0", false, 0, 0},  {"-1/3", false, 0, 0},
                        {"1/3/4", false, 0, 0}, {" 1/3", false, 0, 0}, {"", false, 0, 0}};
    for (const Row &row : rows) {
        // Starting from 9/9 means a successful parse must write both fields to pass. After a
        // failure the shard is not checked.
        Shard shard{9, 9};
        QString error;
        EXPECT_EQ(ParseShard(QString::fromLatin1(row.text), &shard, &error), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(shard.index, row.k) << row.text;
            EXPECT_EQ(shard.count, row.n) << row.text;
        } else {
            // A refusal is one line that starts with the usage text and quotes the input exactly,
            // for example "a/b".
            EXPECT_TRUE(error.startsWith("--shard takes K/N")) << error.toStdString();
            EXPECT_TRUE(error.contains(QStringLiteral("\"%1\"").arg(QString::fromLatin1(row.text))))
                << error.toStdString();
            EXPECT_FALSE(error.contains('\n'));
        }
    }
}

TEST(Shard, PlanDigestTellsPlansApart) {
    const std::vector<RunPlan> plan{{"1", "你好", "xiaoyan", 1, {}}, {"1", "你好", "xujiu", 1, {}}};
    std::vector<RunPlan> sameElsewhere = plan;
    sameElsewhere[0].wavPath = "/another/machine/1.wav";
    // The digest ignores wavPath, so shards run with different output locations still agree on the
    // plan.
    EXPECT_EQ(PlanDigest(plan), PlanDigest(sameElsewhere));
    // The digest is 16 characters long, the same form as the plan c0ffee00c0ffee00 named in the
    // refusal rows below.
    EXPECT_EQ(PlanDigest(plan).size(), 16);
    std::vector<RunPlan> otherText = plan, otherOrder{plan[1], plan[0]}, shifted = plan;
    otherText[1].text = "再见";
    // Moving the text's first character into the case id keeps the joined string "1你好" the same,
    // so the digest must keep the fields apart. Changed text and swapped order must change it too.
    shifted[0].caseId = "1你";
    shifted[0].text = "好";
    for (const auto &other : {otherText, otherOrder, shifted})
        EXPECT_NE(PlanDigest(plan), PlanDigest(other));
}

// The four saved shards, copied to a folder where shard 2's kept outputs
// were downloaded beside its report (as out-2/).
class MergeTest : public ::testing::Test {
protected:
    // Copies the four saved reports into a new temporary folder and reads each one back, so a test
    // only ever changes copies. out-2 is made after the reads, beside shard-2.json.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        for (int k = 1; k <= 4; ++k) {
            const QString name = QStringLiteral("shard-%1.json").arg(k);
            ASSERT_TRUE(
                QFile::copy(QStringLiteral(SHARD_FIXTURES "/") + name, dir_.filePath(name)));
            // file is the full path of the copy. This is why refusals and from.report name paths
            // inside dir_.
            ShardReport s{dir_.filePath(name), {}};
            QString error;
            ASSERT_TRUE(ReadJsonReport(s.file, &s.report, &error)) << error.toStdString();
            shards_.append(s);
        }
        ASSERT_TRUE(QDir(dir_.path()).mkdir("out-2"));
    }
    // With a refusal pointer, a refusal is allowed and only its message is passed back. Without
    // one, the merge must succeed. A refused merge returns an empty object, which the refusal test
    // checks for.
    QJsonObject Merge(const QList<ShardReport> &shards, bool allowPartial,
                      QString *refusal = nullptr) {
        QJsonObject merged;
        QString why;
        const bool ok = MergeShards(shards, MergeOptions{allowPartial}, &merged, &why);
        if (refusal)
            *refusal = why;
        else
            EXPECT_TRUE(ok) << why.toStdString();
        return ok ? merged : QJsonObject();
    }
    QTemporaryDir dir_;
    // Holds the reports in shard order, so shards_[k] is shard k+1.
    QList<ShardReport> shards_;
};

TEST_F(MergeTest, FourShardsGiveThePlansRunsAndFreshFigures) {
    // Given in any order, they merge in plan order.
    const QJsonObject merged = Merge({shards_[2], shards_[0], shards_[3], shards_[1]}, false);
    QStringList order;
    for (const QJsonValue &r : merged["runs"].toArray())
        order << QStringLiteral("%1/%2 from %3")
                     .arg(r["case"].toString(), r["voice"].toString())
                     .arg(r["from"]["shard"].toInt());
    // Plan entry i comes from shard i mod 4 + 1. For example, entry 4 (3/xiaoyan) is back in shard
    // 1.
    EXPECT_EQ(order, (QStringList{"1/xiaoyan from 1", "1/xujiu from 2", "2/xiaoyan from 3",
                                  "2/xujiu from 4", "3/xiaoyan from 1", "3/xujiu from 2",
                                  "4/xiaoyan from 3", "4/xujiu from 4", "5/xiaoyan from 1",
                                  "5/xujiu from 2"}));

    // Each speaker has five runs spread over two shards: xiaoyan's entries 0, 2, 4, 6 and 8 lie in
    // shards 1 and 3. No single shard holds more than three runs, so these counts and percentiles
    // can only come from the merged runs.
    const QJsonObject summary = merged["summary"].toObject();
    EXPECT_EQ(summary["runs"].toInt(), 10);
    EXPECT_EQ(summary["passed"].toInt(), 9);
    EXPECT_EQ(summary["failed"].toInt(), 1);
    struct Voice {
        const char *id;
        double firstP50, firstP95, rtfP50, rtfP95;
        int runs, passed, failed;
    };
    for (const Voice &v : {Voice{"xiaoyan", 140, 352, 0.3, 0.48, 5, 5, 0},
                           Voice{"xujiu", 215, 237, 0.2, 0.54, 5, 4, 1}}) {
        const QJsonValue s = summary["voices"][v.id];
        EXPECT_DOUBLE_EQ(s["first_audio_ms"]["p50"].toDouble(), v.firstP50) << v.id;
        EXPECT_DOUBLE_EQ(s["first_audio_ms"]["p95"].toDouble(), v.firstP95) << v.id;
        EXPECT_DOUBLE_EQ(s["rtf"]["p50"].toDouble(), v.rtfP50) << v.id;
        EXPECT_DOUBLE_EQ(s["rtf"]["p95"].toDouble(), v.rtfP95) << v.id;
        EXPECT_EQ(s["runs"].toInt(), v.runs) << v.id;
        EXPECT_EQ(s["passed"].toInt(), v.passed) << v.id;
        EXPECT_EQ(s["failed"].toInt(), v.failed) << v.id;
    }

    // The contract checks are shard 1's.
    const QJsonArray contract = merged["contract"].toArray();
    // There are two checks in all, and each keeps a from entry naming shard 1.
    ASSERT_EQ(contract.size(), 2);
    EXPECT_EQ(contract[1]["check"].toString(), "logout-twice");
    EXPECT_EQ(contract[1]["from"]["shard"].toInt(), 1);

    // Each run says where it came from; shard 2's outputs were found beside
    // its report, the others' stay where their job kept them.
    const QJsonObject from2 = merged["runs"][1]["from"].toObject();
    EXPECT_EQ(from2["report"].toString(), dir_.filePath("shard-2.json"));
    EXPECT_EQ(from2["out_dir"].toString(), dir_.filePath("out-2"));
    EXPECT_EQ(merged["runs"][0]["from"]["out_dir"].toString(), "/ci/job-1/out-1");

    // Method, library version and poll come through from the shards. The refusal test below
    // requires all shards to agree on them.
    EXPECT_EQ(merged["method"].toInt(), 1);
    EXPECT_EQ(merged["library"]["version"].toString(), "ttsclient 2.1");
    EXPECT_EQ(merged["poll_ms"].toInt(), 150);
    EXPECT_TRUE(merged["merge"]["ok"].toBool());
    // partial stays null when every shard is present, and merge.shards lists all four.
    EXPECT_TRUE(merged["merge"]["partial"].isNull());
    EXPECT_EQ(merged["merge"]["shards"].toArray().size(), 4);
    EXPECT_EQ(ExitStatus(merged), 1); // a run and a contract check failed
}

TEST_F(MergeTest, AMissingShardFailsTheMergeUnlessAllowed) {
    const QList<ShardReport> three{shards_[0], shards_[1], shards_[3]};
    // Shard 3 holds entries 2 and 6, so 8 of 10 runs remain and missing lists only shard 3.
    const QJsonObject merged = Merge(three, false);
    EXPECT_EQ(merged["merge"]["partial"].toString(), "shards 3 of 4 missing: 2 of 10 runs");
    EXPECT_EQ(merged["merge"]["missing"].toArray(), (QJsonArray{3}));
    EXPECT_FALSE(merged["merge"]["ok"].toBool());
    EXPECT_EQ(merged["summary"]["runs"].toInt(), 8);
    EXPECT_TRUE(SummaryText(merged).contains("merge: shards 3 of 4 missing: 2 of 10 runs\n"));

    // Without the failures of the saved runs, only the missing shard fails.
    QList<ShardReport> passing = three;
    // Marking every run ok and emptying the contract leaves the missing shard as the only failure.
    // The exit statuses below then show its effect alone.
    for (ShardReport &s : passing) {
        QJsonArray runs;
        for (QJsonValue r : s.report["runs"].toArray()) {
            QJsonObject run = r.toObject();
            run["ok"] = true;
            runs.append(run);
        }
        s.report["runs"] = runs;
        s.report["contract"] = QJsonArray();
    }
    EXPECT_EQ(ExitStatus(Merge(passing, false)), 1);
    const QJsonObject allowed = Merge(passing, true);
    // --allow-partial changes only the exit status. The partial text is still recorded, and the
    // summary says the gap was allowed.
    EXPECT_EQ(ExitStatus(allowed), 0);
    EXPECT_EQ(allowed["merge"]["partial"].toString(), "shards 3 of 4 missing: 2 of 10 runs");
    EXPECT_TRUE(SummaryText(allowed).contains("(allowed by --allow-partial)"));

    // Shards 2 and 3 of 4 over 10 runs hold entries 1, 5, 9 and 2, 6, which is 5 runs. The shard
    // numbers are joined with a comma and a space.
    EXPECT_EQ(MissingShardsText({2, 3}, 4, 5, 10), "shards 2, 3 of 4 missing: 5 of 10 runs");
}

// Each row changes a copy of the four reports in one way. The merge must then return an empty
// result and a one-line refusal. Matching is by substring, so a row starting with a bare name like
// shard-1.json matches the end of that report's full path.
TEST_F(MergeTest, ReportsThatCannotBelongTogetherAreRefused) {
    struct Row {
        const char *name;
        std::function<void(QList<ShardReport> &)> change;
        const char *refusal; // after the folder of the fixtures
    };
    // s[3] = s[1] gives shard 2 twice in place of shard 4, and a removed method reads as none. The
    // mismatch rows name the first report, shard-1.json, beside the one that was changed.
    const Row rows[] = {
        {"sameShardTwice", [](QList<ShardReport> &s) { s[3] = s[1]; },
         "shard-2.json and %1/shard-2.json are both shard 2 of 4"},
        {"otherMethod", [](QList<ShardReport> &s) { s[2].report["method"] = 2; },
         "shard-1.json and %1/shard-3.json differ in method (1 and 2), so their runs cannot be "
         "merged"},
        {"noMethod", [](QList<ShardReport> &s) { s[2].report.remove("method"); },
         "shard-1.json and %1/shard-3.json differ in method (1 and none)"},
        {"otherLibrary",
         [](QList<ShardReport> &s) {
             QJsonObject library = s[1].report["library"].toObject();
             library["version"] = "ttsclient 2.2";
             s[1].report["library"] = library;
         },
         "differ in library version (\"ttsclient 2.1\" and \"ttsclient 2.2\")"},
        {"otherPoll", [](QList<ShardReport> &s) { s[3].report["poll_ms"] = 10; },
         "differ in poll (150 and 10)"},
        {"otherTool", [](QList<ShardReport> &s) { s[3].report["version"] = "0.2.0"; },
         "differ in tool version (\"0.1.0\" and \"0.2.0\")"},
        {"otherPlan",
         [](QList<ShardReport> &s) {
             QJsonObject shard = s[1].report["shard"].toObject();
             shard["plan"] = "0123456789abcdef";
             s[1].report["shard"] = shard;
         },
         "shard-1.json and %1/shard-2.json are shards of different plans (4 shards of 10 runs, "
         "plan c0ffee00c0ffee00; "
         "4 shards of 10 runs, plan 0123456789abcdef)"},
        {"otherCount",
         [](QList<ShardReport> &s) {
             // A count of 5 in one report makes it a shard of a different plan layout. It is
             // refused in the same way as a different digest.
             QJsonObject shard = s[1].report["shard"].toObject();
             shard["count"] = 5;
             s[1].report["shard"] = shard;
         },
         "are shards of different plans (4 shards of 10 runs"},
        {"notAShard", [](QList<ShardReport> &s) { s[2].report.remove("shard"); },
         "%1/shard-3.json is not the report of a shard: it has no valid \"shard\" entry"},
        {"absurdCount", // in every shard, so that only the bound stops it
         [](QList<ShardReport> &s) {
             for (ShardReport &r : s) {
                 QJsonObject shard = r.report["shard"].toObject();
                 shard["count"] = 2000000000;
                 r.report["shard"] = shard;
             }
         },
         "%1/shard-1.json is not the report of a shard"},
        {"absurdPlan",
         [](QList<ShardReport> &s) {
             // A plan_runs of 1e300 is too large to be accepted, so shard 1 is refused as not a
             // shard report.
             QJsonObject shard = s[0].report["shard"].toObject();
             shard["plan_runs"] = 1e300;
             s[0].report["shard"] = shard;
         },
         "%1/shard-1.json is not the report of a shard"},
        {"runLost",
         [](QList<ShardReport> &s) {
             // Shard 1 of 4 over 10 runs must hold entries 0, 4 and 8, and removing one leaves 2
             // where 3 are expected.
             QJsonArray runs = s[0].report["runs"].toArray();
             runs.removeLast();
             s[0].report["runs"] = runs;
         },
         "%1/shard-1.json holds 2 runs, but shard 1 of 4 of a plan of 10 runs has 3"},
    };
    // Each row starts again from shards_, so a change never carries over into the next row.
    for (const Row &row : rows) {
        QList<ShardReport> shards = shards_;
        row.change(shards);
        QString refusal;
        EXPECT_TRUE(Merge(shards, false, &refusal).isEmpty()) << row.name;
        EXPECT_TRUE(refusal.contains(QString::fromUtf8(row.refusal).replace("%1", dir_.path())))
            << row.name << ": " << refusal.toStdString();
        EXPECT_FALSE(refusal.contains('\n')) << row.name;
    }
}

// IndentedJson must match Qt's own indented output byte for byte. It is checked on the merge, on
// 700 runs (70 copies of 10), on no runs, on runs of mixed JSON types, and on an unmerged shard
// report.
TEST_F(MergeTest, TheMergedJsonIsWhatQtWouldWrite) {
    const QJsonObject merged = Merge(shards_, false);
    // Several chunks of runs, written at once, then joined.
    QJsonArray many;
    for (int i = 0; i < 70; ++i)
        for (const QJsonValue &r : merged["runs"].toArray())
            many.append(r);
    QJsonObject big = merged;
    big["runs"] = many;
    QJsonObject none = merged;
    none["runs"] = QJsonArray();
    QJsonObject odd = merged;
    odd["runs"] = QJsonArray{1, "two", QJsonObject{}, QJsonArray{}};
    for (const QJsonObject &report : {merged, big, none, odd, shards_[2].report})
        EXPECT_EQ(IndentedJson(report), QJsonDocument(report).toJson(QJsonDocument::Indented));
}

} // namespace
