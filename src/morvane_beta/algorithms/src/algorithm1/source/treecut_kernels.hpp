// Native loops of the spanning-tree method, as plain C++ over raw arrays: Prim's tree over a dense
// distance matrix, the label path search and its outward exploration, the label-path sub-graph, the
// choice of the edge to cut, and the flood fill.  No Python objects here: graphs are read through small
// accessor objects, labels through a strided int8 view, and every nested call of the documented
// recursion goes through the `enter`/`leave` callables that the caller ties to the interpreter's
// recursion counter (so the depth limit is met at the same point as the recursive version, while the
// C stack stays flat).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

namespace treecut_kernels {

// ---------------------------------------------------------------------------------------------
// Minimum spanning tree

// One vertex joining the tree: `parent` -1 for the root, `weight` the float64 distance of its edge.
struct JoinStep {
  int32_t u;
  int32_t parent;
  double weight;
};

// Prim's algorithm on the complete graph, O(n^2), reproducing exactly the tree that the lazy heap
// procedure builds (entries (weight, vertex, parent) compared as tuples): the next vertex is the
// unvisited v with the least (key weight, v), its key being the least (distance, tree vertex) offered
// to it so far.  `dist(u, v)` reads the matrix at row u (the vertex that joins), column v.  Returns
// false as soon as a NaN distance is read: NaN breaks the total order that this shortcut relies on,
// and the caller then runs `prim_heap` instead.
template <class Dist>
bool prim_dense(int32_t n, const Dist& dist, uint8_t* visited, std::vector<JoinStep>& steps) {
  steps.clear();
  if (n <= 0) return true;
  steps.reserve(static_cast<size_t>(n));
  // The unvisited vertices with their keys, packed in ascending vertex order (so that a row of the
  // distances is read front to back); ties are broken explicitly (lower weight, then lower vertex; for
  // one vertex, lower tree vertex).
  const size_t m = static_cast<size_t>(n) - 1;
  std::vector<int32_t> rest_v(m), key_p(m, std::numeric_limits<int32_t>::max());
  std::vector<double> key_w(m, std::numeric_limits<double>::infinity());
  for (size_t k = 0; k < m; ++k) rest_v[k] = static_cast<int32_t>(k + 1);
  size_t left = m;
  int32_t u = 0, parent = -1;
  double w = 0.0;
  for (;;) {
    visited[u] = 1;
    steps.push_back({u, parent, w});
    if (left == 0) break;
    // Relax the keys with row u, in the vertices below u and above u (the row may come in two parts).
    bool nan = false;
    const size_t split = static_cast<size_t>(
        std::lower_bound(rest_v.begin(), rest_v.begin() + static_cast<std::ptrdiff_t>(left), u) - rest_v.begin());
    size_t best = 0;
    double bw = std::numeric_limits<double>::infinity();
    bool any = false;
    double* kw = key_w.data();
    int32_t* kp = key_p.data();
    const int32_t* rv = rest_v.data();
    // Branch-free relaxation; the least key, lowest vertex first, is tracked on the way.
    auto relax = [&](size_t k, double d) {
      nan |= d != d;
      const bool take = (d < kw[k]) | ((d == kw[k]) & (u < kp[k]));
      kw[k] = take ? d : kw[k];
      kp[k] = take ? u : kp[k];
      const bool better = (kw[k] < bw) | !any;
      best = better ? k : best;
      bw = better ? kw[k] : bw;
      any = true;
    };
    dist.row(u, [&](auto below, auto above) {
      for (size_t k = 0; k < split; ++k) relax(k, below(rv[k]));
      for (size_t k = split; k < left; ++k) relax(k, above(rv[k]));
    });
    if (nan) return false;
    u = rest_v[best];
    w = key_w[best];
    parent = key_p[best];
    --left;
    const auto from = static_cast<std::ptrdiff_t>(best) + 1, to = static_cast<std::ptrdiff_t>(left) + 1;
    std::copy(rest_v.begin() + from, rest_v.begin() + to, rest_v.begin() + from - 1);
    std::copy(key_w.begin() + from, key_w.begin() + to, key_w.begin() + from - 1);
    std::copy(key_p.begin() + from, key_p.begin() + to, key_p.begin() + from - 1);
  }
  return true;
}

// Rows of a symmetric distance matrix given as SciPy's condensed vector (pairs i < j in row-major
// order, any stride): the part of row u right of the diagonal is a contiguous run of the vector; the
// part left of it is a column of the vector, which this keeps as a transposed copy (built block by
// block, into memory the caller provides) so that Prim's row reads go front to back in both halves.
// Without that memory it reads the column in place.
class CondensedRows {
 public:
  // `lower` (room for n(n-1)/2 doubles, or null to read the column in place) receives the copy.
  CondensedRows(const char* base, std::ptrdiff_t stride, int64_t n, double* lower)
      : base_(base), stride_(stride), n_(n), lower_(n >= 2 ? lower : nullptr) {
    if (!lower_) return;
    // Tiles of T x T pairs: T source rows are read left to right while T destination rows are written
    // left to right, both sets of cache lines staying in the first-level cache.
    const int64_t T = 32;
    const char* src[T];
    for (int64_t i0 = 0; i0 < n_; i0 += T) {
      const int64_t i1 = std::min(i0 + T, n_);
      for (int64_t i = i0; i < i1; ++i) src[i - i0] = base_ + (upper_start(i) - i - 1) * stride_;  // + j * stride
      for (int64_t j0 = i0; j0 < n_; j0 += T) {
        const int64_t j1 = std::min(j0 + T, n_);
        for (int64_t j = std::max(j0, i0 + 1); j < j1; ++j) {
          double* dst = lower_ + j * (j - 1) / 2 + i0;
          const int64_t cnt = std::min(i1, j) - i0;
          const std::ptrdiff_t off = j * stride_;
          for (int64_t k = 0; k < cnt; ++k) dst[k] = *reinterpret_cast<const double*>(src[k] + off);
        }
      }
    }
  }
  // Calls f(below, above): below(v) is d(u, v) for v < u, above(v) for v > u.
  template <class F>
  void row(int32_t u, F&& f) const {
    const int64_t uu = u;
    const char* up = base_ + (upper_start(uu) - uu - 1) * stride_;
    const std::ptrdiff_t st = stride_;
    auto above = [up, st](int32_t v) { return *reinterpret_cast<const double*>(up + v * st); };
    if (lower_) {
      const double* low = lower_ + uu * (uu - 1) / 2;
      f([low](int32_t v) { return low[v]; }, above);
    } else {
      f([this, uu](int32_t v) { return at(upper_start(v) + uu - v - 1); }, above);
    }
  }
  double operator()(int32_t u, int32_t v) const {
    if (v > u) return at(upper_start(u) + v - u - 1);
    if (lower_) return lower_[static_cast<size_t>(static_cast<int64_t>(u) * (u - 1) / 2 + v)];
    return at(upper_start(v) + u - v - 1);
  }

 private:
  int64_t upper_start(int64_t i) const { return i * n_ - i * (i + 1) / 2; }
  double at(int64_t k) const { return *reinterpret_cast<const double*>(base_ + k * stride_); }
  const char* base_;
  std::ptrdiff_t stride_;
  int64_t n_;
  double* lower_;
};

// Rows of a square distance matrix of any strides, for prim_dense and prim_heap.
struct SquareRows {
  const char* base;
  std::ptrdiff_t s0, s1;
  template <class F>
  void row(int32_t u, F&& f) const {
    const char* r = base + u * s0;
    const std::ptrdiff_t st = s1;
    auto at = [r, st](int32_t v) { return *reinterpret_cast<const double*>(r + v * st); };
    f(at, at);
  }
  double operator()(int32_t u, int32_t v) const { return *reinterpret_cast<const double*>(base + u * s0 + v * s1); }
};

// The lazy heap procedure itself, with the standard library's binary-heap algorithm (heappush's
// sift-down, heappop's sift-up to a leaf then sift-down) and tuple comparison (first element that is
// not equal decides, by `<`; NaN is unequal to everything and less than nothing), so that NaN
// distances give the very same tree as the Python heap.
struct HeapEntry {
  double w;
  int32_t v;
  int32_t p;
};

inline bool tuple_less(const HeapEntry& a, const HeapEntry& b) {
  if (!(a.w == b.w)) return a.w < b.w;
  if (a.v != b.v) return a.v < b.v;
  return a.p < b.p;
}

inline void heap_siftdown(std::vector<HeapEntry>& h, size_t startpos, size_t pos) {
  while (pos > startpos) {
    size_t parentpos = (pos - 1) >> 1;
    if (!tuple_less(h[pos], h[parentpos])) break;
    std::swap(h[pos], h[parentpos]);
    pos = parentpos;
  }
}

inline void heap_push(std::vector<HeapEntry>& h, const HeapEntry& e) {
  h.push_back(e);
  heap_siftdown(h, 0, h.size() - 1);
}

inline HeapEntry heap_pop(std::vector<HeapEntry>& h) {
  HeapEntry last = h.back();
  h.pop_back();
  if (h.empty()) return last;
  HeapEntry top = h[0];
  h[0] = last;
  size_t endpos = h.size(), pos = 0, limit = endpos >> 1;
  while (pos < limit) {
    size_t child = 2 * pos + 1;
    if (child + 1 < endpos && !tuple_less(h[child], h[child + 1])) ++child;
    std::swap(h[child], h[pos]);
    pos = child;
  }
  heap_siftdown(h, 0, pos);
  return top;
}

template <class Dist>
void prim_heap(int32_t n, const Dist& dist, uint8_t* visited, std::vector<JoinStep>& steps) {
  steps.clear();
  if (n <= 0) return;
  for (int32_t v = 0; v < n; ++v) visited[v] = 0;
  std::vector<HeapEntry> heap;
  heap.push_back({0.0, 0, -1});
  while (!heap.empty()) {
    HeapEntry e = heap_pop(heap);
    if (visited[e.v]) continue;
    visited[e.v] = 1;
    steps.push_back({e.v, e.p, e.w});
    for (int32_t v = 0; v < n; ++v)
      if (!visited[v]) heap_push(heap, {dist(e.v, v), v, e.v});
  }
}

// ---------------------------------------------------------------------------------------------
// Label paths

// Failure of a native loop, turned into a Python exception by the caller.
enum class Err {
  None,
  PyErrSet,           // the `enter` callable failed and set the exception (RecursionError)
  InvalidArrayIndex,  // a vertex outside the wrapper was asked for its list (`a` = the vertex)
  LabelIndex,         // a label read outside the label array (`a` = the index)
  NotInList,          // a vertex missing from a list where it was looked up (`a` = the value)
  WeightIndex,        // a weight position beyond the weight list (`a` = position, `b` = its size)
};

struct Status {
  Err err = Err::None;
  int64_t a = 0, b = 0;
  bool ok() const { return err == Err::None; }
};

inline Status fail(Err e, int64_t a = 0, int64_t b = 0) {
  Status s;
  s.err = e;
  s.a = a;
  s.b = b;
  return s;
}

// A one-dimensional int8 label array of any stride.
struct Labels {
  const char* base;
  std::ptrdiff_t stride;
  int64_t len;
  bool has(int64_t i) const { return i >= 0 && i < len; }
  int8_t operator[](int64_t i) const { return *reinterpret_cast<const int8_t*>(base + i * stride); }
};

// Paths stored back to back: path k is verts[offsets[k] .. offsets[k+1]).
struct PathStore {
  std::vector<int32_t> verts;
  std::vector<size_t> offsets{0};
  size_t count() const { return offsets.size() - 1; }
  size_t length(size_t k) const { return offsets[k + 1] - offsets[k]; }
  const int32_t* path(size_t k) const { return verts.data() + offsets[k]; }
  void clear() {
    verts.clear();
    offsets.assign(1, 0);
  }
};

// Working memory of the searches, reused across the searches of one call.
struct Scratch {
  std::vector<uint32_t> on_path;  // per label index: how many times the vertex is on the current path
  std::vector<int64_t> outside;   // path values outside the label array (caller's prefix only)
  void prepare(int64_t len) {
    if (on_path.size() != static_cast<size_t>(len)) on_path.assign(static_cast<size_t>(len), 0);
  }
};

// Graph accessor requirements (G): int64_t count() const; int32_t size(int64_t v) const;
// int64_t at(int64_t v, int32_t j) const.

// One search of find_all_paths_with_labels from `start`, with the caller's path prefix (values as
// int64, may be empty): appends to `out` every label path, in the depth-first order of the recursive
// search, without the prefix (the caller puts the prefix in front).  Each nested call of the recursive
// version is one `enter()`/`leave()` pair, made at the same moment.
template <class G, class Enter, class Leave>
Status find_paths(const G& g, const Labels& lab, int32_t start, int32_t bomb, const int64_t* prefix, size_t nprefix,
                  PathStore& out, Scratch& sc, Enter&& enter, Leave&& leave) {
  struct Frame {
    int32_t v;
    int32_t next;
  };
  std::vector<Frame> frames;
  std::vector<int32_t> path;
  size_t depth = 0;  // nested calls entered and not yet left
  const int64_t first = nprefix ? prefix[0] : start;
  auto mark = [&](int64_t v) {
    if (lab.has(v))
      ++sc.on_path[static_cast<size_t>(v)];
    else
      sc.outside.push_back(v);
  };
  auto unmark = [&](int64_t v) {
    if (lab.has(v)) {
      --sc.on_path[static_cast<size_t>(v)];
    } else {
      for (size_t k = sc.outside.size(); k-- > 0;)
        if (sc.outside[k] == v) {
          sc.outside.erase(sc.outside.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
    }
  };
  auto on_path = [&](int64_t v) {
    if (lab.has(v)) return sc.on_path[static_cast<size_t>(v)] != 0;
    for (int64_t x : sc.outside)
      if (x == v) return true;
    return false;
  };
  auto cleanup = [&](Status st) {
    for (size_t k = path.size(); k-- > 0;) unmark(path[k]);
    for (size_t k = nprefix; k-- > 0;) unmark(prefix[k]);
    for (; depth > 0; --depth) leave();
    return st;
  };
  for (size_t k = 0; k < nprefix; ++k) mark(prefix[k]);

  // Entering vertex v: 0 = the call returned at once, 1 = its neighbours are to be walked.
  Status st;
  auto visit = [&](int32_t v) -> int {
    path.push_back(v);
    mark(v);
    bool leaf = false;
    if (bomb != -1 && v == bomb) {
      leaf = true;
    } else {
      if (!lab.has(v)) {
        st = fail(Err::LabelIndex, v);
        return -1;
      }
      if (lab[v] >= 0 && static_cast<int64_t>(v) != first) {
        out.verts.insert(out.verts.end(), path.begin(), path.end());
        out.offsets.push_back(out.verts.size());
        leaf = true;
      } else if (v < 0 || v >= g.count()) {
        st = fail(Err::InvalidArrayIndex, v);
        return -1;
      }
    }
    if (leaf) {
      unmark(v);
      path.pop_back();
      return 0;
    }
    frames.push_back({v, 0});
    return 1;
  };

  if (visit(start) < 0) return cleanup(st);
  bool first_checked = false;
  int8_t first_label = 0;
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next < g.size(f.v)) {
      int32_t nb = static_cast<int32_t>(g.at(f.v, f.next++));
      if (on_path(nb)) continue;
      if (!lab.has(nb)) return cleanup(fail(Err::LabelIndex, nb));
      if (!first_checked) {
        if (!lab.has(first)) return cleanup(fail(Err::LabelIndex, first));
        first_label = lab[first];
        first_checked = true;
      }
      if (lab[nb] == first_label) continue;
      if (!enter()) return cleanup(fail(Err::PyErrSet));
      ++depth;
      int r = visit(nb);
      if (r < 0) return cleanup(st);
      if (r == 0) {
        leave();
        --depth;
      }
    } else {
      frames.pop_back();
      unmark(path.back());
      path.pop_back();
      if (!frames.empty()) {
        leave();
        --depth;
      }
    }
  }
  for (size_t k = nprefix; k-- > 0;) unmark(prefix[k]);
  return st;
}

// explore_graph_recursive from `start`: the batch found from `start`, then, depth first, the batch
// found from the end of each path with the vertex before that end as bomb vertex.  Counts, like the
// recursive version, one nested call for the first recursive_explore, one for each search it makes and
// one for each recursive_explore it starts.
template <class G, class Enter, class Leave>
Status explore(const G& g, const Labels& lab, int32_t start, PathStore& all, Scratch& sc, Enter&& enter, Leave&& leave) {
  struct XFrame {
    size_t next, end;
    int32_t bomb;
  };
  std::vector<XFrame> frames;
  size_t depth = 0;
  auto cleanup = [&](Status s) {
    for (; depth > 0; --depth) leave();
    return s;
  };
  auto run = [&](int32_t cs, int32_t bomb) -> Status {
    if (!enter()) return fail(Err::PyErrSet);  // the search call
    size_t b = all.count();
    Status s = find_paths(g, lab, cs, bomb, nullptr, 0, all, sc, enter, leave);
    leave();
    if (!s.ok()) return s;
    frames.push_back({b, all.count(), bomb});
    return s;
  };
  if (!enter()) return fail(Err::PyErrSet);  // the first recursive_explore
  ++depth;
  if (Status s = run(start, -1); !s.ok()) return cleanup(s);
  while (!frames.empty()) {
    XFrame& f = frames.back();
    if (f.next < f.end) {
      size_t k = f.next++;
      const int32_t* p = all.path(k);
      size_t len = all.length(k);
      int32_t end_node = p[len - 1];
      if (end_node == f.bomb) continue;
      int32_t new_bomb = p[len - 2];
      if (!enter()) return cleanup(fail(Err::PyErrSet));
      ++depth;
      if (Status s = run(end_node, new_bomb); !s.ok()) return cleanup(s);
    } else {
      frames.pop_back();
      leave();
      --depth;
    }
  }
  return Status{};
}

// ---------------------------------------------------------------------------------------------
// Label-path sub-graph

// One entry of the sub-graph, in the order the entries are appended: b in a's list with weight w.
struct SubEntry {
  int32_t a, b;
  float w;
};

// The entries of the label-path sub-graph of `paths` over the pair (g, wts): each edge once per
// direction, where it first occurs along the paths, with the weight stored in the full pair at the
// first position of the other endpoint.  `n` is the sub-graph's vertex count.
template <class G, class W>
Status build_subgraph(const G& g, const W& wts, int64_t n, const PathStore& paths, std::vector<SubEntry>& out,
                      std::unordered_set<uint64_t>& seen) {
  out.clear();
  seen.clear();
  auto key = [](int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  };
  auto add = [&](int32_t a, int32_t b) -> Status {
    if (a < 0 || a >= n) return fail(Err::InvalidArrayIndex, a);
    if (seen.count(key(a, b))) return Status{};
    seen.insert(key(a, b));
    if (a >= g.count()) return fail(Err::InvalidArrayIndex, a);
    int32_t sz = g.size(a), pos = -1;
    for (int32_t j = 0; j < sz; ++j)
      if (g.at(a, j) == static_cast<int64_t>(b)) {
        pos = j;
        break;
      }
    if (pos < 0) return fail(Err::NotInList, b);
    if (a >= wts.count()) return fail(Err::InvalidArrayIndex, a);
    if (pos >= wts.size(a)) return fail(Err::WeightIndex, pos, wts.size(a));
    out.push_back({a, b, wts.at(a, pos)});
    return Status{};
  };
  for (size_t k = 0; k < paths.count(); ++k) {
    const int32_t* p = paths.path(k);
    size_t len = paths.length(k);
    for (size_t j = 0; j + 1 < len; ++j) {
      if (Status s = add(p[j], p[j + 1]); !s.ok()) return s;
      if (Status s = add(p[j + 1], p[j]); !s.ok()) return s;
    }
  }
  return Status{};
}

// The edge to cut: the first entry, in pop_max's scan order (vertex ascending, then position), that
// holds the largest weight (at least -1.0, NaN never counted).  Returns its index in `entries`, or -1
// when no entry qualifies.  Entries of one vertex stand in `entries` in their list order.
inline std::ptrdiff_t heaviest_entry(const std::vector<SubEntry>& entries) {
  std::ptrdiff_t best = -1;
  float bw = -1.0f;
  for (size_t k = 0; k < entries.size(); ++k) {
    float w = entries[k].w;
    if (!(w >= -1.0f)) continue;
    if (best < 0 || w > bw || (w == bw && entries[k].a < entries[static_cast<size_t>(best)].a)) {
      best = static_cast<std::ptrdiff_t>(k);
      bw = w;
    }
  }
  return best;
}

// Position of the first entry equal to `value` in vertex v's list, or -1.
template <class G>
int32_t index_in(const G& g, int64_t v, int64_t value) {
  int32_t sz = g.size(v);
  for (int32_t j = 0; j < sz; ++j)
    if (g.at(v, j) == value) return j;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Flood fill

// make_labels from `node` with a visited mark per label index (`visited`, cleared on return through
// `touched`): writes `label` at every vertex reachable from `node`, in the depth-first order of the
// recursive version, with an explicit stack.
template <class G>
Status flood(const G& g, char* lab_base, std::ptrdiff_t lab_stride, int64_t lab_len, int32_t node, int8_t label,
             std::vector<uint8_t>& visited, std::vector<int32_t>& touched) {
  struct Frame {
    int32_t v;
    int32_t next;
  };
  std::vector<Frame> frames;
  Status st;
  auto visit = [&](int32_t v) -> bool {
    if (v < 0 || v >= lab_len) {
      st = fail(Err::LabelIndex, v);
      return false;
    }
    visited[static_cast<size_t>(v)] = 1;
    touched.push_back(v);
    *reinterpret_cast<int8_t*>(lab_base + v * lab_stride) = label;
    if (v >= g.count()) {
      st = fail(Err::InvalidArrayIndex, v);
      return false;
    }
    frames.push_back({v, 0});
    return true;
  };
  auto done = [&](Status s) {
    for (int32_t v : touched) visited[static_cast<size_t>(v)] = 0;
    touched.clear();
    return s;
  };
  if (!visit(node)) return done(st);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next < g.size(f.v)) {
      int32_t nb = static_cast<int32_t>(g.at(f.v, f.next++));
      if (nb >= 0 && nb < lab_len && visited[static_cast<size_t>(nb)]) continue;
      if (!visit(nb)) return done(st);
    } else {
      frames.pop_back();
    }
  }
  return done(Status{});
}

}  // namespace treecut_kernels
