// Native loops of pairgraph_connect: flag tests and nearest-neighbour row scans.
//
// Plain C++ over raw memory. The module glue fetches the rows, reads the node lists and makes
// the `contains`/`append` calls on the graph pair; everything per element happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pairgraph_connect_kernels {

// A vertex id as the algorithms use it: the low 32 bits of the stored int64, read as signed.
inline int32_t low32(int64_t v) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// A one-dimensional strided view of raw memory (byte stride, any alignment).
template <class T>
struct Strided {
    const char* base = nullptr;
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t size = 0;

    T operator[](std::ptrdiff_t i) const noexcept {
        T v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
};

// Result of scanning one nearest-neighbour row for the first flagged vertex.
struct ScanResult {
    enum Kind { kMiss, kHit, kBadId } kind = kMiss;
    std::ptrdiff_t position = -1;  // hit position, or position of the id outside 0..n-1
    int32_t id = 0;                // the vertex found there (low 32 bits of the entry)
};

// Scans `row` from position 0 for the first id whose entry in `flags` (n bytes, contiguous)
// is nonzero. An id outside 0..n-1 met before a hit stops the scan as kBadId.
inline ScanResult first_flagged(const Strided<int64_t>& row, const uint8_t* flags, int32_t n) noexcept {
    ScanResult r;
    for (std::ptrdiff_t idx = 0; idx < row.size; ++idx) {
        const int32_t knn = low32(row[idx]);
        if (knn < 0 || knn >= n) {
            r.kind = ScanResult::kBadId;
            r.position = idx;
            r.id = knn;
            return r;
        }
        if (flags[knn] != 0) {
            r.kind = ScanResult::kHit;
            r.position = idx;
            r.id = knn;
            return r;
        }
    }
    return r;
}

// True when `arr` (n bytes, contiguous) is empty or holds no zero.
inline bool all_true(const uint8_t* arr, std::size_t n) noexcept {
    return n == 0 || std::memchr(arr, 0, n) == nullptr;
}

}  // namespace pairgraph_connect_kernels
