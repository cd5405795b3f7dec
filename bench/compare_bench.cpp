// The sound comparison of ttsprobe-check --baseline: its speed, and the
// figures its spectral threshold is calibrated on. Exit status 1 when a
// speed target is missed.
//
//   compare_bench speed       the builtin corpus over the five speakers,
//                             two runs of ttsprobe-check against the
//                             stand-in, compared output by output: under
//                             5 s in all; the paragraph's two outputs
//                             (about 120 s each) under 0.5 s
//   compare_bench calibrate   spectral distances of real stand-in outputs:
//                             a file with itself, two runs of the tool, the
//                             same text converted twice in one process, and
//                             every pair of speakers on the same text
//
// Without an argument both run.
#include "compare/baseline.h"
#include "compare/sound.h"
#include "corpus.h"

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
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char *const kVoices[] = {"xiaoyan", "xujiu", "xiaoping", "xiaojing", "xuxiaobao"};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One run of the tool over the builtin corpus, outputs kept in dir/name.
bool ToolRun(const QTemporaryDir &dir, const QString &name, QJsonObject *report) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TTSPROBE_LIBRARY", STANDIN_LIBRARY);
    env.insert("TTSPROBE_APPID", "5e2d7f19");
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(dir.path());
    tool.start(CHECK_TOOL, {"--corpus", "builtin", "--jobs", "2", "--poll", "10", "--quiet", "--out-dir", name,
                            "--json", name + ".json"});
    if (!tool.waitForFinished(600000) || tool.exitCode() != 0) {
        std::fprintf(stderr, "ttsprobe-check failed: %s\n", tool.readAllStandardError().constData());
        return false;
    }
    QFile in(dir.filePath(name + ".json"));
    in.open(QIODevice::ReadOnly);
    *report = QJsonDocument::fromJson(in.readAll()).object();
    return true;
}

compare::Sound Read(const QString &path) {
    compare::Sound s;
    std::string error;
    if (!compare::ReadSound(QFile::encodeName(path).toStdString(), &s, &error))
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(path), error.c_str());
    return s;
}

double Distance(const compare::Sound &a, const compare::Sound &b) {
    return compare::WarpedDistortion(compare::MelCepstra(a), compare::MelCepstra(b)).value_or(-1);
}

struct Spread {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char *what) const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        if (s.empty())
            return;
        std::printf("%-44s %5zu %8.3f %8.3f %8.3f\n", what, s.size(), s.front(), s[s.size() / 2], s.back());
    }
};

bool Speed(const QTemporaryDir &dir, const QJsonObject &older, const QJsonObject &newer) {
    QJsonArray runs = newer["runs"].toArray();
    double audio = 0;
    for (const QJsonValue &r : runs)
        audio += r["audio"]["seconds"].toDouble();
    const auto start = std::chrono::steady_clock::now();
    compare::CompareOutputs(&runs, dir.filePath("b"), older, compare::Limits{});
    const double all = Seconds(start);
    int compared = 0;
    for (const QJsonValue &r : runs)
        compared += r["change"]["spectral_distance_db"].isDouble();

    const compare::Sound a = Read(dir.filePath("a/paragraph-xiaoyan-1.wav")),
                         b = Read(dir.filePath("b/paragraph-xiaoyan-1.wav"));
    double pair = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t = std::chrono::steady_clock::now();
        compare::CompareSounds(a, b);
        pair = std::min(pair, Seconds(t));
    }
    const bool ok = compared == runs.size() && all < 5 && pair < 0.5;
    std::printf("comparison                 pairs  audio_s   wall_s  target\n");
    std::printf("builtin corpus, 5 speakers %5d %8.0f %8.3f  < 5 s\n", compared, audio, all);
    std::printf("two outputs of %5.1f s          2 %8.0f %8.3f  < 0.5 s (fastest of 3)\n", a.Seconds(),
                a.Seconds() + b.Seconds(), pair);
    std::printf("%s\n", ok ? "ok" : "MISSED");
    return ok;
}

struct Quiet final : speech::MessageSink, speech::Sleeper {
    void showMessage(const std::string &) override {}
    void sleep(std::chrono::milliseconds) override {}
};

void Calibrate(const QTemporaryDir &dir, const QJsonObject &older) {
    QList<check::Case> cases;
    QString error;
    check::LoadCorpus(check::BuiltinCorpusPath(), &cases, &error);
    Spread self, runsApart, nearMiss, anyPair;
    std::map<std::pair<int, int>, Spread> pairs;
    // case and speaker -> the output's name, as the tool kept it
    std::map<std::pair<QString, QString>, QString> names;
    for (const QJsonValue &r : older["runs"].toArray())
        names[{r["case"].toString(), r["voice"].toString()}] = r["output"].toString();
    for (const check::Case &c : cases) {
        std::vector<compare::Sound> voices;
        for (int v = 0; v < 5; ++v) {
            const QString name = names[{c.id, QString::fromLatin1(kVoices[v])}];
            const compare::Sound a = Read(dir.filePath("a/" + name)), b = Read(dir.filePath("b/" + name));
            self.add(Distance(a, a));
            runsApart.add(Distance(a, b));
            voices.push_back(a);
        }
        for (int v = 0; v < 5; ++v)
            for (int w = v + 1; w < 5; ++w) {
                const double d = Distance(voices[std::size_t(v)], voices[std::size_t(w)]);
                pairs[{v, w}].add(d);
                anyPair.add(d);
            }
    }
    // The same text and speaker a second time in one process: the engine
    // keeps its state between conversions, as a live service may.
    qputenv("TTSPROBE_LIBRARY", STANDIN_LIBRARY);
    qputenv("TTSPROBE_APPID", "5e2d7f19");
    Quiet quiet;
    for (const check::Case &c : cases)
        for (const char *voice : kVoices) {
            const speech::PreparedText text = speech::PrepareText(c.text.toStdString());
            speech::CurrentVoice = voice;
            const QString first = dir.filePath("first.wav"), second = dir.filePath("second.wav");
            speech::TextToWavFile(text.bytes.c_str(), QFile::encodeName(first).constData(), quiet, quiet);
            speech::TextToWavFile(text.bytes.c_str(), QFile::encodeName(second).constData(), quiet, quiet);
            nearMiss.add(Distance(Read(first), Read(second)));
        }
    std::printf("\nspectral distance, dB                        pairs      min   median      max\n");
    self.print("a file with itself");
    runsApart.print("two runs of ttsprobe-check");
    nearMiss.print("converted twice in one process");
    anyPair.print("two speakers, same text (all pairs)");
    for (const auto &[pair, spread] : pairs) {
        const std::string what = std::string("  ") + kVoices[pair.first] + " / " + kVoices[pair.second];
        spread.print(what.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    const bool all = argc < 2;
    const bool speed = all || std::strcmp(argv[1], "speed") == 0;
    const bool calibrate = all || std::strcmp(argv[1], "calibrate") == 0;
    QTemporaryDir dir;
    QJsonObject older, newer;
    if (!ToolRun(dir, "a", &older) || !ToolRun(dir, "b", &newer))
        return 1;
    bool ok = true;
    if (speed)
        ok = Speed(dir, older, newer);
    if (calibrate)
        Calibrate(dir, older);
    return ok ? 0 : 1;
}
