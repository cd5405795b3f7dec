// What a listener hears, through ttsprobe-check against the stand-in: a
// fault of the stream found at its block, and clean speech in many small
// blocks giving no defect.
#include "toolrun.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>

namespace {

// A click on the fifteenth fetch's block of a text streamed in 100 ms
// blocks: the one defect, at the fetch that brought the block (the
// fifteenth, or the next that had audio when it came back empty). 450 ms
// of polls come first, so that the block is not the first one, which has
// no seam before it.
TEST(Listener, ClickFoundAtItsBlock) {
    ToolRun tool;
    tool.useStandIn();
    tool.setEnv("TTSCLIENT_SERVICE", "block=100");
    tool.setEnv("TTSCLIENT_FAULTS", "TtsAudioGet@15=click");
    ToolResult result;
    const QJsonObject report =
        tool.report({"--voice", "xiaoyan", "--poll", "30", "今天天气很好，我们一起去公园散步吧。"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString();
    const QJsonObject run = report["runs"][0].toObject();
    int fetch = 0, clicked = 0;
    for (const QJsonValue &c : run["calls"].toArray())
        if (c["call"].toString() == "TtsAudioGet" && ++fetch >= 15 && !clicked && c["length"].toInt() > 0)
            clicked = fetch;
    const QJsonArray defects = run["defects"].toArray();
    ASSERT_EQ(defects.size(), 1) << Strings(run["problems"]).join(" | ").toStdString();
    EXPECT_EQ(defects[0]["kind"].toString(), "click");
    EXPECT_EQ(defects[0]["block"].toInt(), clicked);
    EXPECT_TRUE(Strings(run["problems"]).value(0).startsWith("click at ")) << Strings(run["problems"]).join(" | ").toStdString();
    // the block came in order, so the player never waited for it
    EXPECT_TRUE(run["stream"]["first_sound_ms"].isDouble());
}

// Every case of the builtin corpus but the long paragraph, streamed in
// 20 ms blocks: hundreds of seams, and natural pauses of exact zeros, with
// no defect. xujiu's speech has the most such pauses.
TEST(Listener, SmallBlocksOfCleanSpeechGiveNoDefect) {
    ToolRun tool;
    tool.useStandIn();
    tool.setEnv("TTSCLIENT_SERVICE", "block=20");
    QFile builtin(BUILTIN_CORPUS), corpus(tool.path("corpus.tsv"));
    ASSERT_TRUE(builtin.open(QIODevice::ReadOnly) && corpus.open(QIODevice::WriteOnly));
    while (!builtin.atEnd()) {
        const QByteArray line = builtin.readLine();
        if (!line.startsWith("paragraph\t"))
            corpus.write(line);
    }
    corpus.close();
    ToolResult result;
    const QJsonObject report = tool.report(
        {"--corpus", "corpus.tsv", "--voice", "xujiu", "--poll", "10", "--jobs", "4", "--quiet"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    int seams = 0;
    QStringList found;
    for (const QJsonValue &r : report["runs"].toArray()) {
        seams += r["metrics"]["fetches"].toInt() - r["metrics"]["empty_fetches"].toInt() - 1;
        for (const QJsonValue &d : r["defects"].toArray())
            found << r["case"].toString() + ": " + d["kind"].toString() + " " + d["detail"].toString();
    }
    EXPECT_TRUE(found.isEmpty()) << found.join('\n').toStdString();
    EXPECT_GT(seams, 3000);
}

} // namespace
