// Module densegrow: a DBSCAN variant whose clusters grow first from the labeled points and then
// from the unlabeled core points.
//
// At import the module binds, in order: np, KDTree (scipy.spatial), BallTree (sklearn.neighbors),
// semi_supervised_dbscan, expand_cluster.
//
// semi_supervised_dbscan computes every eps-neighbourhood with one tree query and then grows the
// clusters in three passes, one expand_cluster call per seed, looked up in the module namespace.
// While np and expand_cluster are still the objects bound at import, np.full and np.zeros the functions
// seen then, and the neighbourhoods are plain lists / integer arrays of in-range indices, the passes
// run natively over a compressed copy of the neighbourhoods (densegrow_kernels.hpp), with the same
// result and no Python call per seed.
#include "support.hpp"
#include "densegrow_kernels.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

namespace kernels = densegrow_kernels;

const mv::ArrSpec kData{"double", 'f', 8, 2, true, true};      // double[:, ::1]
const mv::ArrSpec kDataAny{"double", 'f', 8, 2, false, true};  // double[:, :]
const mv::ArrSpec kInts{"int", 'i', 4, 1, true, true};         // int[::1]
const mv::ArrSpec kFlags{"char", 'c', 1, 1, true, true};       // char[::1]

const mv::Name n_np("np"), n_KDTree("KDTree"), n_BallTree("BallTree"), n_expand_cluster("expand_cluster");
const mv::Name n_asarray("asarray");
const mv::Attr k_int32(n_np, "int32"), k_int8(n_np, "int8");
const mv::Name n_query_ball_tree("query_ball_tree"), n_query_radius("query_radius");
const mv::Name n_sparse_distance_matrix("sparse_distance_matrix");
const mv::ArrSpec kPairIndex{"Py_ssize_t", 'i', 8, 1, false, false};  // a field of the pair list

// Work between two signal checks in loops that call into Python at every iteration.
constexpr uint64_t kPythonLoopPoll = uint64_t{1} << 16;

// Number of elements of a contiguous one-dimensional view (0 for None).
Py_ssize_t length(const mv::ArrayView& v) { return v.is_none() ? 0 : v.shape(0); }

// neighbourhood_list[i], where neighbourhood_list is the tree_ball_proximity argument: the list whose
// element i is point i's neighbourhood, indexed as Python indexes it (negative counts from the end).
mv::Ref neighbourhood_at(PyObject* neighbourhood_list, Py_ssize_t i) {
  if (neighbourhood_list == Py_None) mv::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  if (PyList_CheckExact(neighbourhood_list) && i < 0) i += PyList_GET_SIZE(neighbourhood_list);
  return mv::item(neighbourhood_list, i);
}

Py_ssize_t size_of(PyObject* neighbors) {
  const Py_ssize_t n = PyObject_Size(neighbors);
  if (n < 0) throw mv::PyErr{};
  return n;
}

// ---------------------------------------------------------------------------------------------
// expand_cluster: the queue walk over Python-level neighbourhoods

// The arrays and their element counts.
struct WalkArrays {
  const mv::ArrayView& labels;
  Py_ssize_t n_labels;
  const mv::ArrayView& cluster_labels;
  Py_ssize_t n_cluster;
  const mv::ArrayView& visited;
  Py_ssize_t n_visited;
};

void walk_queue(int32_t min_samples, const WalkArrays& w, int32_t point_idx, int32_t cluster_id,
                PyObject* neighbourhood_list) {
  mv::SignalPoll poll(kPythonLoopPoll);
  // FIFO; points are queued without a test of their state, so one point may wait several times.
  std::vector<int32_t> queue{point_idx};
  for (size_t queue_start = 0; queue_start < queue.size(); ++queue_start) {
    const int32_t current_point_idx = queue[queue_start];
    // Owned: flagged and with a cluster label other than -1 (the label is read only when flagged).
    const Py_ssize_t v = mv::checked_index(current_point_idx, w.n_visited);
    if (w.visited.get<char>(v) != 0 &&
        w.cluster_labels.get<int32_t>(mv::checked_index(current_point_idx, w.n_cluster)) != -1)
      continue;
    w.visited.set<char>(v, 1);
    w.cluster_labels.set<int32_t>(mv::checked_index(current_point_idx, w.n_cluster), cluster_id);

    mv::Ref neighbors = neighbourhood_at(neighbourhood_list, current_point_idx);
    const Py_ssize_t n_neighbors = size_of(neighbors.get());
    if (n_neighbors > INT_MAX) mv::raise(PyExc_OverflowError, "value too large to convert to int");
    poll.tick(static_cast<uint64_t>(n_neighbors) + 1);
    // A labeled point walks on whatever its neighbourhood size; an unlabeled one only when core.
    if (w.labels.get<int32_t>(mv::checked_index(current_point_idx, w.n_labels)) >= 0 || n_neighbors >= min_samples) {
      for (Py_ssize_t i = 0; i < n_neighbors; ++i) {
        const int32_t idx = mv::as_int(mv::item(neighbors.get(), i).get());
        const int32_t label = w.labels.get<int32_t>(mv::checked_index(idx, w.n_labels));
        if (label < 0 || label == cluster_id) queue.push_back(idx);
      }
    }
  }
}

// -1 marks a point that no cluster owns: points taken with it would never count as owned, and a core
// point (a member of its own neighbourhood) would be taken again and again without end.
void refuse_unowned_cluster_id(int32_t cluster_id) {
  if (cluster_id == -1) mv::raise(PyExc_ValueError, "cluster_id must not be -1: -1 marks a point that no cluster owns");
}

// Flags that share memory with the cluster labels would be overwritten by them: a point taken could
// lose its flag and be taken again and again without end.
void refuse_shared_flags(const mv::ArrayView& cluster_labels, const mv::ArrayView& visited) {
  const Py_ssize_t cl_bytes = length(cluster_labels) * (cluster_labels.is_none() ? 0 : cluster_labels.itemsize());
  const Py_ssize_t flag_bytes = length(visited) * (visited.is_none() ? 0 : visited.itemsize());
  if (cl_bytes == 0 || flag_bytes == 0) return;
  const char* cl = cluster_labels.data();
  const char* flags = visited.data();
  if (cl < flags + flag_bytes && flags < cl + cl_bytes)
    mv::raise(PyExc_ValueError, "visited and cluster_labels must not share memory");
}

const mv::Param expand_cluster_params[] = {
    {"data", mv::Kind::View, &kDataAny},  {"min_samples", mv::Kind::Int},
    {"labels", mv::Kind::View, &kInts},   {"cluster_labels", mv::Kind::View, &kInts},
    {"visited", mv::Kind::View, &kFlags}, {"point_idx", mv::Kind::SSizeT},
    {"cluster_id", mv::Kind::Int},        {"tree_ball_proximity", mv::Kind::List}};

PyObject* expand_cluster_body(PyObject*, mv::Args& a) {
  const int32_t min_samples = static_cast<int32_t>(a[1].i);
  const int32_t cluster_id = static_cast<int32_t>(a[6].i);
  refuse_unowned_cluster_id(cluster_id);
  refuse_shared_flags(a[3].view, a[4].view);
  // The seed enters the queue through its low 32 bits.
  const int32_t seed = mv::low32(a[5].i);
  const WalkArrays w{a[2].view, length(a[2].view), a[3].view, length(a[3].view), a[4].view, length(a[4].view)};
  walk_queue(min_samples, w, seed, cluster_id, a[7].obj);
  Py_RETURN_NONE;
}

const mv::FuncSpec expand_cluster_spec = {
    "expand_cluster",
    "expand_cluster(double[:, :] data, int min_samples, int[::1] labels, int[::1] cluster_labels, "
    "char[::1] visited, Py_ssize_t point_idx, int cluster_id, list tree_ball_proximity)",
    expand_cluster_params, expand_cluster_body};

// ---------------------------------------------------------------------------------------------
// semi_supervised_dbscan: the neighbourhoods in compressed form

// Appends the entries of an exact list of exact ints; false when an entry is anything else or
// outside [0, n).
bool append_list(PyObject* list, int32_t n, std::vector<int32_t>& out) {
  const Py_ssize_t m = PyList_GET_SIZE(list);
  PyObject** items = PySequence_Fast_ITEMS(list);
  for (Py_ssize_t j = 0; j < m; ++j) {
    PyObject* item = items[j];
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow || v < 0 || v >= n) return false;
    out.push_back(static_cast<int32_t>(v));
  }
  return true;
}

// Appends the entries of a one-dimensional native-order NumPy array of 32- or 64-bit integers (any
// strides, any alignment); false for any other array or an entry outside [0, n).
bool append_array(PyArrayObject* arr, int32_t n, std::vector<int32_t>& out) {
  if (PyArray_NDIM(arr) != 1 || !PyArray_ISINTEGER(arr) || !PyArray_ISNOTSWAPPED(arr)) return false;
  const npy_intp itemsize = PyArray_ITEMSIZE(arr);
  if (itemsize != 8 && itemsize != 4) return false;
  const bool is_signed = PyArray_ISSIGNED(arr);
  const char* base = PyArray_BYTES(arr);
  const npy_intp stride = PyArray_STRIDE(arr, 0);
  const npy_intp m = PyArray_DIM(arr, 0);
  for (npy_intp j = 0; j < m; ++j) {
    long long v;
    if (itemsize == 8) {
      const int64_t x = mv::load_at<int64_t>(base, stride, j);
      if (!is_signed && x < 0) return false;  // above 2**63 as unsigned
      v = x;
    } else if (is_signed) {
      v = mv::load_at<int32_t>(base, stride, j);
    } else {
      v = mv::load_at<uint32_t>(base, stride, j);
    }
    if (v < 0 || v >= n) return false;
    out.push_back(static_cast<int32_t>(v));
  }
  return true;
}

// The neighbourhoods in compressed form when every one of them is an exact list of exact ints or an
// exact one-dimensional NumPy integer array (a subclass may answer len() and indexing otherwise), all
// indices in [0, n); otherwise false (the passes then run
// through expand_cluster, which raises whatever these neighbourhoods provoke at the right moment).
// The list may be held by Python code (a rebound KDTree) that a poll's signal handler runs: each
// neighbourhood is taken from it afresh after the poll, its length and kind tested again, and any
// change leaves the list to the passes through expand_cluster (nothing has been written yet).
bool compress_neighbourhoods(PyObject* neighbourhood_list, int32_t n, kernels::Neighbourhoods& out) {
  if (!PyList_CheckExact(neighbourhood_list) || PyList_GET_SIZE(neighbourhood_list) != n) return false;
  mv::SignalPoll poll;
  size_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    PyObject* el = PyList_GET_ITEM(neighbourhood_list, i);
    if (PyList_CheckExact(el))
      total += static_cast<size_t>(PyList_GET_SIZE(el));
    else if (PyArray_CheckExact(el))
      total += static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(el)));
    else
      return false;
  }
  out.offsets.assign(static_cast<size_t>(n) + 1, 0);
  out.indices.clear();
  out.indices.reserve(total);
  for (int32_t i = 0; i < n; ++i) {
    if (PyList_GET_SIZE(neighbourhood_list) != n) return false;
    PyObject* el = PyList_GET_ITEM(neighbourhood_list, i);
    const size_t before = out.indices.size();
    const bool ok = PyList_CheckExact(el)    ? append_list(el, n, out.indices)
                    : PyArray_CheckExact(el) ? append_array(reinterpret_cast<PyArrayObject*>(el), n, out.indices)
                                             : false;
    if (!ok) return false;
    out.offsets[static_cast<size_t>(i) + 1] = static_cast<int64_t>(out.indices.size());
    poll.tick(out.indices.size() - before + 1);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// semi_supervised_dbscan: argument checks, result arrays, neighbourhood query, passes

// The validated arguments.
struct Inputs {
  PyObject* data;
  double eps;
  int32_t min_samples;
  PyObject* labels;
  const mv::ArrayView& labels_view;
  PyObject* metric;
  int32_t p;
  int32_t n_samples;
};

Inputs check_inputs(mv::Args& a) {
  const mv::ArrayView& data_view = a[0].view;
  const mv::ArrayView& labels_view = a[3].view;
  if (data_view.is_none()) mv::raise(PyExc_TypeError, "semi_supervised_dbscan() needs a point set: 'data' is None");
  if (labels_view.is_none())
    mv::raise(PyExc_TypeError, "semi_supervised_dbscan() needs a label array: 'labels' is None");
  const Py_ssize_t rows = data_view.shape(0);
  if (rows > INT_MAX) mv::raisef(PyExc_OverflowError, "data has %zd rows, more than a 32-bit count", rows);
  const int32_t n_samples = static_cast<int32_t>(rows);
  const Py_ssize_t n_labels = length(labels_view);
  if (n_labels < n_samples)
    mv::raisef(PyExc_ValueError, "labels has %zd entries, fewer than the %d rows of data", n_labels, n_samples);
  return {a[0].obj,    a[1].d,   static_cast<int32_t>(a[2].i), a[3].obj,
          labels_view, a[4].obj, static_cast<int32_t>(a[5].i), n_samples};
}

// cluster_labels = np.full(n_samples, -1, dtype=np.int32); visited = np.zeros(n_samples, dtype=np.int8)
struct ResultArrays {
  mv::Ref cluster_labels;
  mv::Ref visited;
};

ResultArrays new_result_arrays(int32_t n_samples) {
  ResultArrays r;
  r.cluster_labels = mv::np_array(mv::NpMake::Full, n_samples, NPY_INT32, k_int32, -1);
  r.visited = mv::np_array(mv::NpMake::Zeros, n_samples, NPY_INT8, k_int8);
  return r;
}

bool uses_kd_tree(const Inputs& in) {
  return in.p == 2 && in.metric != Py_None && PyUnicode_CompareWithASCIIString(in.metric, "minkowski") == 0;
}

// The pair query below stands in for query_ball_tree only while the k-d tree bound at import and
// its methods (the class's and its base's) are what import saw; a tree type without them (another
// SciPy) leaves it unused.
const mv::Attr k_query_ball_tree(n_KDTree, "query_ball_tree"),
    k_sparse_distance_matrix(n_KDTree, "sparse_distance_matrix"),
    k_base_query_ball_tree(n_KDTree, "query_ball_tree", true),
    k_base_sparse_distance_matrix(n_KDTree, "sparse_distance_matrix", true);
const mv::Name* const kTreeNames[] = {&n_KDTree};
const mv::Attr* const kTreeMethods[] = {&k_query_ball_tree, &k_sparse_distance_matrix, &k_base_query_ball_tree,
                                        &k_base_sparse_distance_matrix};
const mv::Native kPairQuery{kTreeNames, kTreeMethods};

// True when `tree` is exactly the k-d tree type bound at import, with its methods unchanged, and the
// radius is finite (the tree refuses points that are not): then the pairs within eps that its sparse_distance_matrix
// lists are exactly the memberships query_ball_tree reports (both test each pair's distance with the same computation
// against the same bound), without one Python list per point.
bool pair_query_applies(PyObject* tree, const Inputs& in) {
  if (!mv::native_ok(kPairQuery) || Py_TYPE(tree) != reinterpret_cast<PyTypeObject*>(mv::original(n_KDTree)))
    return false;
  return std::isfinite(in.eps) && in.eps >= 0 && in.n_samples > 0;
}

// The neighbourhoods in compressed form from the pair list (i, j, distance) of
// tree.sparse_distance_matrix(tree, eps, output_type="ndarray"); false (nothing usable) when a pair
// lies outside [0, n).
bool neighbourhoods_from_pairs(PyObject* tree, const Inputs& in, kernels::Neighbourhoods& nb) {
  mv::Ref eps_obj = mv::new_float(in.eps);
  mv::Ref ndarray = mv::new_str("ndarray");
  mv::Ref pairs = mv::call_kw(mv::getattr(tree, n_sparse_distance_matrix).get(), {tree, eps_obj.get()},
                              {{"output_type", ndarray.get()}});
  mv::Ref i_field = mv::check(PyObject_GetItem(pairs.get(), mv::new_str("i").get()));
  mv::Ref j_field = mv::check(PyObject_GetItem(pairs.get(), mv::new_str("j").get()));
  const mv::ArrayView is = mv::ArrayView::acquire(i_field.get(), kPairIndex, false);
  const mv::ArrayView js = mv::ArrayView::acquire(j_field.get(), kPairIndex, false);
  const Py_ssize_t count = is.shape(0);
  if (js.shape(0) != count) return false;
  const int32_t n = in.n_samples;
  mv::SignalPoll poll;
  nb.offsets.assign(static_cast<size_t>(n) + 1, 0);
  for (Py_ssize_t t = 0; t < count; ++t) {
    const int64_t i = is.get<int64_t>(t), j = js.get<int64_t>(t);
    if (i < 0 || i >= n || j < 0 || j >= n) return false;
    ++nb.offsets[static_cast<size_t>(i) + 1];
    poll.tick();
  }
  for (int32_t i = 0; i < n; ++i) nb.offsets[static_cast<size_t>(i) + 1] += nb.offsets[static_cast<size_t>(i)];
  std::vector<int64_t> fill(nb.offsets.begin(), nb.offsets.end() - 1);
  nb.indices.resize(static_cast<size_t>(count));
  for (Py_ssize_t t = 0; t < count; ++t) {
    nb.indices[static_cast<size_t>(fill[static_cast<size_t>(is.get<int64_t>(t))]++)] =
        static_cast<int32_t>(js.get<int64_t>(t));
    poll.tick();
  }
  return true;
}

// tree_ball_proximity: a k-d tree with query_ball_tree for "minkowski" with p 2, a ball tree with
// query_radius (made a list) otherwise.  With `pairs` given (native passes), the original k-d tree
// may answer through its pair list instead: the neighbourhoods then land in `*pairs`, `*from_pairs`
// is set and None is returned.
mv::Ref query_neighbourhoods(const Inputs& in, kernels::Neighbourhoods* pairs, bool* from_pairs) {
  mv::Ref eps_obj = mv::new_float(in.eps);
  if (uses_kd_tree(in)) {
    mv::Ref tree = mv::call(mv::global(n_KDTree).get(), {in.data});
    if (pairs && pair_query_applies(tree.get(), in) && neighbourhoods_from_pairs(tree.get(), in, *pairs)) {
      *from_pairs = true;
      return mv::none();
    }
    mv::Ref found = mv::call_kw(mv::getattr(tree.get(), n_query_ball_tree).get(), {tree.get()}, {{"r", eps_obj.get()}});
    // The neighbourhoods are held as a list (what expand_cluster takes); a tree that answers with
    // anything else is refused here rather than at the first seed, or not at all when there is none.
    if (found.get() != Py_None) mv::expect_list(found.get());
    return found;
  }
  mv::Ref ball_tree = mv::global(n_BallTree);
  mv::Ref tree;
  if (in.metric != Py_None && PyUnicode_CompareWithASCIIString(in.metric, "minkowski") == 0) {
    mv::Ref p_obj = mv::new_int(in.p);
    tree = mv::call_kw(ball_tree.get(), {in.data}, {{"metric", in.metric}, {"p", p_obj.get()}});
  } else {
    tree = mv::call_kw(ball_tree.get(), {in.data}, {{"metric", in.metric}});
  }
  mv::Ref found = mv::call_kw(mv::getattr(tree.get(), n_query_radius).get(), {in.data}, {{"r", eps_obj.get()}});
  return mv::check(PySequence_List(found.get()));
}

// The passes through expand_cluster, looked up in the module namespace at every seed and given
// freshly made views (memoryviews) over the driver's arrays.
class GenericPasses {
 public:
  GenericPasses(const Inputs& in, const ResultArrays& r, PyObject* neighbourhood_list,
                const mv::ArrayView& visited_view)
      : in_(in),
        r_(r),
        neighbourhood_list_(neighbourhood_list),
        visited_view_(visited_view),
        n_labels_(length(in.labels_view)),
        n_visited_(length(visited_view)) {}

  bool flagged(int32_t i) const { return visited_view_.get<char>(mv::checked_index(i, n_visited_)) != 0; }
  void flag(int32_t i) const { visited_view_.set<char>(mv::checked_index(i, n_visited_), 1); }
  int32_t label(int32_t i) const { return in_.labels_view.get<int32_t>(mv::checked_index(i, n_labels_)); }
  Py_ssize_t size(int32_t i) const {
    mv::Ref nb = neighbourhood_at(neighbourhood_list_, i);
    return size_of(nb.get());
  }

  void expand(int32_t i, int32_t cluster_id) const {
    mv::Ref f = mv::global(n_expand_cluster);
    mv::Ref data_view = memoryview(in_.data);
    mv::Ref min_samples = mv::new_int(in_.min_samples);
    mv::Ref labels_view = memoryview(in_.labels);
    mv::Ref cluster_labels_view = memoryview(r_.cluster_labels.get());
    mv::Ref flags_view = memoryview(r_.visited.get());
    mv::Ref point = mv::new_int(i);
    mv::Ref cid = mv::new_int(cluster_id);
    mv::call(f.get(), {data_view.get(), min_samples.get(), labels_view.get(), cluster_labels_view.get(),
                       flags_view.get(), point.get(), cid.get(), neighbourhood_list_});
  }

  void run(int32_t n, int32_t min_samples) const {
    mv::SignalPoll poll(kPythonLoopPoll);
    // First pass: labeled points that are not core points (the size only when the first two hold).
    for (int32_t i = 0; i < n; ++i) {
      poll.tick();
      if (!flagged(i) && label(i) >= 0 && size(i) < min_samples) expand(i, label(i));
    }
    // Second pass: labeled core points; every point claimed in the first pass counts as visited.
    for (int32_t i = 0; i < n; ++i) {
      poll.tick();
      if (!flagged(i) && label(i) >= 0 && size(i) >= min_samples) expand(i, label(i));
    }
    // Third pass: unlabeled points; non-core ones are flagged and stay noise for now.
    int64_t cluster_id = -2;
    for (int32_t i = 0; i < n; ++i) {
      poll.tick();
      if (flagged(i)) continue;
      if (size(i) < min_samples) {
        flag(i);
      } else {
        expand(i, static_cast<int32_t>(cluster_id));
        --cluster_id;
      }
    }
  }

 private:
  static mv::Ref memoryview(PyObject* o) { return mv::check(PyMemoryView_FromObject(o)); }

  const Inputs& in_;
  const ResultArrays& r_;
  PyObject* neighbourhood_list_;
  const mv::ArrayView& visited_view_;
  Py_ssize_t n_labels_, n_visited_;
};

// True for an exact one-dimensional, C-contiguous, aligned, writable ndarray of `type`: taking its
// views cannot fail, so the native path may take them before the tree query (the generic path takes
// them after it) without a different error showing.
bool plain_array(PyObject* o, int type) {
  if (!PyArray_CheckExact(o)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == type && PyArray_ISCARRAY(a) && PyArray_ISNOTSWAPPED(a);
}

// True when the driver's arrays are as made at the start (all -1 / all 0, one entry per point), which
// the native passes assume.
bool fresh(const mv::ArrayView& cluster_labels, const mv::ArrayView& visited, int32_t n) {
  if (length(cluster_labels) != n || length(visited) != n) return false;
  for (int32_t i = 0; i < n; ++i)
    if (cluster_labels.get<int32_t>(i) != -1 || visited.get<int8_t>(i) != 0) return false;
  return true;
}

// The three passes natively over the compressed neighbourhoods.
void run_native_passes(const Inputs& in, const kernels::Neighbourhoods& nb, const mv::ArrayView& cluster_labels_view,
                       const mv::ArrayView& visited_view) {
  const mv::Elements<int32_t> labels = in.labels_view.elements<int32_t>();
  const mv::Elements<int32_t> cluster_labels = cluster_labels_view.elements<int32_t>();
  const mv::Elements<int8_t> visited = visited_view.elements<int8_t>();
  mv::SignalPoll poll;
  kernels::run_seeded_passes(in.n_samples, in.min_samples, nb, {labels.data(), cluster_labels.data(), visited.data()},
                             poll);
}

const mv::Param semi_supervised_dbscan_params[] = {{"data", mv::Kind::View, &kData}, {"eps", mv::Kind::Double},
                                                   {"min_samples", mv::Kind::Int},   {"labels", mv::Kind::View, &kInts},
                                                   {"metric", mv::Kind::Str},        {"p", mv::Kind::Int}};

// The passes without calls into Python; the pair query within them.  The passes write the driver's
// arrays as they go and take them as fresh and private: made by np.full and np.zeros as import saw them.
const mv::Name* const kPassNames[] = {&n_expand_cluster, &n_np};
const mv::Attr* const kArrayMakers[] = {&mv::np_full, &mv::np_zeros};
const mv::Native semi_supervised_dbscan_passes{kPassNames, kArrayMakers};
const mv::Native* const semi_supervised_dbscan_natives[] = {&semi_supervised_dbscan_passes, &kPairQuery};

PyObject* semi_supervised_dbscan_body(PyObject*, mv::Args& a) {
  const Inputs in = check_inputs(a);
  const ResultArrays arrays = new_result_arrays(in.n_samples);

  // The native passes need the module's own expand_cluster and np (fresh arrays, no aliasing).
  bool native = mv::native_ok(a) && plain_array(arrays.cluster_labels.get(), NPY_INT32) &&
                plain_array(arrays.visited.get(), NPY_INT8);
  mv::ArrayView cluster_labels_view, visited_view;
  if (native) {
    cluster_labels_view = mv::ArrayView::acquire(arrays.cluster_labels.get(), kInts, false);
    visited_view = mv::ArrayView::acquire(arrays.visited.get(), kFlags, false);
    native = fresh(cluster_labels_view, visited_view, in.n_samples);
  }

  kernels::Neighbourhoods nb;
  bool from_pairs = false;
  mv::Ref tree_ball_proximity = query_neighbourhoods(in, native ? &nb : nullptr, &from_pairs);
  if (native && !from_pairs) {
    native = compress_neighbourhoods(tree_ball_proximity.get(), in.n_samples, nb);
    if (native) tree_ball_proximity = mv::Ref{};  // the compressed copy replaces the lists
  }

  if (native) {
    run_native_passes(in, nb, cluster_labels_view, visited_view);
  } else {
    if (cluster_labels_view.is_none()) {
      cluster_labels_view = mv::ArrayView::acquire(arrays.cluster_labels.get(), kInts, false);
      visited_view = mv::ArrayView::acquire(arrays.visited.get(), kFlags, false);
    }
    GenericPasses(in, arrays, tree_ball_proximity.get(), visited_view).run(in.n_samples, in.min_samples);
  }

  mv::Ref np = mv::global(n_np);
  return mv::call(mv::getattr(np.get(), n_asarray).get(), {arrays.cluster_labels.get()}).release();
}

const mv::FuncSpec semi_supervised_dbscan_spec = {
    "semi_supervised_dbscan",
    "semi_supervised_dbscan(double[:, ::1] data, double eps, int min_samples, int[::1] labels, str metric, int p)\n"
    "\n"
    "Semi-supervised DBSCAN: density clusters grown first from the labeled points that are not core\n"
    "points, then from the labeled core points, and last from the unlabeled core points.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray of shape (n_samples, n_features)\n"
    "    The points, float64, rows contiguous.\n"
    "eps : float\n"
    "    Neighbourhood radius; a point at exactly eps is a neighbour.\n"
    "min_samples : int\n"
    "    Neighbourhood size (the point itself included) from which a point is a core point.\n"
    "labels : ndarray of shape (n_samples,)\n"
    "    int32 known labels: values >= 0 for labeled points and -1 for unlabeled points.\n"
    "metric : str\n"
    "    Name of the distance metric.\n"
    "p : int\n"
    "    Exponent of the metric `minkowski`; used only with that metric.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "cluster_labels : ndarray of shape (n_samples,)\n"
    "    int32 per-point cluster assignments: the class label for clusters grown from labeled points,\n"
    "    -2, -3, ... for clusters grown from unlabeled core points, -1 for noise.",
    semi_supervised_dbscan_params,
    semi_supervised_dbscan_body,
    {},
    semi_supervised_dbscan_natives};

void module_body() {
  mv::bind(n_np, mv::import_module("numpy"));
  mv::bind(n_KDTree, mv::import_from("scipy.spatial", "KDTree"));
  mv::bind(n_BallTree, mv::import_from("sklearn.neighbors", "BallTree"));
  mv::bind_function(semi_supervised_dbscan_spec);
  mv::bind_function(expand_cluster_spec);
}

}  // namespace

MV_MODULE(densegrow, "morvane_beta.algorithms.src.algorithm3.binaries.densegrow", module_body)
