// --shard and the merge through the command, against the scripted fake
// library.
#include "toolrun.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamReader>

namespace {

// The result of open() is not used: an unreadable file gives empty data, which parses to a null
// document with an empty object(). Every field read from it is then undefined, so the expectations
// fail rather than this helper.
QJsonObject ReadJson(const QString &file) {
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(in.readAll()).object();
}

// Three shards of six runs (three texts for two speakers), each keeping its
// outputs in a folder of its own.
class ShardCommand : public ::testing::Test {
protected:
    // Runs the same plan of 3 texts and 2 speakers three times, as shards 1/3 to 3/3, all under
    // one script. A fatal failure in any shard stops SetUp, and the test body is then not run.
    void SetUp() override {
        tool_.useScript("fetch 3200 2\n");
        for (int k = 1; k <= 3; ++k) {
            const ToolResult r =
                tool_.run({"--shard", QStringLiteral("%1/3").arg(k), "--voice", "xiaoyan,xujiu",
                           "--poll", "10", "--out-dir", QStringLiteral("out-%1").arg(k), "--quiet",
                           "--json", QStringLiteral("shard-%1.json").arg(k), "一", "二", "三"});
            ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        }
    }
    // The tests give bare names such as shard-1.json to --from and read those same files back
    // through tool_.path. They therefore depend on the one ToolRun that SetUp wrote with.
    ToolRun tool_;
};

TEST_F(ShardCommand, EachShardRunsItsShareAndTheMergeIsTheWholePlan) {
    QStringList shares;
    for (int k = 1; k <= 3; ++k) {
        const QJsonObject report = ReadJson(tool_.path(QStringLiteral("shard-%1.json").arg(k)));
        EXPECT_EQ(report["shard"]["index"].toInt(), k);
        EXPECT_EQ(report["shard"]["count"].toInt(), 3);
        EXPECT_EQ(report["shard"]["plan_runs"].toInt(), 6);
        // Every report must carry shard 1's plan digest, because a merge refuses shards of
        // different plans.
        EXPECT_EQ(report["shard"]["plan"].toString(),
                  ReadJson(tool_.path("shard-1.json"))["shard"].toObject()["plan"].toString());
        EXPECT_EQ(report["method"].toInt(), 1);
        QStringList share;
        for (const QJsonValue &r : report["runs"].toArray())
            share << r["case"].toString() + "/" + r["voice"].toString();
        shares << share.join(' ');
    }
    // Plan order is case-major: 1/xiaoyan, 1/xujiu, 2/xiaoyan and so on. Dealing entries 0..5 over
    // three shards gives shard 1 entries 0 and 3 (1/xiaoyan, 2/xujiu), shard 2 entries 1 and 4,
    // and shard 3 entries 2 and 5.
    EXPECT_EQ(shares, (QStringList{"1/xiaoyan 2/xujiu", "1/xujiu 3/xiaoyan", "2/xiaoyan 3/xujiu"}));

    // The reports are given in the order 3, 1, 2, so the expected order below shows that runs
    // follow the plan, not the arguments. The one call writes JSON, JUnit and HTML.
    const ToolResult merge =
        tool_.run({"--from", "shard-3.json", "--from", "shard-1.json", "--from", "shard-2.json",
                   "--json", "all.json", "--junit", "all.xml", "--html", "all.html"});
    EXPECT_EQ(merge.exitCode, 0) << merge.err.toStdString();
    EXPECT_TRUE(merge.out.endsWith("6 runs: 6 passed, 0 failed\n")) << merge.out.toStdString();
    const QJsonObject all = ReadJson(tool_.path("all.json"));
    QStringList order;
    for (const QJsonValue &r : all["runs"].toArray())
        order << QStringLiteral("%1/%2@%3")
                     .arg(r["case"].toString(), r["voice"].toString())
                     .arg(r["from"]["shard"].toInt());
    // Entry i comes from shard i mod 3 + 1. For example, 2/xujiu is entry 3, so it comes from
    // shard 1.
    EXPECT_EQ(order, (QStringList{"1/xiaoyan@1", "1/xujiu@2", "2/xiaoyan@3", "2/xujiu@1",
                                  "3/xiaoyan@2", "3/xujiu@3"}));
    // Run 1 is 1/xujiu from shard 2. Its out_dir is the full path of out-2 under tool_, while
    // report keeps the name exactly as it was passed to --from.
    EXPECT_EQ(all["runs"][1]["from"]["out_dir"].toString(), tool_.path("out-2"));
    EXPECT_EQ(all["runs"][1]["from"]["report"].toString(), "shard-2.json");

    // A baseline is compared with the merged runs.
    const ToolResult compared =
        tool_.run({"--from", "shard-1.json", "--from", "shard-2.json", "--from", "shard-3.json",
                   "--baseline", "all.json", "--json", "compared.json"});
    EXPECT_EQ(compared.exitCode, 0) << compared.err.toStdString();
    const QJsonObject summary = ReadJson(tool_.path("compared.json"))["summary"].toObject();
    EXPECT_EQ(summary["baseline"].toString(), tool_.path("all.json"));
    EXPECT_EQ(summary["baseline_checks"].toArray().size(), 6); // two speakers, three figures
    // The baseline was written from these same six runs, so comparing them with it must find no
    // regression.
    EXPECT_TRUE(summary["regressions"].toArray().isEmpty());

    QFile xml(tool_.path("all.xml"));
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    QXmlStreamReader reader(&xml);
    QStringList suites;
    while (!reader.atEnd())
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == u"testsuite")
            suites << QStringLiteral("%1 %2 %3")
                          .arg(reader.attributes().value("name"),
                               reader.attributes().value("tests"),
                               reader.attributes().value("failures"));
    // There is one suite per speaker with its three runs, then a suite named shards with a single
    // test. That test passes here because no shard is missing.
    EXPECT_EQ(suites, (QStringList{"xiaoyan 3 0", "xujiu 3 0", "shards 1 0"}));

#ifdef CHECK_HAVE_HTML
    // Every run's output is played from its own shard's folder.
    QFile html(tool_.path("all.html"));
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(html.readAll());
    // Six players, one for each merged run. The shard-3 line shows that runs are labelled with the
    // shard and the report they came from.
    EXPECT_EQ(page.count("<audio"), 6);
    EXPECT_TRUE(page.contains("From shard 3, report shard-3.json."))
        << page.left(2000).toStdString();
#endif
}

// Shard 2 of 3 holds entries 1 and 4, so leaving it out loses 2 of 6 runs. Giving only shard 2
// loses shards 1 and 3, which is 4 of 6 runs. Without --allow-partial the exit status is 1, even
// though every run present passed.
TEST_F(ShardCommand, MissingShardsFailTheMergeUnlessAllowed) {
    struct Row {
        QStringList from;
        bool allow;
        int exitCode;
        const char *line;
    };
    const Row rows[] = {
        {{"shard-1.json", "shard-3.json"}, false, 1, "merge: shards 2 of 3 missing: 2 of 6 runs\n"},
        {{"shard-1.json", "shard-3.json"},
         true,
         0,
         "merge: shards 2 of 3 missing: 2 of 6 runs (allowed by --allow-partial)\n"},
        {{"shard-2.json"}, false, 1, "merge: shards 1, 3 of 3 missing: 4 of 6 runs\n"},
    };
    for (const Row &row : rows) {
        QStringList args;
        for (const QString &f : row.from)
            args << "--from" << f;
        if (row.allow)
            args << "--allow-partial";
        const ToolResult r = tool_.run(args + QStringList{"--junit", "part.xml"});
        EXPECT_EQ(r.exitCode, row.exitCode) << row.line << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(row.line))) << r.out.toStdString();
        QFile xml(tool_.path("part.xml"));
        ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
        // Every run passed: only the missing shards can fail the JUnit file.
        EXPECT_EQ(xml.readAll().contains("<failure"), !row.allow) << row.line;
    }
#ifdef CHECK_HAVE_HTML
    const ToolResult page =
        tool_.run({"--from", "shard-1.json", "--from", "shard-3.json", "--html", "part.html"});
    // Without --allow-partial the HTML merge also exits 1. The page gets a section naming the
    // missing shard, in the same words as the summary line.
    EXPECT_EQ(page.exitCode, 1);
    QFile html(tool_.path("part.html"));
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    EXPECT_TRUE(html.readAll().contains(
        "<h2>Shards missing from this merge</h2><p>shards 2 of 3 missing: 2 of 6 runs</p>"));
#endif
}

TEST_F(ShardCommand, RefusalsExitTwoWithOneLine) {
    // shard-2 as another method would have written it
    QJsonObject other = ReadJson(tool_.path("shard-2.json"));
    // Only the method differs from shard 2, so the mismatch row below meets a report that agrees
    // in everything else.
    other["method"] = 2;
    QFile out(tool_.path("method-2.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(other).toJson());
    out.close();

    struct Row {
        QStringList args;
        const char *line;
    };
    // The rows cover: an index outside 1..N, text that is not K/N, --ramp or --soak with --shard,
    // --shard with --from, one shard given twice, differing methods, and an unreadable report.
    // Several rows match only the tail of the message.
    const Row rows[] = {
        {{"--shard", "0/3"}, "--shard takes K/N with 1 <= K <= N <= 100000, not \"0/3\""},
        {{"--shard", "4/3"}, "not \"4/3\""},
        {{"--shard", "a/b"}, "not \"a/b\""},
        {{"--shard", "1/2", "--ramp", "1,2"},
         "--ramp and --soak measure one machine's view of the service; they cannot be given with "
         "--shard"},
        {{"--soak", "3", "--shard", "2/2"}, "they cannot be given with --shard"},
        {{"--shard", "1/2", "--from", "shard-1.json"},
         "--shard runs a part of the plan; it cannot be given with --from"},
        {{"--from", "shard-1.json", "--from", "shard-1.json"},
         "shard-1.json and shard-1.json are both shard 1 of 3"},
        {{"--from", "shard-1.json", "--from", "method-2.json"},
         "shard-1.json and method-2.json differ in method (1 and 2), so their runs cannot be "
         "merged"},
        {{"--from", "shard-1.json", "--from", "gone.json"}, "cannot read gone.json"},
    };
    for (const Row &row : rows) {
        // Every row also asks for refused.json, so the last check can show that a refusal writes
        // no report. Besides exit status 2, stdout must stay empty and stderr must hold exactly
        // one line.
        const ToolResult r = tool_.run(row.args + QStringList{"--json", "refused.json"});
        EXPECT_EQ(r.exitCode, 2) << row.line;
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(row.line))) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(tool_.path("refused.json"))) << row.line;
    }
}

// With two shards, shard 1 holds all 16 contract checks and shard 2 holds none. Shard 2's report
// still records index 2.
TEST(ShardCommandContract, ContractChecksRunInShardOneOnly) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    const QJsonObject first = tool.report({"--shard", "1/2", "--contract"});
    const QJsonObject second = tool.report({"--shard", "2/2", "--contract"});
    EXPECT_EQ(first["contract"].toArray().size(), 16);
    EXPECT_EQ(second["contract"].toArray().size(), 0);
    EXPECT_EQ(second["shard"]["index"].toInt(), 2);
}

} // namespace
