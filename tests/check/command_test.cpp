// ttsprobe-check as a user runs it, against the scripted fake library.
#include "junitshape.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QXmlStreamReader>

namespace {

// A script whose fetches give an empty block, 3200 bytes, another empty
// block and the last 1600 bytes.
const char kFourFetches[] = "fetch 0 1\nfetch 3200 1\nfetch 0 1\nfetch 1600 2\n";

// Runs one xujiu run against kFourFetches and checks the whole report it leaves: the top-level
// fields, the exact sequence of library calls, the metrics worked out from the fetch lengths, the
// audio levels, the stream timings and the one summary line on stdout.
TEST(Command, KnownScriptGivesExactCallsAndMetrics) {
    ToolRun tool;
    tool.useScript(kFourFetches);
    ToolResult result;
    const QJsonObject report =
        tool.report({"--voice", "xujiu", "--appid", "0123abcd", "--poll", "10", "--out-dir", "kept", "你好"}, &result);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString() << result.out.toStdString();
    EXPECT_EQ(report["schema"].toInt(), 1);
    EXPECT_EQ(report["tool"].toString(), "ttsprobe-check");
    EXPECT_EQ(report["poll_ms"].toInt(), 10);
    EXPECT_EQ(report["library"]["version"].toString(), "scriptfake 1.0");
    // The relative --out-dir "kept" is reported as tool.path("kept"), not as it was typed.
    EXPECT_EQ(report["out_dir"].toString(), tool.path("kept"));

    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 1);
    const QJsonObject run = runs[0].toObject();
    EXPECT_EQ(run["case"].toString(), "1");
    EXPECT_EQ(run["voice"].toString(), "xujiu");
    EXPECT_EQ(run["repeat"].toInt(), 1);
    EXPECT_TRUE(run["ok"].toBool()) << Strings(run["problems"]).join(" | ").toStdString();
    // The output name is built from case, speaker and repeat: case "1", speaker xujiu, repeat 1
    // give "1-xujiu-1.wav". It must exist under kept, and no tmp.wav may be left in the tool's
    // folder.
    EXPECT_EQ(run["output"].toString(), "1-xujiu-1.wav");
    EXPECT_TRUE(QFile::exists(tool.path("kept/1-xujiu-1.wav")));
    EXPECT_FALSE(QFile::exists(tool.path("tmp.wav")));

    // length and status are -1 for calls that are not fetches. For those calls the record must not
    // carry a "length" key at all.
    struct Expected {
        const char *call;
        int length, status;  // -1: not a fetch
    };
    // Login, version, session begin and text put come first. Then come the four fetches, in script
    // order, with the script's lengths and statuses (0/1, 3200/1, 0/1, 1600/2). Session end and
    // logout close the list.
    const Expected calls[] = {{"SpLogin", -1, -1},     {"SpGetVersion", -1, -1}, {"TtsSessionBegin", -1, -1},
                              {"TtsTextPut", -1, -1},  {"TtsAudioGet", 0, 1},    {"TtsAudioGet", 3200, 1},
                              {"TtsAudioGet", 0, 1},   {"TtsAudioGet", 1600, 2}, {"TtsSessionEnd", -1, -1},
                              {"SpLogout", -1, -1}};
    const QJsonArray got = run["calls"].toArray();
    ASSERT_EQ(got.size(), qsizetype(std::size(calls)));
    // Starting at -1 lets a first call at start_ms 0 pass. Each later call may start at the same
    // time as the one before, but never earlier.
    double lastStart = -1;
    for (qsizetype i = 0; i < got.size(); ++i) {
        const QJsonObject c = got[i].toObject();
        EXPECT_EQ(c["call"].toString(), calls[i].call) << i;
        EXPECT_EQ(c["code"].toInt(-1), 0) << i;
        EXPECT_TRUE(c["ms"].isDouble()) << i;
        EXPECT_GE(c["start_ms"].toDouble(), lastStart) << i;
        lastStart = c["start_ms"].toDouble();
        if (calls[i].length >= 0) {
            EXPECT_EQ(c["length"].toInt(-1), calls[i].length) << i;
            EXPECT_EQ(c["status"].toInt(-1), calls[i].status) << i;
        } else {
            EXPECT_FALSE(c.contains("length")) << i;
        }
    }
    // The AppId 0123abcd is masked in the recorded login parameters. Its first two and last two
    // characters stay, and the middle four become asterisks: "01****cd".
    EXPECT_EQ(got[0]["params"].toString(), "appid =01****cd, work_dir = .");

    const QJsonObject m = run["metrics"].toObject();
    // Worked from the script: 4 fetches, 2 of them of length 0. The bytes are 3200 + 1600 = 4800.
    // At 2 bytes a sample and 16000 samples a second, that is 4800 / 2 / 16000 = 0.15 s of audio.
    EXPECT_EQ(m["fetches"].toInt(), 4);
    EXPECT_EQ(m["empty_fetches"].toInt(), 2);
    EXPECT_EQ(m["bytes"].toInt(), 4800);
    EXPECT_DOUBLE_EQ(m["audio_s"].toDouble(), 0.15);
    for (const char *key : {"login_ms", "first_audio_ms", "total_ms", "rtf"})
        EXPECT_TRUE(m[key].isDouble()) << key;

    const QJsonObject audio = run["audio"].toObject();
    EXPECT_TRUE(audio["header_ok"].toBool());
    EXPECT_EQ(audio["rate"].toInt(), 16000);
    EXPECT_EQ(audio["channels"].toInt(), 1);
    EXPECT_EQ(audio["bits"].toInt(), 16);
    EXPECT_DOUBLE_EQ(audio["seconds"].toDouble(), 0.15);
    // the fake's tone: a quarter of full scale (-15.05 dBFS), its last
    // 25 ms silent
    EXPECT_NEAR(audio["rms_dbfs"].toDouble(), -15.84, 0.1);
    // A quarter of full scale peaks at 20·log10(0.25) = -12.04 dBTP. The RMS of that sine is
    // -15.05 dBFS, and silence in 25 of the 150 ms scales its power by 125/150. That gives -15.05
    // + 10·log10(0.833) ≈ -15.84.
    EXPECT_NEAR(audio["true_peak_dbtp"].toDouble(), -12.04, 0.1);
    EXPECT_TRUE(audio["loudness_lufs"].isNull());  // under the 400 ms of one gating block
    EXPECT_EQ(run["defects"].toArray().size(), 0);
    // the player starts with the second fetch's block; the tone sounds
    // from its second sample, 0.0625 ms later
    const QJsonObject stream = run["stream"].toObject();
    // One sample at 16 kHz lasts 1000 / 16000 = 0.0625 ms. The defaults -1 and -2 differ by far
    // more than 0.002, so the check fails if either field is missing.
    EXPECT_NEAR(stream["first_sound_ms"].toDouble(-1), m["first_audio_ms"].toDouble(-2) + 0.0625, 0.002);
    // With --poll 10, the waits counted between fetches must add up to at least one 10 ms poll
    // interval.
    EXPECT_GE(stream["poll_wait_ms"].toDouble(-1), 10);
    for (const char *key : {"stalls", "stall_ms", "worst_stall_ms", "start_delay_ms"})
        EXPECT_TRUE(stream[key].isDouble()) << key;

    // one line per run: case, speaker, figures, verdict
    EXPECT_TRUE(result.out.contains(QRegularExpression(R"(\n1 +xujiu +\d+ +\d+ +\d+ +0\.15 +[0-9.]+  pass\n)")))
        << result.out.toStdString();
}

// Each row's script makes one library call fail with a code. The first problem adds a catalogue
// name in parentheses only in the rows whose script first reports "version 0 ttsclient 9". The
// same code 10125 shows this: it is named in beginNamed and left bare in beginUnknownLibrary.
struct FailureRow {
    const char *name;
    const char *script;
    const char *message;  // the window's message
    const char *problem;  // the first problem
};

class FailureTest : public ::testing::TestWithParam<FailureRow> {};

// A failing call must give exit code 1. It must also give exactly the window's message and the
// row's problem, both first in the run and on stdout after "FAIL: ". The summary must count one
// failed run.
TEST_P(FailureTest, RunFailsWithTheWindowsMessage) {
    const FailureRow &row = GetParam();
    ToolRun tool;
    tool.useScript(QString::fromUtf8(row.script));
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "10"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QJsonObject run = report["runs"][0].toObject();
    EXPECT_FALSE(run["ok"].toBool());
    EXPECT_EQ(Strings(run["messages"]), QStringList{QString::fromUtf8(row.message)});
    ASSERT_FALSE(Strings(run["problems"]).isEmpty());
    EXPECT_EQ(Strings(run["problems"]).first(), QString::fromUtf8(row.problem));
    EXPECT_TRUE(result.out.contains(QStringLiteral("FAIL: ") + QString::fromUtf8(row.problem))) << result.out.toStdString();
    EXPECT_EQ(report["summary"]["failed"].toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTest,
    ::testing::Values(
        // the stand-in's catalogue names a code when the version is the stand-in's
        FailureRow{"beginNamed", "version 0 ttsclient 9\nbegin 10125\n", "启动合成,错误码:10125",
                   "启动合成,错误码:10125 (unknown voice)"},
        FailureRow{"beginUnknownLibrary", "begin 10125\n", "启动合成,错误码:10125", "启动合成,错误码:10125"},
        FailureRow{"login", "login 10112\nversion 0 ttsclient 9\n", "登陆错误码:10112", "登陆错误码:10112 (bad AppId)"},
        FailureRow{"put", "put 10141\n", "合成语音,错误码:10141", "合成语音,错误码:10141"},
        FailureRow{"fetch", "version 0 ttsclient 9\nfetch 3200 1\nfetch 0 1 10162\n", "读取语音失败码:10162",
                   "读取语音失败码:10162 (synthesis failed)"},
        FailureRow{"end", "end 10132\n" "fetch 3200 2\n", "合成语音结束,错误码:10132", "合成语音结束,错误码:10132"},
        FailureRow{"logout", "logout 10101\nfetch 3200 2\n", "登陆错误码:10101", "登陆错误码:10101"}),
    [](const auto &row) { return std::string(row.param.name); });

// The only fetch returns no bytes and status 2. That leaves no signal, and "silent" is the only
// problem reported.
TEST(Command, SilentOutputFailsTheRun) {
    ToolRun tool;
    tool.useScript("fetch 0 2\n");
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan"}, &result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Strings(report["runs"][0]["problems"]), QStringList{"silent: no signal at all"});
}

// Two texts for one speaker make two runs. The emoji cannot be written in GB2312, so its run fails
// before any library call is recorded. The plain text still passes, and the single failure makes
// the exit code 1.
TEST(Command, TextGb2312CannotHoldFailsItsRunOnly) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "好😀", "好"}, &result);
    EXPECT_EQ(result.exitCode, 1);
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(Strings(runs[0]["problems"]), QStringList{"文本含有GB2312无法表示的字符:😀"});
    EXPECT_TRUE(runs[0]["calls"].toArray().isEmpty());
    EXPECT_TRUE(runs[1]["ok"].toBool());
}

// A crash and a hang each cost their own run; the next run still goes.
TEST(Command, CrashAndHangFailTheirRunsOnly) {
    // Script lines prefixed with a speaker apply to that speaker's runs. xiaoyan crashes on its
    // second fetch and xujiu hangs on its first. xiaoping, with no lines of its own, follows the
    // unprefixed "fetch 3200 2" and passes.
    ToolRun tool;
    tool.useScript("xiaoyan: fetch 3200 1\nxiaoyan: fetch crash\nxujiu: fetch hang\nfetch 3200 2\n");
    ToolResult result;
    // --timeout 1 bounds the hang, so xujiu's problem reads "after 1 s" and xiaoping's run still
    // starts.
    const QJsonObject report =
        tool.report({"--voice", "xiaoyan,xujiu,xiaoping", "--timeout", "1", "--poll", "10", "好"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 3);
    EXPECT_EQ(Strings(runs[0]["problems"]).value(0), "crashed: SIGSEGV during TtsAudioGet");
    EXPECT_EQ(Strings(runs[1]["problems"]).value(0), "no answer from TtsAudioGet after 1 s");
    EXPECT_TRUE(runs[2]["ok"].toBool()) << Strings(runs[2]["problems"]).join(" | ").toStdString();
    // the call that never returned is the last one recorded
    const QJsonArray calls = runs[0]["calls"].toArray();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.last()["call"].toString(), "TtsAudioGet");
    // The default true makes a missing "returned" key read as true and fail the check. The key
    // must be present and false.
    EXPECT_FALSE(calls.last()["returned"].toBool(true));
}

// Ids that the file name cannot spell keep their runs apart: non-ASCII
// ids, ids that differ in a character a name replaces, a '-' that could
// shift between case and speaker, and an id too long for a file name.
TEST(Command, EveryRunKeepsItsOwnOutput) {
    // The corpus has nine cases and there are two speakers, so 18 runs. Joining case, speaker and
    // repeat with '-' would make case "a-b" with speaker "c" and case "a" with speaker "b-c" both
    // "a-b-c-1". The pairs "a b"/"a_b" and ".x"/"_x" would also clash once characters are
    // replaced. Each run must still get its own file.
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    QFile corpus(tool.path("corpus.tsv"));
    ASSERT_TRUE(corpus.open(QIODevice::WriteOnly));
    const QByteArray longId(245, 'L');
    corpus.write("你好\t你好。\n再见\t再见，朋友们。\na b\t好\na_b\t好\n.x\t好\n_x\t好\na-b\t好\na\t好\n" + longId +
                 "\t好\n");
    corpus.close();
    ToolResult result;
    const QJsonObject report =
        tool.report({"--corpus", "corpus.tsv", "--voice", "c,b-c", "--poll", "10", "--out-dir", "out"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString() << result.out.toStdString();
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 18);
    QSet<QString> outputs;
    for (const QJsonValue &r : runs) {
        const QString name = r["output"].toString();
        EXPECT_TRUE(r["ok"].toBool()) << r["case"].toString().toStdString() << ": "
                                      << Strings(r["problems"]).join(" | ").toStdString();
        EXPECT_FALSE(name.isEmpty()) << r["case"].toString().toStdString();
        // The limit is 255 bytes of UTF-8, not 255 characters, since each Chinese character takes
        // three bytes.
        EXPECT_LE(name.toUtf8().size(), 255);
        outputs.insert(name);
    }
    // 18 distinct names in the report and 18 files in the folder mean that no run's file overwrote
    // another's.
    EXPECT_EQ(outputs.size(), 18);
    EXPECT_EQ(QDir(tool.path("out")).entryList(QDir::Files).size(), 18);
}

// A run whose child crashed or hung keeps what arrived as a readable file:
// the header is completed from the file's length, and the run says so.
TEST(Command, UnfinishedOutputIsCompletedAndSaysSo) {
    // xiaoyan gets 3200 bytes and then crashes, xujiu gets 1600 and then hangs, and xiaoping
    // finishes normally with 3200. Only the two interrupted runs are marked repaired. All three
    // must have sizes filled in to match what arrived.
    ToolRun tool;
    tool.useScript("xiaoyan: fetch 3200 1\nxiaoyan: fetch crash\nxujiu: fetch 1600 1\nxujiu: fetch hang\nfetch 3200 2\n");
    const QJsonObject report = tool.report(
        {"--voice", "xiaoyan,xujiu,xiaoping", "--timeout", "1", "--poll", "10", "--out-dir", "out"});
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 3);
    struct Expected {
        bool repaired;
        std::uint32_t data;
    };
    const Expected expected[] = {{true, 3200}, {true, 1600}, {false, 3200}};
    for (qsizetype i = 0; i < 3; ++i) {
        const QJsonObject run = runs[i].toObject();
        // The default !repaired makes a missing key read as the wrong value, so the flag must be
        // present.
        EXPECT_EQ(run["output_repaired"].toBool(!expected[i].repaired), expected[i].repaired) << i;
        EXPECT_TRUE(run["audio"]["header_ok"].toBool()) << i;
        QFile kept(tool.path("out/") + run["output"].toString());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << i;
        const QByteArray bytes = kept.readAll();
        // Each file is the 44-byte header plus its data. For xiaoyan that is 44 + 3200 = 3244
        // bytes.
        ASSERT_EQ(bytes.size(), qsizetype(44 + expected[i].data)) << i;
        // Reads four bytes at an offset as a little-endian unsigned number, the byte order of WAV
        // header fields.
        auto le32 = [&](int at) {
            return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
                   std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
        };
        // The RIFF size at offset 4 is the data plus the 36 header bytes after it (3236 for 3200
        // bytes of data). The data size is at offset 40.
        EXPECT_EQ(le32(4), expected[i].data + 36) << i;
        EXPECT_EQ(le32(40), expected[i].data) << i;
    }
}

// Two speakers, each run twice, make 4 runs. Both of xujiu's fail at session begin with 10125. The
// JUnit file must count the same runs: one testsuite per speaker with tests and failures,
// testcases named case#repeat, and the window's message as each failure's message.
TEST(Command, JsonAndJunitAgree) {
    ToolRun tool;
    tool.useScript("xujiu: begin 10125\nfetch 3200 2\n");
    const QString junit = tool.path("junit.xml");
    ToolResult result;
    const QJsonObject report =
        tool.report({"--voice", "xiaoyan,xujiu", "--repeat", "2", "--junit", junit, "好"}, &result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(report["summary"]["runs"].toInt(), 4);
    EXPECT_EQ(report["summary"]["passed"].toInt(), 2);
    EXPECT_EQ(report["summary"]["failed"].toInt(), 2);
    EXPECT_EQ(report["summary"]["voices"]["xujiu"]["failed"].toInt(), 2);

    QFile f(junit);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    QStringList suites, cases, failures;
    QString suite;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"testsuite") {
            suite = xml.attributes().value("name").toString();
            suites << suite + ' ' + xml.attributes().value("tests").toString() + ' ' +
                          xml.attributes().value("failures").toString();
        } else if (xml.name() == u"testcase")
            cases << suite + '/' + xml.attributes().value("name").toString();
        else if (xml.name() == u"failure")
            failures << xml.attributes().value("message").toString();
    }
    // The check comes after the loop, so XML that stops parsing part-way fails here instead of
    // passing on a partial list.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(suites, (QStringList{"xiaoyan 2 0", "xujiu 2 2"}));
    EXPECT_EQ(cases, (QStringList{"xiaoyan/1#1", "xiaoyan/1#2", "xujiu/1#1", "xujiu/1#2"}));
    EXPECT_EQ(failures, (QStringList{"启动合成,错误码:10125", "启动合成,错误码:10125"}));
}

// --from rebuilds the outputs from a saved report alone. The JSON it writes must equal the first
// report object, and the exit code 1 still reflects the failed xujiu runs.
TEST(Command, FromWritesTheSavedReportAgain) {
    ToolRun tool;
    tool.useScript("xujiu: begin 10125\nfetch 3200 2\n");
    const QJsonObject first = tool.report({"--voice", "xiaoyan,xujiu"});
    QFile::copy(tool.path("report.json"), tool.path("saved.json"));
    const ToolResult again = tool.run({"--from", "saved.json", "--junit", "again.xml", "--json", "again.json"});
    EXPECT_EQ(again.exitCode, 1) << again.err.toStdString();
    QFile json(tool.path("again.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(json.readAll()).object(), first);
    EXPECT_TRUE(QFile::exists(tool.path("again.xml")));
#ifdef CHECK_HAVE_HTML
    const ToolResult page = tool.run({"--from", "saved.json", "--html", "page.html"});
    EXPECT_EQ(page.exitCode, 1) << page.err.toStdString();
    QFile html(tool.path("page.html"));
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    EXPECT_TRUE(html.readAll().startsWith("<!DOCTYPE html>"));
#endif
}

// What CI shows of a report: every regression a failed testcase of the
// suite "baseline", a crash and a hang errors with their real times, and
// the same file again from the saved JSON alone.
TEST(Command, JUnitShowsRegressionsErrorsAndTimes) {
    // The first report becomes the baseline. xiaoyan's old figures are then edited to values no
    // run can beat, so every timing figure compared for xiaoyan regresses.
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    // a short text: the fake's 0.1 s is too short for the default one
    tool.report({"--voice", "xiaoyan,xujiu", "好"});
    QFile saved(tool.path("report.json"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QJsonObject old = QJsonDocument::fromJson(saved.readAll()).object();
    saved.close();
    // the old speaker xiaoyan was far quicker than any run can be
    QJsonArray oldRuns = old["runs"].toArray();
    for (qsizetype i = 0; i < oldRuns.size(); ++i) {
        QJsonObject run = oldRuns[i].toObject();
        if (run["voice"].toString() != "xiaoyan")
            continue;
        QJsonObject metrics = run["metrics"].toObject();
        metrics["first_audio_ms"] = 0.001;
        metrics["rtf"] = 0.000001;
        run["metrics"] = metrics;
        QJsonObject stream = run["stream"].toObject();
        stream["first_sound_ms"] = 0.001;
        run["stream"] = stream;
        oldRuns[i] = run;
    }
    old["runs"] = oldRuns;
    QFile oldFile(tool.path("old.json"));
    ASSERT_TRUE(oldFile.open(QIODevice::WriteOnly));
    oldFile.write(QJsonDocument(old).toJson());
    oldFile.close();

    // xiaoyan's last block one pause after an empty one: an RTF of at least
    // 0.1, clear of its floor of 0.01 above the old one
    tool.useScript("xujiu: fetch crash\nxiaoping: fetch hang\nfetch 0 1\nfetch 3200 2\n");
    ToolResult result;
    // xiaoping is not in the baseline and is not compared. xujiu's crashed run has no figures, so
    // only its case verdict is compared.
    const QJsonObject report = tool.report({"--voice", "xiaoyan,xujiu,xiaoping", "--timeout", "1", "--poll", "10",
                                            "--baseline", "old.json", "--floor", "0", "--junit", "r.xml", "好"},
                                           &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    QFile junit(tool.path("r.xml"));
    ASSERT_TRUE(junit.open(QIODevice::ReadOnly));
    const QByteArray xml = junit.readAll();
    const JUnitRead read = ReadJUnit(xml);
    EXPECT_EQ(read.faults, QStringList()) << xml.toStdString();
    QStringList shown;  // without the times and figures of this machine
    // Strips the per-run times and the ": median ..." details, so the expected lines do not depend
    // on this machine's speed.
    static const QRegularExpression kFigures(QStringLiteral(" time=[0-9.]+|: median .*"));
    for (const QString &line : read.lines)
        shown << QString(line).remove(kFigures);
    EXPECT_EQ(shown, (QStringList{"testsuites tests=7 failures=4 errors=2",
                                  "suite xiaoyan tests=1 failures=0 errors=0",
                                  "xiaoyan/1#1",
                                  "suite xujiu tests=1 failures=0 errors=1",
                                  "xujiu/1#1 error crashed: crashed: SIGSEGV during TtsAudioGet",
                                  "suite xiaoping tests=1 failures=0 errors=1",
                                  "xiaoping/1#1 error hung: no answer from TtsAudioGet after 1 s",
                                  "suite baseline tests=4 failures=4 errors=0",
                                  "baseline/xiaoyan first_audio_ms failure regression: xiaoyan",
                                  "baseline/xiaoyan first_sound_ms failure regression: xiaoyan",
                                  "baseline/xiaoyan rtf failure regression: xiaoyan",
                                  "baseline/case 1, xujiu failure regression: case 1, xujiu: passed in the "
                                  "baseline, fails now"}));
    // the hung run's time is its time-out
    EXPECT_TRUE(read.lines.value(6).contains(QRegularExpression(" time=1\\.[0-9]{3} ")))
        << read.lines.value(6).toStdString();
    // The report records the machine's host name.
    EXPECT_EQ(report["host"].toString(), QSysInfo::machineHostName());

    // Writing the JUnit file again from report.json must give the same bytes, times included. So
    // everything in the file comes from the JSON.
    const ToolResult again = tool.run({"--from", "report.json", "--junit", "again.xml"});
    EXPECT_EQ(again.exitCode, 1) << again.err.toStdString();
    QFile second(tool.path("again.xml"));
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), xml);
}

// The baseline's only case passed. Now the session begin fails, so the one regression is that
// case: "passed in the baseline, fails now".
TEST(Command, BaselineFailsARegressedCase) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    tool.report({"--voice", "xiaoyan", "好"});
    QFile::rename(tool.path("report.json"), tool.path("old.json"));
    tool.useScript("begin 10125\n");
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--baseline", "old.json", "好"}, &result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Strings(report["summary"]["regressions"]),
              QStringList{"case 1, xiaoyan: passed in the baseline, fails now"});
}

// With --poll 200, the two empty fetches leave the player waiting about 500 ms. The 0 gates make
// the first three problems certain, and the 300 ms stall gate is exceeded.
TEST(Command, GatesFailSlowRuns) {
    ToolRun tool;
    // 100 ms of audio, then two pauses of 200 ms before the rest: the
    // player waits about 500 ms
    tool.useScript("fetch 3200 1\nfetch 0 1\nfetch 0 1\nfetch 3200 2\n");
    ToolResult result;
    // no run answers or sounds within 0 ms, none has an RTF of 0, and this
    // one stalls
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "200", "--max-first-audio", "0", "--max-rtf",
                                            "0", "--max-first-sound", "0", "--max-stall", "300", "好"},
                                           &result);
    EXPECT_EQ(result.exitCode, 1);
    const QStringList problems = Strings(report["runs"][0]["problems"]);
    // Problems come in gate order: first audio, RTF, first sound, stalls.
    ASSERT_EQ(problems.size(), 4) << problems.join(" | ").toStdString();
    // the value shown with as many decimals as the gate, and not as 0
    const QRegularExpression first(R"(^first audio (\d+(\.\d+)?) ms, over the 0(\.0+)? ms gate$)");
    // Unlike the other two forms, an RTF must always show decimals, on the value and on the gate.
    const QRegularExpression rtf(R"(^RTF (\d+(\.\d+)), over the 0(\.0+) gate$)");
    // under a millisecond on a fast machine, and then with a decimal
    const QRegularExpression sound(R"(^first sound (\d+(\.\d+)?) ms, over the 0(\.0+)? ms gate$)");
    for (const auto &[problem, form] :
         {std::pair{problems[0], first}, std::pair{problems[1], rtf}, std::pair{problems[2], sound}}) {
        const auto m = form.match(problem);
        ASSERT_TRUE(m.hasMatch()) << problem.toStdString();
        EXPECT_EQ(m.captured(2).size(), m.captured(3).size()) << problem.toStdString();
        // Rounding to the gate's decimals must never print the value as 0.
        EXPECT_GT(m.captured(1).toDouble(), 0) << problem.toStdString();
    }
    EXPECT_TRUE(problems[3].startsWith("stalls ") && problems[3].endsWith(" ms in all, over the 300 ms gate"))
        << problems[3].toStdString();
    EXPECT_EQ(report["runs"][0]["stream"]["stalls"].toInt(), 1);
}

// A fetch that fails leaves the caller's outputs as they were: they are not
// recorded as the library's, and the fetch is not an empty one.
TEST(Command, FailedFetchRecordsNoOutputs) {
    // The first fetch brings 32000 bytes, and the second fails with 10162.
    ToolRun tool;
    tool.useScript("fetch 32000 1\nfetch 0 1 10162\n");
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "10"});
    const QJsonObject run = report["runs"][0].toObject();
    QList<QJsonObject> fetches;
    for (const QJsonValue &c : run["calls"].toArray())
        if (c["call"].toString() == "TtsAudioGet")
            fetches << c.toObject();
    ASSERT_EQ(fetches.size(), 2);
    EXPECT_EQ(fetches[0]["length"].toInt(), 32000);
    EXPECT_EQ(fetches[1]["code"].toInt(), 10162);
    // The failed fetch keeps the keys length, status and block, each null, instead of the values
    // the caller had passed in.
    for (const char *key : {"length", "status", "block"}) {
        EXPECT_TRUE(fetches[1].contains(key)) << key;
        EXPECT_TRUE(fetches[1][key].isNull()) << key;
    }
    const QJsonObject m = run["metrics"].toObject();
    // The failed fetch still counts as a fetch, but not as an empty one. The bytes come only from
    // the first fetch.
    EXPECT_EQ(m["fetches"].toInt(), 2);
    EXPECT_EQ(m["empty_fetches"].toInt(), 0);
    EXPECT_EQ(m["bytes"].toInt(), 32000);
}

// appId is put into the TTSPROBE_APPID environment variable, which the tool reads as its setting.
struct CannotRunRow {
    const char *name;
    QStringList args;
    const char *appId;     // TTSPROBE_APPID
    const char *stderrHas; // in the one line on stderr
};

class CannotRunTest : public ::testing::TestWithParam<CannotRunRow> {};

// Each bad command line must exit with 2, write nothing to stdout and write exactly one line to
// stderr.
TEST_P(CannotRunTest, ExitsTwoWithOneLine) {
    const CannotRunRow &row = GetParam();
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    // Every row except badAppIdSetting uses the valid lowercase setting, so each row fails only on
    // its own argument. badAppIdOption shows that the same digits in capitals are refused.
    tool.setEnv("TTSPROBE_APPID", row.appId);
    const ToolResult r = tool.run(row.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(row.stderrHas))) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CannotRunTest,
    ::testing::Values(
        CannotRunRow{"unknownOption", {"--nope"}, "5e2d7f19", "Unknown option 'nope'"},
        CannotRunRow{"pollTooShort", {"--poll", "5"}, "5e2d7f19", "--poll takes 10 to 1000 ms"},
        CannotRunRow{"pollTooLong", {"--poll", "1001"}, "5e2d7f19", "--poll takes 10 to 1000 ms"},
        // a speaker id is 1 to 32 ASCII letters, digits, '_' and '-': nothing
        // that could add a session parameter
        CannotRunRow{"speakerWithEquals", {"--voice", "xiaoyan,a=b"}, "5e2d7f19",
                     "--voice takes speaker ids of 1 to 32 ASCII letters, digits, '_' and '-', or all; not \"a=b\""},
        CannotRunRow{"speakerWithBlank", {"--voice", "xiao yan"}, "5e2d7f19", "not \"xiao yan\""},
        CannotRunRow{"speakerNotAscii", {"--voice", "晓燕"}, "5e2d7f19", "not \"晓燕\""},
        CannotRunRow{"speakerTooLong", {"--voice", "abcdefghijklmnopqrstuvwxyz0123456"}, "5e2d7f19",
                     "not \"abcdefghijklmnopqrstuvwxyz0123456\""},
        CannotRunRow{"noSpeaker", {"--voice", ","}, "5e2d7f19", "--voice names no speaker"},
        CannotRunRow{"unreadableCorpus", {"--corpus", "/nonexistent/corpus.tsv"}, "5e2d7f19",
                     "cannot read corpus /nonexistent/corpus.tsv"},
        CannotRunRow{"libraryNotLoadable", {"--library", "/nonexistent/libnone.so"}, "5e2d7f19",
                     "cannot load the speech library /nonexistent/libnone.so"},
        CannotRunRow{"badAppIdOption", {"--appid", "5E2D7F19"}, "5e2d7f19", "invalid AppId \"5E2D7F19\""},
        CannotRunRow{"badAppIdSetting", {}, "xyz", "invalid AppId \"xyz\" in the settings"},
        CannotRunRow{"badBaseline", {"--baseline", "/nonexistent/old.json"}, "5e2d7f19",
                     "cannot read /nonexistent/old.json"}),
    [](const auto &row) { return std::string(row.param.name); });

// Any well-formed id goes to the library, which judges it; "all" is the
// window's five, and a speaker named twice runs once, where it first came.
TEST(Command, SpeakersBeyondTheFiveAndEachOnce) {
    // One tool is reused for each row, running one text with --quiet.
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    struct Row {
        const char *voices;
        QStringList expected;
    };
    // "all" expands to the five speakers, and the repeated xiaoyan and "all" are dropped. A blank
    // after a comma is ignored, although a blank inside an id is refused, and an id of exactly 32
    // characters is accepted.
    const Row rows[] = {
        {"xiaoyan,all,all", {"xiaoyan", "xujiu", "xiaoping", "xiaojing", "xuxiaobao"}},
        {"xujiu, xujiu,Voice_2-b", {"xujiu", "Voice_2-b"}},
        {"abcdefghijklmnopqrstuvwxyz012345", {"abcdefghijklmnopqrstuvwxyz012345"}},
    };
    for (const Row &row : rows) {
        ToolResult result;
        const QJsonObject report = tool.report({"--voice", row.voices, "--poll", "10", "--quiet", "好"}, &result);
        EXPECT_EQ(result.exitCode, 0) << row.voices << ": " << result.err.toStdString();
        QStringList got;
        for (const QJsonValue &r : report["runs"].toArray())
            got << r["voice"].toString();
        EXPECT_EQ(got, row.expected) << row.voices;
    }
}

// A code that is in a catalogue prints its name, meaning and class and exits with 0. A code in
// none prints one line saying so and exits with 1.
TEST(Command, ExplainPrintsTheEntryOrSaysItIsUnknown) {
    ToolRun tool;
    const ToolResult known = tool.run({"--explain", "10125"});
    EXPECT_EQ(known.exitCode, 0);
    EXPECT_TRUE(known.out.startsWith("10125 TTS_ERR_UNKNOWN_VOICE (unknown voice, ttsclient)\n")) << known.out.toStdString();
    EXPECT_TRUE(known.out.contains("未知发音人"));
    const ToolResult unknown = tool.run({"--explain", "10999"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, "10999: not in any catalogue\n");
}

} // namespace

namespace {

// --help begins with the usage line and --version prints the program's name. Both exit with 0.
TEST(Command, HelpAndVersionNameTheProgram) {
    ToolRun tool;
    const ToolResult help = tool.run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: ttsprobe-check [options] [TEXT...]\n")) << help.out.toStdString();
    const ToolResult version = tool.run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "ttsprobe-check 0.1.0\n");
}

} // namespace
