// The capacity ramp, the soak, the Prometheus file and the trace: their
// parts through the check library, and the command against the scripted
// fake, a leaking library and the stand-in.
#include "ramp.h"
#include "soak.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>

namespace {

// A file that cannot be opened reads as empty, so a missing output fails the content checks that
// follow instead of failing here.
QByteArray Slurp(const QString &file) {
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Each row pairs a --ramp value with the levels it should give. The refused rows cover a zero, a
// level over 256, a repeat, a falling level, an empty item and a non-number. Spaces around items
// are accepted.
TEST(Ramp, LevelsAreRisingAndWithinTheRange) {
    struct Row {
        const char *text;
        std::vector<int> levels; // empty: refused
    };
    const Row rows[] = {{"1,2,4,8", {1, 2, 4, 8}}, {" 3 , 256", {3, 256}}, {"1", {1}},
                        {"0,1", {}},               {"1,257", {}},          {"2,2", {}},
                        {"4,2", {}},               {"1,,2", {}},           {"x", {}}};
    for (const Row &row : rows) {
        std::vector<int> levels;
        QString error;
        const bool ok = check::ParseRampLevels(QString::fromLatin1(row.text), &levels, &error);
        EXPECT_EQ(ok, !row.levels.empty()) << row.text;
        // A refusal must name the option at the start of its message.
        if (ok)
            EXPECT_EQ(levels, row.levels) << row.text;
        else
            EXPECT_TRUE(error.startsWith("--ramp")) << row.text;
    }
}

// The second field of each verdict marks the level as failed. Levels 1 and 2 pass and 4 fails,
// giving 2. With no failure the result is the last level, 4. A failing first level, or no levels
// at all, gives no capacity.
TEST(Ramp, CapacityIsTheLastLevelBeforeTheFirstFailure) {
    using check::LevelVerdict;
    struct Row {
        std::vector<LevelVerdict> levels;
        std::optional<int> capacity;
    };
    const Row rows[] = {
        {{{1, false}, {2, false}, {4, true}, {8, true}}, 2},
        {{{1, false}, {2, false}, {4, false}}, 4},
        {{{1, true}, {2, false}}, std::nullopt},
        // a later level that passes again does not raise it
        {{{1, false}, {2, true}, {4, false}}, 1},
        {{}, std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(check::Capacity(row.levels), row.capacity);
}

// A level's first sound: p50/p95 over the runs that heard one, apart from
// first audio; no key when no run did.
TEST(Ramp, LevelGathersFirstSoundWhereRunsHaveIt) {
    // Builds a passed run with the given first audio. An Undefined first sound leaves out the
    // stream object, and a Null one writes a null first sound into it; both count as a run that
    // heard nothing.
    const auto run = [](double firstAudio, const QJsonValue &firstSound) {
        QJsonObject r{{"ok", true}, {"metrics", QJsonObject{{"first_audio_ms", firstAudio}, {"audio_s", 1.0}}},
                      {"calls", QJsonArray{}}};
        if (!firstSound.isUndefined())
            r.insert("stream", QJsonObject{{"first_sound_ms", firstSound}});
        return r;
    };
    const check::Catalogues none;
    const QJsonObject heard = check::LevelRecord(
        4,
        QJsonArray{run(10, 500), run(20, 100), run(30, QJsonValue::Null), run(40, 400), run(50, 200), run(60, 300),
                   run(70, QJsonValue::Undefined)},
        1.0, none, "x");
    // The five sounds sorted are 100 to 500, so the median is 300; p95 sits at index 4 × 0.95 =
    // 3.8, which interpolates to 400 + 0.8 × 100 = 480.
    EXPECT_EQ(heard["first_sound_ms"].toObject(), (QJsonObject{{"p50", 300}, {"p95", 480}}));
    // First audio covers all seven runs, 10 to 70: the median is 40, and index 6 × 0.95 = 5.7
    // gives 60 + 0.7 × 10 = 67.
    EXPECT_EQ(heard["first_audio_ms"].toObject(), (QJsonObject{{"p50", 40}, {"p95", 67}}));
    const QJsonObject silent =
        check::LevelRecord(1, QJsonArray{run(10, QJsonValue::Null), run(20, QJsonValue::Undefined)}, 1.0, none, "x");
    // Runs without a sound leave the key out entirely rather than writing a null or a zero.
    EXPECT_FALSE(silent.contains("first_sound_ms"));
}

// The slope is a least-squares fit over the later samples. For 30, 42, 48 and 62 at steps 0 to 3,
// the means are 1.5 and 45.5, the cross products add to 51 and the squared steps to 5, which gives
// 10.2.
TEST(Soak, SlopeCountsTheSecondHalfOnly) {
    // warm-up of 500 KB, then flat: no growth
    EXPECT_DOUBLE_EQ(*check::SecondHalfSlope({1000, 1300, 1500, 1500, 1500, 1500}), 0);
    // 100 KB a conversion throughout
    EXPECT_DOUBLE_EQ(*check::SecondHalfSlope({0, 100, 200, 300, 400, 500, 600, 700}), 100);
    // noise around a line of 10 KB a conversion: indices 3..6
    EXPECT_NEAR(*check::SecondHalfSlope({0, 0, 0, 30, 42, 48, 62}), 10.2, 1e-9);
    // With two samples, both are fitted: 9 − 5 = 4.
    EXPECT_DOUBLE_EQ(*check::SecondHalfSlope({5, 9}), 4);
    // A single sample gives no slope.
    EXPECT_FALSE(check::SecondHalfSlope({5}));
}

// Only the third sample differs from the first, by the given descriptors and threads. Growth is
// the last sample's count minus the first's, so 2 is allowed and 3 is reported along with both
// counts.
TEST(Soak, DescriptorsAndThreadsMayGrowByTwo) {
    using check::SoakSample;
    const auto record = [](int fds, int threads) {
        return check::SoakRecord(3, {SoakSample{1000, 6, 1, 0}, SoakSample{1000, 6, 1, 0},
                                     SoakSample{1000, 6 + fds, 1 + threads, 0}},
                                 {}, check::SoakLimits{});
    };
    EXPECT_TRUE(record(2, 2)["ok"].toBool());
    const QJsonObject fds = record(3, 0);
    EXPECT_FALSE(fds["ok"].toBool());
    EXPECT_EQ(fds["fd_growth"].toInt(), 3);
    EXPECT_EQ(Strings(fds["problems"]),
              QStringList{"3 more open file descriptors after the last conversion than after the first (6, then 9)"});
    const QJsonObject threads = record(0, 3);
    EXPECT_EQ(Strings(threads["problems"]),
              QStringList{"3 more threads after the last conversion than after the first (1, then 4)"});
}

// Two sessions at once at most; each run holds its session for two paced
// fetches, long enough for the runs of a level to overlap on a busy
// machine.
// The runs speak "好": the fake's 0.2 s would be too short for the window's
// default text.
const char kTwoSessions[] = "version 0 ttsclient 0.1.0\nsessions 2\npace 700\nfetch 3200 1\nfetch 3200 2\n";

// Levels 1 to 4 against a fake that allows two sessions: at level 3 one run is refused as busy,
// and --ramp-stop ends the ramp there, so level 4 never runs.
TEST(Ramp, FindsTheSessionLimitAndSkipsTheLevelsPastIt) {
    ToolRun tool;
    tool.useScript(kTwoSessions);
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "10", "--ramp", "1,2,3,4", "--ramp-stop",
                                            "--min-capacity", "3", "--junit", tool.path("ramp.xml"), "好"},
                                           &result);
    // The exit code is 1 because capacity 2 is below --min-capacity 3, not because a level went
    // past capacity.
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString() << result.err.toStdString();
    EXPECT_EQ(report["summary"]["capacity"].toInt(), 2);
    EXPECT_EQ(report["summary"]["min_capacity"].toInt(), 3);
    const QJsonArray levels = report["ramp"].toArray();
    ASSERT_EQ(levels.size(), 3) << "--ramp-stop ends the ramp after level 3";
    QList<int> runs, failed;
    for (const QJsonValue &l : levels) {
        runs << l["runs"].toInt();
        failed << l["failed"].toInt();
    }
    // Each level starts as many runs as its number.
    EXPECT_EQ(runs, (QList<int>{1, 2, 3}));
    EXPECT_EQ(failed, (QList<int>{0, 0, 1}));
    EXPECT_FALSE(levels[1]["past_capacity"].toBool());
    EXPECT_TRUE(levels[2]["past_capacity"].toBool());
    EXPECT_EQ(levels[2]["codes"].toArray(),
              (QJsonArray{QJsonObject{{"call", "TtsSessionBegin"}, {"code", 10131}, {"name", "busy"}, {"count", 1}}}));
    EXPECT_TRUE(levels[0]["first_audio_ms"]["p95"].isDouble());
    // the fake's tone sounds from its first sample: every level has a first sound
    for (const QJsonValue &l : levels) {
        const QJsonValue sound = l["first_sound_ms"];
        ASSERT_TRUE(sound["p50"].isDouble() && sound["p95"].isDouble()) << l["level"].toInt();
        EXPECT_LE(sound["p50"].toDouble(), sound["p95"].toDouble());
    }
    EXPECT_GT(levels[1]["audio_per_s"].toDouble(), 0);
    // The printed table holds level 3's row, ending with the refusal's call, code, name and count.
    EXPECT_TRUE(result.out.contains(QRegularExpression(R"(\n +3 +3 +2 +1 .*TtsSessionBegin=10131 \(busy\) ×1\n)")))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("capacity: 2 sessions, below the minimum of 3\n")) << result.out.toStdString();

    // JUnit: a testcase per level, the one past capacity skipped with its
    // failures, and the missed minimum as a failure.
    QXmlStreamReader xml(Slurp(tool.path("ramp.xml")));
    // Maps a testcase name to "passed", or to the kind and message of its skipped or failure
    // element. The result element follows its testcase, so it overwrites the "passed" set when the
    // testcase opened.
    QMap<QString, QString> outcome;
    QString testcase;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("testcase")) {
            testcase = xml.attributes().value("name").toString();
            outcome[testcase] = "passed";
        } else if (xml.name() == QLatin1String("skipped") || xml.name() == QLatin1String("failure"))
            outcome[testcase] = xml.name().toString() + ": " + xml.attributes().value("message").toString();
    }
    EXPECT_EQ(outcome.value("level 1"), "passed");
    EXPECT_EQ(outcome.value("level 2"), "passed");
    EXPECT_EQ(outcome.value("level 3"), "skipped: level 3: 1 of 3 runs failed: 启动合成,错误码:10131 (busy) (1 run)");
    EXPECT_EQ(outcome.value("capacity"), "failure: capacity 2, below the minimum of 3");

    // Past capacity alone does not fail the command.
    const ToolResult holds = tool.run({"--voice", "xiaoyan", "--poll", "10", "--ramp", "2,3", "好"});
    EXPECT_EQ(holds.exitCode, 0) << holds.out.toStdString();
    EXPECT_TRUE(holds.out.contains("capacity: 2 sessions\n")) << holds.out.toStdString();
}

// The stand-in's session limit: sessions overlap as their first audio
// waits, and the one past the limit is refused with its named code.
TEST(Ramp, TheStandInsSessionLimitIsItsCapacity) {
    ToolRun tool;
    tool.useStandIn();
    tool.setEnv("XDG_RUNTIME_DIR", tool.path("")); // session slots of this test's own
    // no audio for 1.5 s: the sessions of a level overlap on a busy machine
    tool.setEnv("TTSCLIENT_SERVICE", "sessions=2,first=1500");
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "10", "--ramp", "1,2,3", "你好"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_EQ(report["summary"]["capacity"].toInt(), 2);
    const QJsonArray levels = report["ramp"].toArray();
    ASSERT_EQ(levels.size(), 3);
    EXPECT_EQ(levels[1]["failed"].toInt(), 0);
    EXPECT_EQ(levels[2]["failed"].toInt(), 1);
    EXPECT_EQ(levels[2]["codes"].toArray(),
              (QJsonArray{QJsonObject{{"call", "TtsSessionBegin"}, {"code", 10135}, {"name", "too many sessions"},
                                      {"count", 1}}}));
    // first=1500 holds back first audio, so even level 1's median is over a second.
    EXPECT_GT(levels[0]["first_audio_ms"]["p50"].toDouble(), 1000);
}

// Twelve conversions against a library that leaks. Both the soak's problems and the JUnit testcase
// must carry the figures.
TEST(Soak, ALeakingLibraryFailsWithItsFigures) {
    ToolRun tool;
    tool.setEnv("TTSPROBE_LIBRARY", LEAKY_LIBRARY);
    ToolResult result;
    const QJsonObject report =
        tool.report({"--voice", "xiaoyan", "--poll", "10", "--soak", "12", "--junit", tool.path("soak.xml")}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString() << result.err.toStdString();
    const QJsonObject soak = report["soak"].toObject();
    EXPECT_EQ(soak["conversions"].toInt(), 12);
    EXPECT_EQ(soak["samples"].toArray().size(), 12);
    EXPECT_FALSE(soak["ok"].toBool());
    // 100 KiB a session
    EXPECT_NEAR(soak["rss_kb_per_conversion"].toDouble(), 100, 8);
    // Twelve samples have eleven steps between them, and growth is measured from the first sample
    // to the last.
    EXPECT_EQ(soak["fd_growth"].toInt(), 11);
    EXPECT_EQ(soak["thread_growth"].toInt(), 0);
    const QStringList problems = Strings(soak["problems"]);
    // Memory comes first and descriptors second; threads did not grow, so they add no problem.
    ASSERT_EQ(problems.size(), 2) << problems.join('\n').toStdString();
    // Accepts 90.0 to 109.9 KB per conversion, around the leak of 100 KiB a session.
    EXPECT_TRUE(problems[0].contains(QRegularExpression(
        R"(^memory grows by (9\d|10\d)\.\d KB per conversion over the second half, over the 16 KB limit)")))
        << problems[0].toStdString();
    EXPECT_TRUE(problems[1].startsWith("11 more open file descriptors")) << problems[1].toStdString();
    EXPECT_TRUE(result.out.contains("descriptors +11")) << result.out.toStdString();
    const QByteArray junit = Slurp(tool.path("soak.xml"));
    EXPECT_TRUE(junit.contains("<testcase name=\"12 conversions\" classname=\"soak\""));
    EXPECT_TRUE(junit.contains("message=\"memory grows by ")) << junit.constData();
    EXPECT_TRUE(junit.contains("11 more open file descriptors"));
}

TEST(Soak, TheStandInDoesNotLeak) {
    ToolRun tool;
    tool.useStandIn();
    ToolResult result;
    // 100: the heap of a busy machine's run may step up by a few pages now
    // and then, which over a short second half reads as a leak
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "10", "--soak", "100", "你好"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    const QJsonObject soak = report["soak"].toObject();
    EXPECT_TRUE(soak["ok"].toBool()) << Strings(soak["problems"]).join('\n').toStdString();
    EXPECT_EQ(soak["samples"].toArray().size(), 100);
    EXPECT_EQ(soak["fd_growth"].toInt(), 0);
    // 16 is the same limit that the leaking library's message quotes.
    EXPECT_LE(soak["rss_kb_per_conversion"].toDouble(), 16);
    // the stand-in stays loaded once its engine has started
    EXPECT_GT(soak["samples"][99]["library_maps"].toInt(), 0);
}

// The file read by Debian's python3-prometheus-client: every family with
// its help and type, and its samples.
QJsonArray ParseMetrics(const QString &file) {
    // Runs the parser in a child interpreter and returns the families as JSON. A NaN value is sent
    // as the string "NaN" because json.dumps would write a bare NaN, which is not valid JSON and
    // which QJsonDocument would reject.
    QProcess python;
    // Debian's interpreter, which sees Debian's module.
    python.start("/usr/bin/python3", {"-c", R"(
import json, math, sys
from prometheus_client.parser import text_string_to_metric_families
families = []
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    families.append({"name": f.name, "type": f.type, "help": f.documentation,
                     "samples": [[s.name, s.labels, "NaN" if math.isnan(s.value) else s.value]
                                 for s in f.samples]})
print(json.dumps(families))
)",
                             file});
    // Waits up to a minute; a nonzero exit shows the interpreter's error output.
    python.waitForFinished(60000);
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // Output that fails to parse gives an empty array, so Index sees no families.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// name{labels} -> value, and name -> type, of parsed families.
struct Parsed {
    QMap<QString, double> values;
    QMap<QString, QString> types;
};

// Also checks that each family has help text. QJsonObject keeps its keys sorted, so labels come
// out in alphabetical order, as in ttsprobe_runs{result=passed,voice=xiaoyan}, and the string
// "NaN" turns back into qQNaN.
Parsed Index(const QJsonArray &families) {
    Parsed p;
    for (const QJsonValue &f : families) {
        EXPECT_FALSE(f["help"].toString().isEmpty()) << f["name"].toString().toStdString();
        p.types[f["name"].toString()] = f["type"].toString();
        for (const QJsonValue &s : f["samples"].toArray()) {
            QStringList labels;
            const QJsonObject l = s[1].toObject();
            for (const QString &k : l.keys())
                labels << k + '=' + l[k].toString();
            p.values[s[0].toString() + '{' + labels.join(',') + '}'] = s[2].isString() ? qQNaN() : s[2].toDouble();
        }
    }
    return p;
}

TEST(Metrics, TheRealParserReadsAKnownRun) {
    ToolRun tool;
    // xiaoyan passes; xujiu's session is refused with 10131
    tool.useScript("version 0 ttsclient 0.1.0\nxujiu:begin 10131\nfetch 3200 1\nfetch 1600 2\n");
    const QString file = tool.path("probe.prom");
    ToolResult result;
    const QJsonObject report = tool.report(
        {"--voice", "xiaoyan,xujiu", "--poll", "10", "--appid", "0123abcd", "--metrics", file, "好"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QByteArray text = Slurp(file);
    // No temporary file may be left beside the written one.
    EXPECT_FALSE(QFile::exists(file + ".tmp"));
    // The appid passed on the command line must not appear in the file.
    EXPECT_FALSE(text.contains("0123abcd"));
    // every sample's family announced by its HELP and TYPE lines
    QSet<QByteArray> help, type;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("# HELP "))
            help << line.split(' ').value(2);
        else if (line.startsWith("# TYPE "))
            type << line.split(' ').value(2);
        else if (!line.isEmpty()) {
            // The name runs up to the labels or the value. A summary's _sum and _count samples
            // belong to their family's HELP and TYPE, so the suffix is dropped unless a family
            // with the full name is declared.
            QByteArray name = line.split('{').first().split(' ').first();
            for (const char *suffix : {"_sum", "_count"})
                if (!type.contains(name) && name.endsWith(suffix))
                    name.chop(qsizetype(std::strlen(suffix)));
            EXPECT_TRUE(help.contains(name) && type.contains(name)) << line.constData();
        }
    }

    const Parsed p = Index(ParseMetrics(file));
    EXPECT_EQ(p.types.value("ttsprobe_up"), "gauge");
    EXPECT_EQ(p.types.value("ttsprobe_first_audio_seconds"), "summary");
    EXPECT_EQ(p.types.value("ttsprobe_rtf"), "summary");
    // up is 1 even though the command exits 1: the probe ran, and one voice failed.
    EXPECT_EQ(p.values.value("ttsprobe_up{}"), 1);
    EXPECT_EQ(p.values.value("ttsprobe_runs{result=passed,voice=xiaoyan}", -1), 1);
    EXPECT_EQ(p.values.value("ttsprobe_runs{result=failed,voice=xiaoyan}", -1), 0);
    EXPECT_EQ(p.values.value("ttsprobe_runs{result=failed,voice=xujiu}", -1), 1);
    EXPECT_EQ(p.values.value("ttsprobe_errors{call=TtsSessionBegin,code=10131,voice=xujiu}", -1), 1);
    EXPECT_EQ(p.values.value("ttsprobe_first_audio_seconds_count{voice=xiaoyan}", -1), 1);
    // no first audio for xujiu: its quantiles are NaN
    EXPECT_EQ(p.values.value("ttsprobe_first_audio_seconds_count{voice=xujiu}", -1), 0);
    EXPECT_TRUE(qIsNaN(p.values.value("ttsprobe_first_audio_seconds{quantile=0.5,voice=xujiu}")));
    // With one run per voice, each quantile equals that run's first audio, taken from milliseconds
    // to seconds.
    EXPECT_NEAR(p.values.value("ttsprobe_first_audio_seconds{quantile=0.95,voice=xiaoyan}", -1),
                report["runs"][0]["metrics"]["first_audio_ms"].toDouble() / 1000, 1e-6);
    EXPECT_NEAR(p.values.value("ttsprobe_rtf_sum{voice=xiaoyan}", -1),
                report["runs"][0]["metrics"]["rtf"].toDouble(), 1e-6);
    // The last-run timestamp must be within 5 seconds of the report's date.
    EXPECT_NEAR(p.values.value("ttsprobe_last_run_timestamp_seconds{}"),
                double(QDateTime::fromString(report["date"].toString(), Qt::ISODate).toSecsSinceEpoch()), 5);
    // Without a ramp there is no capacity sample.
    EXPECT_FALSE(p.values.contains("ttsprobe_capacity_sessions{}"));

    // A ramp adds its capacity; the contract its outcomes.
    tool.useScript(kTwoSessions);
    // The second run writes over the same file. Levels 2 and 3 give five runs: four pass, and the
    // one past the two-session limit fails.
    tool.run({"--voice", "xiaoyan", "--poll", "10", "--ramp", "2,3", "--contract", "--metrics", file, "好"});
    const Parsed ramp = Index(ParseMetrics(file));
    EXPECT_EQ(ramp.values.value("ttsprobe_capacity_sessions{}", -1), 2);
    EXPECT_EQ(ramp.values.value("ttsprobe_runs{result=passed,voice=xiaoyan}", -1), 4);
    EXPECT_EQ(ramp.values.value("ttsprobe_runs{result=failed,voice=xiaoyan}", -1), 1);
    EXPECT_GT(ramp.values.value("ttsprobe_contract_checks{outcome=pass}", -1), 0);
}

// Each argument list stops the probe before any run, with exit code 2: a missing library, an
// unknown option and zero jobs.
TEST(Metrics, AProbeThatCannotRunSaysItIsDown) {
    ToolRun tool;
    const QString file = tool.path("probe.prom");
    for (const QStringList &args : {QStringList{"--library", "/nonexistent/libnone.so"}, QStringList{"--bogus"},
                                    QStringList{"--jobs", "0"}}) {
        // Removing the file first means a stale file from the previous pass cannot satisfy the
        // checks.
        QFile::remove(file);
        const ToolResult result = tool.run(args + QStringList{"--metrics", file});
        EXPECT_EQ(result.exitCode, 2) << args.join(' ').toStdString();
        const Parsed p = Index(ParseMetrics(file));
        EXPECT_EQ(p.values.value("ttsprobe_up{}", -1), 0) << args.join(' ').toStdString();
        // The timestamp is still written, and it is a clock reading rather than zero.
        EXPECT_GT(p.values.value("ttsprobe_last_run_timestamp_seconds{}"), 1.7e9);
    }
}

TEST(Trace, FollowsTheFormatsRules) {
    ToolRun tool;
    // Each fetch takes 120 ms: the 100 ms block runs out before the last
    // one arrives, and the player stalls.
    tool.useScript("pace 120\nfetch 0 1\nfetch 3200 1\nfetch 1600 2\n");
    const QString file = tool.path("trace.json");
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan,xujiu", "--repeat", "2", "--jobs", "2", "--poll", "10",
                                            "--appid", "0123abcd", "--trace", file, "好"},
                                           &result);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QByteArray text = Slurp(file);
    EXPECT_FALSE(text.contains("0123abcd"));
    // A parse error fails here, before any event is read.
    QJsonParseError error{};
    const QJsonObject trace = QJsonDocument::fromJson(text, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    const QJsonArray events = trace["traceEvents"].toArray();

    // Start and end in the trace's microseconds, and the thread that holds the run.
    struct Span {
        double ts, end;
        int tid;
    };
    QMap<int, QString> processNames;
    QMap<int, Span> runs;                      // pid -> the run's span
    QMap<int, QList<QJsonObject>> calls;       // pid -> its calls
    QMap<int, QList<QJsonObject>> player;      // pid -> its player's events
    QMap<int, QString> playerThreads;          // pid -> the player thread's name
    // Only complete "X" events and metadata "M" events are allowed. Metadata names each process
    // and the player thread; the others are sorted by category into run spans, player events and
    // calls.
    for (const QJsonValue &v : events) {
        const QJsonObject e = v.toObject();
        const QString ph = e["ph"].toString();
        ASSERT_TRUE(ph == "X" || ph == "M") << ph.toStdString();
        ASSERT_TRUE(e["pid"].isDouble() && e["tid"].isDouble() && e["name"].isString());
        if (ph == "M") {
            if (e["name"] == "process_name")
                processNames[e["pid"].toInt()] = e["args"]["name"].toString();
            if (e["name"] == "thread_name" && e["args"]["name"] == "player")
                playerThreads[e["pid"].toInt()] = "player";
            continue;
        }
        ASSERT_TRUE(e["ts"].isDouble() && e["dur"].isDouble());
        EXPECT_GE(e["ts"].toDouble(), 0);
        EXPECT_GE(e["dur"].toDouble(), 0);
        if (e["cat"] == "run")
            runs[e["pid"].toInt()] = {e["ts"].toDouble(), e["ts"].toDouble() + e["dur"].toDouble(), e["tid"].toInt()};
        else if (e["cat"] == "player")
            player[e["pid"].toInt()] << e;
        else
            calls[e["pid"].toInt()] << e;
    }
    // Each run gets its own process, named by case, repeat and voice.
    EXPECT_EQ(QSet<QString>(processNames.begin(), processNames.end()),
              (QSet<QString>{"case 1#1 xiaoyan", "case 1#2 xiaoyan", "case 1#1 xujiu", "case 1#2 xujiu"}));
    ASSERT_EQ(runs.size(), 4);
    // Calls nest inside their run's span, on its thread.
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        const Span span = runs.value(it.key());
        for (const QJsonObject &c : *it) {
            EXPECT_EQ(c["tid"].toInt(), span.tid);
            EXPECT_GE(c["ts"].toDouble(), span.ts);
            EXPECT_LE(c["ts"].toDouble() + c["dur"].toDouble(), span.end + 1e-6);
        }
    }
    // The player's track: a thread of its own beside the slot's, playing
    // spans and stalls in turn; the stalls lie inside the run's span and add
    // up to the run's stream.stall_ms.
    ASSERT_EQ(player.size(), 4);
    for (const QJsonValue &v : report["runs"].toArray()) {
        const QJsonObject run = v.toObject();
        const QString name = QStringLiteral("case %1#%2 %3")
                                 .arg(run["case"].toVariant().toString())
                                 .arg(run["repeat"].toInt())
                                 .arg(run["voice"].toString());
        // key gives 0 for a name that is absent, and the assertion below rejects that.
        const int pid = processNames.key(name);
        ASSERT_GT(pid, 0) << name.toStdString();
        const Span span = runs.value(pid);
        EXPECT_EQ(playerThreads.value(pid), "player");
        QList<QJsonObject> track = player.value(pid);
        // Events are sorted by start, so overlap and order can be checked on adjacent pairs.
        std::sort(track.begin(), track.end(),
                  [](const QJsonObject &a, const QJsonObject &b) { return a["ts"].toDouble() < b["ts"].toDouble(); });
        QStringList names;
        double stallUs = 0, end = 0;
        for (const QJsonObject &e : track) {
            names << e["name"].toString();
            EXPECT_NE(e["tid"].toInt(), span.tid);
            EXPECT_GE(e["ts"].toDouble(), end - 1e-6) << "the track's events do not overlap";
            end = e["ts"].toDouble() + e["dur"].toDouble();
            if (e["name"] == "stall") {
                stallUs += e["dur"].toDouble();
                EXPECT_GE(e["ts"].toDouble(), span.ts);
                EXPECT_LE(end, span.end + 1e-6);
            }
        }
        // The 120 ms pace lets the first 100 ms block run out before the next arrives, so there is
        // exactly one stall between two playing spans.
        EXPECT_EQ(names, (QStringList{"playing", "stall", "playing"})) << pid;
        EXPECT_GT(run["stream"]["stall_ms"].toDouble(), 0);
        // The stalls add up in microseconds, while stall_ms is in milliseconds, hence the factor
        // of 1000.
        EXPECT_NEAR(stallUs, run["stream"]["stall_ms"].toDouble() * 1000, 0.01);
    }

    // Two job slots; runs on one slot never overlap.
    QMap<int, QList<Span>> bySlot;
    for (const Span &s : runs)
        bySlot[s.tid] << s;
    EXPECT_EQ(bySlot.size(), 2);
    for (QList<Span> &list : bySlot) {
        std::sort(list.begin(), list.end(), [](const Span &a, const Span &b) { return a.ts < b.ts; });
        for (qsizetype i = 1; i < list.size(); ++i)
            EXPECT_GE(list[i].ts, list[i - 1].end);
    }

    // One run's calls in order, in microseconds, with their figures.
    const int pid = processNames.key("case 1#1 xiaoyan");
    QList<QJsonObject> own = calls.value(pid);
    std::sort(own.begin(), own.end(), [](const QJsonObject &a, const QJsonObject &b) { return a["ts"].toDouble() < b["ts"].toDouble(); });
    QStringList names;
    for (const QJsonObject &c : own)
        names << c["name"].toString();
    EXPECT_EQ(names, (QStringList{"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
                                  "TtsAudioGet", "TtsSessionEnd", "SpLogout"}));
    ASSERT_EQ(own.size(), 9);
    // The second fetch is the script's "fetch 3200 1"; the one before it fetched nothing.
    EXPECT_EQ(own[5]["args"].toObject(), (QJsonObject{{"code", 0}, {"length", 3200}, {"status", 1}, {"block", true}}));
    // The login parameters show the appid masked down to its first and last two characters.
    EXPECT_EQ(own[0]["args"].toObject()["params"].toString(), "appid =01****cd, work_dir = .");
    const QJsonArray recorded = report["runs"][0]["calls"].toArray();
    ASSERT_EQ(report["runs"][0]["voice"].toString(), "xiaoyan");
    // Each call's duration in microseconds must match the report's milliseconds to within 1 µs,
    // and so must the offset of the first fetch from the login.
    for (qsizetype i = 0; i < 9; ++i)
        EXPECT_NEAR(own[i]["dur"].toDouble(), recorded[i]["ms"].toDouble() * 1000, 1.0) << i;
    EXPECT_NEAR(own[4]["ts"].toDouble() - own[0]["ts"].toDouble(),
                (recorded[4]["start_ms"].toDouble() - recorded[0]["start_ms"].toDouble()) * 1000, 1.0);
}

} // namespace
