// Module pairgraph_connect: joins every unlabeled component to the labeled part of the graph pair
// along nearest-neighbour edges, so that label propagation can reach every vertex.
#include "support.hpp"
#include "pairgraph_arrays.hpp"
#include "pairgraph_connect_kernels.hpp"

#include <vector>

namespace {

using pairgraph_arrays::as_vec1;
using pairgraph_arrays::Vec1;
namespace kernels = pairgraph_connect_kernels;

const mv::ArrSpec kComponentLabel{"uint8_t", 'u', 1, 1, false, false};  // vertix_component_label
const mv::ArrSpec kSuccess{"uint8_t", 'u', 1, 1, true, true};           // its copy, written here
const mv::ArrSpec kKnnRow{"int64_t", 'i', 8, 1, false, false};          // a row of knn_connections
const mv::ArrSpec kKnnWeightRow{"float32_t", 'f', 4, 1, false, false};  // a row of knn_weights
const mv::ArrSpec kKnnTable{"int64_t", 'i', 8, 2, false, false};
const mv::ArrSpec kKnnWeightTable{"float32_t", 'f', 4, 2, false, false};

const mv::Name n_copy("copy"), n_contains("contains"), n_append("append");

constexpr const char* kNoProgress = "NO PROGRESS :)";

// Work units of one vertex visit (row fetches, node-list reads), against one unit per row entry
// scanned, for the signal polls.
constexpr uint64_t kVisitWork = 64;

// ---- reading the caller's objects ------------------------------------------------------------

// A component's node list: exactly a list (for None, the error that taking its length gives).
mv::Ref node_list(PyObject* entry) {
  mv::Ref nodes = mv::item(entry, 0);
  if (nodes.get() == Py_None) mv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
  mv::expect_list(nodes.get());
  return nodes;
}

// Whether a component entry is flagged labeled: its item 1, tested for truth.
bool flagged(PyObject* entry) { return mv::as_bool(mv::item(entry, 1).get()); }

// Vertex `j` of a node list as a 32-bit id within 0..n-1.
int32_t node_at(PyObject* nodes, Py_ssize_t j, int32_t n) {
  mv::Ref obj = mv::item(nodes, j);
  const int node = mv::as_int(obj.get());
  if (node < 0 || node >= n) mv::raisef(PyExc_IndexError, "vertex id %d is out of range for %d vertices", node, n);
  return node;
}

// Rows of a nearest-neighbour table, fetched by NumPy indexing at each visit.  A plain ndarray of the
// right element type is read in place (what indexing would return, without making the view).
template <class T>
class RowTable {
 public:
  RowTable(PyObject* table, const mv::ArrSpec& row_spec, const mv::ArrSpec& table_spec)
      : table_(table), row_spec_(&row_spec) {
    if (table && PyArray_CheckExact(table)) {
      auto* a = reinterpret_cast<PyArrayObject*>(table);
      if (PyArray_NDIM(a) == 2 && PyArray_DESCR(a)->kind == table_spec.family &&
          PyArray_ITEMSIZE(a) == table_spec.itemsize && PyArray_ISNOTSWAPPED(a)) {
        view_ = mv::ArrayView::acquire(table, table_spec, false);  // held: the memory cannot move
        in_place_ = true;
      }
    }
  }

  Vec1<T> row(int32_t node) const {
    if (!in_place_) {
      mv::Ref key = mv::new_int(node);
      return as_vec1<T>(mv::check(PyObject_GetItem(table_, key.get())), *row_spec_);
    }
    if (node >= view_.shape(0)) mv::raise(mv::fail(mv::Fault::AxisIndex, node, view_.shape(0)));
    Vec1<T> v;
    v.run = {view_.data() + node * view_.stride(0), view_.stride(1), view_.shape(1)};
    return v;
  }

 private:
  PyObject* table_;
  const mv::ArrSpec* row_spec_;
  mv::ArrayView view_;
  bool in_place_ = false;
};

// ---- the graph pair ------------------------------------------------------------------------------

// The pair the joining edges go into: through `contains` and `append` called by name, or, when both
// wrappers are exactly pairgraph's own type (whose methods no one can override), through the same
// operations run on their storage.
class Pair {
 public:
  Pair(PyObject* connections, PyObject* weights, bool native) : connections_(connections), weights_(weights) {
    mv::gw::Object* c = native ? mv::gw::storage(connections, mv::gw::INT64) : nullptr;
    mv::gw::Object* w = native ? mv::gw::storage(weights, mv::gw::FLOAT32) : nullptr;
    if (c && w) {
      connection_storage_ = c;
      weight_storage_ = w;
    }
  }

  // Adds the edge {node, knn} in each direction where `contains` does not find it: first the
  // neighbour id to `connections`, then the weight to `weights`.
  void insert_edge(int32_t node, int32_t knn, float weight) {
    if (connection_storage_) {
      add_in_storage(node, knn, weight);
      add_in_storage(knn, node, weight);
      return;
    }
    mv::Ref a = mv::new_int(node), b = mv::new_int(knn), w = mv::new_float(static_cast<double>(weight));
    add_by_calls(a.get(), b.get(), w.get());
    add_by_calls(b.get(), a.get(), w.get());
  }

 private:
  void add_by_calls(PyObject* from, PyObject* to, PyObject* weight) {
    if (mv::as_bool(mv::call_method(connections_, n_contains, {from, to}).get())) return;
    mv::call_method(connections_, n_append, {from, to});
    mv::call_method(weights_, n_append, {from, weight});
  }
  // What `contains(from, to)`, `append(from, to)` and `append(from, weight)` do on the two wrappers,
  // checks and errors included.
  void add_in_storage(int32_t from, int32_t to, float weight) {
    if (mv::gw::contains_value(connection_storage_, from, to)) return;
    mv::gw::check_room(connection_storage_, from);
    mv::gw::append_int(connection_storage_, from, to);
    mv::gw::check_room(weight_storage_, from);
    mv::gw::append_float(weight_storage_, from, weight);
  }

  PyObject* connections_;
  PyObject* weights_;
  mv::gw::Object* connection_storage_ = nullptr;
  mv::gw::Object* weight_storage_ = nullptr;
};

// ---- the join ----------------------------------------------------------------------------------

[[noreturn]] void no_progress() { mv::raise(PyExc_SystemError, kNoProgress); }

// One call: the set-up, then phase 1 and the passes of phase 2.
//
// A vertex's flag in the copy only ever goes from 0 to 1, and only through `mark_joined`, which keeps
// the count of vertices still unjoined; so the test for the end is a comparison, and each component
// keeps the position in its node list before which every vertex is joined, which later passes do
// not read again.  The edges added, and their order, are those of a scan of every node list from its
// start in every pass.
class Join {
 public:
  // Set-up: the copy that records which vertices are joined, then the number of components.
  explicit Join(mv::Args& a)
      : knn_table_(a[0].obj, kKnnRow, kKnnTable),
        weight_table_(a[1].obj, kKnnWeightRow, kKnnWeightTable),
        pair_(a[4].obj, a[5].obj, mv::native_ok(a)) {
    PyObject* components = a[2].obj;
    const mv::ArrayView& label_view = a[3].view;
    success_arr_ = mv::call_method(a[3].obj, n_copy, {});
    success_view_ = mv::ArrayView::acquire(success_arr_.get(), kSuccess, false);
    const Py_ssize_t n_flags = label_view.shape(0);
    if (success_view_.shape(0) != n_flags)
      mv::raise(PyExc_ValueError, "the copy of vertix_component_label differs in length from the original");
    if (n_flags > INT32_MAX) mv::raise(PyExc_OverflowError, "more vertices than fit a 32-bit vertex id");
    n_ = static_cast<int32_t>(n_flags);
    success_ = success_view_.elements<uint8_t>();
    for (int32_t v = 0; v < n_; ++v) unjoined_ += success_[v] == 0 ? 1 : 0;
    // The flags as they were on entry: phase 1 joins only to components labeled then.
    labeled_on_entry_.resize(static_cast<std::size_t>(n_));
    for (int32_t v = 0; v < n_; ++v) labeled_on_entry_[v] = label_view.get<uint8_t>(v) != 0 ? 1 : 0;
    if (components == Py_None) mv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    components_ = components;
    components_length_ = PyList_GET_SIZE(components);
    joined_prefix_.assign(static_cast<std::size_t>(components_length_ > 0 ? components_length_ : 0), 0);
  }

  // Phase 1: one pass over the components; each unlabeled one is joined as a whole through its first
  // vertex whose row reaches a vertex labeled on entry.
  void phase_one() {
    for (Py_ssize_t ci = 0; ci < components_length_; ++ci) {
      mv::Ref component = unflagged_component(ci);
      if (!component) continue;
      const Py_ssize_t c_length = PyList_GET_SIZE(component.get());
      for (Py_ssize_t j = 0; j < c_length; ++j) {
        const int32_t node = node_at(component.get(), j, n_);
        if (!join_through_row(node, labeled_on_entry_.data())) continue;
        const Py_ssize_t length_now = PyList_GET_SIZE(component.get());
        for (Py_ssize_t m = 0; m < length_now; ++m) mark_joined(node_at(component.get(), m, n_));
        break;
      }
    }
  }

  bool all_joined() const { return unjoined_ == 0; }

  // One pass of phase 2: each unlabeled component joins at most one more vertex, to the first already
  // joined vertex in that vertex's row.  A pass that joins nothing raises.
  void phase_two_pass() {
    bool progress = false;
    if (components_length_ <= 0) no_progress();
    for (Py_ssize_t ci = 0; ci < components_length_; ++ci) {
      poll_.tick();
      mv::Ref component = unflagged_component(ci);
      if (!component) continue;
      const Py_ssize_t c_length = PyList_GET_SIZE(component.get());
      Py_ssize_t& joined_prefix = joined_prefix_[static_cast<std::size_t>(ci)];
      for (Py_ssize_t j = joined_prefix; j < c_length; ++j) {
        const int32_t node = node_at(component.get(), j, n_);
        if (success_[node] != 0) {
          if (j == joined_prefix) ++joined_prefix;
          poll_.tick();
          continue;
        }
        if (join_through_row(node, success_.data())) {
          mark_joined(node);
          progress = true;
          break;
        }
        // The early leave: a vertex that found no joined neighbour ends its component's turn once any
        // vertex has joined in this pass.  So until the first join of a pass every component tries
        // each of its unjoined vertices in list order; after it, every later component gets a single
        // attempt (its first unjoined vertex), whatever the outcome, and waits for the next pass.
        // Which vertices join in which pass, and so which edges are added, depends on this.
        if (progress) break;
      }
    }
    if (!progress) no_progress();
  }

 private:
  // The node list of component `ci`, or nothing when the component is flagged as labeled.
  mv::Ref unflagged_component(Py_ssize_t ci) {
    mv::Ref entry = mv::item(components_, ci);
    if (flagged(entry.get())) return {};
    return node_list(entry.get());
  }

  // Records `node` as joined: from here on the rows of phase 2 may join to it.
  void mark_joined(int32_t node) {
    poll_.tick();
    if (success_[node] != 0) return;
    success_[node] = 1;
    --unjoined_;
  }

  // Scans `node`'s row for the first vertex flagged in `flags`; on a hit adds the edge to it with the
  // weight at the same position of the weight row, and returns true.
  bool join_through_row(int32_t node, const uint8_t* flags) {
    const Vec1<int64_t> knn_row = knn_table_.row(node);
    const Vec1<float> weight_row = weight_table_.row(node);
    const kernels::ScanResult r = kernels::first_flagged(node, knn_row.run, flags, n_);
    poll_.tick(kVisitWork + static_cast<uint64_t>(knn_row.run.size()));
    if (r.kind == kernels::ScanResult::Kind::Failed) mv::raise(r.error);
    if (r.kind == kernels::ScanResult::Kind::Miss) return false;
    if (r.position >= weight_row.run.size())
      mv::raisef(PyExc_IndexError, "knn_weights row of vertex %d has no entry at position %zd", node, r.position);
    pair_.insert_edge(node, r.id, weight_row.run[r.position]);
    return true;
  }

  RowTable<int64_t> knn_table_;
  RowTable<float> weight_table_;
  Pair pair_;
  mv::Ref success_arr_;
  mv::ArrayView success_view_;
  mv::Elements<uint8_t> success_;  // vertix_component_success: one-byte elements, always in place
  std::vector<uint8_t> labeled_on_entry_;
  PyObject* components_ = nullptr;
  Py_ssize_t components_length_ = 0;
  int32_t n_ = 0;
  int64_t unjoined_ = 0;                   // vertices whose flag in the copy is 0
  std::vector<Py_ssize_t> joined_prefix_;  // per component: its node list's leading joined vertices
  mv::SignalPoll poll_{};
};

constexpr mv::Param connect_unlabeled_params[] = {{"knn_connections", mv::Kind::NdArray},
                                                  {"knn_weights", mv::Kind::NdArray},
                                                  {"components", mv::Kind::List},
                                                  {"vertix_component_label", mv::Kind::NdArray, &kComponentLabel},
                                                  {"connections"},
                                                  {"weights"}};
// The joining edges added on the storage of pairgraph's own wrappers instead of through their methods.
const mv::WrapperArg kPair[] = {{connect_unlabeled_params, "connections", pairgraph_arrays::kPairgraphWrapper},
                                {connect_unlabeled_params, "weights", pairgraph_arrays::kPairgraphWrapper}};
const mv::Native connect_unlabeled_storage{{}, {}, kPair};
const mv::Native* const connect_unlabeled_natives[] = {&connect_unlabeled_storage};

PyObject* connect_unlabeled_body(PyObject*, mv::Args& a) {
  Join join(a);
  join.phase_one();
  while (!join.all_joined()) join.phase_two_pass();
  return mv::make_tuple(a[4].obj, a[5].obj).release();
}

const mv::FuncSpec connect_unlabeled_spec = {
    "connect_unlabeled",
    "connect_unlabeled(ndarray knn_connections, ndarray knn_weights, list components, "
    "ndarray vertix_component_label, connections, weights) -> tuple\n\n"
    "Joins every unlabeled component to the labeled part of the graph pair along nearest-neighbour edges,\n"
    "adding each edge in both directions, and returns the pair (connections, weights) changed in place.\n\n"
    "knn_connections: int64 nearest-neighbour ids, one row per vertex, nearest first.\n"
    "knn_weights: float32 distances aligned with knn_connections.\n"
    "components: list of (nodes, flag) tuples from find_connected_components; nodes is a list of vertex ids,\n"
    "flag is true for a component that holds a labeled vertex.\n"
    "vertix_component_label: uint8 array of each vertex's component flag; not written.\n"
    "connections, weights: the graph pair (an int64 GraphWrapper with lookup sets and its float32 partner);\n"
    "edges are added through their contains and append methods.\n\n"
    "Raises SystemError when a whole pass joins no vertex.",
    connect_unlabeled_params,
    connect_unlabeled_body,
    {},
    connect_unlabeled_natives};

void module_body() {
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(connect_unlabeled_spec);
}

}  // namespace

MV_MODULE(pairgraph_connect, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_connect", module_body)
