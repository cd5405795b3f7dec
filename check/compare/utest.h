// The one-sided Mann-Whitney U test: are the newer values larger than the
// older ones, beyond what chance gives two samples of one distribution?
#pragma once

#include <cstddef>
#include <vector>

namespace compare {

struct UTest {
    double u = 0;      // pairs (older, newer) with newer > older; a tie counts one half
    double p = 1;      // P(U >= u) with no difference between the two
    bool exact = false; // p from the exact distribution, else the normal approximation
};

// Both samples up to this size: the exact distribution of U given the ties
// (all ways of drawing the newer sample's ranks from the pooled ranks).
// Above it: the normal approximation with tie correction and continuity
// correction.
inline constexpr std::size_t kExactLimit = 20;

// One-sided: small p when newer tends to be larger. Values that are not
// finite are left out. Empty on either side gives u 0 and p 1.
UTest MannWhitneyGreater(const std::vector<double> &older, const std::vector<double> &newer);

// The smallest p any samples of these sizes can give: every newer value
// above every older one, no ties. 1 / C(n1 + n2, n1).
double SmallestP(std::size_t n1, std::size_t n2);

} // namespace compare
