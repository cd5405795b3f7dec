// ttsprobe-check --baseline as a user runs it: the method, the kept
// outputs, the JUnit suite, and the sound of the stand-in's speakers.
#include "toolrun.h"

#include "compare/baseline.h"
#include "compare/sound.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamReader>

namespace {

// Runs the tool into old.json, lets edit change it, and returns its path's name.
void SaveBaseline(ToolRun &tool, const QStringList &args, const std::function<void(QJsonObject &)> &edit = {}) {
    QJsonObject old = tool.report(args);
    if (edit)
        edit(old);
    QFile f(tool.path("old.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(old).toJson());
}

TEST(BaselineCommand, AnotherMethodComparesNothingAndSaysWhy) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    // "好": the fake's 0.1 s would be too short for the window's default text
    SaveBaseline(tool, {"--voice", "xiaoyan", "好"}, [](QJsonObject &old) {
        EXPECT_EQ(old["method"].toInt(), 1);
        old["method"] = 0;
        // a run that fails now would be a regression, were the two compared
        old["runs"] = QJsonArray{};
    });
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--baseline", "old.json", "好"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString();
    const QString why = "the baseline was not compared: it has method 0, this report method 1; "
                        "figures defined differently do not compare";
    EXPECT_EQ(Strings(report["summary"]["baseline_notes"]), QStringList{why});
    EXPECT_TRUE(result.out.contains("baseline: " + why + '\n')) << result.out.toStdString();
    EXPECT_TRUE(report["summary"]["regressions"].toArray().isEmpty());
    EXPECT_FALSE(report["summary"].toObject().contains("baseline_checks"));
}

TEST(BaselineCommand, OutDirOfTheBaselineIsRefusedBeforeAnyRun) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    SaveBaseline(tool, {"--voice", "xiaoyan", "--out-dir", "kept"});
    const QDateTime before = QFileInfo(tool.path("kept/1-xiaoyan-1.wav")).lastModified();
    // the same folder by another spelling
    const ToolResult r = tool.run({"--voice", "xiaoyan", "--baseline", "old.json", "--out-dir", "./kept/"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("is the baseline's out_dir")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(QFileInfo(tool.path("kept/1-xiaoyan-1.wav")).lastModified(), before);
}

TEST(BaselineCommand, JunitHasABaselineSuiteAndFewRunsAreNoted) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    SaveBaseline(tool, {"--voice", "xiaoyan,xujiu", "--out-dir", "a", "好"});
    tool.useScript("xujiu: begin 10125\nfetch 3200 2\n");
    ToolResult result;
    // one run a speaker: the median rule decides alone, and the tolerance
    // keeps the machine's load out of it
    const QJsonObject report = tool.report({"--voice", "xiaoyan,xujiu", "--baseline", "old.json", "--out-dir", "b",
                                            "--junit", "junit.xml", "--tolerance", "1000000", "好"},
                                           &result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Strings(report["summary"]["baseline_notes"]),
              QStringList{"1 runs per speaker cannot show a regression at p < 0.01; use --repeat 5 or more"});
    EXPECT_TRUE(result.out.contains("regression: case 1, xujiu: passed in the baseline, fails now\n"));
    // the same script's output compares equal; the failed run has none
    EXPECT_EQ(report["runs"][0]["change"]["spectral_distance_db"].toDouble(-1), 0.0);
    EXPECT_EQ(report["runs"][1]["change"]["note"].toString(), "no output to compare");

    QFile f(tool.path("junit.xml"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    QStringList cases;
    QString suite, testcase;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"testsuite")
            suite = xml.attributes().value("name").toString();
        else if (xml.name() == u"testcase" && suite == "baseline")
            cases << (testcase = xml.attributes().value("name").toString());
        else if (xml.name() == u"failure" && suite == "baseline")
            cases.last() += " FAILED";
    }
    // xujiu's failed run has no timing figures to compare; 0.1 s of sound
    // is too short for a loudness
    EXPECT_EQ(cases, (QStringList{"xiaoyan first_audio_ms", "xiaoyan first_sound_ms", "xiaoyan rtf", "xiaoyan duration_ratio",
                                  "xiaoyan spectral_distance_db", "case 1, xujiu FAILED"}))
        << cases.join(", ").toStdString();
}

// Two of the stand-in's speakers: two runs of the tool compare equal, and
// one speaker against the other is far above the threshold.
TEST(BaselineCommand, StandInSpeakers) {
    ToolRun tool;
    tool.useStandIn();
    // One run a speaker: the timing figures cannot be tested and the median
    // rule alone is at the mercy of the machine's load, so the tolerance
    // keeps timing out of this comparison.
    const QStringList args{"--voice", "xiaoyan,xiaoping", "--poll", "10", "--tolerance", "1000000",
                           "今天是2024年3月15日。"};
    // The first run in a fresh configuration folder is not compared: the
    // stand-in's engine sets up its sound-server client files in it, and
    // that first output differs from the later ones.
    tool.run(args);
    SaveBaseline(tool, args + QStringList{"--out-dir", "a"});
    ToolResult result;
    const QJsonObject report =
        tool.report(args + QStringList{"--baseline", "old.json", "--out-dir", "b"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString();
    for (const QJsonValue &r : report["runs"].toArray()) {
        const QJsonObject change = r["change"].toObject();
        EXPECT_EQ(change["duration_ratio"].toDouble(), 1.0) << r["voice"].toString().toStdString();
        EXPECT_EQ(change["loudness_lu"].toDouble(-1), 0.0);
        EXPECT_EQ(change["spectral_distance_db"].toDouble(-1), 0.0);
    }
    compare::Sound xiaoyan, xiaoping;
    std::string error;
    ASSERT_TRUE(compare::ReadSound(tool.path("a/1-xiaoyan-1.wav").toStdString(), &xiaoyan, &error)) << error;
    ASSERT_TRUE(compare::ReadSound(tool.path("b/1-xiaoping-1.wav").toStdString(), &xiaoping, &error)) << error;
    const compare::SoundChange change = compare::CompareSounds(xiaoyan, xiaoping);
    ASSERT_TRUE(change.spectralDistanceDb);
    EXPECT_GT(*change.spectralDistanceDb, compare::kDefaultMaxSpectralDistanceDb);
}

} // namespace
