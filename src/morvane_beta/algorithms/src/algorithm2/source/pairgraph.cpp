// Module pairgraph: mutual k-nearest-neighbour graph, distance matrices to the labeled points and the
// informative edges of the mutual graph.
//
// Read top to bottom: the names bound at import, then each public function as (parameter table,
// body).  The hot loops (the mutual test and the per-vertex selection) live in pairgraph_kernels.hpp.
//
// Generic path and native path: the functions look up `np`, `KDTree`, `distance` and
// `create_pairwise_distance_matrix` in the module namespace at each call.  While those names still
// hold what import bound and the wrappers involved are this module's exact type, the loops run over
// the raw arrays in C++; otherwise they go through the Python-level operations.  Both give the same
// values, orders and exceptions.
#include "graph_wrapper.hpp"
#include "pairgraph_kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

namespace kern = pairgraph_kernels;
using mv::Ref;

struct PairGraph {
  static constexpr const char* tp_name = "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph.GraphWrapper";
  static constexpr bool with_pop = false;
};
using GW = mv::gw::Type<PairGraph>;

// Names looked up in the module namespace at each use.
const mv::Name n_np("np"), n_KDTree("KDTree"), n_distance("distance"),
    n_create_matrix("create_pairwise_distance_matrix");
// Attribute and method names.
const mv::Name a_query("query"), a_astype("astype"), a_float32("float32"), a_int64("int64"), a_arange("arange"),
    a_random("random"), a_shuffle("shuffle"), a_memmap("memmap"), a_cdist("cdist"), a_flush("flush"), a_n("n"),
    a_labeled_count("labeled_count"), a_data("data"), a_get_labeled("get_labeled");

// Element types as they appear in the messages of refused arrays.
const mv::ArrSpec kPoints{"double", 'f', 8, 2, true, true};              // double[:, ::1]
const mv::ArrSpec kQueryDistances{"DTYPE_t", 'f', 8, 2, false, false};   // the query's float64 distances
const mv::ArrSpec kQueryIndices{"ITYPE_t", 'i', 8, 2, false, false};     // the query's int64 indices
const mv::ArrSpec kNeighbourRow{"ITYPE_t", 'i', 8, 1, true, false};      // one contiguous row of them
const mv::ArrSpec kFloat32Table{"DTYPE32_t", 'f', 4, 2, false, false};   // float32 2-D, any strides
const mv::ArrSpec kDistances{"const DTYPE32_t", 'f', 4, 2, false, false};
const mv::ArrSpec kLabels{"ITYPE_t", 'i', 8, 1, true, true};
const mv::ArrSpec kConnections{"ITYPE_t", 'i', 8, 1, false, false};
const mv::ArrSpec kWeights{"float32_t", 'f', 4, 1, true, true};

// ---------------------------------------------------------------------------------------------
// Small helpers

Ref slice(Py_ssize_t start, Py_ssize_t stop) {
  Ref a = mv::new_int(start), b = mv::new_int(stop);
  return mv::check(PySlice_New(a.get(), b.get(), nullptr));
}
Ref slice_from(Py_ssize_t start) {
  Ref a = mv::new_int(start);
  return mv::check(PySlice_New(a.get(), nullptr, nullptr));
}
Ref slice_all() { return mv::check(PySlice_New(nullptr, nullptr, nullptr)); }

// obj[:, 1:]
Ref drop_first_column(PyObject* obj) {
  Ref all = slice_all(), from1 = slice_from(1);
  Ref key = mv::make_tuple(all.get(), from1.get());
  return mv::check(PyObject_GetItem(obj, key.get()));
}

// `obj` as a NumPy array of the given element type and dimensions, as a typed ndarray variable takes
// it: None passes as an empty view, anything else that is not an ndarray is refused.
mv::ArrayView typed_ndarray(PyObject* obj, const mv::ArrSpec& spec) {
  if (obj != Py_None && !PyArray_Check(obj))
    mv::raisef(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray", Py_TYPE(obj)->tp_name);
  return mv::ArrayView::acquire(obj, spec);
}

// Unpacks exactly two values from an iterable, with the interpreter's messages.
std::pair<Ref, Ref> unpack2(PyObject* obj) {
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2)
    return {Ref::borrow(PyTuple_GET_ITEM(obj, 0)), Ref::borrow(PyTuple_GET_ITEM(obj, 1))};
  Ref it = mv::check(PyObject_GetIter(obj));
  Ref items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Ref::steal_or_null(PyIter_Next(it.get()));
    if (!items[i]) {
      if (PyErr_Occurred()) throw mv::PyErr{};
      mv::raisef(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
  }
  Ref extra = Ref::steal_or_null(PyIter_Next(it.get()));
  if (extra) mv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw mv::PyErr{};
  return {items[0], items[1]};
}

kern::Strided2D<float> float_matrix(const mv::ArrayView& v) {
  kern::Strided2D<float> m;
  if (v.is_none()) return m;
  m.base = v.data();
  m.rows = v.shape(0);
  m.cols = v.shape(1);
  m.stride0 = v.stride(0);
  m.stride1 = v.stride(1);
  return m;
}

[[noreturn]] void raise_out_of_bounds(int axis) {
  mv::raisef(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
}

// ---------------------------------------------------------------------------------------------
// mutual_knn(X, k, p=2)

const mv::Param mutual_knn_params[] = {{"X", mv::Kind::View, &kPoints}, {"k", mv::Kind::Int}, {"p", mv::Kind::Int}};
const mv::DefaultValue mutual_knn_defaults[] = {mv::dint(2)};

// Step 7 through Python-level indexing of the trimmed index table (any object the query returned).
void mutual_pairs_generic(PyObject* table, const mv::ArrayView& weights, int n, int k, PyObject* connections,
                          PyObject* weight_wrapper) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < k; ++j) {
      Ref ii = mv::new_int(i), jj = mv::new_int(j);
      Ref key = mv::make_tuple(ii.get(), jj.get());
      Ref entry = mv::check(PyObject_GetItem(table, key.get()));
      Ref neighbor = mv::check(PyNumber_Index(entry.get()));
      Ref row_obj = mv::check(PyObject_GetItem(table, neighbor.get()));
      mv::ArrayView row = mv::ArrayView::acquire(row_obj.get(), kNeighbourRow);
      const Py_ssize_t len = row.is_none() ? 0 : row.shape(0);
      for (Py_ssize_t l = 0; l < len; ++l) {
        if (row.at<int64_t>(l) == i) {
          GW::append(connections, i, neighbor.get());
          // The distance table comes from the same query; one of another shape is refused
          // instead of read past its end.
          if (weights.is_none() || i >= weights.shape(0)) raise_out_of_bounds(0);
          if (j >= weights.shape(1)) raise_out_of_bounds(1);
          GW::append(weight_wrapper, i, static_cast<double>(weights.at<float>(i, j)));
        }
      }
    }
  }
}

// Step 7 over the raw tables; returns false when the tables are not laid out as the query makes
// them (then the generic loop runs instead).
bool mutual_pairs_native(PyObject* table, const mv::ArrayView& weights, int n, int k, PyObject* connections,
                         PyObject* weight_wrapper) {
  if (!PyArray_CheckExact(table)) return false;
  mv::ArrayView idx = mv::ArrayView::acquire(table, kQueryIndices);
  if (idx.shape(0) != n || idx.shape(1) != k || weights.is_none() || weights.shape(0) != n || weights.shape(1) != k)
    return false;
  if (n > 0 && k > 0 && idx.stride(1) != static_cast<Py_ssize_t>(sizeof(int64_t))) return false;
  kern::Strided2D<int64_t> t{idx.data(), n, k, idx.stride(0), idx.stride(1)};
  kern::Strided2D<float> w = float_matrix(weights);
  mv::gw::Object* gc = GW::raw(connections);
  mv::gw::Object* gw = GW::raw(weight_wrapper);
  kern::MutualStatus st = kern::mutual_pairs(t, w, [&](int64_t i, int64_t m, float dist) {
    mv::gw::check_room(gc, i);
    mv::gw::append_int(gc, i, m);
    mv::gw::check_room(gw, i);
    mv::gw::append_float(gw, i, dist);
    return true;
  });
  if (st.kind == kern::MutualStatus::BadNeighbour) {
    // NumPy's own IndexError for indexing the table with this neighbour id.
    Ref m = mv::new_int(t.at(st.i, st.j));
    Ref row = mv::check(PyObject_GetItem(table, m.get()));
    mv::raise(PyExc_IndexError, "neighbour index out of bounds");
  }
  return true;
}

PyObject* mutual_knn_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  const int k = static_cast<int>(a[1].i);
  // 1. the k-d tree over the rows of X
  Ref KDTree = mv::global(n_KDTree);
  const bool native = mv::is_original(n_KDTree) && mv::is_original(n_np);
  Ref tree = mv::call(KDTree.get(), {X});
  // 2. one query of k + 1 neighbours for all rows
  Ref query = mv::getattr(tree.get(), a_query);
  Ref kk = mv::new_int(static_cast<long long>(k) + 1), workers = mv::new_int(-1);
  Ref result = mv::call_kw(query.get(), {X}, {{"k", kk.get()}, {"workers", workers.get()}});
  auto [handler, indices] = unpack2(result.get());
  mv::ArrayView handler_view = typed_ndarray(handler.get(), kQueryDistances);
  mv::ArrayView indices_view = typed_ndarray(indices.get(), kQueryIndices);
  // 3. distances without column 0, as float32
  Ref trimmed_d = drop_first_column(handler.get());
  Ref np = mv::global(n_np);
  Ref f32 = mv::getattr(np.get(), a_float32);
  Ref knn_weights = mv::call_method(trimmed_d.get(), a_astype, {f32.get()});
  mv::ArrayView weights = mv::ArrayView::acquire(knn_weights.get(), kFloat32Table);
  // 4. indices without column 0: a view on the query's array
  Ref knn_connections = drop_first_column(indices.get());
  // 5. n
  const int n = a[0].view.is_none() ? 0 : static_cast<int>(a[0].view.shape(0));
  // 6. the pair, without lookup sets
  Ref mutual_connections = GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, k, false);
  Ref mutual_weights = GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, k, false);
  // 7. the mutual test
  if (!native || !mutual_pairs_native(knn_connections.get(), weights, n, k, mutual_connections.get(),
                                      mutual_weights.get()))
    mutual_pairs_generic(knn_connections.get(), weights, n, k, mutual_connections.get(), mutual_weights.get());
  return mv::make_tuple(mutual_connections.get(), mutual_weights.get(), knn_connections.get(), knn_weights.get())
      .release();
}

const mv::FuncSpec mutual_knn_spec = {
    "mutual_knn",
    "mutual_knn(double[:, ::1] X, int k, int p=2) -> tuple\n\n"
    "Builds the mutual k-nearest-neighbour graph of the rows of X: two points are joined when each is\n"
    "among the other's k nearest other points.\n\n"
    "Parameters\n"
    "----------\n"
    "X : float64 array of shape (n, d), C-contiguous\n"
    "    The points; row i is vertex i.\n"
    "k : int\n"
    "    Neighbours per point, 1 <= k < n.\n"
    "p : int\n"
    "    Minkowski p-norm; accepted for compatibility, distances are always Euclidean.\n\n"
    "Returns\n"
    "-------\n"
    "(mutual_connections, mutual_weights, knn_connections, knn_weights)\n"
    "    The mutual graph as a GraphWrapper pair (int64 ids, float32 distances), then the\n"
    "    nearest-neighbour arrays: int64 ids (a view on the query result) and float32 distances,\n"
    "    n rows by k columns, each row in ascending distance.",
    mutual_knn_params,
    mutual_knn_body,
    mutual_knn_defaults};

// ---------------------------------------------------------------------------------------------
// _find_idx_set(distances, labels, connections, weights)

const mv::Param find_idx_set_params[] = {{"distances", mv::Kind::View, &kDistances},
                                         {"labels", mv::Kind::View, &kLabels},
                                         {"connections", mv::Kind::NdArray, &kConnections},
                                         {"weights", mv::Kind::View, &kWeights}};

// The selection of one vertex: the positions of its neighbour list that start a shortest two-hop
// route to some labeled point, in ascending order.
class Selector {
 public:
  Selector(const kern::Strided2D<float>& distances, const int64_t* labels, int64_t n_labels)
      : dist_(distances), labels_(labels), n_labels_(n_labels) {
    columns_.reserve(static_cast<size_t>(n_labels_));
    for (int64_t j = 0; j < n_labels_; ++j) columns_.push_back(kern::low32(labels_[j]));
    bounds_ = kern::check_labels(labels_, n_labels_, dist_.cols);
    std::vector<unsigned char> seen;
    all_columns_ = dist_.rows_contiguous() && kern::is_permutation_of_columns(labels_, n_labels_, dist_.cols, seen);
  }

  // Fills `out`; raises IndexError when an index lies outside the matrix or the weights.
  void select(const kern::Strided1D<int64_t>& connections, const float* weights, int64_t n_weights,
              std::vector<int32_t>& out) {
    int axis = kern::validate_find_idx(dist_, bounds_, n_labels_, connections, n_weights);
    if (axis >= 0) raise_out_of_bounds(axis);
    if (all_columns_)
      kern::find_idx_positions_all_columns(dist_, dist_.cols, connections, weights, scratch_, out);
    else
      kern::find_idx_positions(dist_, columns_.data(), n_labels_, connections, weights, scratch_, out);
  }

 private:
  kern::Strided2D<float> dist_;
  const int64_t* labels_;
  int64_t n_labels_;
  std::vector<int32_t> columns_;
  kern::LabelBounds bounds_;
  bool all_columns_ = false;
  kern::FindIdxScratch scratch_;
};

kern::Strided1D<int64_t> int_vector(const mv::ArrayView& v) {
  kern::Strided1D<int64_t> c;
  if (v.is_none()) return c;
  c.base = v.data();
  c.size = v.shape(0);
  c.stride = v.stride(0);
  return c;
}

PyObject* find_idx_set_body(PyObject*, mv::Args& a) {
  if (a[2].obj == Py_None) mv::raise(PyExc_TypeError, "_find_idx_set() argument 'connections' must not be None");
  const mv::ArrayView &dv = a[0].view, &lv = a[1].view, &cv = a[2].view, &wv = a[3].view;
  kern::Strided2D<float> dist = float_matrix(dv);
  kern::Strided1D<int64_t> conn = int_vector(cv);
  const int64_t* labels = lv.is_none() ? nullptr : lv.ptr<int64_t>();
  const float* weights = wv.is_none() ? nullptr : wv.ptr<float>();
  // The kernels load elements through typed pointers: arrays placed at addresses that are not a
  // multiple of their element size are read through aligned copies.
  std::vector<float> dist_copy, weights_copy;
  std::vector<int64_t> labels_copy, conn_copy;
  if (!dv.aligned()) {
    dist_copy = dv.copy_elements<float>();
    dist.base = reinterpret_cast<const char*>(dist_copy.data());
    dist.stride1 = sizeof(float);
    dist.stride0 = dist.cols * static_cast<int64_t>(sizeof(float));
  }
  if (!lv.aligned()) labels = (labels_copy = lv.copy_elements<int64_t>()).data();
  if (!cv.aligned()) {
    conn_copy = cv.copy_elements<int64_t>();
    conn.base = reinterpret_cast<const char*>(conn_copy.data());
    conn.stride = sizeof(int64_t);
  }
  if (!wv.aligned()) weights = (weights_copy = wv.copy_elements<float>()).data();
  Selector sel(dist, labels, lv.is_none() ? 0 : lv.shape(0));
  std::vector<int32_t> positions;
  sel.select(conn, weights, wv.is_none() ? 0 : wv.shape(0), positions);
  Ref result = mv::check(PySet_New(nullptr));
  for (int32_t p : positions) {
    Ref v = mv::new_int(p);
    mv::check_int(PySet_Add(result.get(), v.get()));
  }
  return result.release();
}

const mv::FuncSpec find_idx_set_spec = {
    "_find_idx_set",
    "_find_idx_set(const DTYPE32_t[:, :] distances, ITYPE_t[::1] labels, ndarray connections, "
    "float32_t[::1] weights) -> unordered_set[int]\n\n"
    "Chooses, for every label, the neighbour position p that minimises\n"
    "distances[connections[p], label] + weights[p] (first minimum wins) and returns the set of chosen\n"
    "positions.\n\n"
    "Parameters\n"
    "----------\n"
    "distances : float32 array (vertices x labeled points)\n"
    "    Distance from every vertex to every labeled point.\n"
    "labels : int64 array\n"
    "    Column indices of distances to consider.\n"
    "connections : int64 ndarray\n"
    "    One vertex's neighbour ids (row indices of distances).\n"
    "weights : float32 array\n"
    "    The edge weights matching connections.",
    find_idx_set_params,
    find_idx_set_body};

// ---------------------------------------------------------------------------------------------
// create_pairwise_distance_matrix(X, filename, chunk_size=5000)

const mv::Param create_matrix_params[] = {{"X"}, {"filename"}, {"chunk_size"}};
const mv::DefaultValue create_matrix_defaults[] = {mv::dint(5000)};

PyObject* create_matrix_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  PyObject* filename = a[1].obj;
  PyObject* chunk_size = a[2].obj;
  // 1.-3. what is read of X, all before the file is touched
  Ref n_obj = mv::getattr(X, a_n);
  const int n = mv::as_int(n_obj.get());
  Ref nl_obj = mv::getattr(X, a_labeled_count);
  const int n_labeled = mv::as_int(nl_obj.get());
  Ref data = mv::getattr(X, a_data);
  mv::ArrayView data_view = typed_ndarray(data.get(), kFloat32Table);
  Ref data_labeled = mv::call_method(X, a_get_labeled, {});
  mv::ArrayView labeled_view = typed_ndarray(data_labeled.get(), kFloat32Table);
  // 4. the file, created or truncated and sized, mapped for writing
  Ref np = mv::global(n_np);
  Ref memmap = mv::getattr(np.get(), a_memmap);
  Ref rows = mv::new_int(n), cols = mv::new_int(n_labeled);
  Ref shape = mv::make_tuple(rows.get(), cols.get());
  Ref dtype = mv::new_str("float32"), mode = mv::new_str("w+");
  Ref distance_matrix =
      mv::call_kw(memmap.get(), {filename}, {{"dtype", dtype.get()}, {"mode", mode.get()}, {"shape", shape.get()}});
  // 5. the blocks: range(0, n, chunk_size)
  Ref zero = mv::new_int(0);
  Ref starts = mv::call(reinterpret_cast<PyObject*>(&PyRange_Type), {zero.get(), rows.get(), chunk_size});
  const Py_ssize_t step = PyNumber_AsSsize_t(chunk_size, nullptr);  // clamped; range accepted it
  if (step == -1 && PyErr_Occurred()) throw mv::PyErr{};
  Ref it = mv::check(PyObject_GetIter(starts.get()));
  Ref metric = mv::new_str("euclidean");
  Ref all_cols = slice_all();
  while (Ref start = Ref::steal_or_null(PyIter_Next(it.get()))) {
    const Py_ssize_t i = PyLong_AsSsize_t(start.get());
    if (i == -1 && PyErr_Occurred()) throw mv::PyErr{};
    const Py_ssize_t end_i = step >= static_cast<Py_ssize_t>(n) - i ? n : i + step;
    Ref rows_slice = slice(i, end_i);
    Ref chunk = mv::check(PyObject_GetItem(data.get(), rows_slice.get()));
    Ref distance = mv::global(n_distance);
    Ref cdist = mv::getattr(distance.get(), a_cdist);
    Ref dists = mv::call(cdist.get(), {chunk.get(), data_labeled.get(), metric.get()});
    Ref key = mv::make_tuple(rows_slice.get(), all_cols.get());
    mv::check_int(PyObject_SetItem(distance_matrix.get(), key.get(), dists.get()));
  }
  if (PyErr_Occurred()) throw mv::PyErr{};
  // 6. every row reaches the file
  mv::call_method(distance_matrix.get(), a_flush, {});
  Py_RETURN_NONE;
}

const mv::FuncSpec create_matrix_spec = {
    "create_pairwise_distance_matrix",
    "create_pairwise_distance_matrix(X, filename, chunk_size=5000)\n\n"
    "Computes the Euclidean distance from every point to every labeled point and stores the matrix\n"
    "on disk in a memory-mapped file (headerless little-endian float32, row-major, one row per point),\n"
    "one block of rows at a time, so that the matrix never has to fit in memory.\n\n"
    "Parameters\n"
    "----------\n"
    "X : input object\n"
    "    Provides n, labeled_count, data (float32 points) and get_labeled().\n"
    "filename : str\n"
    "    Path of the file to write; created or truncated.\n"
    "chunk_size : int\n"
    "    Number of rows computed per block.",
    create_matrix_params,
    create_matrix_body,
    create_matrix_defaults};

// ---------------------------------------------------------------------------------------------
// informative_edges(X, k, connections, weights)

const mv::Param informative_edges_params[] = {{"X"},
                                              {"k", mv::Kind::Int},
                                              {"connections", mv::Kind::TypedNotNone, nullptr, &GW::type},
                                              {"weights", mv::Kind::TypedNotNone, nullptr, &GW::type}};
const mv::Annotation informative_edges_annotations[] = {{"connections", "GraphWrapper"},
                                                        {"weights", "GraphWrapper"}};

constexpr int kInMemoryLimit = 30000;

// The distance matrix in memory: cdist of the points to the labeled points, as float32.
Ref pairwise_fast(PyObject* X) {
  Ref data = mv::getattr(X, a_data);
  Ref labeled = mv::call_method(X, a_get_labeled, {});
  Ref distance = mv::global(n_distance);
  Ref cdist = mv::getattr(distance.get(), a_cdist);
  Ref metric = mv::new_str("euclidean");
  Ref d = mv::call_kw(cdist.get(), {data.get(), labeled.get()}, {{"metric", metric.get()}});
  Ref np = mv::global(n_np);
  Ref f32 = mv::getattr(np.get(), a_float32);
  return mv::call_method(d.get(), a_astype, {f32.get()});
}

// Adds vertex i's kept edges, in ascending position, to the result pair in both directions.
void add_kept_edges(int i, const std::vector<int32_t>& positions, const kern::Strided1D<int64_t>& conn,
                    const float* weights, mv::gw::Object* ca, mv::gw::Object* wa) {
  for (int32_t p : positions) {
    const long long v = conn[p];
    const float w = weights[p];
    if (!mv::gw::contains_value(ca, i, v)) {
      mv::gw::check_room(ca, i);
      mv::gw::append_int(ca, i, v);
      mv::gw::check_room(wa, i);
      mv::gw::append_float(wa, i, w);
    }
    if (!mv::gw::contains_value(ca, v, i)) {
      mv::gw::check_room(ca, v);
      mv::gw::append_int(ca, v, i);
      mv::gw::check_room(wa, v);
      mv::gw::append_float(wa, v, w);
    }
  }
}

PyObject* informative_edges_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  const int k = static_cast<int>(a[1].i);
  PyObject* connections = a[2].obj;
  PyObject* weights = a[3].obj;
  // 1. n
  Ref n_obj = mv::getattr(X, a_n);
  const int n = mv::as_int(n_obj.get());
  // 2. the column indices 0 .. L-1
  Ref labeled_count = mv::getattr(X, a_labeled_count);
  Ref np = mv::global(n_np);
  Ref arange = mv::getattr(np.get(), a_arange);
  Ref i64 = mv::getattr(np.get(), a_int64);
  Ref labeled_arange = mv::call_kw(arange.get(), {labeled_count.get()}, {{"dtype", i64.get()}});
  // 3. the distance matrix: in memory, or through the file tmp.dat
  Ref matrix;
  if (n <= kInMemoryLimit) {
    matrix = pairwise_fast(X);
  } else {
    Ref create = mv::global(n_create_matrix);
    Ref fname = mv::new_str("tmp.dat");
    mv::call(create.get(), {X, fname.get()});
    Ref np2 = mv::global(n_np);
    Ref memmap = mv::getattr(np2.get(), a_memmap);
    Ref cols = mv::getattr(X, a_labeled_count);
    Ref rows = mv::new_int(n);
    Ref shape = mv::make_tuple(rows.get(), cols.get());
    Ref dtype = mv::new_str("float32"), mode = mv::new_str("r");
    matrix = mv::call_kw(memmap.get(), {fname.get()}, {{"dtype", dtype.get()}, {"mode", mode.get()}, {"shape", shape.get()}});
  }
  mv::ArrayView distance_matrix = mv::ArrayView::acquire(matrix.get(), kDistances);
  // 4. shuffle the column indices with NumPy's global generator
  {
    Ref np3 = mv::global(n_np);
    Ref random = mv::getattr(np3.get(), a_random);
    Ref shuffle = mv::getattr(random.get(), a_shuffle);
    mv::call(shuffle.get(), {labeled_arange.get()});
  }
  mv::ArrayView labels = mv::ArrayView::acquire(labeled_arange.get(), kLabels);
  // 5. the result pair
  if (n < 0) mv::raise(PyExc_OverflowError, "can't convert negative value to size_t");
  Ref weights_after = GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, k, false);
  Ref connections_after = GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, k, true);
  mv::gw::Object* ca = GW::raw(connections_after.get());
  mv::gw::Object* wa = GW::raw(weights_after.get());
  mv::gw::Object* gc = GW::raw(connections);
  mv::gw::Object* gw = GW::raw(weights);
  // The input wrappers can be read in place when no override of to_numpy can be involved and their
  // element kinds are the ones to_numpy would have to deliver.
  const bool native = GW::exact(connections) && GW::exact(weights) && mv::is_original(n_np) &&
                      gc->dtype == mv::gw::INT64 && gw->dtype == mv::gw::FLOAT32;
  Selector selector(float_matrix(distance_matrix), labels.is_none() ? nullptr : labels.ptr<int64_t>(),
                    labels.is_none() ? 0 : labels.shape(0));
  std::vector<int32_t> positions;
  // 6. every vertex in ascending order
  for (int i = 0; i < n; ++i) {
    // The entry count is read straight from the wrapper; a wrapper with fewer vertices than n is
    // refused here rather than read past its end.
    if (static_cast<unsigned long long>(i) >= gc->count) mv::gw::raise_index();
    if (gc->slots[i].size == 0) continue;
    if (native && static_cast<unsigned long long>(i) < gw->count) {
      const mv::gw::Slot& cs = gc->slots[i];
      const mv::gw::Slot& ws = gw->slots[i];
      kern::Strided1D<int64_t> conn{static_cast<const char*>(cs.data), cs.size, sizeof(int64_t)};
      selector.select(conn, static_cast<const float*>(ws.data), ws.size, positions);
      add_kept_edges(i, positions, conn, static_cast<const float*>(ws.data), ca, wa);
      continue;
    }
    // The copies, then the checks in the order the selection takes its arguments: the weights'
    // view first, then the connection array's type and element type.
    Ref connection_array = GW::to_numpy(connections, i);
    Ref weight_array = GW::to_numpy(weights, i);
    mv::ArrayView weight_view = mv::ArrayView::acquire(weight_array.get(), kWeights);
    if (connection_array.get() != Py_None && !PyArray_Check(connection_array.get()))
      mv::raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "connections",
                 "numpy.ndarray", Py_TYPE(connection_array.get())->tp_name);
    mv::ArrayView conn_view = mv::ArrayView::acquire(connection_array.get(), kConnections);
    if (conn_view.is_none()) mv::raise(PyExc_TypeError, "_find_idx_set() argument 'connections' must not be None");
    kern::Strided1D<int64_t> conn = int_vector(conn_view);
    const float* w = weight_view.is_none() ? nullptr : weight_view.ptr<float>();
    selector.select(conn, w, weight_view.is_none() ? 0 : weight_view.shape(0), positions);
    add_kept_edges(i, positions, conn, w, ca, wa);
  }
  // 7.
  return mv::make_tuple(connections_after.get(), weights_after.get()).release();
}

const mv::FuncSpec informative_edges_spec = {
    "informative_edges",
    "informative_edges(X, int k, GraphWrapper connections: GraphWrapper, GraphWrapper weights: GraphWrapper)\n\n"
    "Keeps, for every vertex, the edges that begin its shortest two-hop routes to the labeled points:\n"
    "for each labeled point the edge to the neighbour u minimising the edge weight plus the distance\n"
    "from u to that point.\n\n"
    "Parameters\n"
    "----------\n"
    "X : input object\n"
    "    Provides n, labeled_count, data (float32 points) and get_labeled().\n"
    "k : int\n"
    "    Capacity base of the result: each vertex holds at most 3 x k entries.\n"
    "connections : GraphWrapper\n"
    "    The mutual graph's int64 neighbour ids (from mutual_knn); left unchanged.\n"
    "weights : GraphWrapper\n"
    "    The matching float32 edge weights; left unchanged.\n\n"
    "Returns\n"
    "-------\n"
    "(connections_after, weights_after)\n"
    "    A new symmetric GraphWrapper pair; the connection wrapper has lookup sets.",
    informative_edges_params,
    informative_edges_body,
    {},
    informative_edges_annotations};

// ---------------------------------------------------------------------------------------------
// Import

void module_body() {
  GW::ready_and_bind();
  mv::bind("distance", mv::import_from("scipy.spatial", "distance"));
  mv::bind("np", mv::import_module("numpy"));
  mv::bind("KDTree", mv::import_from("scipy.spatial", "KDTree"));
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(mutual_knn_spec);
  mv::bind_function(find_idx_set_spec);
  mv::bind_function(create_matrix_spec);
  mv::bind_function(informative_edges_spec);
}

}  // namespace

MV_MODULE(pairgraph, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph", module_body)
