// Leaks: one child runs many conversions in a row, each loading and
// unloading the library as the window does, and samples what the process
// holds after each; what the library keeps after unloading adds up there.
#pragma once

#include "children.h"
#include "runs.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace check {

// What the process holds after a conversion.
struct SoakSample {
    qint64 rssKb = 0;
    int fds = 0;
    int threads = 0;
    int libraryMaps = 0; // mappings of the library file, still present after unloading
};

// Reads the calling process's sample from /proc/self; libraryFile is the
// library's canonical path.
SoakSample SampleSelf(const QByteArray &libraryFile);

// The least-squares slope of values against their index, over the second
// half of them (all of them when the half holds fewer than two); nothing
// for fewer than two values.
std::optional<double> SecondHalfSlope(const std::vector<double> &values);

struct SoakLimits {
    double maxLeakKb = 16;  // memory growth per conversion
    int maxGrowth = 2;      // descriptors or threads above their level after the first conversion
};

// The soak's record from its samples and the conversions' failures:
// conversions, samples, rss_kb_per_conversion, fd_growth, thread_growth,
// ok and problems (with the figures).
QJsonObject SoakRecord(int conversions, const std::vector<SoakSample> &samples, const QStringList &failures,
                       const SoakLimits &limits);

// The child's part: conversions conversions of plans in turn (their texts
// prepared before the turn), each followed by a sample. libraryFile is the
// library's canonical path, as /proc/self/maps shows it.
ChildTask SoakTask(const std::vector<RunPlan> &plans, int conversions, int pollMs, const QByteArray &libraryFile);

// The soak's record from the child's outcome.
QJsonObject SoakOutcome(int conversions, const ChildOutcome &outcome, double timeoutS, const SoakLimits &limits,
                        bool *loggedIn);

// The stdout lines of the report's soak, or empty.
QString SoakText(const QJsonObject &report);

} // namespace check
