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
//
// Without an argument both run.
#include "children.h"
#include "runs.h"

#include "speech/uSpeech.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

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

} // namespace

int main(int argc, char **argv) {
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (!what.isEmpty() && what != "overhead" && what != "corpus") {
        std::fprintf(stderr, "usage: check_bench [overhead|corpus]\n");
        return 2;
    }
    bool ok = true;
    if (what.isEmpty() || what == "overhead")
        ok = Overhead() && ok;
    if (what.isEmpty() || what == "corpus")
        ok = Corpus() && ok;
    return ok ? 0 : 1;
}
