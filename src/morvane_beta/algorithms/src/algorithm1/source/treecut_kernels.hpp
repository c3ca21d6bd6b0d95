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
