/*
 * Computes the p-th percentile by linear interpolation over a sorted copy of the values.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace check {

std::optional<double> Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    // The rank runs from 0 to n-1. For four values and p = 50, rank is 1.5, giving the midpoint of
    // the second and third sorted values.
    const double rank = p / 100.0 * double(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double weight = rank - double(below);
    return values[below] + (values[above] - values[below]) * weight;
}

} // namespace check
