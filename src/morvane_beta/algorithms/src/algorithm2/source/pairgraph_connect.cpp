// Module pairgraph_connect: joins every unlabeled component to the labeled part of the graph pair
// along nearest-neighbour edges, so that label propagation can reach every vertex.
#include "support.hpp"
#include "pairgraph_arrays.hpp"
#include "pairgraph_connect_kernels.hpp"

#include <vector>

namespace {

using pairgraph_arrays::as_vec1;
using pairgraph_arrays::Vec1;
namespace k = pairgraph_connect_kernels;

const mv::ArrSpec kComponentLabel{"uint8_t", 'u', 1, 1, false, false};  // vertix_component_label
const mv::ArrSpec kSuccess{"uint8_t", 'u', 1, 1, true, true};           // its copy, written here
const mv::ArrSpec kKnnRow{"int64_t", 'i', 8, 1, false, false};          // a row of knn_connections
const mv::ArrSpec kKnnWeightRow{"float32_t", 'f', 4, 1, false, false};  // a row of knn_weights
const mv::ArrSpec kKnnTable{"int64_t", 'i', 8, 2, false, false};
const mv::ArrSpec kKnnWeightTable{"float32_t", 'f', 4, 2, false, false};

const mv::Name n_copy("copy"), n_contains("contains"), n_append("append");

constexpr const char* kNoProgress = "NO PROGRESS :)";

// ---- reading the caller's objects ------------------------------------------------------------

// Item `i` of a component entry or of the component list, with the interpreter's index errors.
mv::Ref item(PyObject* seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq)) {
    if (i >= PyList_GET_SIZE(seq)) mv::raise(PyExc_IndexError, "list index out of range");
    return mv::Ref::borrow(PyList_GET_ITEM(seq, i));
  }
  if (PyTuple_CheckExact(seq)) {
    if (i >= PyTuple_GET_SIZE(seq)) mv::raise(PyExc_IndexError, "tuple index out of range");
    return mv::Ref::borrow(PyTuple_GET_ITEM(seq, i));
  }
  mv::Ref key = mv::new_int(i);
  return mv::check(PyObject_GetItem(seq, key.get()));
}

// A component's node list: exactly a list.
mv::Ref node_list(PyObject* entry) {
  mv::Ref nodes = item(entry, 0);
  if (nodes.get() == Py_None) mv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
  if (!PyList_CheckExact(nodes.get()))
    mv::raisef(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(nodes.get())->tp_name);
  return nodes;
}

// Vertex `j` of a node list as a 32-bit id within 0..n-1.
int32_t node_at(PyObject* nodes, Py_ssize_t j, int32_t n) {
  mv::Ref obj = item(nodes, j);
  const int node = mv::as_int(obj.get());
  if (node < 0 || node >= n) mv::raisef(PyExc_IndexError, "vertex id %d is out of range for %d vertices", node, n);
  return node;
}

// Rows of a nearest-neighbour table, fetched by NumPy indexing at each visit. A plain ndarray of
// the right element type is read in place (what indexing would return, without making the view).
class RowTable {
 public:
  RowTable(PyObject* table, const mv::ArrSpec& row_spec, const mv::ArrSpec& table_spec)
      : table_(table), row_spec_(row_spec) {
    if (table && PyArray_CheckExact(table)) {
      auto* a = reinterpret_cast<PyArrayObject*>(table);
      if (PyArray_NDIM(a) == 2 && PyArray_DESCR(a)->kind == table_spec.family &&
          PyArray_ITEMSIZE(a) == table_spec.itemsize && PyArray_ISNOTSWAPPED(a)) {
        view_ = mv::ArrayView::acquire(table, table_spec, false);  // held: the memory cannot move
        native_ = true;
      }
    }
  }

  Vec1 row(int32_t node) const {
    if (!native_) {
      mv::Ref key = mv::new_int(node);
      return as_vec1(mv::check(PyObject_GetItem(table_, key.get())), row_spec_);
    }
    if (node >= view_.shape(0))
      mv::raisef(PyExc_IndexError, "index %d is out of bounds for axis 0 with size %zd", node, view_.shape(0));
    Vec1 v;
    v.base = view_.data() + node * view_.stride(0);
    v.stride = view_.stride(1);
    v.size = view_.shape(1);
    return v;
  }

 private:
  PyObject* table_;
  const mv::ArrSpec& row_spec_;
  mv::ArrayView view_;
  bool native_ = false;
};

// ---- the join ----------------------------------------------------------------------------------

struct Rows {
  Vec1 knn;
  Vec1 weights;
};

// Scans `node`'s row for the first vertex flagged in `flags`; -1 when there is none.
std::ptrdiff_t scan(const Rows& rows, const uint8_t* flags, int32_t n, int32_t node, int32_t& knn) {
  const k::Strided<int64_t> row{rows.knn.base, rows.knn.stride, rows.knn.size};
  const k::ScanResult r = k::first_flagged(row, flags, n);
  if (r.kind == k::ScanResult::kBadId)
    mv::raisef(PyExc_IndexError,
               "neighbour id %d in the nearest-neighbour row of vertex %d is out of range for %d vertices", r.id,
               node, n);
  if (r.kind == k::ScanResult::kMiss) return -1;
  if (r.position >= rows.weights.size)
    mv::raisef(PyExc_IndexError, "knn_weights row of vertex %d has no entry at position %zd", node, r.position);
  knn = r.id;
  return r.position;
}

// Adds the edge {node, knn} to the pair in each direction where `contains` does not find it.
void insert_edge(PyObject* connections, PyObject* weights, int32_t node, int32_t knn, float weight) {
  mv::Ref a = mv::new_int(node), b = mv::new_int(knn), w = mv::new_float(static_cast<double>(weight));
  if (!mv::as_bool(mv::call_method(connections, n_contains, {a.get(), b.get()}).get())) {
    mv::call_method(connections, n_append, {a.get(), b.get()});
    mv::call_method(weights, n_append, {a.get(), w.get()});
  }
  if (!mv::as_bool(mv::call_method(connections, n_contains, {b.get(), a.get()}).get())) {
    mv::call_method(connections, n_append, {b.get(), a.get()});
    mv::call_method(weights, n_append, {b.get(), w.get()});
  }
}

float weight_at(const Vec1& row, std::ptrdiff_t position) {
  return k::Strided<float>{row.base, row.stride, row.size}[position];
}

[[noreturn]] void no_progress() { mv::raise(PyExc_SystemError, kNoProgress); }

const mv::Param cu_params[] = {{"knn_connections", mv::Kind::NdArray},
                               {"knn_weights", mv::Kind::NdArray},
                               {"components", mv::Kind::List},
                               {"vertix_component_label", mv::Kind::NdArray, &kComponentLabel},
                               {"connections"},
                               {"weights"}};

PyObject* cu_body(PyObject*, mv::Args& a) {
  PyObject* components = a[2].obj;
  const mv::ArrayView& label_view = a[3].view;
  PyObject* connections = a[4].obj;
  PyObject* weights = a[5].obj;

  // Set-up: the copy that records which vertices are joined, and the number of components.
  mv::Ref success_arr = mv::call_method(a[3].obj, n_copy, {});
  mv::ArrayView success_view = mv::ArrayView::acquire(success_arr.get(), kSuccess, false);
  const Py_ssize_t n_flags = label_view.shape(0);
  if (success_view.shape(0) != n_flags)
    mv::raise(PyExc_ValueError, "the copy of vertix_component_label differs in length from the original");
  if (n_flags > INT32_MAX) mv::raise(PyExc_OverflowError, "more vertices than fit a 32-bit vertex id");
  const int32_t n = static_cast<int32_t>(n_flags);
  uint8_t* success = success_view.ptr<uint8_t>();
  // The flags as they were on entry: phase 1 joins only to components labeled then.
  std::vector<uint8_t> labeled_on_entry(static_cast<std::size_t>(n));
  for (int32_t v = 0; v < n; ++v) labeled_on_entry[v] = label_view.at<uint8_t>(v) != 0 ? 1 : 0;
  if (components == Py_None) mv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
  const Py_ssize_t components_length = PyList_GET_SIZE(components);

  const RowTable knn_table(a[0].obj, kKnnRow, kKnnTable);
  const RowTable weight_table(a[1].obj, kKnnWeightRow, kKnnWeightTable);
  auto rows_of = [&](int32_t node) { return Rows{knn_table.row(node), weight_table.row(node)}; };

  // Phase 1: each unlabeled component, through its first vertex whose row reaches a vertex labeled
  // on entry, is joined as a whole.
  for (Py_ssize_t ci = 0; ci < components_length; ++ci) {
    mv::Ref entry = item(components, ci);
    if (mv::as_bool(item(entry.get(), 1).get())) continue;
    mv::Ref component = node_list(entry.get());
    const Py_ssize_t c_length = PyList_GET_SIZE(component.get());
    for (Py_ssize_t j = 0; j < c_length; ++j) {
      const int32_t node = node_at(component.get(), j, n);
      const Rows rows = rows_of(node);
      int32_t knn = 0;
      const std::ptrdiff_t idx = scan(rows, labeled_on_entry.data(), n, node, knn);
      if (idx < 0) continue;
      insert_edge(connections, weights, node, knn, weight_at(rows.weights, idx));
      const Py_ssize_t length_now = PyList_GET_SIZE(component.get());
      for (Py_ssize_t m = 0; m < length_now; ++m) success[node_at(component.get(), m, n)] = 1;
      break;
    }
  }

  // Phase 2: passes in which each unlabeled component joins at most one more vertex, to the first
  // already joined vertex in that vertex's row.
  std::vector<int32_t> found_way_nodes;
  for (;;) {
    if (k::all_true(success, static_cast<std::size_t>(n))) return mv::make_tuple(connections, weights).release();
    found_way_nodes.clear();
    bool progress = false;
    if (components_length <= 0) no_progress();
    for (Py_ssize_t ci = 0; ci < components_length; ++ci) {
      mv::Ref entry = item(components, ci);
      if (mv::as_bool(item(entry.get(), 1).get())) continue;
      mv::Ref component = node_list(entry.get());
      const Py_ssize_t c_length = PyList_GET_SIZE(component.get());
      for (Py_ssize_t j = 0; j < c_length; ++j) {
        const int32_t node = node_at(component.get(), j, n);
        if (success[node] != 0) continue;
        const Rows rows = rows_of(node);
        int32_t knn = 0;
        const std::ptrdiff_t idx = scan(rows, success, n, node, knn);
        if (idx >= 0) {
          insert_edge(connections, weights, node, knn, weight_at(rows.weights, idx));
          found_way_nodes.push_back(node);
          progress = true;
          break;
        }
        if (progress) break;
      }
      for (const int32_t nde : found_way_nodes) success[nde] = 1;
    }
    if (!progress) no_progress();
  }
}

const mv::FuncSpec cu_spec = {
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
    cu_params,
    cu_body};

void module_body() {
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(cu_spec);
}

}  // namespace

MV_MODULE(pairgraph_connect, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_connect", module_body)
