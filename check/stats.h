// Percentiles of the figures in the summary.
#pragma once

#include <optional>
#include <vector>

namespace check {

// The p-th percentile (0 to 100) by linear interpolation between the two
// closest ranks of the sorted values; nothing for no values.
std::optional<double> Percentile(std::vector<double> values, double p);

} // namespace check
