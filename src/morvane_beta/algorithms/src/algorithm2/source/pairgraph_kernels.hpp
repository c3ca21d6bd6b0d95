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

// Tests every index the search would use before any of it runs. Returns -1 when
// all are inside the matrix and the weights cover every position, otherwise
// the axis (0: row index or weights, 1: column index) that the search, in its
// label-major order, would have met out of bounds first.
inline int validate_find_idx(const Strided2D<float>& distances, const int64_t* labels, int64_t n_labels,
                             const Strided1D<int64_t>& connections, int64_t n_weights) {
    const int64_t rows = connections.size;
    if (rows == 0 || n_labels == 0) return -1;
    auto bad_row = [&](int64_t p) {
        const int32_t r = low32(connections[p]);
        return r < 0 || r >= distances.rows;
    };
    auto bad_col = [&](int64_t j) {
        const int32_t c = low32(labels[j]);
        return c < 0 || c >= distances.cols;
    };
    if (bad_row(0)) return 0;
    if (bad_col(0)) return 1;
    if (n_weights < rows) return 0;
    for (int64_t p = 1; p < rows; ++p)
        if (bad_row(p)) return 0;
    for (int64_t j = 1; j < n_labels; ++j)
        if (bad_col(j)) return 1;
    return -1;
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

// Same search when every column 0 .. n_columns-1 is considered and the matrix
// rows are contiguous: the inner loop then reads each row straight through.
inline void find_idx_positions_all_columns(const Strided2D<float>& distances, int64_t n_columns,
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
    for (int64_t p = 0; p < rows; ++p) {
        const float* row = distances.row(low32(connections[p]));
        const float w = weights[p];
        const int32_t pos = static_cast<int32_t>(p);
        for (int64_t j = 0; j < n_columns; ++j) {
            const float v = row[j] + w;
            const bool better = v < best[j];
            best[j] = better ? v : best[j];
            best_pos[j] = better ? pos : best_pos[j];
        }
    }
    s.chosen.assign(static_cast<size_t>(rows), 0);
    for (int64_t j = 0; j < n_columns; ++j)
        if (best_pos[j] >= 0) s.chosen[static_cast<size_t>(best_pos[j])] = 1;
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
