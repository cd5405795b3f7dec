// ttsprobe-check benchmarks; exit status 1 when a target is missed.
//
//   check_bench overhead   tracing and the child process add under 5 ms
//                          to a run against the scripted fake library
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

    // The window's conversion (text preparation and TextToWavFile) in this
    // process without an observer, and the same in a child with every call
    // traced through the pipe and the run's record built.
    std::vector<double> plain, traced;
    for (int i = 0; i < 41; ++i) {
        Quiet quiet;
        qint64 t0 = check::NowNs();
        speech::CurrentVoice = "xiaoyan";
        const std::string text = speech::PrepareText("你好").bytes;
        speech::TextToWavFile(text.c_str(), "plain.wav", quiet, quiet);
        plain.push_back(double(check::NowNs() - t0) / 1e6);

        check::RunPlan plan{"1", QStringLiteral("你好"), "xiaoyan", 1, dir.filePath("traced.wav")};
        t0 = check::NowNs();
        const auto outcome = check::RunChildren({check::ConversionTask(plan, kPollMs)}, {});
        const QJsonObject record = check::RunRecord(plan, outcome.front(), {}, std::nullopt, {}, {});
        traced.push_back(double(check::NowNs() - t0) / 1e6);
        if (record["calls"].toArray().size() != 9) {
            std::printf("overhead: the traced run made %d calls, expected 9\n",
                        int(record["calls"].toArray().size()));
            return false;
        }
    }
    // The fastest of each, as the other benchmarks do: the run the rest of
    // the machine disturbed least. The medians are shown beside them.
    const double p = *std::min_element(plain.begin(), plain.end());
    const double t = *std::min_element(traced.begin(), traced.end());
    const bool ok = t - p < 5;
    std::printf("overhead: run against the fake, fastest of 41: in-process untraced %.2f ms, "
                "child process traced %.2f ms, added %.2f ms (target < 5 ms) %s; medians %.2f and %.2f ms\n",
                p, t, t - p, ok ? "ok" : "MISSED", Median(plain), Median(traced));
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
