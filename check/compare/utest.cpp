#include "utest.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace compare {

namespace {

std::vector<double> Finite(const std::vector<double> &values) {
    std::vector<double> kept;
    kept.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v))
            kept.push_back(v);
    return kept;
}

} // namespace

double SmallestP(std::size_t n1, std::size_t n2) {
    // C(n1 + n2, k) built up as a product; in log form so that large
    // samples do not overflow.
    const std::size_t k = std::min(n1, n2), n = n1 + n2;
    double logC = 0;
    for (std::size_t i = 1; i <= k; ++i)
        logC += std::log(double(n - k + i)) - std::log(double(i));
    return std::exp(-logC);
}

UTest MannWhitneyGreater(const std::vector<double> &olderIn, const std::vector<double> &newerIn) {
    const std::vector<double> older = Finite(olderIn), newer = Finite(newerIn);
    UTest result;
    const std::size_t n1 = older.size(), n2 = newer.size(), n = n1 + n2;
    if (n1 == 0 || n2 == 0)
        return result;

    // Pooled values with their side; ranks 1..n, tied values share the
    // mean of their ranks. Twice the mean rank is an integer (first + last).
    std::vector<std::pair<double, bool>> pooled; // value, from the newer side
    pooled.reserve(n);
    for (double v : older)
        pooled.emplace_back(v, false);
    for (double v : newer)
        pooled.emplace_back(v, true);
    std::sort(pooled.begin(), pooled.end());
    std::vector<long> twiceRank(n);
    double tieTerm = 0; // sum of t^3 - t over groups of t tied values
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && pooled[j + 1].first == pooled[i].first)
            ++j;
        for (std::size_t k = i; k <= j; ++k)
            twiceRank[k] = long(i + 1) + long(j + 1);
        const double t = double(j - i + 1);
        tieTerm += t * t * t - t;
        i = j + 1;
    }
    long twiceSum = 0; // twice the newer sample's rank sum
    for (std::size_t i = 0; i < n; ++i)
        if (pooled[i].second)
            twiceSum += twiceRank[i];
    result.u = double(twiceSum) / 2 - double(n2) * double(n2 + 1) / 2;

    if (n1 <= kExactLimit && n2 <= kExactLimit) {
        // ways[k][s]: subsets of k of the pooled items whose doubled ranks
        // sum to s. Counts reach C(40, 20) ~ 1.4e11, exact in a double.
        const long maxSum = 2 * long(n) * long(n + 1) / 2;
        std::vector<std::vector<double>> ways(n2 + 1, std::vector<double>(std::size_t(maxSum) + 1, 0));
        ways[0][0] = 1;
        for (std::size_t i = 0; i < n; ++i) {
            const long r = twiceRank[i];
            for (std::size_t k = std::min(i + 1, n2); k >= 1; --k) {
                std::vector<double> &to = ways[k];
                const std::vector<double> &from = ways[k - 1];
                for (long s = maxSum; s >= r; --s)
                    to[std::size_t(s)] += from[std::size_t(s - r)];
            }
        }
        double atLeast = 0, all = 0;
        for (long s = 0; s <= maxSum; ++s) {
            all += ways[n2][std::size_t(s)];
            if (s >= twiceSum)
                atLeast += ways[n2][std::size_t(s)];
        }
        result.p = atLeast / all;
        result.exact = true;
        return result;
    }

    const double mean = double(n1) * double(n2) / 2;
    const double variance =
        double(n1) * double(n2) / 12 * (double(n + 1) - tieTerm / (double(n) * double(n - 1)));
    if (variance <= 0) { // every value the same
        result.p = 1;
        return result;
    }
    const double z = (result.u - mean - 0.5) / std::sqrt(variance);
    result.p = std::min(1.0, 0.5 * std::erfc(z / std::sqrt(2.0)));
    return result;
}

} // namespace compare
