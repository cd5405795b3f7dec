// The audio checks of ttsprobe-check on real speech; exit status 1 when a
// target is missed.
//
//   audio_bench speed       the analysis of a run (loudness, true peak and
//                           every defect check, 500 ms blocks) takes at
//                           most 1.5 ms of CPU per second of audio over the
//                           builtin corpus and the five speakers
//   audio_bench calibrate   on the same outputs, cut into 20 ms and 500 ms
//                           blocks: no defect at all; and each fault a
//                           service makes (click, drop, repeat, cut, swap,
//                           dc:4000) on a block in speech (from the middle
//                           of each output of 4 s or more) is found alone,
//                           as its kind at its block, in 95 % of the
//                           outputs or more
//
// The outputs are the stand-in's, made once by ttsprobe-check --out-dir;
// a folder of WAVs given after the mode is used instead. Without a mode
// both run.
#include "audio/defects.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <vector>

namespace {

struct Output {
    QString name, path;
    std::vector<int16_t> samples;
};

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<int16_t> Read(const QString &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    std::vector<int16_t> s;
    if (!f || info.channels != 1)
        return s;
    s.resize(std::size_t(info.frames));
    s.resize(std::size_t(std::max<sf_count_t>(0, sf_readf_short(f, s.data(), info.frames))));
    sf_close(f);
    return s;
}

bool MakeOutputs(const QString &dir) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(CHECK_TOOL, {"--library", STANDIN_LIBRARY, "--corpus", "builtin", "--jobs", "4", "--poll", "10",
                         "--quiet", "--out-dir", dir});
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit) {
        std::fprintf(stderr, "audio_bench: ttsprobe-check did not finish\n");
        return false;
    }
    return true;
}

std::vector<Output> Load(const QString &dir) {
    std::vector<Output> outputs;
    for (const QFileInfo &f : QDir(dir).entryInfoList({"*.wav"}, QDir::Files, QDir::Name)) {
        Output o{f.completeBaseName(), f.filePath(), Read(f.filePath())};
        if (!o.samples.empty())
            outputs.push_back(std::move(o));
    }
    return outputs;
}

std::vector<long long> Cut(std::size_t samples, std::size_t block) {
    std::vector<long long> lengths;
    for (std::size_t at = 0; at < samples; at += block)
        lengths.push_back((long long)(std::min(block, samples - at) * 2));
    return lengths;
}

bool Speed(const std::vector<Output> &outputs) {
    double audioS = 0, cpuS = 0, worst = 0;
    QString worstName;
    for (const Output &o : outputs) {
        const double seconds = double(o.samples.size()) / 16000;
        const auto blocks = checkaudio::BlocksFromLengths(Cut(o.samples.size(), 8000));
        // as a run's child does it: read the file, measure, find defects
        const double start = CpuSeconds();
        const checkaudio::Analysis analysis = checkaudio::AnalyseFile(o.path, blocks, QString());
        const double cpu = CpuSeconds() - start;
        (void)analysis;
        audioS += seconds;
        cpuS += cpu;
        if (seconds > 5 && cpu / seconds > worst) {
            worst = cpu / seconds;
            worstName = o.name;
        }
    }
    const double perSecond = audioS > 0 ? cpuS * 1000 / audioS : 0;
    const bool ok = perSecond <= 1.5 && !outputs.empty();
    std::printf("speed: %zu outputs, %.1f s of audio analysed in %.1f ms of CPU: %.3f ms per second of audio "
                "(target 1.5); slowest long output %s at %.3f ms/s  %s\n",
                outputs.size(), audioS, cpuS * 1000, perSecond, qPrintable(worstName), worst * 1000,
                ok ? "ok" : "MISSED");
    return ok;
}

using Fault = std::function<void(std::vector<int16_t> &, std::vector<long long> &, std::size_t k)>;

// The k-th block's samples (from 0).
std::pair<std::size_t, std::size_t> Span(const std::vector<long long> &lengths, std::size_t k) {
    std::size_t a = 0;
    for (std::size_t i = 0; i < k; ++i)
        a += std::size_t(lengths[i] / 2);
    return {a, a + std::size_t(lengths[k] / 2)};
}

double BlockRms(const std::vector<int16_t> &s, std::size_t a, std::size_t b) {
    double sum = 0;
    for (std::size_t i = a; i < b; ++i)
        sum += double(s[i]) * s[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

bool Calibrate(const std::vector<Output> &outputs) {
    bool ok = true;
    for (std::size_t block : {320u, 8000u}) {
        int seams = 0, found = 0;
        std::map<QString, int> kinds;
        for (const Output &o : outputs) {
            const auto lengths = Cut(o.samples.size(), block);
            seams += int(lengths.size()) - 1;
            for (const auto &d : checkaudio::FindDefects(o.samples, 16000, checkaudio::BlocksFromLengths(lengths), QString())) {
                ++found;
                ++kinds[d.kind];
                std::printf("  false defect in %s: %s\n", qPrintable(o.name), qPrintable(checkaudio::DefectProblem(d)));
            }
        }
        std::printf("clean, %zu ms blocks: %d seams over %zu outputs, %d defects (target 0)  %s\n", block / 16, seams,
                    outputs.size(), found, found == 0 ? "ok" : "MISSED");
        ok = ok && found == 0;
    }

    // dc adds 4000 (12 % of full scale): a larger step at the seams is
    // also a click.
    const std::vector<std::pair<const char *, Fault>> faults = {
        {"click", [](auto &s, auto &l, std::size_t k) {
             const std::size_t a = Span(l, k).first;
             s[a] = s[a - 1] >= 0 ? -32767 : 32767;
         }},
        {"dropout", [](auto &s, auto &l, std::size_t k) {
             const auto [a, b] = Span(l, k);
             std::fill(s.begin() + long(a), s.begin() + long(b), 0);
         }},
        {"repeat", [](auto &s, auto &l, std::size_t k) {
             // the previous block delivered again in place of this one
             const auto [pa, pb] = Span(l, k - 1);
             const auto [a, b] = Span(l, k);
             std::vector<int16_t> out(s.begin(), s.begin() + long(a));
             out.insert(out.end(), s.begin() + long(pa), s.begin() + long(pb));
             out.insert(out.end(), s.begin() + long(b), s.end());
             s = out;
             l[k] = l[k - 1];
         }},
        {"truncated", [](auto &s, auto &l, std::size_t k) {
             s.resize(Span(l, k).second);
             l.resize(k + 1);
         }},
        {"noise", [](auto &s, auto &l, std::size_t k) {
             const auto [a, b] = Span(l, k);
             for (std::size_t i = a; i < b; ++i) {
                 const auto u = uint16_t(s[i]);
                 s[i] = int16_t(uint16_t(u << 8 | u >> 8));
             }
         }},
        {"dc_offset", [](auto &s, auto &l, std::size_t k) {
             const auto [a, b] = Span(l, k);
             for (std::size_t i = a; i < b; ++i)
                 s[i] = int16_t(std::clamp(s[i] + 4000, -32768, 32767));
         }},
    };
    for (std::size_t block : {320u, 8000u}) {
        for (const auto &[kind, fault] : faults) {
            int tried = 0, hit = 0;
            for (const Output &o : outputs) {
                if (o.samples.size() < 16000 * 4)
                    continue;
                std::vector<long long> lengths = Cut(o.samples.size(), block);
                // the first block in speech from the middle on: it, its
                // neighbours and 10 ms either side of its seams above
                // -30 dBFS
                std::size_t k = lengths.size() / 2;
                bool placed = false;
                for (; !placed && k + 2 < lengths.size(); ++k) {
                    bool loud = true;
                    for (std::size_t n : {k - 1, k, k + 1}) {
                        const auto [a, b] = Span(lengths, n);
                        loud = loud && BlockRms(o.samples, a, b) > 1036;
                    }
                    const auto [a, b] = Span(lengths, k);
                    for (std::size_t seam : {a, b})
                        loud = loud && BlockRms(o.samples, seam - 160, seam) > 1036 &&
                               BlockRms(o.samples, seam, seam + 160) > 1036;
                    placed = loud;
                }
                if (!placed)
                    continue;
                --k;
                std::vector<int16_t> s = o.samples;
                fault(s, lengths, k);
                const auto defects = checkaudio::FindDefects(s, 16000, checkaudio::BlocksFromLengths(lengths), QString());
                ++tried;
                const bool right = defects.size() == 1 && defects[0].kind == QLatin1String(kind) &&
                                   defects[0].block == int(k + 1);
                hit += right;
                if (!right) {
                    std::printf("  %s on block %zu of %s:", kind, k + 1, qPrintable(o.name));
                    for (const auto &d : defects)
                        std::printf(" [%s]", qPrintable(checkaudio::DefectProblem(d)));
                    std::printf("%s\n", defects.empty() ? " nothing found" : "");
                }
            }
            const bool met = tried > 0 && hit >= 0.95 * tried;
            std::printf("fault %-9s on a %zu ms block in speech: found alone at its block in %d of %d outputs "
                        "(target 95 %%)  %s\n",
                        kind, block / 16, hit, tried, met ? "ok" : "MISSED");
            ok = ok && met;
        }
    }
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QTemporaryDir scratch;
    QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : scratch.filePath("outputs");
    if (argc <= 2 && !MakeOutputs(dir))
        return 1;
    const std::vector<Output> outputs = Load(dir);
    bool ok = true;
    if (mode.isEmpty() || mode == "speed")
        ok = Speed(outputs) && ok;
    if (mode.isEmpty() || mode == "calibrate")
        ok = Calibrate(outputs) && ok;
    return ok ? 0 : 1;
}
