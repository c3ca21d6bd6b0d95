// Native hot loops of the seeded density clustering (module densegrow).
//
// Plain C++ over raw arrays: no Python objects, no reference counting. The module glue converts the
// eps-neighbourhoods into the compressed layout below and calls run_seeded_passes when the module's
// own expand_cluster is the one the passes would call; the result is identical to growing every
// cluster through expand_cluster (the generic path).
//
// The loops report their progress to a `poll` object (`poll.tick(work)`), through which the glue
// checks for signals at a bounded interval; it may throw, and then the loops simply unwind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace densegrow_kernels {

// Neighbourhoods in compressed-row form: the neighbours of point i are
// indices[offsets[i] .. offsets[i + 1]), every index in [0, n).
struct Neighbourhoods {
  std::vector<int64_t> offsets;  // n + 1 entries, offsets[0] == 0
  std::vector<int32_t> indices;

  int64_t size_of(int32_t i) const { return offsets[static_cast<size_t>(i) + 1] - offsets[static_cast<size_t>(i)]; }
};

// The arrays the passes read and write: `labels` (at least n entries, negative = unlabeled) is only
// read; `cluster_labels` starts all -1 and `visited` all 0.
struct PassArrays {
  const int32_t* labels;
  int32_t* cluster_labels;
  int8_t* visited;
};

// Grows one cluster from `seed` (which must not be owned: flag 0 or cluster label -1) over the
// neighbourhoods, writing `cluster_id` and the flag 1 for every point taken.
//
// A point is owned when its flag is set and its cluster label is not -1. A point walks on when it is
// labeled (label >= 0) or is a core point (neighbourhood size >= min_samples); it then reaches every
// neighbour that is unlabeled or carries `cluster_id` as its label. The set of points taken does not
// depend on the order in which they are taken, so a point is taken as soon as it is reached (not when
// it leaves the queue): each point enters the queue at most once, and the written state equals that
// of the queue walk that takes points when they leave it. `cluster_id` must not be -1.
template <class Poll>
void grow_cluster(int32_t seed, int32_t cluster_id, int32_t min_samples, const Neighbourhoods& nb, const PassArrays& a,
                  std::vector<int32_t>& queue, Poll& poll) {
  const int64_t* offsets = nb.offsets.data();
  const int32_t* indices = nb.indices.data();
  const int32_t* labels = a.labels;
  int32_t* cluster_labels = a.cluster_labels;
  int8_t* visited = a.visited;
  queue.clear();
  visited[seed] = 1;
  cluster_labels[seed] = cluster_id;
  queue.push_back(seed);
  for (size_t head = 0; head < queue.size(); ++head) {
    const int32_t current = queue[head];
    const int64_t begin = offsets[current];
    const int64_t end = offsets[static_cast<size_t>(current) + 1];
    poll.tick(static_cast<uint64_t>(end - begin) + 1);
    if (!(labels[current] >= 0 || end - begin >= static_cast<int64_t>(min_samples))) {
      continue;  // border point: belongs to the cluster, reaches nothing
    }
    for (int64_t k = begin; k < end; ++k) {
      const int32_t idx = indices[k];
      const int32_t label = labels[idx];
      if (label >= 0 && label != cluster_id) {
        continue;  // another class: never taken
      }
      if (visited[idx] != 0 && cluster_labels[idx] != -1) {
        continue;  // owned already (by this cluster or an earlier one)
      }
      visited[idx] = 1;
      cluster_labels[idx] = cluster_id;
      queue.push_back(idx);
    }
  }
}

// The three passes of the seeded density clustering over points 0 .. n-1:
//   - first, labeled points that are not core points, in index order, each growing a cluster with
//     its own label;
//   - then labeled core points, likewise;
//   - last, unlabeled points: a non-core point is flagged and left as noise (-1), a core point grows
//     a cluster numbered -2, -3, ... in discovery order.
template <class Poll>
void run_seeded_passes(int32_t n, int32_t min_samples, const Neighbourhoods& nb, const PassArrays& a, Poll& poll) {
  const int32_t* labels = a.labels;
  const int64_t core = static_cast<int64_t>(min_samples);
  std::vector<int32_t> queue;
  for (int32_t i = 0; i < n; ++i) {
    poll.tick(1);
    if (a.visited[i] == 0 && labels[i] >= 0 && nb.size_of(i) < core) {
      grow_cluster(i, labels[i], min_samples, nb, a, queue, poll);
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    poll.tick(1);
    if (a.visited[i] == 0 && labels[i] >= 0 && nb.size_of(i) >= core) {
      grow_cluster(i, labels[i], min_samples, nb, a, queue, poll);
    }
  }
  // Kept 64-bit: the value after the last cluster is never written, but it must not overflow either.
  int64_t cluster_id = -2;
  for (int32_t i = 0; i < n; ++i) {
    poll.tick(1);
    if (a.visited[i] != 0) {
      continue;
    }
    if (nb.size_of(i) < core) {
      a.visited[i] = 1;  // noise for now; a later cluster may still reach it
    } else {
      grow_cluster(i, static_cast<int32_t>(cluster_id), min_samples, nb, a, queue, poll);
      --cluster_id;
    }
  }
}

}  // namespace densegrow_kernels
