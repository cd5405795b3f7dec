// The JUnit file written from a report: what each kind of result becomes,
// and a structure that the CI consumers and both JUnit schemas accept.
#include "junitshape.h"
#include "report.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

using namespace check;

// Builds one run entry as the report records it, always for the same voice; total_ms in metrics is
// null, so the run's JUnit time has to come from wall_ms.
QJsonObject Run(const char *caseId, int repeat, bool ok, const char *outcome, double wallMs,
                const QStringList &problems) {
    return QJsonObject{{"case", caseId},          {"voice", "xiaoyan"},
                       {"repeat", repeat},        {"ok", ok},
                       {"outcome", outcome},      {"wall_ms", wallMs},
                       {"problems", QJsonArray::fromStringList(problems)},
                       {"metrics", QJsonObject{{"total_ms", QJsonValue::Null}}}};
}

// Builds one contract check entry; ok is true only when outcome is exactly "pass", so "fail" and
// "hung" both give ok false and the outcome alone decides between a failure and an error.
QJsonObject Check(const char *name, const char *outcome, double wallMs, const char *detail) {
    return QJsonObject{{"check", name}, {"ok", QLatin1String(outcome) == "pass"}, {"outcome", outcome},
                       {"wall_ms", wallMs}, {"detail", detail}};
}

// A report with every kind of result: runs that passed, failed, crashed,
// hung and were interrupted; checks that passed, failed and hung; a baseline with one
// figure within its tolerance, one beyond it, and a case that regressed.
QJsonObject Fixture() {
    // Case 1 runs twice so that the repeat number shows in the test name; the five wall times add
    // up to 4090.9 ms, the 4.091 s of the voice suite.
    const QJsonArray runs = {
        Run("1", 1, true, "pass", 1500, {}),
        Run("1", 2, false, "fail", 250.5, {"读取语音失败码:10162 (synthesis failed)", "silence: RMS -90.0 dBFS"}),
        Run("2", 1, false, "crashed", 40, {"crashed: SIGSEGV during TtsAudioGet"}),
        Run("3", 1, false, "hung", 2000.4, {"no answer from TtsAudioGet after 2 s"}),
        Run("4", 1, false, "interrupted", 300, {"interrupted"}),
    };
    // Each detail joins a message and the return codes with "; ", and the expected lines show it
    // split there into a message and a two-line body.
    const QJsonArray contract = {
        Check("fetch-before-text", "pass", 24, "codes: SpLogin=0, TtsAudioGet=10134"),
        Check("session-end-twice", "fail", 23, "TtsSessionEnd answered 10132, expected 0; codes: SpLogin=0, TtsSessionEnd=10132"),
        Check("end-during-synthesis", "hung", 2001, "no answer from TtsSessionEnd after 2 s; codes: SpLogin=0"),
    };
    // The JUnit counts below follow the five entries of the runs array, not these summary counts.
    // The regressions strings repeat the details of baseline_checks and regressed_cases, and while
    // those two lists are present they alone build the baseline suite's three tests.
    QJsonObject summary{{"runs", 4},
                        {"passed", 1},
                        {"failed", 3},
                        {"baseline", "/ci/old.json"},
                        {"tolerance_pct", 20},
                        {"regressions", QJsonArray{"xiaoyan: p95 RTF 0.150, was 0.100 (+50 %, tolerance 20 %)",
                                                   "case 2, xiaoyan: passed in the baseline, fails now"}},
                        {"baseline_checks",
                         QJsonArray{QJsonObject{{"voice", "xiaoyan"}, {"figure", "first_audio_ms"}, {"ok", true},
                                                {"detail", "xiaoyan: p95 first audio 110 ms, was 100 ms (+10 %, tolerance 20 %)"}},
                                    QJsonObject{{"voice", "xiaoyan"}, {"figure", "rtf"}, {"ok", false},
                                                {"detail", "xiaoyan: p95 RTF 0.150, was 0.100 (+50 %, tolerance 20 %)"}}}},
                        {"regressed_cases",
                         QJsonArray{QJsonObject{{"case", "2"}, {"voice", "xiaoyan"},
                                                {"detail", "case 2, xiaoyan: passed in the baseline, fails now"}}}}};
    // started, with its trailing zone letter dropped, becomes every suite's timestamp and host
    // becomes its hostname; the library fields become properties.
    return QJsonObject{{"schema", 1},
                       {"version", "0.1.0"},
                       {"date", "2026-12-17T10:05:09Z"},
                       {"started", "2026-12-17T10:04:58Z"},
                       {"host", "ci-runner-7"},
                       {"poll_ms", 150},
                       {"timeout_s", 2},
                       {"jobs", 1},
                       {"library", QJsonObject{{"path", "/opt/lib/libttsclient.so"}, {"version", "ttsclient 0.1.0"}}},
                       {"runs", runs},
                       {"contract", contract},
                       {"summary", summary}};
}

// Writes the report into a throwaway directory and reads the bytes back before the directory is
// removed at return; EXPECT rather than ASSERT lets the test go on, and a failed write or open
// yields empty bytes for ReadJUnit to report.
QByteArray JUnitOf(const QJsonObject &report) {
    QTemporaryDir dir;
    QString error;
    const QString file = dir.filePath("r.xml");
    EXPECT_TRUE(WriteJUnit(report, file, &error)) << error.toStdString();
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

TEST(JUnit, EveryResultAsConsumersReadIt) {
    const QByteArray xml = JUnitOf(Fixture());
    const JUnitRead read = ReadJUnit(xml);
    // An empty faults list means ReadJUnit found nothing in the structure to object to; the XML is
    // printed to help when it is not empty.
    EXPECT_EQ(read.faults, QStringList()) << xml.toStdString();
    // Totals trace from the fixture: 11 tests are 5 runs, 3 checks and 3 baseline entries; 4
    // failures are the failed run, the failed check and two baseline misses; 4 errors are crashed,
    // hung, interrupted and the hung check; 6.139 s is 4.091 + 2.048 + 0. Runs are named
    // voice/case#repeat, 250.5 ms rounds to 0.251, and two problems give the first plus "(+1
    // more)" as message and both, newline-joined, as body.
    const QStringList expected = {
        "testsuites tests=11 failures=4 errors=4 time=6.139",
        "suite xiaoyan tests=5 failures=1 errors=3 time=4.091",
        "xiaoyan/1#1 time=1.500",
        "xiaoyan/1#2 time=0.251 failure failed: 读取语音失败码:10162 (synthesis failed) (+1 more)"
        " | 读取语音失败码:10162 (synthesis failed)\\nsilence: RMS -90.0 dBFS",
        "xiaoyan/2#1 time=0.040 error crashed: crashed: SIGSEGV during TtsAudioGet",
        "xiaoyan/3#1 time=2.000 error hung: no answer from TtsAudioGet after 2 s",
        "xiaoyan/4#1 time=0.300 error interrupted: interrupted",
        "suite contract tests=3 failures=1 errors=1 time=2.048",
        "contract/fetch-before-text time=0.024",
        "contract/session-end-twice time=0.023 failure fail: TtsSessionEnd answered 10132, expected 0"
        " | TtsSessionEnd answered 10132, expected 0\\ncodes: SpLogin=0, TtsSessionEnd=10132",
        "contract/end-during-synthesis time=2.001 error hung: no answer from TtsSessionEnd after 2 s"
        " | no answer from TtsSessionEnd after 2 s\\ncodes: SpLogin=0",
        "suite baseline tests=3 failures=2 errors=0 time=0.000",
        "baseline/xiaoyan first_audio_ms time=0.000",
        "baseline/xiaoyan rtf time=0.000 failure regression: xiaoyan: p95 RTF 0.150, was 0.100 (+50 %, tolerance 20 %)",
        "baseline/case 2, xiaoyan time=0.000 failure regression: case 2, xiaoyan: passed in the baseline, fails now",
    };
    EXPECT_EQ(read.lines, expected);
    // every suite: when the runs began, without a zone, and where
    EXPECT_EQ(xml.count("timestamp=\"2026-12-17T10:04:58\""), 3);
    EXPECT_EQ(xml.count("hostname=\"ci-runner-7\""), 3);
    EXPECT_TRUE(xml.contains("<property name=\"library.path\" value=\"/opt/lib/libttsclient.so\"/>"));
}

// Reports the tool wrote before it recorded all of this still give a
// file that shows their failures and regressions, and stays well formed.
TEST(JUnit, OlderAndOddReports) {
    struct Row {
        const char *name;
        QJsonObject report;
        QStringList expected;
    };
    // Builds a report without start time or host, without the structured baseline lists, and
    // without outcome and wall_ms on each run, with total_ms filled in so run times still have a
    // source.
    QJsonObject older = Fixture();
    older.remove("started");
    older.remove("host");
    QJsonObject summary = older["summary"].toObject();
    summary.remove("baseline_checks");
    summary.remove("regressed_cases");
    older["summary"] = summary;
    QJsonArray runs;
    for (const QJsonValue &r : older["runs"].toArray()) {
        QJsonObject run = r.toObject();
        run.remove("outcome");
        run.remove("wall_ms");
        // With wall_ms gone each run takes 12.5 ms, shown as 0.013; the suite's 62.5 ms shows as
        // 0.063, and adding the contract's 2.048 gives the total 2.111.
        run["metrics"] = QJsonObject{{"total_ms", 12.5}};
        runs.append(run);
    }
    older["runs"] = runs;

    // Keeps only the failing second run, with a control character in its case id and a
    // 300-character first problem; with no checks and an empty summary only the voice suite
    // appears. The message keeps 199 characters of the first line plus an ellipsis, the body all
    // 300 and the second line, and the control character comes out replaced, as XML 1.0 cannot
    // carry it.
    QJsonObject odd = Fixture();
    QJsonObject run = odd["runs"].toArray()[1].toObject();
    run["case"] = QString::fromUtf8("ctl\x01id");
    run["problems"] = QJsonArray{QString(300, 'x') + "\nsecond line"};
    odd["runs"] = QJsonArray{run};
    odd["contract"] = QJsonArray();
    odd["summary"] = QJsonObject();
    odd["host"] = "";

    // Without an outcome every run that is not ok becomes a plain failure, so the voice suite
    // shows 4 failures and no errors, leaving the hung check as the only error; the baseline suite
    // falls back to the regressions strings, named "regression 1" and "regression 2".
    const Row rows[] = {
        {"older",
         older,
         {"testsuites tests=10 failures=7 errors=1 time=2.111",
          "suite xiaoyan tests=5 failures=4 errors=0 time=0.063",
          "xiaoyan/1#1 time=0.013",
          "xiaoyan/1#2 time=0.013 failure failed: 读取语音失败码:10162 (synthesis failed) (+1 more)"
          " | 读取语音失败码:10162 (synthesis failed)\\nsilence: RMS -90.0 dBFS",
          "xiaoyan/2#1 time=0.013 failure failed: crashed: SIGSEGV during TtsAudioGet",
          "xiaoyan/3#1 time=0.013 failure failed: no answer from TtsAudioGet after 2 s",
          "xiaoyan/4#1 time=0.013 failure failed: interrupted",
          "suite contract tests=3 failures=1 errors=1 time=2.048",
          "contract/fetch-before-text time=0.024",
          "contract/session-end-twice time=0.023 failure fail: TtsSessionEnd answered 10132, expected 0"
          " | TtsSessionEnd answered 10132, expected 0\\ncodes: SpLogin=0, TtsSessionEnd=10132",
          "contract/end-during-synthesis time=2.001 error hung: no answer from TtsSessionEnd after 2 s"
          " | no answer from TtsSessionEnd after 2 s\\ncodes: SpLogin=0",
          "suite baseline tests=2 failures=2 errors=0 time=0.000",
          "baseline/regression 1 time=0.000 failure regression: xiaoyan: p95 RTF 0.150, was 0.100 (+50 %, tolerance 20 %)",
          "baseline/regression 2 time=0.000 failure regression: case 2, xiaoyan: passed in the baseline, fails now"}},
        {"odd",
         odd,
         {"testsuites tests=1 failures=1 errors=0 time=0.251",
          "suite xiaoyan tests=1 failures=1 errors=0 time=0.251",
          QString::fromUtf8("xiaoyan/ctl\xEF\xBF\xBDid#2 time=0.251 failure failed: ") + QString(199, 'x') +
              QChar(0x2026) + " | " + QString(300, 'x') + "\\nsecond line"}},
    };
    for (const Row &r : rows) {
        const QByteArray xml = JUnitOf(r.report);
        const JUnitRead read = ReadJUnit(xml);
        EXPECT_EQ(read.faults, QStringList()) << r.name << '\n' << xml.toStdString();
        EXPECT_EQ(read.lines, r.expected) << r.name;
        // A report without a start time must not get a timestamp from the zero epoch.
        EXPECT_FALSE(xml.contains("timestamp=\"1970")) << r.name;
    }
}

} // namespace
