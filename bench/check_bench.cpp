// ttsprobe-check benchmarks; exit status 1 when a target is missed.
//
//   check_bench overhead   tracing and the child process add under 5 ms
//                          to a run against the scripted fake library,
//                          per run of five in a row (one text over the
//                          five speakers, the tool's default)
//   check_bench corpus     the builtin corpus over the five speakers
//                          against the stand-in: within 1.3x the sum of
//                          its conversions' own times and under 2 minutes;
//                          with --jobs 2 within 0.7x
//   check_bench cpu        the tool's own CPU time (itself and its
//                          children, from /proc) per run at --jobs 32
//                          against the scripted fake: under 5 ms
//   check_bench ramp       --ramp 1,2,4,8,16,32 against the stand-in's
//                          online service: within 1.3x the sum of the
//                          levels' slowest runs
//
// Without an argument all of them run.
#include "children.h"
#include "runs.h"

#include "speech/uSpeech.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kPollMs = 10;

struct Quiet final : speech::MessageSink, speech::Sleeper {
    void showMessage(const std::string &) override {}
    void sleep(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool Overhead() {
    QTemporaryDir dir;
    QFile script(dir.filePath("script"));
    script.open(QIODevice::WriteOnly);
    script.write("fetch 3200 1\nfetch 0 1\nfetch 3200 2\n");
    script.close();
    qputenv("CHECKFAKE_SCRIPT", QFile::encodeName(script.fileName()));
    qputenv("TTSPROBE_LIBRARY", SCRIPT_FAKE);
    qputenv("TTSPROBE_APPID", "5e2d7f19");
    QDir::setCurrent(dir.path());
    check::WarmUp();

    // The tool makes its runs one after another, five for one text by
    // default, so a run's cost is measured in five in a row: the window's
    // conversion (text preparation and TextToWavFile) in this process
    // without an observer, and the same through RunChildren, each in a
    // child with every call traced through the pipe, and each run's record
    // built.
    constexpr int kRuns = 5, kRounds = 25;
    std::vector<double> plain, traced;
    for (int round = 0; round < kRounds; ++round) {
        qint64 t0 = check::NowNs();
        for (int i = 0; i < kRuns; ++i) {
            Quiet quiet;
            speech::CurrentVoice = "xiaoyan";
            const std::string text = speech::PrepareText("你好").bytes;
            speech::TextToWavFile(text.c_str(), "plain.wav", quiet, quiet);
        }
        plain.push_back(double(check::NowNs() - t0) / 1e6 / kRuns);

        std::vector<check::RunPlan> plans;
        std::vector<check::ChildTask> tasks;
        for (int i = 0; i < kRuns; ++i) {
            plans.push_back({"1", QStringLiteral("你好"), "xiaoyan", i + 1,
                             dir.filePath(QStringLiteral("traced-%1.wav").arg(i + 1))});
            tasks.push_back(check::ConversionTask(plans.back(), kPollMs));
        }
        t0 = check::NowNs();
        const auto outcomes = check::RunChildren(tasks, {});
        for (int i = 0; i < kRuns; ++i) {
            const QJsonObject record = check::RunRecord(plans[std::size_t(i)], outcomes[std::size_t(i)], {},
                                                        std::nullopt, {}, {});
            if (record["calls"].toArray().size() != 9) {
                std::printf("overhead: a traced run made %d calls, expected 9\n",
                            int(record["calls"].toArray().size()));
                return false;
            }
        }
        traced.push_back(double(check::NowNs() - t0) / 1e6 / kRuns);
    }
    // The fastest round of each, as the other benchmarks do: the one the
    // rest of the machine disturbed least. The medians are shown beside them.
    const double p = *std::min_element(plain.begin(), plain.end());
    const double t = *std::min_element(traced.begin(), traced.end());
    const bool ok = t - p < 5;
    std::printf("overhead: per run in sequences of %d against the fake, fastest of %d: in-process untraced "
                "%.2f ms, child processes traced %.2f ms, added %.2f ms (target < 5 ms) %s; medians %.2f and %.2f ms\n",
                kRuns, kRounds, p, t, t - p, ok ? "ok" : "MISSED", Median(plain), Median(traced));
    return ok;
}

struct CorpusRun {
    bool ran = false;
    double wallS = 0, conversionsS = 0;
};

CorpusRun RunCorpus(int jobs) {
    QTemporaryDir dir;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TTSPROBE_APPID", "5e2d7f19");
    env.remove("TTSCLIENT_FAULTS");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    const QString json = dir.filePath("report.json");
    const qint64 t0 = check::NowNs();
    p.start(CHECK_TOOL, {"--library", STANDIN_LIBRARY, "--corpus", "builtin", "--jobs", QString::number(jobs),
                         "--quiet", "--json", json});
    p.waitForFinished(600000);
    CorpusRun run;
    run.wallS = double(check::NowNs() - t0) / 1e9;
    QFile in(json);
    in.open(QIODevice::ReadOnly);
    const QJsonObject report = QJsonDocument::fromJson(in.readAll()).object();
    if (p.exitCode() != 0 || report["runs"].toArray().size() != 100) {
        std::printf("corpus --jobs %d: exit %d, %d runs\n%s", jobs, p.exitCode(),
                    int(report["runs"].toArray().size()), p.readAllStandardOutput().constData());
        return run;
    }
    for (const QJsonValue &r : report["runs"].toArray())
        run.conversionsS += r["metrics"]["conversion_ms"].toDouble() / 1000;
    run.ran = true;
    return run;
}

bool Corpus() {
    bool ok = true;
    for (const auto &[jobs, limit] : {std::pair{1, 1.3}, std::pair{2, 0.7}}) {
        const CorpusRun r = RunCorpus(jobs);
        if (!r.ran)
            return false;
        const double ratio = r.wallS / r.conversionsS;
        const bool met = ratio <= limit && r.wallS < 120;
        std::printf("corpus --jobs %d: 100 runs in %.1f s, their conversions %.1f s, ratio %.2f "
                    "(target <= %.1f, under 120 s) %s\n",
                    jobs, r.wallS, r.conversionsS, ratio, limit, met ? "ok" : "MISSED");
        ok = ok && met;
    }
    return ok;
}

// CPU seconds (user and system) of this process's reaped children and
// their reaped descendants: cutime and cstime of /proc/self/stat.
double ChildrenCpuS() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // Fields after the command's closing parenthesis, from field 3 on.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long cutime = 0, cstime = 0;
    for (int i = 3; i <= 17 && fields >> field; ++i) {
        if (i == 16)
            cutime = std::stoll(field);
        else if (i == 17)
            cstime = std::stoll(field);
    }
    return double(cutime + cstime) / double(::sysconf(_SC_CLK_TCK));
}

struct Tool {
    int exitCode = -1;
    double wallS = 0, cpuS = 0;
    QJsonObject report;
    QByteArray out;
};

Tool RunTool(const QStringList &args, const QMap<QString, QString> &vars) {
    QTemporaryDir dir;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TTSPROBE_APPID", "5e2d7f19");
    env.remove("TTSCLIENT_FAULTS");
    // The stand-in's session slots of this run's own, not the user's.
    env.insert("XDG_RUNTIME_DIR", dir.path());
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env.insert(it.key(), it.value());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    const QString json = dir.filePath("report.json");
    const double cpu0 = ChildrenCpuS();
    const qint64 t0 = check::NowNs();
    p.start(CHECK_TOOL, args + QStringList{"--quiet", "--json", json});
    p.waitForFinished(600000);
    Tool tool;
    tool.wallS = double(check::NowNs() - t0) / 1e9;
    tool.cpuS = ChildrenCpuS() - cpu0;
    tool.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    tool.out = p.readAllStandardOutput() + p.readAllStandardError();
    QFile in(json);
    in.open(QIODevice::ReadOnly);
    tool.report = QJsonDocument::fromJson(in.readAll()).object();
    return tool;
}

bool Cpu() {
    QTemporaryDir dir;
    QFile script(dir.filePath("script"));
    script.open(QIODevice::WriteOnly);
    script.write("fetch 3200 1\nfetch 0 1\nfetch 3200 2\n");
    script.close();
    // 320 runs, 32 at once: the five speakers, 64 repeats.
    constexpr int kRuns = 320, kRounds = 3;
    std::vector<double> perRun;
    for (int round = 0; round < kRounds; ++round) {
        const Tool t = RunTool({"--library", SCRIPT_FAKE, "--jobs", "32", "--repeat", "64", "--poll", "10", "你好"},
                               {{"CHECKFAKE_SCRIPT", script.fileName()}});
        if (t.exitCode != 0 || t.report["runs"].toArray().size() != kRuns) {
            std::printf("cpu: exit %d, %d runs\n%s", t.exitCode, int(t.report["runs"].toArray().size()),
                        t.out.constData());
            return false;
        }
        perRun.push_back(t.cpuS * 1000 / kRuns);
    }
    const double best = *std::min_element(perRun.begin(), perRun.end());
    const bool ok = best < 5;
    std::printf("cpu: %d runs at --jobs 32 against the fake, CPU time of the tool and its children per run, "
                "fastest of %d: %.2f ms (target < 5 ms) %s; median %.2f ms\n",
                kRuns, kRounds, best, ok ? "ok" : "MISSED", Median(perRun));
    return ok;
}

bool Ramp() {
    const Tool t = RunTool({"--library", STANDIN_LIBRARY, "--voice", "xiaoyan", "--ramp", "1,2,4,8,16,32"},
                           {{"TTSCLIENT_SERVICE", "online"}});
    const QJsonArray levels = t.report["ramp"].toArray();
    if (t.exitCode != 0 || levels.size() != 6) {
        std::printf("ramp: exit %d, %d levels\n%s", t.exitCode, int(levels.size()), t.out.constData());
        return false;
    }
    double slowest = 0;
    for (const QJsonValue &l : levels)
        slowest += l["slowest_ms"].toDouble() / 1000;
    const double ratio = t.wallS / slowest;
    const bool ok = ratio <= 1.3;
    std::printf("ramp: --ramp 1,2,4,8,16,32 against the online stand-in in %.2f s, the levels' slowest runs "
                "%.2f s, ratio %.2f (target <= 1.3) %s; capacity %s\n",
                t.wallS, slowest, ratio, ok ? "ok" : "MISSED",
                t.report["summary"]["capacity"].isDouble()
                    ? QByteArray::number(t.report["summary"]["capacity"].toInt()).constData()
                    : "none");
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (!what.isEmpty() && what != "overhead" && what != "corpus" && what != "cpu" && what != "ramp") {
        std::fprintf(stderr, "usage: check_bench [overhead|corpus|cpu|ramp]\n");
        return 2;
    }
    bool ok = true;
    if (what.isEmpty() || what == "overhead")
        ok = Overhead() && ok;
    if (what.isEmpty() || what == "corpus")
        ok = Corpus() && ok;
    if (what.isEmpty() || what == "cpu")
        ok = Cpu() && ok;
    if (what.isEmpty() || what == "ramp")
        ok = Ramp() && ok;
    return ok ? 0 : 1;
}
