// Native loops of pairgraph_connect: the nearest-neighbour row scan.
//
// Plain C++ over memory.  The module glue fetches the rows, reads the node lists and makes the
// `contains`/`append` calls on the graph pair; everything per element happens here.  A row is any run
// of int64 ids with `size()` and `operator[]` (a table row read in place at any alignment and stride).
#pragma once

#include "buffer.hpp"
#include "kernel.hpp"
#include "pairgraph_bfs_kernels.hpp"  // first_stop: the row scan both modules share

#include <cstddef>
#include <cstdint>

namespace pairgraph_connect_kernels {

// Result of scanning one nearest-neighbour row for the first flagged vertex.
struct ScanResult {
  enum class Kind { Miss, Hit, Failed } kind = Kind::Miss;
  std::ptrdiff_t position = -1;  // hit position
  int32_t id = 0;                // the vertex found there (low 32 bits of the entry)
  mv::KernelError error;         // why it failed
};

// Scans `row`, vertex `node`'s row, from position 0 for the first id whose entry in `flags` (n bytes,
// contiguous) is nonzero.  An id outside 0..n-1 met before a hit stops the scan (Fault::KnnNeighbourId).
template <class Row>
ScanResult first_flagged(int32_t node, const Row& row, const uint8_t* flags, int32_t n) noexcept {
  ScanResult r;
  const std::ptrdiff_t idx =
      pairgraph_bfs_kernels::first_stop(row, 0, n, [flags](int32_t id) { return flags[id] != 0; });
  if (idx >= static_cast<std::ptrdiff_t>(row.size())) return r;
  const int32_t knn = mv::low32(row[idx]);
  if (knn < 0 || knn >= n) {
    r.kind = ScanResult::Kind::Failed;
    r.error = mv::fail(mv::Fault::KnnNeighbourId, knn, node, n);
    return r;
  }
  r.kind = ScanResult::Kind::Hit;
  r.position = idx;
  r.id = knn;
  return r;
}

}  // namespace pairgraph_connect_kernels
