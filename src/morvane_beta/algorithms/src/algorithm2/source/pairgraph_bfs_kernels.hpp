// Native loops of pairgraph_bfs: the breadth-first walk over neighbour arrays.
//
// Plain C++ over memory.  A neighbour row is any run of int64 ids with `size()` and `operator[]`:
// an array that `to_numpy` returned (the generic path, read at any alignment and stride) or a
// wrapper's own storage (the native path).
#pragma once

#include "buffer.hpp"
#include "kernel.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pairgraph_bfs_kernels {

// Queue of one breadth-first search: n slots, read cursor `front`, write cursor `back`.
// Vertices are marked visited when they enter the queue, so n slots always suffice.  A slot holds a
// vertex id as the search uses it (the low 32 bits of the stored id), so 32 bits are enough.
struct BfsQueue {
  std::vector<int32_t> slots;
  int32_t front = 0;
  int32_t back = 0;

  explicit BfsQueue(std::size_t n) : slots(n) {}

  void start(int32_t start_node, uint8_t* visited) {
    slots[0] = start_node;
    back = 1;
    front = 0;
    visited[start_node] = 1;
  }
  bool empty() const noexcept { return front >= back; }
  int32_t take() noexcept { return slots[static_cast<std::size_t>(front++)]; }
};

// Position of the first entry of `row` at or after `from` whose id (the entry's low 32 bits) lies
// outside 0..n-1 or satisfies `stop`; row.size() when there is none.  `stop` sees only ids within
// 0..n-1, so it may index an n-element array with them.  The row scans of pairgraph_bfs (for an
// unvisited neighbour) and of pairgraph_connect (for a joined one) are both this loop.
template <class Row, class Stop>
std::ptrdiff_t first_stop(const Row& row, std::ptrdiff_t from, int32_t n, Stop&& stop) noexcept {
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(row.size());
  for (std::ptrdiff_t i = from; i < count; ++i) {
    const int32_t id = mv::low32(row[i]);
    if (id < 0 || id >= n || stop(id)) return i;
  }
  return count;
}

// Queues every neighbour of vertex `node` (its row) that is not visited yet, in row order, and ORs the
// labeled flag of each newly found vertex into `is_labeled_component`.
// Stops at the first id outside 0..n-1 (Fault::NeighbourId), and at an unvisited neighbour when the
// queue has no free slot (Fault::QueueFull): marking at discovery keeps the queue within its n slots
// unless the `visited` flags were cleared behind the search's back, and then nothing is written past
// it.  Nothing at or after the stopping position has been touched.
template <class Row>
mv::KernelError push_neighbours(int32_t node, const Row& row, uint8_t* visited, const uint8_t* is_labeled, int32_t n,
                                BfsQueue& queue, int32_t& is_labeled_component) noexcept {
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(row.size());
  const auto unvisited = [visited](int32_t id) { return visited[id] == 0; };
  for (std::ptrdiff_t i = first_stop(row, 0, n, unvisited); i < count; i = first_stop(row, i + 1, n, unvisited)) {
    const int32_t neighbor = mv::low32(row[i]);
    if (neighbor < 0 || neighbor >= n) return mv::fail(mv::Fault::NeighbourId, neighbor, node, n);
    if (static_cast<std::size_t>(queue.back) >= queue.slots.size()) return mv::fail(mv::Fault::QueueFull, n, node);
    visited[neighbor] = 1;
    if (is_labeled_component == 0 && is_labeled[neighbor] != 0) is_labeled_component = 1;
    queue.slots[static_cast<std::size_t>(queue.back++)] = neighbor;
  }
  return {};
}

}  // namespace pairgraph_bfs_kernels
