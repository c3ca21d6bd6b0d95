// Hot loops of the pairgraph module, as plain C++ over raw arrays.
//
// Nothing here knows about Python: the glue code in pairgraph.cpp acquires the
// buffers, hands their pointers and strides to these functions and turns the
// statuses they report into Python exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#endif

namespace pairgraph_kernels {

// A two-dimensional array of T given by its base pointer, shape and byte strides.
template <class T>
struct Strided2D {
    const char* base = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t stride0 = 0;  // bytes between rows
    int64_t stride1 = 0;  // bytes between columns

    const T* row(int64_t r) const { return reinterpret_cast<const T*>(base + r * stride0); }
    T at(int64_t r, int64_t c) const {
        return *reinterpret_cast<const T*>(base + r * stride0 + c * stride1);
    }
    bool rows_contiguous() const { return stride1 == static_cast<int64_t>(sizeof(T)); }
};

// A one-dimensional array of T given by its base pointer, length and byte stride.
template <class T>
struct Strided1D {
    const char* base = nullptr;
    int64_t size = 0;
    int64_t stride = 0;

    T operator[](int64_t i) const { return *reinterpret_cast<const T*>(base + i * stride); }
};

// ---------------------------------------------------------------------------
// Mutual k-nearest-neighbour test.
//
// `table` is the trimmed neighbour table (n rows by k columns of int64, rows
// contiguous); `dist` the matching float32 distances. For every vertex i and
// column j in increasing order, m = table[i, j] (a negative m counts from the
// end, as NumPy indexing does); every position of row m that holds i emits
// (i, m, dist[i, j]). `emit(i, m, w)` returns false to stop (the glue raises
// the exception it has set). A neighbour id outside -n .. n-1 stops the loop
// with status BadNeighbour at (i, j), so the glue can reproduce NumPy's own
// IndexError for that entry.
// ---------------------------------------------------------------------------
struct MutualStatus {
    enum Kind { Done, BadNeighbour, EmitFailed } kind = Done;
    int64_t i = 0;
    int64_t j = 0;
};

template <class Emit>
MutualStatus mutual_pairs(const Strided2D<int64_t>& table, const Strided2D<float>& dist, Emit&& emit) {
    const int64_t n = table.rows;
    const int64_t k = table.cols;
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < k; ++j) {
            int64_t m = table.at(i, j);
            if (m < -n || m >= n) return {MutualStatus::BadNeighbour, i, j};
            const int64_t row_index = m < 0 ? m + n : m;
            const int64_t* other = table.row(row_index);
            for (int64_t l = 0; l < k; ++l) {
                if (other[l] == i) {
                    if (!emit(i, m, dist.at(i, j))) return {MutualStatus::EmitFailed, i, j};
                }
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Informative positions of one vertex.
//
// For each label (a column of the distance matrix), the position p of the
// vertex's neighbour list that minimises distances[row(p), label] + weights[p]
// (float32 arithmetic, strict comparison: the first minimum in position order
// wins, NaN and +infinity are never chosen). The result is the set of chosen
// positions; a label without any cost below +infinity adds nothing. Row and
// column indices are the low 32 bits of the int64 entries, read as signed.
// ---------------------------------------------------------------------------

inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// What the bounds test needs to know of the labels: whether the first one, and whether any, lies
// outside the matrix's columns. Computed once per set of labels.
struct LabelBounds {
    bool first_bad = false;
    bool any_bad = false;
};

inline LabelBounds check_labels(const int64_t* labels, int64_t n_labels, int64_t n_columns) {
    LabelBounds b;
    for (int64_t j = 0; j < n_labels; ++j) {
        const int32_t c = low32(labels[j]);
        if (c < 0 || c >= n_columns) {
            b.any_bad = true;
            if (j == 0) b.first_bad = true;
            break;
        }
    }
    return b;
}

// Tests every index the search would use before any of it runs. Returns -1 when
// all are inside the matrix and the weights cover every position, otherwise
// the axis (0: row index or weights, 1: column index) that the search, in its
// label-major order, would have met out of bounds first.
inline int validate_find_idx(const Strided2D<float>& distances, const LabelBounds& labels, int64_t n_labels,
                             const Strided1D<int64_t>& connections, int64_t n_weights) {
    const int64_t rows = connections.size;
    if (rows == 0 || n_labels == 0) return -1;
    auto bad_row = [&](int64_t p) {
        const int32_t r = low32(connections[p]);
        return r < 0 || r >= distances.rows;
    };
    if (bad_row(0)) return 0;
    if (labels.first_bad) return 1;
    if (n_weights < rows) return 0;
    for (int64_t p = 1; p < rows; ++p)
        if (bad_row(p)) return 0;
    return labels.any_bad ? 1 : -1;
}

// Reusable buffers so that the per-vertex search allocates nothing.
struct FindIdxScratch {
    std::vector<float> best;
    std::vector<int32_t> best_pos;
    std::vector<const float*> rows;
    std::vector<unsigned char> chosen;
};

// Computes the chosen positions, in ascending order, into `out` (cleared first).
// `columns` lists the matrix columns to consider (each once or more; repeats do
// not change the result). The caller has validated the indices.
inline void find_idx_positions(const Strided2D<float>& distances, const int32_t* columns, int64_t n_columns,
                               const Strided1D<int64_t>& connections, const float* weights,
                               FindIdxScratch& s, std::vector<int32_t>& out) {
    out.clear();
    const int64_t rows = connections.size;
    if (rows == 0 || n_columns == 0) return;
    const float inf = std::numeric_limits<float>::infinity();
    s.best.assign(static_cast<size_t>(n_columns), inf);
    s.best_pos.assign(static_cast<size_t>(n_columns), -1);
    float* best = s.best.data();
    int32_t* best_pos = s.best_pos.data();

    const bool contiguous = distances.rows_contiguous();
    for (int64_t p = 0; p < rows; ++p) {
        const int32_t r = low32(connections[p]);
        const float w = weights[p];
        const int32_t pos = static_cast<int32_t>(p);
        if (contiguous) {
            const float* row = distances.row(r);
            for (int64_t j = 0; j < n_columns; ++j) {
                const float v = row[columns[j]] + w;
                if (v < best[j]) {
                    best[j] = v;
                    best_pos[j] = pos;
                }
            }
        } else {
            for (int64_t j = 0; j < n_columns; ++j) {
                const float v = distances.at(r, columns[j]) + w;
                if (v < best[j]) {
                    best[j] = v;
                    best_pos[j] = pos;
                }
            }
        }
    }
    s.chosen.assign(static_cast<size_t>(rows), 0);
    for (int64_t j = 0; j < n_columns; ++j)
        if (best_pos[j] >= 0) s.chosen[static_cast<size_t>(best_pos[j])] = 1;
    for (int64_t p = 0; p < rows; ++p)
        if (s.chosen[static_cast<size_t>(p)]) out.push_back(static_cast<int32_t>(p));
}

// Marks in `chosen` the first position minimising rows[p][c] + weights[p] for every column c in
// [c0, c1), scanning the positions in ascending order with a strict comparison (ties keep the
// earlier position; a NaN sum never wins; a column whose sums are all NaN or +infinity marks nothing).
inline void mark_best_scalar(const float* const* rows, const float* weights, int64_t n_rows, int64_t c0, int64_t c1,
                             unsigned char* chosen) {
    const float inf = std::numeric_limits<float>::infinity();
    for (int64_t c = c0; c < c1; ++c) {
        float best = inf;
        int64_t best_pos = -1;
        for (int64_t p = 0; p < n_rows; ++p) {
            const float v = rows[p][c] + weights[p];
            if (v < best) {
                best = v;
                best_pos = p;
            }
        }
        if (best_pos >= 0) chosen[best_pos] = 1;
    }
}

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
// The same for 16 columns at a time, four lanes per register: the running minimum and its position
// stay in registers while all positions are scanned. _mm_min_ps(v, b) is (v < b ? v : b), the
// mask is the same strict comparison, so the result equals the scalar loop's.
inline void mark_best_16(const float* const* rows, const float* weights, int64_t n_rows, int64_t c0,
                         unsigned char* chosen) {
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 b0 = inf, b1 = inf, b2 = inf, b3 = inf;
    const __m128i none = _mm_set1_epi32(-1);
    __m128i q0 = none, q1 = none, q2 = none, q3 = none;
    for (int64_t p = 0; p < n_rows; ++p) {
        const float* r = rows[p] + c0;
        const __m128 w = _mm_set1_ps(weights[p]);
        const __m128i pos = _mm_set1_epi32(static_cast<int32_t>(p));
        auto step = [&](__m128& b, __m128i& q, int off) {
            const __m128 v = _mm_add_ps(_mm_loadu_ps(r + off), w);
            const __m128i m = _mm_castps_si128(_mm_cmplt_ps(v, b));
            b = _mm_min_ps(v, b);
            q = _mm_or_si128(_mm_and_si128(m, pos), _mm_andnot_si128(m, q));
        };
        step(b0, q0, 0);
        step(b1, q1, 4);
        step(b2, q2, 8);
        step(b3, q3, 12);
    }
    alignas(16) int32_t best_pos[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(best_pos), q0);
    _mm_store_si128(reinterpret_cast<__m128i*>(best_pos + 4), q1);
    _mm_store_si128(reinterpret_cast<__m128i*>(best_pos + 8), q2);
    _mm_store_si128(reinterpret_cast<__m128i*>(best_pos + 12), q3);
    for (int t = 0; t < 16; ++t)
        if (best_pos[t] >= 0) chosen[best_pos[t]] = 1;
}
#define PAIRGRAPH_HAVE_SSE2 1
#endif

// Same search when every column 0 .. n_columns-1 is considered and the matrix
// rows are contiguous: each neighbour row is read straight through, 16 columns at a time.
inline void find_idx_positions_all_columns(const Strided2D<float>& distances, int64_t n_columns,
                                           const Strided1D<int64_t>& connections, const float* weights,
                                           FindIdxScratch& s, std::vector<int32_t>& out) {
    out.clear();
    const int64_t rows = connections.size;
    if (rows == 0 || n_columns == 0) return;
    s.rows.resize(static_cast<size_t>(rows));
    for (int64_t p = 0; p < rows; ++p) s.rows[static_cast<size_t>(p)] = distances.row(low32(connections[p]));
    s.chosen.assign(static_cast<size_t>(rows), 0);
    int64_t c = 0;
#ifdef PAIRGRAPH_HAVE_SSE2
    for (; c + 16 <= n_columns; c += 16) mark_best_16(s.rows.data(), weights, rows, c, s.chosen.data());
#endif
    mark_best_scalar(s.rows.data(), weights, rows, c, n_columns, s.chosen.data());
    for (int64_t p = 0; p < rows; ++p)
        if (s.chosen[static_cast<size_t>(p)]) out.push_back(static_cast<int32_t>(p));
}

// True when `labels` holds each of 0 .. n_columns-1 exactly once (in any order).
inline bool is_permutation_of_columns(const int64_t* labels, int64_t n_labels, int64_t n_columns,
                                      std::vector<unsigned char>& seen) {
    if (n_labels != n_columns) return false;
    seen.assign(static_cast<size_t>(n_columns), 0);
    for (int64_t j = 0; j < n_labels; ++j) {
        const int64_t c = labels[j];
        if (c < 0 || c >= n_columns || seen[static_cast<size_t>(c)]) return false;
        seen[static_cast<size_t>(c)] = 1;
    }
    return true;
}

}  // namespace pairgraph_kernels
