/*
 * Judges one timing figure of one speaker. JudgeTiming drops non-finite values and summarizes each
 * side by count, median and 95th percentile. A regression needs the median worse by more than the
 * tolerance share and the absolute floor, and also a one-sided Mann-Whitney test when the sample
 * sizes allow one. CanShowSignificance and RepeatsNeeded use SmallestP to tell whether such a p
 * can be reached at all.
 */
#include "timing.h"

#include "utest.h"

#include "stats.h"

#include <cmath>

namespace compare {

namespace {

std::vector<double> Finite(const std::vector<double> &values) {
    std::vector<double> kept;
    for (double v : values)
        if (std::isfinite(v))
            kept.push_back(v);
    return kept;
}

Side Describe(const std::vector<double> &values) {
    // JudgeTiming calls this only after making sure values is not empty, which the dereferences
    // rely on.
    return Side{values.size(), *check::Percentile(values, 50), *check::Percentile(values, 95)};
}

} // namespace

bool CanShowSignificance(std::size_t n1, std::size_t n2, double significance) {
    // With 5 and 5 values the smallest p is 1 / C(10, 5) = 1/252, about 0.004, below 0.01; with 4
    // and 4 it is 1/70, about 0.014, which no data could push under 0.01.
    return n1 > 0 && n2 > 0 && SmallestP(n1, n2) < significance;
}

std::optional<TimingVerdict> JudgeTiming(const std::vector<double> &olderIn, const std::vector<double> &newerIn,
                                         const TimingRule &rule) {
    const std::vector<double> older = Finite(olderIn), newer = Finite(newerIn);
    if (older.empty() || newer.empty())
        return std::nullopt;
    TimingVerdict v;
    v.older = Describe(older);
    v.newer = Describe(newer);
    const double worse = v.newer.median - v.older.median;
    bool shareExceeded = false;
    if (v.older.median > 0) {
        v.changePct = (v.newer.median / v.older.median - 1) * 100;
        shareExceeded = *v.changePct > rule.tolerancePct;
    } else {
        // With a zero old median any increase counts as exceeding the share, and the floor
        // decides: 0 to 3 ms with a 5 ms floor is no regression.
        shareExceeded = worse > 0;
    }
    // Older median 100 ms and newer 125 ms give +25 %, over 20 %, and 25 ms, over the 5 ms floor.
    const bool medianWorse = shareExceeded && worse > rule.floor;
    if (CanShowSignificance(older.size(), newer.size(), rule.significance)) {
        v.p = MannWhitneyGreater(older, newer).p;
        v.regression = *v.p < rule.significance && medianWorse;
    } else {
        // Too small to test: p stays unset and the medians alone decide.
        v.regression = medianWorse;
    }
    return v;
}

int RepeatsNeeded(std::size_t cases, double significance) {
    if (cases == 0)
        return 1;
    // At 0.01, one case needs 5 repeats (5 against 5) and two cases need 3 (6 against 6); the
    // search gives up at 1000.
    for (int r = 1; r < 1000; ++r)
        if (CanShowSignificance(cases * std::size_t(r), cases * std::size_t(r), significance))
            return r;
    return 1000;
}

} // namespace compare
