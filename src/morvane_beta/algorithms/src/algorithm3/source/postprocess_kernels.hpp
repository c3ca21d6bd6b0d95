// Native helpers of the cluster merging and noise relabelling (module
// postprocess): plain C++ over raw arrays, no Python objects.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace postprocess_kernels {

// The distinct values in ascending order.
inline std::vector<int32_t> distinct_sorted(std::vector<int32_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Row indices grouped by value: for the k-th entry of `keys` (ascending,
// distinct, covering every value), rows[start[k] .. start[k + 1]) are the
// indices i with values[i] == keys[k], in ascending order.
struct Groups {
  std::vector<int64_t> start;
  std::vector<int64_t> rows;
};

inline Groups group_rows(const std::vector<int32_t>& values, const std::vector<int32_t>& keys) {
  Groups g;
  g.start.assign(keys.size() + 1, 0);
  std::vector<size_t> slot(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t k = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), values[i]) - keys.begin());
    slot[i] = k;
    ++g.start[k + 1];
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    g.start[k + 1] += g.start[k];
  }
  std::vector<int64_t> fill(g.start.begin(), g.start.end() - 1);
  g.rows.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    g.rows[static_cast<size_t>(fill[slot[i]]++)] = static_cast<int64_t>(i);
  }
  return g;
}

// For every column j of the row-major matrix dist (candidates x targets), the
// row of the first strictly smallest distance, candidates taken in row order
// starting from an infinite best; a NaN or infinite distance is never taken.
// Columns where no candidate is taken get -1.
inline void nearest_rows(const double* dist, size_t candidates, size_t targets, int64_t* best_row) {
  std::vector<double> best(targets, std::numeric_limits<double>::infinity());
  std::fill(best_row, best_row + targets, int64_t{-1});
  for (size_t r = 0; r < candidates; ++r) {
    const double* row = dist + r * targets;
    for (size_t j = 0; j < targets; ++j) {
      if (row[j] < best[j]) {
        best[j] = row[j];
        best_row[j] = static_cast<int64_t>(r);
      }
    }
  }
}

// True when none of the `count` values is NaN or infinite.
inline bool all_finite(const double* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace postprocess_kernels
