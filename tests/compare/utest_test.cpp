// The U test against literal tables: exact p of small samples (with and
// without ties, and the published critical values of n1 = n2 = 8), and the
// normal approximation of larger ones.
#include "utest.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using compare::MannWhitneyGreater;

struct Row {
    const char *name;
    std::vector<double> older, newer;
    double u, p;
    bool exact;
};

std::vector<double> Repeated(std::initializer_list<std::pair<double, int>> groups) {
    std::vector<double> v;
    for (const auto &[value, times] : groups)
        v.insert(v.end(), std::size_t(times), value);
    return v;
}

std::vector<double> Range(int from, int to) {
    std::vector<double> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

TEST(UTest, LiteralTable) {
    const Row rows[] = {
        // every newer above every older: 1 / C(6, 3)
        {"separated3", {1, 2, 3}, {4, 5, 6}, 9, 0.05, true},
        {"oneSwap3", {1, 2, 4}, {3, 5, 6}, 8, 0.1, true},
        {"newerSmaller", {4, 5, 6}, {1, 2, 3}, 0, 1, true},
        // 1 / C(10, 5); 1 / C(8, 4) cannot reach 0.01
        {"separated5", {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 25, 1.0 / 252, true},
        {"separated4", {1, 2, 3, 4}, {5, 6, 7, 8}, 16, 1.0 / 70, true},
        // n1 = n2 = 8: the one-sided critical value at 0.01 is U = 9 for the
        // smaller side, so 64 - 9 = 55 is significant and 54 is not
        {"critical8", Range(1, 9), {0.5, 7.5, 9, 10, 11, 12, 13, 14}, 55, 0.007381507381507382, true},
        {"belowCritical8", Range(1, 9), {0.5, 6.5, 9, 10, 11, 12, 13, 14}, 54, 0.010334110334110334, true},
        // ties: the exact distribution over the mid-ranks
        {"tiesTiny", {1, 2}, {2, 3}, 3.5, 1.0 / 3, true},
        {"ties5", {10, 20, 20, 30, 30}, {20, 30, 30, 40, 40}, 20, 0.09523809523809523, true},
        {"allTied", {7, 7, 7}, {7, 7}, 3, 1, true},
        // above the exact limit: normal approximation, continuity corrected
        {"separated25", Range(0, 25), Range(25, 50), 625, 7.078281124247817e-10, false},
        {"ties25", Repeated({{10, 8}, {11, 8}, {12, 9}}), Repeated({{11, 8}, {12, 8}, {13, 9}}), 485,
         0.00024841754973424355, false},
        {"allTied25", Repeated({{5, 25}}), Repeated({{5, 25}}), 312.5, 1, false},
    };
    for (const Row &r : rows) {
        const compare::UTest t = MannWhitneyGreater(r.older, r.newer);
        EXPECT_DOUBLE_EQ(t.u, r.u) << r.name;
        EXPECT_NEAR(t.p, r.p, r.p * 1e-9 + 1e-15) << r.name;
        EXPECT_EQ(t.exact, r.exact) << r.name;
    }
}

TEST(UTest, EmptyOrNonFiniteValues) {
    EXPECT_EQ(MannWhitneyGreater({}, {1, 2}).p, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // the NaN is left out: the same as {1, 2, 3} against {4, 5, 6}
    EXPECT_DOUBLE_EQ(MannWhitneyGreater({1, nan, 2, 3}, {4, 5, 6}).p, 0.05);
}

TEST(UTest, SmallestP) {
    EXPECT_NEAR(compare::SmallestP(4, 4), 1.0 / 70, 1e-12);
    EXPECT_NEAR(compare::SmallestP(5, 5), 1.0 / 252, 1e-12);
    EXPECT_NEAR(compare::SmallestP(1, 9), 0.1, 1e-12);
}

} // namespace
