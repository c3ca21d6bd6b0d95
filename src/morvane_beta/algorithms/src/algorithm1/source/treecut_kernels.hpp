// Native loops of the spanning-tree method, as plain C++ over raw arrays (Prim's tree lives in
// prim_kernels.hpp): the label path search and its outward exploration, the label-path sub-graph, the
// cut loop on a forest, and the flood fill.  No Python objects here: graphs are read through small
// accessor objects, labels through a strided int8 view, and every nested call that the generic path
// makes through the module namespace (the search calling itself, the exploration calling the search)
// goes through the `enter`/`leave` callables that the caller ties to the interpreter's recursion
// counter (so the depth limit is met at the same point as on the generic path, while the C stack
// stays flat).
#pragma once

#include "kernel.hpp"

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

// A failure stops a loop and comes back as a KernelError, which the caller raises.
using mv::fail;
using mv::Fault;
using mv::KernelError;

// A one-dimensional int8 label array of any stride (one-byte elements: any address is aligned).
struct Labels {
  const char* base;
  std::ptrdiff_t stride;
  int64_t len;
  bool has(int64_t i) const { return i >= 0 && i < len; }
  int8_t operator[](int64_t i) const { return static_cast<int8_t>(base[i * stride]); }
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

// The nested calls of the generic path, counted by the caller: `enter()` false means the call was
// refused and the exception is set (RecursionError, or what a signal handler raised); `leave()` undoes
// one successful `enter()`.
struct Nesting {
  bool (*enter)();
  void (*leave)();
};

// Graph accessor requirements (G): int64_t count() const; int32_t size(int64_t v) const;
// int64_t at(int64_t v, int32_t j) const.

// The search of find_all_paths_with_labels as the generic path runs it: a depth-first walk that
// enters the neighbours in stored order, with each nested call of the generic path counted (one
// `enter`/`leave` pair, at the same moment), over an explicit stack.  One object serves the searches
// of one call; `run` appends the label paths it finds to `out`, without the caller's prefix (the caller
// puts it in front).
template <class G>
class PathSearch {
 public:
  PathSearch(const G& g, const Labels& lab, Scratch& sc, Nesting nest) : g_(g), lab_(lab), sc_(sc), nest_(nest) {}

  // One search from `start` with bomb vertex `bomb` (-1 for none) after the prefix (int64 values,
  // may be empty).
  KernelError run(int32_t start, int32_t bomb, const int64_t* prefix, size_t nprefix, PathStore& out) {
    bomb_ = bomb;
    prefix_ = prefix;
    nprefix_ = nprefix;
    out_ = &out;
    first_ = nprefix ? prefix[0] : start;
    first_checked_ = false;
    depth_ = 0;
    frames_.clear();
    path_.clear();
    for (size_t k = 0; k < nprefix; ++k) mark(prefix[k]);
    KernelError st;
    if (visit(start, st) < 0) return finish(st);
    while (!frames_.empty()) {
      if (frames_.back().next < g_.size(frames_.back().v)) {
        if (!step(st)) return finish(st);
      } else {
        retreat();
      }
    }
    return finish(KernelError{});
  }

 private:
  struct Frame {
    int32_t v;
    int32_t next;
  };

  void mark(int64_t v) {
    if (lab_.has(v))
      ++sc_.on_path[static_cast<size_t>(v)];
    else
      sc_.outside.push_back(v);
  }
  void unmark(int64_t v) {
    if (lab_.has(v)) {
      --sc_.on_path[static_cast<size_t>(v)];
      return;
    }
    for (size_t k = sc_.outside.size(); k-- > 0;)
      if (sc_.outside[k] == v) {
        sc_.outside.erase(sc_.outside.begin() + static_cast<std::ptrdiff_t>(k));
        return;
      }
  }
  bool on_path(int64_t v) const {
    if (lab_.has(v)) return sc_.on_path[static_cast<size_t>(v)] != 0;
    for (int64_t x : sc_.outside)
      if (x == v) return true;
    return false;
  }
  // Ends a search: the marks of the path and the prefix go, the nested calls still entered are left.
  KernelError finish(KernelError st) {
    for (size_t k = path_.size(); k-- > 0;) unmark(path_[k]);
    for (size_t k = nprefix_; k-- > 0;) unmark(prefix_[k]);
    for (; depth_ > 0; --depth_) nest_.leave();
    return st;
  }

  // Entering vertex v (the tests of one call, in order: bomb, then end): 0 = the call returned at
  // once, 1 = its neighbours are to be walked, -1 = failed (into `st`).
  int visit(int32_t v, KernelError& st) {
    path_.push_back(v);
    mark(v);
    bool leaf = false;
    if (bomb_ != -1 && v == bomb_) {
      leaf = true;
    } else if (!lab_.has(v)) {
      st = fail(Fault::OutOfBounds, 0);
      return -1;
    } else if (lab_[v] >= 0 && static_cast<int64_t>(v) != first_) {
      out_->verts.insert(out_->verts.end(), path_.begin(), path_.end());
      out_->offsets.push_back(out_->verts.size());
      leaf = true;
    } else if (v < 0 || v >= g_.count()) {
      st = fail(Fault::InvalidArrayIndex);
      return -1;
    }
    if (leaf) {
      unmark(v);
      path_.pop_back();
      return 0;
    }
    frames_.push_back({v, 0});
    return 1;
  }

  // The next neighbour of the innermost vertex (the tests made before entering it, in order: on the
  // path, then the label of the path's first vertex), entered through a nested call.
  bool step(KernelError& st) {
    Frame& f = frames_.back();
    const int32_t nb = static_cast<int32_t>(g_.at(f.v, f.next++));
    if (on_path(nb)) return true;
    if (!lab_.has(nb)) {
      st = fail(Fault::OutOfBounds, 0);
      return false;
    }
    if (!first_checked_) {
      if (!lab_.has(first_)) {
        st = fail(Fault::OutOfBounds, 0);
        return false;
      }
      first_label_ = lab_[first_];
      first_checked_ = true;
    }
    if (lab_[nb] == first_label_) return true;
    if (!nest_.enter()) {
      st = fail(Fault::PyErrSet);
      return false;
    }
    ++depth_;
    const int r = visit(nb, st);
    if (r < 0) return false;
    if (r == 0) {
      nest_.leave();
      --depth_;
    }
    return true;
  }

  // The innermost vertex has no neighbour left: its call returns.
  void retreat() {
    frames_.pop_back();
    unmark(path_.back());
    path_.pop_back();
    if (!frames_.empty()) {
      nest_.leave();
      --depth_;
    }
  }

  const G& g_;
  const Labels& lab_;
  Scratch& sc_;
  Nesting nest_;
  int32_t bomb_ = -1;
  const int64_t* prefix_ = nullptr;
  size_t nprefix_ = 0;
  PathStore* out_ = nullptr;
  int64_t first_ = 0;
  bool first_checked_ = false;
  int8_t first_label_ = 0;
  size_t depth_ = 0;  // nested calls entered and not yet left
  std::vector<Frame> frames_;
  std::vector<int32_t> path_;
};

// explore_graph_recursive from `start`: the batch found from `start`, then, depth first, the batch
// found from the end of each path with the vertex before that end as bomb vertex.  Counts, like the
// generic path, one nested call for the first recursive_explore, one for each search it makes and one
// for each recursive_explore it starts.
template <class G>
KernelError explore(const G& g, const Labels& lab, int32_t start, PathStore& all, Scratch& sc, Nesting nest) {
  struct Batch {
    size_t next, end;
    int32_t bomb;
  };
  std::vector<Batch> batches;
  PathSearch<G> search(g, lab, sc, nest);
  size_t depth = 0;
  auto cleanup = [&](KernelError s) {
    for (; depth > 0; --depth) nest.leave();
    return s;
  };
  auto run = [&](int32_t cs, int32_t bomb) -> KernelError {
    if (!nest.enter()) return fail(Fault::PyErrSet);  // the search call
    const size_t b = all.count();
    KernelError s = search.run(cs, bomb, nullptr, 0, all);
    nest.leave();
    if (!s.failed()) batches.push_back({b, all.count(), bomb});
    return s;
  };
  if (!nest.enter()) return fail(Fault::PyErrSet);  // the first recursive_explore
  ++depth;
  if (KernelError s = run(start, -1); s.failed()) return cleanup(s);
  while (!batches.empty()) {
    Batch& f = batches.back();
    if (f.next < f.end) {
      const size_t k = f.next++;
      const int32_t* p = all.path(k);
      const size_t len = all.length(k);
      const int32_t end_node = p[len - 1];
      if (end_node == f.bomb) continue;
      const int32_t new_bomb = p[len - 2];
      if (!nest.enter()) return cleanup(fail(Fault::PyErrSet));
      ++depth;
      if (KernelError s = run(end_node, new_bomb); s.failed()) return cleanup(s);
    } else {
      batches.pop_back();
      nest.leave();
      --depth;
    }
  }
  return KernelError{};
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
KernelError build_subgraph(const G& g, const W& wts, int64_t n, const PathStore& paths, std::vector<SubEntry>& out,
                           std::unordered_set<uint64_t>& seen) {
  out.clear();
  seen.clear();
  auto key = [](int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  };
  auto add = [&](int32_t a, int32_t b) -> KernelError {
    if (a < 0 || a >= n) return fail(Fault::InvalidArrayIndex);
    if (!seen.insert(key(a, b)).second) return KernelError{};
    if (a >= g.count()) return fail(Fault::InvalidArrayIndex);
    const int32_t sz = g.size(a);
    int32_t pos = -1;
    for (int32_t j = 0; j < sz; ++j)
      if (g.at(a, j) == static_cast<int64_t>(b)) {
        pos = j;
        break;
      }
    if (pos < 0) return fail(Fault::NotInList, b);
    if (a >= wts.count()) return fail(Fault::InvalidArrayIndex);
    if (pos >= wts.size(a)) return fail(Fault::AxisIndex, pos, wts.size(a));
    out.push_back({a, b, wts.at(a, pos)});
    return KernelError{};
  };
  for (size_t k = 0; k < paths.count(); ++k) {
    const int32_t* p = paths.path(k);
    const size_t len = paths.length(k);
    for (size_t j = 0; j + 1 < len; ++j) {
      if (KernelError s = add(p[j], p[j + 1]); s.failed()) return s;
      if (KernelError s = add(p[j + 1], p[j]); s.failed()) return s;
    }
  }
  return KernelError{};
}

// The entries' indices in the order in which the sub-graph's weight wrapper stores them (vertex
// ascending, then list order): the order of pop_max's scan.
inline void scan_order(const std::vector<SubEntry>& entries, std::vector<uint32_t>& order) {
  order.resize(entries.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return entries[x].a < entries[y].a; });
}

// Position of the first entry equal to `value` in vertex v's list, or -1.
template <class G>
int32_t index_in(const G& g, int64_t v, int64_t value) {
  const int32_t sz = g.size(v);
  for (int32_t j = 0; j < sz; ++j)
    if (g.at(v, j) == value) return j;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The cut loop on a forest, without searching again after every cut
//
// On a forest whose labels are -1 (unlabeled) or 0 and above, the label-path sub-graph is the set of
// edges that lie on a tree path joining two differently labeled vertices through unlabeled vertices
// only.  Group the unlabeled vertices into regions (connected through unlabeled vertices); the ends of
// a region are the labeled vertices next to it.  An edge between two labeled vertices belongs to the
// sub-graph when their labels differ.  An edge of a region (inside it, or to one of its ends) belongs
// when the region's ends carry at least two labels and the edge has ends on both of its sides.
//
// Cutting an edge changes only the regions of its unlabeled endpoints, and it only takes edges out of
// the sub-graph, never adds one.  So the loop keeps the sub-graph's edges in a heap ordered as the
// full search chooses (the heaviest weight, then the lowest vertex: the first entry of pop_max's scan)
// and looks again only at the regions a cut touched.  Weights are the same in both directions here,
// so each edge gives two equal entries and the lower endpoint's entry comes first in the scan.  When
// that lowest vertex holds two heaviest edges, the choice depends on the order of its sub-graph list,
// the order in which the paths were found: `next` then reports it, and the caller runs the full
// search for that cut.
template <class G, class W>
class ForestCuts {
 public:
  enum class Next { Done, Cut, Ambiguous };

  // Takes the pair and the labels.  False when they are not of the shape the reasoning above needs:
  // every vertex id within the graph, no self-loop, every edge stored once in each endpoint's list
  // with the same weight there, no cycle, weights aligned with the ids and all at least -1.0 (NaN
  // excluded), one label per vertex and no label below -1.
  bool init(const G& g, const W& w, const Labels& lab) {
    const int64_t n = g.count();
    if (n > std::numeric_limits<int32_t>::max() || w.count() != n || lab.len != n) return false;
    n_ = static_cast<int32_t>(n);
    lab_.resize(static_cast<size_t>(n_));
    for (int32_t v = 0; v < n_; ++v) {
      lab_[v] = lab[v];
      if (lab_[v] < -1) return false;
    }
    if (!plain_lists(g, w) || !root_forest(g, w)) return false;
    g_ = &g;
    in_.assign(static_cast<size_t>(n_), 0);
    rfrom_.assign(static_cast<size_t>(n_), -1);
    ends_below_.assign(static_cast<size_t>(n_), 0);
    for (int32_t c = 0; c < n_; ++c) {
      const int32_t p = parent_[c];
      if (p >= 0 && lab_[c] >= 0 && lab_[p] >= 0) in_[c] = lab_[c] != lab_[p];
    }
    // Every region once: a region's vertices get `rfrom_` set (its first vertex has none), so mark
    // visited vertices apart.
    std::vector<uint8_t> done(static_cast<size_t>(n_), 0);
    for (int32_t v = 0; v < n_; ++v) {
      if (lab_[v] != -1 || done[v]) continue;
      examine_region(v);
      for (int32_t r : region_) done[r] = 1;
    }
    heap_.clear();
    for (int32_t c = 0; c < n_; ++c)
      if (in_[c]) heap_.push_back({weight_[c], std::min(c, parent_[c]), std::max(c, parent_[c]), c});
    std::make_heap(heap_.begin(), heap_.end(), heap_less);
    return true;
  }

  // The longest path of the forest as given, in edges.
  int64_t diameter() const { return diameter_; }

  // The edge the full search would cut next, as (first, second) = (its lower, its higher endpoint).
  Next next(int32_t& first, int32_t& second) {
    drop_stale();
    if (heap_.empty()) return Next::Done;
    const Entry top = pop();
    group_.assign(1, top);
    for (drop_stale(); !heap_.empty() && heap_.front().w == top.w && heap_.front().lo == top.lo; drop_stale())
      group_.push_back(pop());
    if (group_.size() > 1) {
      for (const Entry& e : group_) push(e);
      return Next::Ambiguous;
    }
    first = top.lo;
    second = top.hi;
    return Next::Cut;
  }

  // After the pair lost the edge {a, b}: the regions of its unlabeled endpoints are looked at again.
  // Returns the number of vertices looked at.
  size_t cut(int32_t a, int32_t b) {
    in_[edge_id(a, b)] = 0;
    size_t work = 1;
    for (int32_t x : {a, b})
      if (lab_[x] == -1) {
        examine_region(x);
        work += region_.size();
      }
    return work;
  }

 private:
  struct Entry {
    float w;
    int32_t lo, hi, id;
  };
  // Heap order: the heaviest first, then the lowest vertex.
  static bool heap_less(const Entry& x, const Entry& y) { return x.w < y.w || (x.w == y.w && x.lo > y.lo); }
  Entry pop() {
    std::pop_heap(heap_.begin(), heap_.end(), heap_less);
    const Entry e = heap_.back();
    heap_.pop_back();
    return e;
  }
  void push(const Entry& e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), heap_less);
  }
  void drop_stale() {
    while (!heap_.empty() && !in_[heap_.front().id]) pop();
  }

  // The edge {v, u} of the rooted forest is named by its lower end (the child).
  int32_t edge_id(int32_t v, int32_t u) const { return parent_[u] == v ? u : v; }

  // Ids within the graph, no self-loop, no id twice in one list, weights aligned and at least -1.0.
  bool plain_lists(const G& g, const W& w) {
    std::vector<int32_t> stamp(static_cast<size_t>(n_), -1);
    for (int32_t v = 0; v < n_; ++v) {
      const int32_t sz = g.size(v);
      if (w.size(v) != sz) return false;
      for (int32_t j = 0; j < sz; ++j) {
        const int64_t u = g.at(v, j);
        if (u < 0 || u >= n_ || u == v || stamp[static_cast<size_t>(u)] == v) return false;
        stamp[static_cast<size_t>(u)] = v;
        if (!(w.at(v, j) >= -1.0f)) return false;
      }
    }
    return true;
  }

  // Roots every tree at its lowest vertex (breadth first): `parent_`, the weight of each vertex's edge
  // to its parent, and the forest's diameter.  False on a cycle or an edge missing from one of its
  // endpoints' lists, or stored with two weights.
  bool root_forest(const G& g, const W& w) {
    parent_.assign(static_cast<size_t>(n_), -1);
    weight_.assign(static_cast<size_t>(n_), 0.0f);
    std::vector<uint8_t> seen(static_cast<size_t>(n_), 0);
    std::vector<int32_t> order;
    order.reserve(static_cast<size_t>(n_));
    for (int32_t r = 0; r < n_; ++r) {
      if (seen[r]) continue;
      seen[r] = 1;
      const size_t from = order.size();
      order.push_back(r);
      for (size_t k = from; k < order.size(); ++k) {
        const int32_t v = order[k];
        bool parent_listed = parent_[v] < 0;
        for (int32_t j = 0; j < g.size(v); ++j) {
          const int32_t u = static_cast<int32_t>(g.at(v, j));
          const float x = w.at(v, j);
          if (u == parent_[v]) {
            if (!(x == weight_[v])) return false;
            parent_listed = true;
          } else {
            if (seen[u]) return false;
            seen[u] = 1;
            parent_[u] = v;
            weight_[u] = x;
            order.push_back(u);
          }
        }
        if (!parent_listed) return false;
      }
    }
    // Diameter: the two deepest branches below each vertex, children before parents.
    std::vector<int64_t> depth(static_cast<size_t>(n_), 0);
    diameter_ = 0;
    for (size_t k = order.size(); k-- > 0;) {
      const int32_t v = order[k], p = parent_[v];
      if (p < 0) continue;
      const int64_t d = depth[v] + 1;
      diameter_ = std::max(diameter_, depth[p] + d);
      depth[p] = std::max(depth[p], d);
    }
    return true;
  }

  // The region of unlabeled vertex x as the pair stands now: decides every edge of it.  `region_`
  // receives its vertices, each (but x) after the vertex it was reached from (`rfrom_`).
  void examine_region(int32_t x) {
    const G& g = *g_;
    region_.assign(1, x);
    rfrom_[x] = -1;
    int64_t ends = 0;
    int first_label = -1;
    bool two_labels = false;
    for (size_t k = 0; k < region_.size(); ++k) {
      const int32_t v = region_[k];
      ends_below_[v] = 0;
      for (int32_t j = 0; j < g.size(v); ++j) {
        const int32_t u = static_cast<int32_t>(g.at(v, j));
        if (u == rfrom_[v]) continue;
        if (lab_[u] == -1) {
          rfrom_[u] = v;
          region_.push_back(u);
        } else {
          ++ends;
          ++ends_below_[v];
          if (first_label == -1)
            first_label = lab_[u];
          else if (lab_[u] != first_label)
            two_labels = true;
        }
      }
    }
    // Ends below each vertex, children before parents; an inner edge needs ends on both sides, an edge
    // to an end only the two labels.
    for (size_t k = region_.size(); k-- > 0;) {
      const int32_t v = region_[k], p = rfrom_[v];
      if (p >= 0) {
        in_[edge_id(v, p)] = two_labels && ends_below_[v] > 0 && ends_below_[v] < ends;
        ends_below_[p] += ends_below_[v];
      }
      for (int32_t j = 0; j < g.size(v); ++j) {
        const int32_t u = static_cast<int32_t>(g.at(v, j));
        if (lab_[u] != -1) in_[edge_id(v, u)] = two_labels;
      }
    }
  }

  const G* g_ = nullptr;
  int32_t n_ = 0;
  int64_t diameter_ = 0;
  std::vector<int8_t> lab_;
  std::vector<int32_t> parent_;
  std::vector<float> weight_;   // of the edge to the parent
  std::vector<uint8_t> in_;     // per edge (named by its child): in the sub-graph now
  std::vector<int32_t> rfrom_;  // within the region being examined: the vertex each was reached from
  std::vector<int64_t> ends_below_;
  std::vector<int32_t> region_;
  std::vector<Entry> heap_, group_;
};

// ---------------------------------------------------------------------------------------------
// Flood fill

// make_labels from `node` with a visited mark per label index (`visited`, cleared on return through
// `touched`): writes `label` at every vertex reachable from `node`, in the depth-first order of the
// generic path, with an explicit stack.  `poll()` is asked every few thousand vertices; false stops the
// fill (the caller has set the exception).
template <class G>
KernelError flood(const G& g, char* lab_base, std::ptrdiff_t lab_stride, int64_t lab_len, int32_t node, int8_t label,
                  std::vector<uint8_t>& visited, std::vector<int32_t>& touched, bool (*poll)()) {
  struct Frame {
    int32_t v;
    int32_t next;
  };
  std::vector<Frame> frames;
  KernelError st;
  auto visit = [&](int32_t v) -> bool {
    if (v < 0 || v >= lab_len) {
      st = fail(Fault::OutOfBounds, 0);
      return false;
    }
    if ((touched.size() & 4095) == 4095 && !poll()) {
      st = fail(Fault::PyErrSet);
      return false;
    }
    visited[static_cast<size_t>(v)] = 1;
    touched.push_back(v);
    lab_base[v * lab_stride] = static_cast<char>(label);
    if (v >= g.count()) {
      st = fail(Fault::InvalidArrayIndex);
      return false;
    }
    frames.push_back({v, 0});
    return true;
  };
  auto done = [&](KernelError s) {
    for (int32_t v : touched) visited[static_cast<size_t>(v)] = 0;
    touched.clear();
    return s;
  };
  if (!visit(node)) return done(st);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next < g.size(f.v)) {
      const int32_t nb = static_cast<int32_t>(g.at(f.v, f.next++));
      if (nb >= 0 && nb < lab_len && visited[static_cast<size_t>(nb)]) continue;
      if (!visit(nb)) return done(st);
    } else {
      frames.pop_back();
    }
  }
  return done(KernelError{});
}

}  // namespace treecut_kernels
