// Hot loops of the pairgraph module, as plain C++ over raw arrays.
//
// Nothing here calls into Python: the glue code in pairgraph.cpp acquires the buffers, hands their
// addresses and strides to these functions and turns the statuses they report into Python
// exceptions.  Memory that callers hand in may sit at any alignment, so its elements are read with
// mv::load (one move instruction when aligned); arrays this module owns are read through plain pointers.
#pragma once
#include "buffer.hpp"
#include "kernel.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PAIRGRAPH_HAVE_SSE2 1
#endif
#if defined(PAIRGRAPH_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define PAIRGRAPH_HAVE_AVX2_DISPATCH 1
#endif

namespace pairgraph_kernels {

using mv::prefetch;

// A two-dimensional array of T given by its address, shape and byte strides.
template <class T>
struct Strided2D {
  const char* base = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t stride0 = 0;  // bytes between rows
  int64_t stride1 = 0;  // bytes between columns

  const char* row(int64_t r) const { return base + r * stride0; }
  T at(int64_t r, int64_t c) const { return mv::load<T>(base + r * stride0 + c * stride1); }
  bool rows_contiguous() const { return stride1 == static_cast<int64_t>(sizeof(T)); }
};

// A one-dimensional array of T given by its address, length and byte stride.
template <class T>
struct Strided1D {
  const char* base = nullptr;
  int64_t size = 0;
  int64_t stride = 0;

  T operator[](int64_t i) const { return mv::load_at<T>(base, stride, i); }
};

// ---------------------------------------------------------------------------------------------
// float64 -> float32 narrowing, as NumPy's cast rounds (to nearest).
//
// Besides inexact, a conversion raises a floating-point flag that NumPy's cast reports, as np.errstate
// says (a RuntimeWarning "... encountered in cast", a FloatingPointError, a call, or nothing): overflow
// for a finite value beyond the float32 range, underflow for a nonzero value that becomes a subnormal
// float32 or zero inexactly, invalid for a signalling NaN.  `narrow` converts and tells whether any value
// may raise one; CastFlagSample then keeps a few of the values whose flags together are the flags of the
// whole data, so that NumPy's own cast of those few gives the report its cast of the whole data gives.
// ---------------------------------------------------------------------------------------------

// True for a value whose narrowing raises no reported flag: zero, or a magnitude from the smallest
// normal float32 to the largest finite one (inclusive, so whatever the rounding mode).
inline bool narrows_plainly(double x) {
  const double a = std::fabs(x);
  return (a >= static_cast<double>(std::numeric_limits<float>::min()) &&
          a <= static_cast<double>(std::numeric_limits<float>::max())) ||
         x == 0.0;
}

// out[e] = in[e] as float32 for e < count; false when some value may raise a reported flag (true
// only when none can).  The test may flag more values than raise a flag (CastFlagSample sorts them);
// it never misses one.
inline bool narrow(const double* in, float* out, size_t count) {
  bool ok = true;
  size_t e = 0;
#ifdef PAIRGRAPH_HAVE_SSE2
  // Four values at a time, tested on their float32 results: a magnitude above the smallest normal
  // float32 (so the value was not tiny) and at most the largest finite one (no overflow, no NaN).  A
  // group with another result, rare (a zero mostly), is tested value by value.
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 smallest_normal = _mm_set1_ps(std::numeric_limits<float>::min());
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  for (; e + 4 <= count; e += 4) {
    const __m128 y = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(in + e)), _mm_cvtpd_ps(_mm_loadu_pd(in + e + 2)));
    _mm_storeu_ps(out + e, y);
    const __m128 a = _mm_andnot_ps(sign, y);
    const int fine = _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(a, smallest_normal), _mm_cmple_ps(a, largest)));
    if (fine != 15)
      for (size_t l = 0; l < 4; ++l) ok &= ((fine >> l) & 1) || narrows_plainly(in[e + l]);
  }
#endif
  for (; e < count; ++e) {
    out[e] = static_cast<float>(in[e]);
    ok &= narrows_plainly(in[e]);
  }
  return ok;
}

// The values, among those narrowed, that raise a reported flag, one for each kind whose values all raise
// the same flags: a finite value that overflows, a quiet NaN, a signalling NaN (quiet bit clear), a tiny
// value narrowed inexactly below the smallest normal float32 (underflow wherever tininess is detected).
// Tiny values narrowed inexactly to the smallest normal float32 itself raise underflow or not as the
// processor detects tininess, before or after rounding: those are all kept.  Infinities and values
// narrowed exactly raise nothing.  Values are kept as bit patterns, so a signalling NaN stays one.
class CastFlagSample {
 public:
  void add(const double* in, const float* out, size_t count) {
    constexpr float smallest_normal = std::numeric_limits<float>::min();
    for (size_t e = 0; e < count; ++e) {
      uint64_t bits;
      std::memcpy(&bits, in + e, sizeof bits);
      const double x = in[e];
      const float y = out[e];
      if (std::isnan(x))
        keep_first((bits >> 51) & 1 ? quiet_nan_ : signalling_nan_, bits);
      else if (std::isinf(x) || static_cast<double>(y) == x)
        continue;
      else if (std::isinf(y))
        keep_first(overflow_, bits);
      else if (std::fabs(y) < smallest_normal)
        keep_first(underflow_, bits);
      else if (std::fabs(x) < static_cast<double>(smallest_normal))
        values_.push_back(bits);
    }
  }

  bool empty() const { return values_.empty(); }
  // The kept values' bit patterns, as float64 elements.
  const std::vector<uint64_t>& values() const { return values_; }
  void clear() {
    values_.clear();
    overflow_ = quiet_nan_ = signalling_nan_ = underflow_ = false;
  }

 private:
  void keep_first(bool& seen, uint64_t bits) {
    if (seen) return;
    seen = true;
    values_.push_back(bits);
  }

  std::vector<uint64_t> values_;
  bool overflow_ = false, quiet_nan_ = false, signalling_nan_ = false, underflow_ = false;
};

// ---------------------------------------------------------------------------------------------
// Mutual k-nearest-neighbour test.
//
// `NeighbourTable` is the query's index table (n rows of `width` int64, C order, aligned); the
// trimmed table is columns 1 .. k of it.  For every vertex i and column j in increasing order,
// m = table[i, j] (a negative m counts from the end, as NumPy indexing does) is a mutual neighbour
// once for every position of row m that holds i.  A neighbour id outside -n .. n-1 stops the test
// with NumPy's IndexError for indexing the table with it (Fault::AxisIndex), and a vertex gathering
// more than `max_size` entries stops it with the failure of the append that would overflow
// (Fault::ArrayFull).
// ---------------------------------------------------------------------------------------------
struct NeighbourTable {
  const int64_t* data = nullptr;
  int64_t n = 0;
  int64_t k = 0;
  int64_t width = 0;  // k + 1

  const int64_t* row(int64_t r) const { return data + r * width + 1; }
};

struct MutualStatus {
  enum class Kind { Done, RowRepeats, Failed } kind = Kind::Done;
  mv::KernelError error;  // why it failed
};

// The trimmed table narrowed to int32: half the bytes per random row load.  Rows lie `pitch` elements
// apart (compact_pitch), so that once the table starts on a cache line each row takes as few lines as
// it can: one random row load then fetches one line for k <= 16 instead of two for most rows.  Made
// only when every id lies in -n .. n-1 (n itself fits in 32 bits), so each value is the table's own.
struct CompactTable {
  const int32_t* data = nullptr;
  int64_t n = 0;
  int64_t k = 0;
  int64_t pitch = 0;

  const int32_t* row(int64_t r) const { return data + r * pitch; }
};

// Elements between rows of the narrowed table: the next power of two for k <= 16 (at least 4, the
// width of one comparison), else k rounded up to whole cache lines.
inline int64_t compact_pitch(int64_t k) {
  if (k > 16) return (k + 15) / 16 * 16;
  int64_t p = 4;
  while (p < k) p *= 2;
  return p;
}

// Fills `out` (n rows of `pitch`) from `t`, the elements past k of each row with 0 (read by the
// comparison, never counted); false when some id lies outside -n .. n-1 (then `out` is unusable).
inline bool compact_table(const NeighbourTable& t, int32_t* out, int64_t pitch) {
  const int64_t n = t.n, k = t.k;
  bool ok = true;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t* r = t.row(i);
    int32_t* o = out + i * pitch;
    for (int64_t j = 0; j < k; ++j) {
      const int64_t m = r[j];
      ok &= (m >= -n) & (m < n);
      o[j] = static_cast<int32_t>(m);
    }
    for (int64_t j = k; j < pitch; ++j) o[j] = 0;
    if (!ok) return false;
  }
  return true;
}

inline int count_in_row(const int64_t* row, int64_t k, int64_t value) {
  int c = 0;
  for (int64_t l = 0; l < k; ++l) c += row[l] == value;
  return c;
}

// The test with one bit per table entry (k <= 64): bit j of vertex i is set when row m = table[i, j]
// holds i.  A row is compared with one value several lanes at a time and its matches come out as a
// bit mask (bit l for position l); every entry is tested the same way, without branches on the data,
// and the rows of the vertex a few steps ahead are prefetched, since the test is bound by these
// random row loads.  This holds while no tested row lists i twice (what the query returns); on
// meeting such a repeat it stops with status RowRepeats and the counting test below runs.
//
// The narrowed table is read in groups of four int32 inside its rows (the pitch is a multiple of
// four); the int64 table is read no further than its last entry.

#ifdef PAIRGRAPH_HAVE_SSE2
inline uint64_t match_mask(const int32_t* row, int64_t k, int32_t v, uint64_t keep) {
  const __m128i vv = _mm_set1_epi32(v);
  uint64_t mask = 0;
  for (int64_t l = 0; l < k; l += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + l));
    mask |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, vv)))) << l;
  }
  return mask & keep;
}
// int64 rows, two per register: a lane matches when both of its 32-bit halves do.  Reads no element
// past position k - 1.
inline uint64_t match_mask(const int64_t* row, int64_t k, int64_t v, uint64_t keep) {
  const __m128i vv = _mm_set1_epi64x(v);
  uint64_t mask = 0;
  int64_t l = 0;
  for (; l + 2 <= k; l += 2) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + l));
    const unsigned h = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, vv))));
    const unsigned both = h & (h >> 1);
    mask |= static_cast<uint64_t>((both & 1u) | ((both >> 1) & 2u)) << l;
  }
  if (l < k) mask |= static_cast<uint64_t>(row[l] == v) << l;
  return mask & keep;
}
#else
inline uint64_t match_mask(const int64_t* row, int64_t k, int64_t v, uint64_t keep) {
  uint64_t mask = 0;
  for (int64_t l = 0; l < k; ++l) mask |= static_cast<uint64_t>(row[l] == v) << l;
  return mask & keep;
}
inline uint64_t match_mask(const int32_t* row, int64_t k, int32_t v, uint64_t keep) {
  uint64_t mask = 0;
  for (int64_t l = 0; l < k; ++l) mask |= static_cast<uint64_t>(row[l] == v) << l;
  return mask & keep;
}
#endif

template <class Table, class Poll>
MutualStatus mutual_bits(const Table& t, uint64_t* bits, Poll& poll) {
  constexpr int64_t kAhead = 2;
  using Value = std::remove_cv_t<std::remove_pointer_t<decltype(t.row(0))>>;
  const int64_t n = t.n, k = t.k;
  const uint64_t keep = k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
  uint64_t repeats = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const auto* ra = t.row(i + kAhead);
      for (int64_t j = 0; j < k; ++j) {
        const int64_t m = ra[j];
        if (m >= -n && m < n) {
          const auto* rm = t.row(m < 0 ? m + n : m);
          prefetch(rm);
          prefetch(rm + (k - 1));
        }
      }
    }
    const auto* ri = t.row(i);
    uint64_t own = 0;
    for (int64_t j = 0; j < k; ++j) {
      const int64_t m = ri[j];
      if (m < -n || m >= n) return {MutualStatus::Kind::Failed, mv::fail(mv::Fault::AxisIndex, m, n)};
      const uint64_t found = match_mask(t.row(m < 0 ? m + n : m), k, static_cast<Value>(i), keep);
      repeats |= found & (found - 1);
      own |= static_cast<uint64_t>(found != 0) << j;
    }
    if (repeats) return {MutualStatus::Kind::RowRepeats};
    bits[i] = own;
    poll.tick(static_cast<uint64_t>(k) * 4);
  }
  return {};
}

// The test entry by entry, any k and any repeats: counts[i * k + j] is the number of positions of
// row m holding i.
template <class Poll>
MutualStatus mutual_counts(const NeighbourTable& t, uint32_t* counts, int64_t max_size, Poll& poll) {
  const int64_t n = t.n, k = t.k;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t* ri = t.row(i);
    int64_t total = 0;
    for (int64_t j = 0; j < k; ++j) {
      const int64_t m = ri[j];
      if (m < -n || m >= n) return {MutualStatus::Kind::Failed, mv::fail(mv::Fault::AxisIndex, m, n)};
      const int c = count_in_row(t.row(m < 0 ? m + n : m), k, i);
      counts[i * k + j] = static_cast<uint32_t>(c);
      total += c;
      if (total > max_size) return {MutualStatus::Kind::Failed, mv::fail(mv::Fault::ArrayFull)};
    }
    poll.tick(static_cast<uint64_t>(k) * static_cast<uint64_t>(k));
  }
  return {};
}

// Each vertex's entry count: sizes[i] = the number of entries it receives.
inline void mutual_sizes_bits(const NeighbourTable& t, const uint64_t* bits, int* sizes) {
  for (int64_t i = 0; i < t.n; ++i) sizes[i] = std::popcount(bits[i]);
}

inline void mutual_sizes_counts(const NeighbourTable& t, const uint32_t* counts, int* sizes) {
  for (int64_t i = 0; i < t.n; ++i) {
    int64_t total = 0;
    for (int64_t j = 0; j < t.k; ++j) total += counts[i * t.k + j];
    sizes[i] = static_cast<int>(total);
  }
}

// Hands the entries over vertex by vertex, each vertex's in order: `emit(m, w)`, m being the
// table's own value and w = dist[i * k + j].
template <class Emit>
void mutual_emit_bits(const NeighbourTable& t, const uint64_t* bits, const float* dist, Emit&& emit) {
  for (int64_t i = 0; i < t.n; ++i) {
    uint64_t b = bits[i];
    const int64_t* ri = t.row(i);
    for (; b; b &= b - 1) {
      const int j = std::countr_zero(b);
      emit(ri[j], dist[i * t.k + j]);
    }
  }
}

template <class Emit>
void mutual_emit_counts(const NeighbourTable& t, const uint32_t* counts, const float* dist, Emit&& emit) {
  for (int64_t i = 0; i < t.n; ++i) {
    const int64_t* ri = t.row(i);
    for (int64_t j = 0; j < t.k; ++j)
      for (uint32_t c = 0; c < counts[i * t.k + j]; ++c) emit(ri[j], dist[i * t.k + j]);
  }
}

// ---------------------------------------------------------------------------------------------
// Informative positions of one vertex.
//
// For each label (a column of the distance matrix), the position p of the vertex's neighbour list
// that minimises distances[row(p), label] + weights[p] (float32 arithmetic, strict comparison: the
// first minimum in position order wins, NaN and +infinity are never chosen).  The result is the set
// of chosen positions; a label without any cost below +infinity adds nothing.  Row and column
// indices are the low 32 bits of the int64 entries, read as signed.
// ---------------------------------------------------------------------------------------------

// What the bounds test needs to know of the labels: whether the first one, and whether any, lies
// outside the matrix's columns.  Computed once per set of labels.
struct LabelBounds {
  bool first_bad = false;
  bool any_bad = false;
};

inline LabelBounds check_labels(const int64_t* labels, int64_t n_labels, int64_t n_columns) {
  LabelBounds b;
  for (int64_t j = 0; j < n_labels; ++j) {
    const int32_t c = mv::low32(labels[j]);
    if (c < 0 || c >= n_columns) {
      b.any_bad = true;
      if (j == 0) b.first_bad = true;
      break;
    }
  }
  return b;
}

// Tests every index the search would use before any of it runs.  Returns -1 when all are inside the
// matrix and the weights cover every position, otherwise the axis (0: row index or weights, 1:
// column index) that the search, in its label-major order, would have met out of bounds first.
template <class Connections>
int validate_find_idx(int64_t matrix_rows, const LabelBounds& labels, int64_t n_labels, const Connections& connections,
                      int64_t rows, int64_t n_weights) {
  if (rows == 0 || n_labels == 0) return -1;
  auto bad_row = [&](int64_t p) {
    const int32_t r = mv::low32(connections[p]);
    return r < 0 || r >= matrix_rows;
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
  std::vector<const char*> rows;
};

// Marks in `chosen` (one flag per position, cleared by the caller) the first position minimising
// the cost for each of the given columns (each once or more; repeats do not change the result).
// The caller has validated the indices.
template <class Connections>
void mark_best_columns(const Strided2D<float>& distances, const int32_t* columns, int64_t n_columns,
                       const Connections& connections, int64_t rows, const float* weights, FindIdxScratch& s,
                       unsigned char* chosen) {
  if (rows == 0 || n_columns == 0) return;
  const float inf = std::numeric_limits<float>::infinity();
  s.best.assign(static_cast<size_t>(n_columns), inf);
  s.best_pos.assign(static_cast<size_t>(n_columns), -1);
  float* best = s.best.data();
  int32_t* best_pos = s.best_pos.data();
  for (int64_t p = 0; p < rows; ++p) {
    const char* row = distances.row(mv::low32(connections[p]));
    const float w = weights[p];
    const int32_t pos = static_cast<int32_t>(p);
    for (int64_t j = 0; j < n_columns; ++j) {
      const float v = mv::load<float>(row + columns[j] * distances.stride1) + w;
      if (v < best[j]) {
        best[j] = v;
        best_pos[j] = pos;
      }
    }
  }
  for (int64_t j = 0; j < n_columns; ++j)
    if (best_pos[j] >= 0) chosen[best_pos[j]] = 1;
}

// The same for the columns [c0, c1) of contiguous rows, scanning the positions in ascending order.
inline void mark_best_scalar(const char* const* rows, const float* weights, int64_t n_rows, int64_t c0, int64_t c1,
                             unsigned char* chosen) {
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t c = c0; c < c1; ++c) {
    float best = inf;
    int64_t best_pos = -1;
    for (int64_t p = 0; p < n_rows; ++p) {
      const float v = mv::load<float>(rows[p] + c * 4) + weights[p];
      if (v < best) {
        best = v;
        best_pos = p;
      }
    }
    if (best_pos >= 0) chosen[best_pos] = 1;
  }
}

#ifdef PAIRGRAPH_HAVE_SSE2
// 16 columns at a time, four lanes per register: the running minimum and its position stay in
// registers while all positions are scanned.  _mm_min_ps(v, b) is (v < b ? v : b) and the mask is
// the same strict comparison, so the result equals the scalar loop's.  Returns the next column.
inline int64_t mark_best_sse2(const char* const* rows, const float* weights, int64_t n_rows, int64_t c0, int64_t c1,
                              unsigned char* chosen) {
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128i none = _mm_set1_epi32(-1);
  for (; c0 + 16 <= c1; c0 += 16) {
    __m128 b0 = inf, b1 = inf, b2 = inf, b3 = inf;
    __m128i q0 = none, q1 = none, q2 = none, q3 = none;
    for (int64_t p = 0; p < n_rows; ++p) {
      const float* r = reinterpret_cast<const float*>(rows[p] + c0 * 4);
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
  return c0;
}
#endif

#ifdef PAIRGRAPH_HAVE_AVX2_DISPATCH
// The same with eight lanes per register, 32 columns at a time, for processors that have AVX2.
__attribute__((target("avx2"))) inline void min_step_avx2(__m256& b, __m256i& q, const float* r, __m256 w,
                                                          __m256i pos) {
  const __m256 v = _mm256_add_ps(_mm256_loadu_ps(r), w);
  const __m256i m = _mm256_castps_si256(_mm256_cmp_ps(v, b, _CMP_LT_OQ));
  b = _mm256_min_ps(v, b);
  q = _mm256_blendv_epi8(q, pos, m);
}

__attribute__((target("avx2"))) inline int64_t mark_best_avx2(const char* const* rows, const float* weights,
                                                              int64_t n_rows, int64_t c0, int64_t c1,
                                                              unsigned char* chosen) {
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256i none = _mm256_set1_epi32(-1);
  for (; c0 + 32 <= c1; c0 += 32) {
    __m256 b0 = inf, b1 = inf, b2 = inf, b3 = inf;
    __m256i q0 = none, q1 = none, q2 = none, q3 = none;
    for (int64_t p = 0; p < n_rows; ++p) {
      const float* r = reinterpret_cast<const float*>(rows[p] + c0 * 4);
      const __m256 w = _mm256_set1_ps(weights[p]);
      const __m256i pos = _mm256_set1_epi32(static_cast<int32_t>(p));
      min_step_avx2(b0, q0, r, w, pos);
      min_step_avx2(b1, q1, r + 8, w, pos);
      min_step_avx2(b2, q2, r + 16, w, pos);
      min_step_avx2(b3, q3, r + 24, w, pos);
    }
    alignas(32) int32_t best_pos[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(best_pos), q0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(best_pos + 8), q1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(best_pos + 16), q2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(best_pos + 24), q3);
    for (int t = 0; t < 32; ++t)
      if (best_pos[t] >= 0) chosen[best_pos[t]] = 1;
  }
  return c0;
}

inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// The search over every column 0 .. n_columns-1 of contiguous rows: each neighbour row is read
// straight through, many columns at a time.
template <class Connections>
void mark_best_all_columns(const Strided2D<float>& distances, int64_t n_columns, const Connections& connections,
                           int64_t rows, const float* weights, FindIdxScratch& s, unsigned char* chosen) {
  if (rows == 0 || n_columns == 0) return;
  s.rows.resize(static_cast<size_t>(rows));
  for (int64_t p = 0; p < rows; ++p) s.rows[static_cast<size_t>(p)] = distances.row(mv::low32(connections[p]));
  int64_t c = 0;
#ifdef PAIRGRAPH_HAVE_AVX2_DISPATCH
  if (have_avx2()) c = mark_best_avx2(s.rows.data(), weights, rows, c, n_columns, chosen);
#endif
#ifdef PAIRGRAPH_HAVE_SSE2
  c = mark_best_sse2(s.rows.data(), weights, rows, c, n_columns, chosen);
#endif
  mark_best_scalar(s.rows.data(), weights, rows, c, n_columns, chosen);
}

// True when `labels` holds each of 0 .. n_columns-1 exactly once (in any order).
inline bool is_permutation_of_columns(const int64_t* labels, int64_t n_labels, int64_t n_columns) {
  if (n_labels != n_columns) return false;
  std::vector<unsigned char> seen(static_cast<size_t>(n_columns), 0);
  for (int64_t j = 0; j < n_labels; ++j) {
    const int64_t c = labels[j];
    if (c < 0 || c >= n_columns || seen[static_cast<size_t>(c)]) return false;
    seen[static_cast<size_t>(c)] = 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// A visiting order in which consecutive vertices share neighbours: breadth-first over the graph
// given by `neighbours(i, f)` (calls f(v) for each neighbour id v of i), from each unvisited vertex
// in ascending order.  Ids outside 0 .. n-1 are passed over.
// ---------------------------------------------------------------------------------------------
template <class Neighbours>
std::vector<int32_t> breadth_first_order(int64_t n, Neighbours&& neighbours) {
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(n));
  std::vector<unsigned char> seen(static_cast<size_t>(n), 0);
  for (int64_t s = 0; s < n; ++s) {
    if (seen[static_cast<size_t>(s)]) continue;
    seen[static_cast<size_t>(s)] = 1;
    size_t head = order.size();
    order.push_back(static_cast<int32_t>(s));
    while (head < order.size()) {
      const int32_t u = order[head++];
      neighbours(u, [&](int64_t v) {
        if (v >= 0 && v < n && !seen[static_cast<size_t>(v)]) {
          seen[static_cast<size_t>(v)] = 1;
          order.push_back(static_cast<int32_t>(v));
        }
      });
    }
  }
  return order;
}

}  // namespace pairgraph_kernels
