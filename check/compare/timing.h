// Whether a timing figure of one speaker got worse: significantly, by
// more than a share of it, and by more than an absolute floor.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace compare {

struct Side {
    std::size_t runs = 0;
    double median = 0;
    double p95 = 0;
};

struct TimingRule {
    double significance = 0.01; // the U test's p must be below it
    double tolerancePct = 20;   // the median worse by more than this share
    double floor = 5;           // and by more than this, in the figure's unit
};

struct TimingVerdict {
    Side older, newer;
    std::optional<double> changePct; // of the median; none when the old median is 0
    std::optional<double> p;         // none when the samples are too small for the test
    bool regression = false;
};

// Whether samples of these sizes can reach p < significance at all.
bool CanShowSignificance(std::size_t n1, std::size_t n2, double significance);

// Nothing when either side has no value. With samples too small for the
// test (CanShowSignificance false) the median and the floor decide alone.
std::optional<TimingVerdict> JudgeTiming(const std::vector<double> &older, const std::vector<double> &newer,
                                         const TimingRule &rule);

// The smallest --repeat that lets `cases` cases per speaker on each side
// reach p < significance.
int RepeatsNeeded(std::size_t cases, double significance);

} // namespace compare
