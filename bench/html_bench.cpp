// Drawing the HTML report of ttsprobe-check: 100 runs of 5 s of audio each
// (20 cases x 5 speakers), from a hand-made report and generated outputs.
// Prints the fastest of three drawings and the page's size; exits 1 when
// drawing takes 5 s or more, or the page is 5 MiB or more.
#include "htmlreport.h"
#include "reportfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    constexpr int kCases = 20;
    constexpr double kSeconds = 5.0;
    constexpr double kTargetS = 5.0;
    constexpr qint64 kTargetBytes = 5 * 1024 * 1024;
    const char *voices[] = {"xiaoyan", "xujiu", "xiaoping", "xiaojing", "xiaofeng"};

    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QJsonArray runs;
    unsigned seed = 1;
    for (int c = 1; c <= kCases; ++c) {
        for (const char *voice : voices) {
            const QString name = QStringLiteral("%1-%2-1.wav").arg(c).arg(QLatin1String(voice));
            if (!fixture::WriteWav(QDir(out).filePath(name),
                                   fixture::Speechlike(kSeconds, 0.2, 0.3, 16000, seed++))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
                return 2;
            }
            // Every tenth run fails, so some sections are open.
            const bool ok = runs.size() % 10 != 3;
            QJsonObject run =
                fixture::Run(QString::number(c), QLatin1String(voice), ok, name,
                             QStringLiteral("first audio 1500 ms over --max-first-audio 1000"));
            run[QStringLiteral("calls")] = fixture::Calls(36);
            runs.append(run);
        }
    }
    const QJsonObject report = fixture::Report(runs, out);
    const QString page = dir.filePath("report.html");

    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        QString error;
        if (!checkhtml::WriteHtmlReport(report, page, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    const qint64 size = QFileInfo(page).size();
    std::printf("html report: %d runs of %.0f s audio\n", int(runs.size()), kSeconds);
    std::printf("  drawing  %.2f s   (target under %.0f s)\n", best, kTargetS);
    std::printf("  page     %.2f MiB (target under 5 MiB)\n", double(size) / 1048576.0);
    int status = 0;
    if (best >= kTargetS) {
        std::printf("  MISSED: drawing took %.2f s\n", best);
        status = 1;
    }
    if (size >= kTargetBytes) {
        std::printf("  MISSED: the page is %.2f MiB\n", double(size) / (1024 * 1024));
        status = 1;
    }
    return status;
}
