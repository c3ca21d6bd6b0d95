// Native loops of pairgraph_bfs: the breadth-first walk over neighbour arrays.
//
// Plain C++ over raw memory; the module glue fetches each vertex's neighbour array
// (one `to_numpy` call per vertex) and hands its data pointer, length and byte stride here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pairgraph_bfs_kernels {

// A vertex id as the algorithms use it: the low 32 bits of the stored int64, read as signed.
inline int32_t low32(int64_t v) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Reads element i of a one-dimensional int64 array with an arbitrary byte stride.
inline int64_t read_i64(const char* base, std::ptrdiff_t stride, std::ptrdiff_t i) noexcept {
    int64_t v;
    std::memcpy(&v, base + i * stride, sizeof v);
    return v;
}

// Queue of one breadth-first search: n slots, read cursor `front`, write cursor `back`.
// Vertices are marked visited when they enter the queue, so n slots always suffice.
struct BfsQueue {
    std::vector<int64_t> slots;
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
    int32_t take() noexcept { return low32(slots[static_cast<std::size_t>(front++)]); }
};

// Outcome of queueing one vertex's neighbours.
struct PushResult {
    enum Kind { kOk, kBadId, kQueueFull } kind = kOk;
    std::ptrdiff_t position = -1;  // position of the neighbour that stopped the scan
};

// Queues every neighbour of the current vertex that is not visited yet, in array order, and
// ORs the labeled flag of each newly found vertex into `is_labeled_component`.
// Stops at the first id outside 0..n-1 (kBadId), and at an unvisited neighbour when the queue has
// no free slot (kQueueFull): marking at discovery keeps the queue within its n slots unless the
// `visited` flags were cleared behind the search's back, and then nothing is written past it.
// Nothing at or after the stopping position has been touched.
inline PushResult push_neighbours(const char* base, std::ptrdiff_t stride, std::ptrdiff_t count,
                                  uint8_t* visited, const uint8_t* is_labeled, int32_t n,
                                  BfsQueue& queue, int32_t& is_labeled_component) noexcept {
    PushResult r;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const int32_t neighbor = low32(read_i64(base, stride, i));
        if (neighbor < 0 || neighbor >= n) {
            r.kind = PushResult::kBadId;
            r.position = i;
            return r;
        }
        if (visited[neighbor] == 0) {
            if (static_cast<std::size_t>(queue.back) >= queue.slots.size()) {
                r.kind = PushResult::kQueueFull;
                r.position = i;
                return r;
            }
            visited[neighbor] = 1;
            if (is_labeled_component == 0 && is_labeled[neighbor] != 0) is_labeled_component = 1;
            queue.slots[static_cast<std::size_t>(queue.back++)] = neighbor;
        }
    }
    return r;
}

}  // namespace pairgraph_bfs_kernels
