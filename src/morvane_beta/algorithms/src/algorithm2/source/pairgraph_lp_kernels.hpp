// Native loops of pairgraph_lp: the inverse-square vote of one vertex.
//
// Plain C++ over memory.  The neighbour and weight rows of a vertex are runs with `size()` and
// `operator[]`: arrays that `to_numpy` returned (the generic path, read at any alignment and stride)
// or a wrapper's own storage (the native path).
#pragma once

#include "buffer.hpp"
#include "kernel.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pairgraph_lp_kernels {

// The current labels: the caller's int32 memory itself, contiguous, at any alignment.
struct LabelArray {
  char* base = nullptr;
  int32_t n = 0;

  int32_t operator[](int32_t i) const noexcept { return mv::load_at<int32_t>(base, sizeof(int32_t), i); }
  void set(int32_t i, int32_t v) const noexcept { mv::store<int32_t>(base + static_cast<std::ptrdiff_t>(i) * 4, v); }
};

// The same labels with a bit per vertex telling which are not -1, kept beside them: a test of a bit
// (the bits of a million vertices fit in a core's cache) replaces the read of a scattered label for
// every neighbour that is unlabeled.  Valid while every write goes through `set`.
class TrackedLabels {
 public:
  explicit TrackedLabels(const LabelArray& labels)
      : n(labels.n), labels_(labels), bits_((static_cast<std::size_t>(labels.n) + 63) / 64) {
    for (int32_t i = 0; i < n; ++i)
      if (labels_[i] != -1) bits_[static_cast<std::size_t>(i) >> 6] |= uint64_t{1} << (i & 63);
  }

  int32_t n;
  int32_t operator[](int32_t i) const noexcept { return labeled(i) ? labels_[i] : -1; }
  void set(int32_t i, int32_t v) noexcept {
    labels_.set(i, v);
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (v != -1)
      bits_[static_cast<std::size_t>(i) >> 6] |= bit;
    else
      bits_[static_cast<std::size_t>(i) >> 6] &= ~bit;
  }

 private:
  bool labeled(int32_t i) const noexcept { return (bits_[static_cast<std::size_t>(i) >> 6] >> (i & 63)) & 1; }
  LabelArray labels_;
  std::vector<uint64_t> bits_;
};

// Label totals of one vertex, kept in the order in which the labels were first met.
// Vertices have few distinct neighbour labels, so a linear search beats hashing here.
class Votes {
 public:
  void clear() noexcept { totals_.clear(); }

  void add(int32_t label, double vote) {
    for (auto& entry : totals_) {
      if (entry.first == label) {
        entry.second += vote;
        return;
      }
    }
    totals_.emplace_back(label, vote);
  }

  // Winner: the first inserted label whose total is strictly greater than every earlier candidate,
  // starting from (-1, -1.0).  Ties go to the label inserted first; NaN never wins.
  void winner(int32_t& best_label, double& best_score) const noexcept {
    best_score = -1.0;
    best_label = -1;
    for (const auto& entry : totals_) {
      if (entry.second > best_score) {
        best_score = entry.second;
        best_label = entry.first;
      }
    }
  }

 private:
  std::vector<std::pair<int32_t, double>> totals_;
};

// Gathers the votes of vertex `vertex`: each neighbour whose current label is not -1 adds (1/w)^2 for
// its label, w being the float32 weight at the same position widened to double.  A weight of 0 gives
// an infinite vote and a NaN weight a NaN vote, exactly as computed.  A neighbour id outside 0..n-1
// (Fault::NeighbourId), or a labeled neighbour without a weight at its position (Fault::ShortWeights),
// stops the scan and is reported instead of being read.  `labels` is a LabelArray or a TrackedLabels.
template <class Ids, class Weights, class Labels>
mv::KernelError gather_votes(int32_t vertex, const Ids& neighbors, const Weights& weights, const Labels& labels,
                             Votes& votes) {
  votes.clear();
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(neighbors.size());
  const std::ptrdiff_t w_count = static_cast<std::ptrdiff_t>(weights.size());
  for (std::ptrdiff_t j = 0; j < count; ++j) {
    const int32_t neighbor = mv::low32(neighbors[j]);
    if (neighbor < 0 || neighbor >= labels.n) return mv::fail(mv::Fault::NeighbourId, neighbor, vertex, labels.n);
    const int32_t label = labels[neighbor];
    if (label == -1) continue;
    if (j >= w_count) return mv::fail(mv::Fault::ShortWeights, vertex, j, count);
    const double weight = static_cast<double>(weights[j]);
    const double inv = 1.0 / weight;
    votes.add(label, inv * inv);
  }
  return {};
}

}  // namespace pairgraph_lp_kernels
