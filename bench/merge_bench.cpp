// Merging shard reports: 100 shards of 100 runs each (10 000 runs, a
// plan of 100 cases x 5 speakers x 20 repeats) merged by ttsprobe-check
// --from ... into JSON and JUnit in under 5 s. Each run record is one of a
// service that streams its audio: 12 calls, 7 of them fetches (the stand-in
// needs one), with its metrics and audio figures. The median of three merges counts; exit
// status 1 when it misses, or when the merged files do not hold every run.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kShards = 100;
constexpr int kCases = 100, kRepeats = 20, kFetches = 7;
constexpr double kTargetS = 5;
const char *const kVoices[] = {"xiaoyan", "xujiu", "xiaoping", "xiaojing", "xuxiaobao"};

// Builds the record of plan run planIndex (0..9999), taking case, voice and repeat from its
// digits. With 100 runs per case, 237 gives case c3, voice 237 % 100 / 20 = 1 (xujiu) and repeat
// 237 % 20 + 1 = 18. Every run whose index is a multiple of 97 fails (0, 97, …, 9991: 104 runs),
// so the merge has failures to report.
QJsonObject Run(int planIndex) {
    const int perCase = int(std::size(kVoices)) * kRepeats;
    const QString caseId = QStringLiteral("c%1").arg(planIndex / perCase + 1);
    const char *voice = kVoices[planIndex % perCase / kRepeats];
    const int repeat = planIndex % kRepeats + 1;
    const bool ok = planIndex % 97 != 0;
    QJsonArray calls{
        QJsonObject{{"call", "SpLogin"},
                    {"code", 0},
                    {"ms", 1.8},
                    {"start_ms", 2},
                    {"params", "appid =5e****19, work_dir = ."}},
        QJsonObject{{"call", "SpGetVersion"},
                    {"code", 0},
                    {"ms", 0.006},
                    {"start_ms", 3.8},
                    {"text", "ttsclient 1.0"}},
        QJsonObject{
            {"call", "TtsSessionBegin"},
            {"code", 0},
            {"ms", 0.1},
            {"start_ms", 3.9},
            {"params",
             QStringLiteral(
                 "voice_name = %1, text_encoding = gb2312, sample_rate = 16000, speed = 50, "
                 "volume = 50, pitch = 50, digit_mode = 2")
                 .arg(QLatin1String(voice))},
            {"session", "session-1"}},
        QJsonObject{{"call", "TtsTextPut"}, {"code", 0}, {"ms", 0.02}, {"start_ms", 4}}};
    // Fetches 0, 3 and 6 bring no audio, and the others bring 6400 bytes each and are marked as
    // blocks. Only the last one (f = 6) carries status 2, so every run ends on one last fetch, at
    // 4.2 + 150.2 × 6 = 905.4 ms.
    for (int f = 0; f < kFetches; ++f)
        calls.append(QJsonObject{{"call", "TtsAudioGet"},
                                 {"code", 0},
                                 {"ms", 0.2},
                                 {"start_ms", 4.2 + 150.2 * f},
                                 {"length", f % 3 ? 6400 : 0},
                                 {"status", f == kFetches - 1 ? 2 : 1},
                                 {"block", f % 3 != 0}});
    calls.append(
        QJsonObject{{"call", "TtsSessionEnd"}, {"code", 0}, {"ms", 0.004}, {"start_ms", 3010}});
    // The first-audio figure runs from 8 to 57 ms, so the merged metrics are not all equal.
    const double first = 8 + planIndex % 50;
    return QJsonObject{
        {"case", caseId},
        {"voice", voice},
        {"repeat", repeat},
        {"ok", ok},
        {"problems", ok ? QJsonArray() : QJsonArray{"读取语音失败码:10162 (synthesis failed)"}},
        {"messages", ok ? QJsonArray() : QJsonArray{"读取语音失败码:10162"}},
        {"calls", calls},
        {"metrics", QJsonObject{{"login_ms", 1.8},
                                {"first_audio_ms", first},
                                {"total_ms", 3020},
                                {"conversion_ms", 3015},
                                {"audio_s", 2.6},
                                {"rtf", 0.001 * (planIndex % 40 + 1)},
                                {"fetches", kFetches},
                                {"empty_fetches", 3},
                                {"bytes", 83200}}},
        {"audio", QJsonObject{{"readable", true},
                              {"header_ok", true},
                              {"rate", 16000},
                              {"channels", 1},
                              {"bits", 16},
                              {"seconds", 2.6},
                              {"rms_dbfs", -18.2},
                              {"peak_dbfs", -3.1},
                              {"clipped", 0},
                              {"lead_silence_s", 0.05},
                              {"trail_silence_s", 0.1}}},
        {"output", QStringLiteral("%1-%2-%3.wav").arg(caseId, QLatin1String(voice)).arg(repeat)}};
}

// Deals the 10 000 plan runs round-robin: shard k takes indices k-1, k-1+100, … (shard 3 gets 2,
// 102, …, 9902). Each shard holds 100 runs, and each index lands in exactly one shard. Returns
// false at the first file it cannot open or fully write, leaving files holding only the shards
// written so far.
bool WriteShards(const QDir &dir, QStringList *files) {
    const int planRuns = kCases * int(std::size(kVoices)) * kRepeats;
    for (int k = 1; k <= kShards; ++k) {
        QJsonArray runs;
        for (int i = k - 1; i < planRuns; i += kShards)
            runs.append(Run(i));
        // Every shard repeats the same header and plan, and only index, out_dir and runs differ.
        // The shard object tells the merge that 100 shards make up a 10 000-run plan.
        const QJsonObject report{{"schema", 1},
                                 {"method", 1},
                                 {"tool", "ttsprobe-check"},
                                 {"version", "0.1.0"},
                                 {"date", "2026-12-17T09:00:00Z"},
                                 {"poll_ms", 150},
                                 {"timeout_s", 60},
                                 {"jobs", 1},
                                 {"library", QJsonObject{{"path", "/ci/lib/libttsclient.so"},
                                                         {"version", "ttsclient 1.0"}}},
                                 {"out_dir", QStringLiteral("/ci/job-%1/out-%1").arg(k)},
                                 {"runs", runs},
                                 {"contract", QJsonArray()},
                                 {"shard", QJsonObject{{"index", k},
                                                       {"count", kShards},
                                                       {"plan_runs", planRuns},
                                                       {"plan", "0123456789abcdef"}}},
                                 {"summary", QJsonObject()}};
        const QString file = dir.filePath(QStringLiteral("shard-%1.json").arg(k));
        QFile out(file);
        const QByteArray bytes = QJsonDocument(report).toJson();
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return false;
        *files << file;
    }
    return true;
}

} // namespace

int main() {
    QTemporaryDir dir;
    QStringList files;
    // With no shards written there is nothing to time, so the bench fails instead of measuring an
    // empty merge.
    if (!dir.isValid() || !WriteShards(QDir(dir.path()), &files)) {
        std::fprintf(stderr, "merge_bench: cannot write the shard reports\n");
        return 1;
    }
    // The total size only feeds the MiB figure printed with the result.
    qint64 bytes = 0;
    for (const QString &f : files)
        bytes += QFileInfo(f).size();

    // Each shard is passed with its own --from, so the command line holds 200 shard arguments
    // before the outputs.
    QStringList args;
    for (const QString &f : files)
        args << "--from" << f;
    args << "--json" << dir.filePath("all.json") << "--junit" << dir.filePath("all.xml")
         << "--quiet";
    std::vector<double> seconds;
    for (int i = 0; i < 3; ++i) {
        // The outputs are removed before each merge, so the files checked afterwards can only be
        // the third merge's.
        QFile::remove(dir.filePath("all.json"));
        QFile::remove(dir.filePath("all.xml"));
        QProcess tool;
        // The tool's stderr reaches this process's stderr, while its stdout stays captured and is
        // read and dropped.
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        tool.start(CHECK_TOOL, args);
        // The clock is read however the wait ends, including at its 120 s limit. The status check
        // below is what rejects a merge that did not finish normally.
        tool.waitForFinished(120000);
        seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        tool.readAllStandardOutput();
        // Some runs fail on purpose: exit status 1, not 2.
        if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 1) {
            std::fprintf(stderr, "merge_bench: the merge ended with status %d\n", tool.exitCode());
            return 1;
        }
    }

    QFile json(dir.filePath("all.json")), xml(dir.filePath("all.xml"));
    if (!json.open(QIODevice::ReadOnly) || !xml.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "merge_bench: the merge wrote no JSON or JUnit\n");
        return 1;
    }
    const QJsonObject merged = QJsonDocument::fromJson(json.readAll()).object();
    const qsizetype runs = merged.value("runs").toArray().size();
    // Each JUnit test case is counted by its opening tag, without parsing the XML.
    const qsizetype testcases = xml.readAll().count("<testcase ");
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    // With three timings the middle sorted one is the median, so one slow or fast merge does not
    // decide the result.
    const double median = sorted[1];
    const bool ok =
        median < kTargetS && runs == 10000 && testcases == 10001; // and the "shards" case
    std::printf(
        "merge of %d shards, %lld runs (%.1f MiB of JSON): %.2f / %.2f / %.2f s, median %.2f s "
        "(target < %.0f s); merged runs %lld, JUnit testcases %lld: %s\n",
        kShards, 10000LL, double(bytes) / (1024 * 1024), seconds[0], seconds[1], seconds[2], median,
        kTargetS, (long long)runs, (long long)testcases, ok ? "met" : "MISSED");
    // The bench returns 1 both when the median is too slow and when a run is missing, so the exit
    // status alone does not tell the two apart; the printed line does.
    return ok ? 0 : 1;
}
