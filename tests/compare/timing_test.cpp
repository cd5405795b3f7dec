// The timing rule: (old runs, new runs) -> regression or not.
#include "timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<double> Plus(std::vector<double> v, double add) {
    for (double &x : v)
        x += add;
    return v;
}

TEST(Timing, RegressionTable) {
    const std::vector<double> ten{20, 21, 22, 23, 24, 25, 26, 27, 28, 29}; // median 24.5
    struct Row {
        const char *name;
        std::vector<double> older, newer;
        double floor;
        bool regression, tested;
    };
    const Row rows[] = {
        {"same", ten, ten, 5, false, true},
        {"slowerBy20ms", ten, Plus(ten, 20), 5, true, true},
        // +82 % but 2 ms: under the floor
        {"underTheFloor", {2, 2.1, 2.2, 2.3, 2.4, 2.5}, {4, 4.1, 4.2, 4.3, 4.4, 4.5}, 5, false, true},
        // significant and 10 ms, but only +8 %
        {"underTheTolerance", Plus(ten, 100), Plus(ten, 110), 5, false, true},
        // median +50 %, +10 ms, but the two overlap: p = 0.32
        {"notSignificant", {10, 30, 10, 30, 10, 30, 10, 30, 10, 30}, {10, 30, 30, 10, 30, 30, 10, 30, 30, 30}, 5,
         false, true},
        {"faster", Plus(ten, 20), ten, 5, false, true},
        // 4 runs a side cannot reach p < 0.01: the median and the floor decide
        {"fewRunsSlower", {20, 21, 22, 23}, {40, 41, 42, 43}, 5, true, false},
        {"fewRunsUnderTheFloor", {20, 21, 22, 23}, {24, 25, 26, 27}, 5, false, false},
        // the RTF floor
        {"rtfUnderItsFloor", {0.003, 0.003, 0.003, 0.003, 0.003}, {0.006, 0.006, 0.006, 0.006, 0.006}, 0.01, false,
         true},
        {"rtfOverItsFloor", {0.03, 0.03, 0.03, 0.03, 0.03}, {0.06, 0.06, 0.06, 0.06, 0.06}, 0.01, true, true},
    };
    for (const Row &r : rows) {
        const auto v = compare::JudgeTiming(r.older, r.newer, {0.01, 20, r.floor});
        ASSERT_TRUE(v) << r.name;
        EXPECT_EQ(v->regression, r.regression) << r.name;
        EXPECT_EQ(v->p.has_value(), r.tested) << r.name;
    }
    EXPECT_FALSE(compare::JudgeTiming({}, ten, {}));
}

TEST(Timing, SidesAndChange) {
    const auto v = compare::JudgeTiming({10, 20, 30, 40, 50}, {20, 40, 60, 80, 100}, {});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->older.runs, 5u);
    EXPECT_DOUBLE_EQ(v->older.median, 30);
    EXPECT_DOUBLE_EQ(v->older.p95, 48);
    EXPECT_DOUBLE_EQ(v->newer.median, 60);
    EXPECT_DOUBLE_EQ(*v->changePct, 100);
}

TEST(Timing, RepeatsNeeded) {
    EXPECT_EQ(compare::RepeatsNeeded(1, 0.01), 5);  // 1 / C(10, 5) = 0.004
    EXPECT_EQ(compare::RepeatsNeeded(2, 0.01), 3);  // 1 / C(8, 4) = 0.014; 1 / C(12, 6) = 0.001
    EXPECT_EQ(compare::RepeatsNeeded(20, 0.01), 1);
    EXPECT_EQ(compare::RepeatsNeeded(1, 0.05), 4);  // 1 / C(6, 3) = 0.05 is not below it
}

} // namespace
