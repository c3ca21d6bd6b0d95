// Native loops of prim_mst, as plain C++ over raw arrays: Prim's algorithm on the complete graph of the
// points, giving exactly the tree (and the order in which vertices join it) of the lazy heap procedure
// whose entries (weight, vertex, parent) are compared as tuples.  No Python objects here; the caller
// passes a `tick(work)` callable that may throw to stop a long loop (Ctrl-C).
//
// Two loops:
//   - CondensedTree: the fast one, over SciPy's condensed distance vector as it is;
//   - tree_dense: the same O(n^2) algorithm over any distance accessor (a square matrix of any strides,
//     or the condensed vector when the fast one cannot get its working memory).
// Both rely on the total order of the distances, which a NaN breaks: they stop with `false` when they
// read one, and the caller refuses the points, naming the pair that first_nan_pair finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// SSE2 (every x86-64 processor) for the hot loops; plain loops elsewhere give the same results.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PRIM_KERNELS_SSE2 1
#endif

namespace prim_kernels {

// One vertex joining the tree: `parent` -1 for the root, `weight` the float64 distance of its edge.
struct JoinStep {
  int32_t u;
  int32_t parent;
  double weight;
};

// ---------------------------------------------------------------------------------------------
// The frontier: the vertices outside the tree, each with its key, the least offer (weight, tree vertex)
// made to it so far.  Tuple order of the heap entries makes the next vertex to join the one with the
// least (key weight, vertex), joining through the key's tree vertex (for one vertex, of equal weights
// the lower tree vertex wins).  A vertex inside the tree has key weight NaN: it then takes no offer
// (NaN compares unequal and unordered) and is never the least.  Valid only while no distance is NaN.
class Frontier {
 public:
  explicit Frontier(int32_t n)
      : n_(n),
        w_(static_cast<size_t>(n), std::numeric_limits<double>::infinity()),
        p_(static_cast<size_t>(n), std::numeric_limits<int32_t>::max()),
        block_least_(static_cast<size_t>(n / kBlock + 1), std::numeric_limits<double>::infinity()) {}

  double weight(int32_t v) const { return w_[static_cast<size_t>(v)]; }
  int32_t parent(int32_t v) const { return p_[static_cast<size_t>(v)]; }
  bool outside(int32_t v) const { return w_[static_cast<size_t>(v)] == w_[static_cast<size_t>(v)]; }

  // Tree vertex u offers weight d to v; true when that becomes v's key.
  bool offer(int32_t v, double d, int32_t u) {
    double& w = w_[static_cast<size_t>(v)];
    int32_t& p = p_[static_cast<size_t>(v)];
    if (d < w || (d == w && u < p)) {
      w = d;
      p = u;
      double& least = block_least_[static_cast<size_t>(v / kBlock)];
      if (!(least <= d)) least = d;  // keys only decrease: the block's least is the lesser of the two
      return true;
    }
    return false;
  }

  // Offers row[v] from u to every v in [from, to), calling on_take(v) for each new key.  A quick test
  // of each run of 8 (is any offer at most the key?) lets the common case, no change, go without a
  // branch per vertex.
  template <class OnTake>
  void offer_run(const double* row, int32_t from, int32_t to, int32_t u, OnTake&& on_take) {
    const double* w = w_.data();
    int32_t v = from;
    for (; v + 8 <= to; v += 8) {
      if (!any_at_most(row + v, w + v)) continue;
      for (int32_t k = v; k < v + 8; ++k)
        if (offer(k, row[k], u)) on_take(k);
    }
    for (; v < to; ++v)
      if (offer(v, row[v], u)) on_take(v);
  }

  void join(int32_t v) {
    w_[static_cast<size_t>(v)] = std::numeric_limits<double>::quiet_NaN();
    const int32_t b = v / kBlock, from = b * kBlock, to = from + kBlock < n_ ? from + kBlock : n_;
    double least = std::numeric_limits<double>::quiet_NaN();
    for (int32_t k = from; k < to; ++k)
      if (w_[static_cast<size_t>(k)] < least || least != least) least = w_[static_cast<size_t>(k)];
    block_least_[static_cast<size_t>(b)] = least;
  }

  // The next vertex to join: the least (key weight, vertex) outside the tree, -1 when none is left.
  // Blocks of vertices keep their least key weight (NaN when all are inside), so this reads the block
  // minima and one block.
  int32_t next() const {
    const int32_t blocks = (n_ + kBlock - 1) / kBlock;
    int32_t best = -1;
    double least = 0.0;
    for (int32_t b = 0; b < blocks; ++b) {
      const double x = block_least_[static_cast<size_t>(b)];
      if (x == x && (best < 0 || x < least)) {
        best = b;
        least = x;
      }
    }
    if (best < 0) return -1;
    const int32_t from = best * kBlock, to = from + kBlock < n_ ? from + kBlock : n_;
    for (int32_t v = from; v < to; ++v)
      if (w_[static_cast<size_t>(v)] == least) return v;
    return -1;
  }

 private:
  static constexpr int32_t kBlock = 64;

  // Is any of the 8 offers d[k] at most the key w[k]?
  static bool any_at_most(const double* d, const double* w) {
#ifdef PRIM_KERNELS_SSE2
    __m128d m = _mm_cmple_pd(_mm_loadu_pd(d), _mm_loadu_pd(w));
    m = _mm_or_pd(m, _mm_cmple_pd(_mm_loadu_pd(d + 2), _mm_loadu_pd(w + 2)));
    m = _mm_or_pd(m, _mm_cmple_pd(_mm_loadu_pd(d + 4), _mm_loadu_pd(w + 4)));
    m = _mm_or_pd(m, _mm_cmple_pd(_mm_loadu_pd(d + 6), _mm_loadu_pd(w + 6)));
    return _mm_movemask_pd(m) != 0;
#else
    bool any = false;
    for (int k = 0; k < 8; ++k) any |= d[k] <= w[k];
    return any;
#endif
  }

  int32_t n_;
  std::vector<double> w_;
  std::vector<int32_t> p_;
  std::vector<double> block_least_;
};

// Adds the next joining vertex to the steps and the tree; returns it, or -1 when all have joined.
inline int32_t take_next(Frontier& f, std::vector<JoinStep>& steps) {
  const int32_t u = f.next();
  if (u < 0) return -1;
  steps.push_back({u, f.parent(u), f.weight(u)});
  f.join(u);
  return u;
}

// ---------------------------------------------------------------------------------------------
// Over any distance accessor: dist(u, v) is the distance of u and v.  Returns false as soon as a
// NaN distance is read.

template <class Dist, class Tick>
bool tree_dense(int32_t n, const Dist& dist, std::vector<JoinStep>& steps, Tick&& tick) {
  steps.clear();
  if (n <= 0) return true;
  steps.reserve(static_cast<size_t>(n));
  Frontier f(n);
  steps.push_back({0, -1, 0.0});
  f.join(0);
  for (int32_t u = 0; u >= 0; u = take_next(f, steps)) {
    for (int32_t v = 0; v < n; ++v) {
      if (!f.outside(v)) continue;
      const double d = dist(u, v);
      if (d != d) return false;
      f.offer(v, d, u);
    }
    tick(static_cast<uint64_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Over SciPy's condensed distance vector: the pairs (i, j), i < j, row after row.  The part of u's
// distances to the vertices above u is a contiguous run of the vector, read front to back; the part
// to the vertices below u is a column of it, one cache line per vertex, which would dominate the run.
// So the loop keeps a one-byte grade of each of those distances (a monotone coarse scale of the
// weight, an eighth of the vector's size), laid out row after row, and reads a distance of the column
// only where its grade does not rule it out: a grade above the grade of the vertex's key means a
// weight above the key, which can change nothing.

// Grades 1..255 of weights, non-decreasing in the weight, equal weights equal grades: 16 steps per
// octave (the exponent and top four mantissa bits), the top grade around the largest weight seen,
// everything from zero up to about 2^-16 of it in grade 1.
class Grades {
 public:
  explicit Grades(double largest) : base_(bits(largest) - 254 > 1 ? bits(largest) - 254 : 1) {}

  uint8_t operator()(double d) const {
    const int32_t g = bits(d) - base_;
    return static_cast<uint8_t>(g < 1 ? 1 : (g > 255 ? 255 : g));
  }

  // The grades of d[0..16) into out[0..16); true when one of them is NaN.
  bool grade16(const double* d, uint8_t* out) const {
#ifdef PRIM_KERNELS_SSE2
    const __m128i base = _mm_set1_epi32(base_);
    __m128d nan = _mm_setzero_pd();
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m128d lo = _mm_loadu_pd(d + 4 * k), hi = _mm_loadu_pd(d + 4 * k + 2);
      nan = _mm_or_pd(nan, _mm_cmpunord_pd(lo, hi));
      // the high halves of the four values, as signed 32-bit integers
      const __m128i top =
          _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
      q[k] = _mm_sub_epi32(_mm_srai_epi32(top, 16), base);
    }
    // saturate to 0..255, then lift 0 to 1
    const __m128i g = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_max_epu8(g, _mm_set1_epi8(1)));
    return _mm_movemask_pd(nan) != 0;
#else
    bool nan = false;
    for (int k = 0; k < 16; ++k) {
      nan |= d[k] != d[k];
      out[k] = (*this)(d[k]);
    }
    return nan;
#endif
  }

 private:
  // Sign, exponent and top four mantissa bits of d, as a signed integer: increasing with d from +0 up,
  // negative below zero (where every weight gets grade 1, and so does +0, the base being at least 1).
  static int32_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return static_cast<int32_t>(static_cast<uint32_t>(b >> 32)) >> 16;
  }
  int32_t base_;
};

// out[r * 16 + c] = in[c * in_stride + r]: a 16 x 16 block of bytes transposed, `out` rows 16 apart
// in the caller's destination rows (dst[c] gets column c of `in`).
inline void transpose16(const uint8_t* in, size_t in_stride, uint8_t* const* dst) {
#ifdef PRIM_KERNELS_SSE2
  __m128i r[16];
  for (int k = 0; k < 16; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * in_stride));
  __m128i t[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
  }
  for (int k = 0; k < 4; ++k)
    for (int h = 0; h < 2; ++h) {
      r[4 * k + 2 * h] = _mm_unpacklo_epi16(t[4 * k + h], t[4 * k + 2 + h]);
      r[4 * k + 2 * h + 1] = _mm_unpackhi_epi16(t[4 * k + h], t[4 * k + 2 + h]);
    }
  for (int k = 0; k < 2; ++k)
    for (int h = 0; h < 4; ++h) {
      t[8 * k + 2 * h] = _mm_unpacklo_epi32(r[8 * k + h], r[8 * k + 4 + h]);
      t[8 * k + 2 * h + 1] = _mm_unpackhi_epi32(r[8 * k + h], r[8 * k + 4 + h]);
    }
  for (int h = 0; h < 8; ++h) {
    r[2 * h] = _mm_unpacklo_epi64(t[h], t[8 + h]);
    r[2 * h + 1] = _mm_unpackhi_epi64(t[h], t[8 + h]);
  }
  for (int c = 0; c < 16; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[c]), r[c]);
#else
  for (int c = 0; c < 16; ++c)
    for (int k = 0; k < 16; ++k) dst[c][k] = in[k * in_stride + c];
#endif
}

class CondensedTree {
 public:
  CondensedTree(int32_t n, const double* d) : n_(n), d_(d) {}

  // Index in the vector of the pair (i, j), i < j, is row_base(i) + j.
  int64_t row_base(int64_t i) const { return i * n_ - i * (i + 1) / 2 - i - 1; }
  double operator()(int32_t u, int32_t v) const { return u < v ? d_[row_base(u) + v] : d_[row_base(v) + u]; }

  // The first pair (u, v), u < v, in the vector's order whose distance is NaN; false when there is
  // none.  Reads the vector front to back, stopping at that pair.
  bool first_nan_pair(int32_t& u, int32_t& v) const {
    for (int32_t i = 0; i + 1 < n_; ++i) {
      const double* row = d_ + row_base(i);
      for (int32_t j = i + 1; j < n_; ++j)
        if (row[j] != row[j]) {
          u = i;
          v = j;
          return true;
        }
    }
    return false;
  }

  // Room the loop needs for the grades, in bytes.
  static size_t grade_bytes(int32_t n) { return n > 1 ? static_cast<size_t>(n) * static_cast<size_t>(n - 1) / 2 : 1; }

  // The tree, using `grades` (grade_bytes(n) bytes) as working memory; false when a distance is NaN.
  template <class Tick>
  bool run(uint8_t* grades, std::vector<JoinStep>& steps, Tick&& tick) {
    steps.clear();
    if (n_ <= 0) return true;
    grades_ = grades;
    grade_ = scale();
    if (!grade_lower_rows(tick)) return false;
    steps.reserve(static_cast<size_t>(n_));
    Frontier f(n_);
    key_grade_.assign(static_cast<size_t>(n_), 255);
    steps.push_back({0, -1, 0.0});
    join(f, 0);
    for (int32_t u = 0; u >= 0; u = next(f, steps)) {
      offer_above(f, u);
      offer_below(f, u);
      tick(static_cast<uint64_t>(n_));
    }
    return true;
  }

 private:
  // Start of the grades of row u (the vertices below u).
  static int64_t lower_base(int64_t u) { return u * (u - 1) / 2; }

  // The grade scale, from the largest of a few thousand distances spread over the vector.
  Grades scale() const {
    const int64_t pairs = static_cast<int64_t>(n_) * (n_ - 1) / 2;
    const int64_t step = pairs / 4096 + 1;
    double largest = 0.0;
    for (int64_t k = 0; k < pairs; k += step) {
      const double x = d_[k];
      if (x > largest && x <= std::numeric_limits<double>::max()) largest = x;
    }
    return Grades(largest);
  }

  // grades_[lower_base(u) + v] = grade of d(v, u) for every v < u: the vector's columns turned into
  // rows.  Blocks of TV source rows are graded front to back (one sequential read of the whole
  // vector), then transposed 16 x 16 into runs of TV bytes of the destination rows.  False when a
  // distance is NaN.
  template <class Tick>
  bool grade_lower_rows(Tick&& tick) {
    constexpr int32_t TV = 64;
    const size_t width = static_cast<size_t>(n_);
    std::vector<uint8_t> block(TV * width);
    bool nan = false;
    for (int32_t v0 = 0; v0 < n_; v0 += TV) {
      const int32_t v1 = v0 + TV < n_ ? v0 + TV : n_;
      const int32_t whole = v0 + (v1 - v0) / 16 * 16;  // end of the block's whole groups of 16 rows
      const int32_t full = v1 + (n_ - v1) / 16 * 16;   // end of whole groups of 16 columns from v1
      // the columns that meet the block's own rows: pair by pair
      for (int32_t u = v0 + 1; u < v1; ++u)
        for (int32_t v = v0; v < u; ++v) nan |= grade_pair(v, u);
      for (int32_t v = v0; v < whole; ++v) {
        const double* row = d_ + row_base(v);
        uint8_t* out = block.data() + static_cast<size_t>(v - v0) * width;
        for (int32_t u = v1; u < full; u += 16) nan |= grade_.grade16(row + u, out + u);
      }
      for (int32_t u = v1; u < full; u += 16) {
        uint8_t* dst[16];
        for (int32_t r = v0; r < whole; r += 16) {
          for (int c = 0; c < 16; ++c) dst[c] = grades_ + lower_base(u + c) + r;
          transpose16(block.data() + static_cast<size_t>(r - v0) * width + u, width, dst);
        }
      }
      for (int32_t u = v1; u < n_; ++u)
        for (int32_t v = u < full ? whole : v0; v < v1; ++v) nan |= grade_pair(v, u);
      if (nan) return false;
      tick(static_cast<uint64_t>(v1 - v0) * static_cast<uint64_t>(n_));
    }
    return true;
  }

  // One grade, of the pair (v, u), v < u; true when the distance is NaN.
  bool grade_pair(int32_t v, int32_t u) {
    const double x = d_[row_base(v) + u];
    grades_[static_cast<size_t>(lower_base(u) + v)] = grade_(x);
    return x != x;
  }

  void join(Frontier& f, int32_t u) {
    f.join(u);
    key_grade_[static_cast<size_t>(u)] = 0;  // below every grade: a vertex in the tree is never offered
  }
  int32_t next(Frontier& f, std::vector<JoinStep>& steps) {
    const int32_t u = f.next();
    if (u < 0) return -1;
    steps.push_back({u, f.parent(u), f.weight(u)});
    join(f, u);
    return u;
  }

  void offer_above(Frontier& f, int32_t u) {
    const Grades grade = grade_;
    f.offer_run(d_ + row_base(u), u + 1, n_, u,
                [&](int32_t v) { key_grade_[static_cast<size_t>(v)] = grade(f.weight(v)); });
  }

  void offer_below(Frontier& f, int32_t u) {
    const uint8_t* g = grades_ + lower_base(u);
    uint8_t* kg = key_grade_.data();
    auto visit = [&](int32_t v) {
      if (g[v] <= kg[v] && f.offer(v, d_[row_base(v) + u], u)) kg[v] = grade_(f.weight(v));
    };
    int32_t v = 0;
    for (; v + 64 <= u; v += 64) {
      if (!any_at_most64(g + v, kg + v)) continue;  // the common case
      for (int32_t w = v; w < v + 64; w += 16) {
        unsigned mask = at_most16(g + w, kg + w);
        while (mask) {
          const int k = lowest_bit(mask);
          mask &= mask - 1;
          visit(w + k);
        }
      }
    }
    for (; v < u; ++v) visit(v);
  }

  // Bit k set where a[k] <= b[k], for 16 bytes.
  static unsigned at_most16(const uint8_t* a, const uint8_t* b) {
#ifdef PRIM_KERNELS_SSE2
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, y), x)));
#else
    unsigned m = 0;
    for (int k = 0; k < 16; ++k) m |= static_cast<unsigned>(a[k] <= b[k]) << k;
    return m;
#endif
  }
  // Is a[k] <= b[k] for any of 64 bytes?
  static bool any_at_most64(const uint8_t* a, const uint8_t* b) {
#ifdef PRIM_KERNELS_SSE2
    __m128i hit = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(x, y), x));
    }
    return _mm_movemask_epi8(hit) != 0;
#else
    bool any = false;
    for (int k = 0; k < 64; ++k) any |= a[k] <= b[k];
    return any;
#endif
  }
  static int lowest_bit(unsigned m) {
    int k = 0;
    while (!(m & 1u)) {
      m >>= 1;
      ++k;
    }
    return k;
  }

  int32_t n_;
  const double* d_;
  Grades grade_{0.0};
  uint8_t* grades_ = nullptr;       // grades of the lower half, row after row
  std::vector<uint8_t> key_grade_;  // grade of each key weight, 0 inside the tree
};

// ---------------------------------------------------------------------------------------------
// The first pair (u, v), u != v, in row-major order over rows [0, rows) and columns [0, cols), whose
// distance dist(u, v) is NaN; false when there is none.  A square matrix from elsewhere need not be
// symmetric, so both (u, v) and (v, u) are read.  (For a symmetric one that is the pair u < v that
// CondensedTree::first_nan_pair finds.)

template <class Dist>
bool first_nan_pair(int32_t rows, int32_t cols, const Dist& dist, int32_t& u, int32_t& v) {
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      if (c == r) continue;
      const double d = dist(r, c);
      if (d != d) {
        u = r;
        v = c;
        return true;
      }
    }
  return false;
}

}  // namespace prim_kernels
