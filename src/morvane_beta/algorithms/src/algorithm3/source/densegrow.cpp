// Module densegrow: a DBSCAN variant whose clusters grow first from the labeled points and then
// from the unlabeled core points.
//
// At import the module binds, in order: np, KDTree (scipy.spatial), BallTree (sklearn.neighbors),
// semi_supervised_dbscan, expand_cluster.
//
// semi_supervised_dbscan computes every eps-neighbourhood with one tree query and then grows the
// clusters in three passes, one expand_cluster call per seed, looked up in the module namespace.
// While expand_cluster is still the function bound at import and the neighbourhoods are plain
// lists / integer arrays of in-range indices, the passes run natively over a compressed copy of the
// neighbourhoods (densegrow_kernels.hpp), with the same result and no Python call per seed.
#include "support.hpp"
#include "densegrow_kernels.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace k = densegrow_kernels;

const mv::ArrSpec kData{"double", 'f', 8, 2, true, true};      // double[:, ::1]
const mv::ArrSpec kDataAny{"double", 'f', 8, 2, false, true};  // double[:, :]
const mv::ArrSpec kInts{"int", 'i', 4, 1, true, true};         // int[::1]
const mv::ArrSpec kFlags{"char", 'c', 1, 1, true, true};       // char[::1]

const mv::Name n_np("np"), n_KDTree("KDTree"), n_BallTree("BallTree"), n_expand_cluster("expand_cluster");
const mv::Name n_full("full"), n_zeros("zeros"), n_asarray("asarray"), n_int32("int32"), n_int8("int8");
const mv::Name n_query_ball_tree("query_ball_tree"), n_query_radius("query_radius");

[[noreturn]] void out_of_bounds() { mv::raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)"); }

// Position of `idx` in an array of `len` entries: a negative index counts from the end; anything
// outside raises IndexError "Out of bounds on buffer access (axis 0)". A None view has length 0.
inline Py_ssize_t checked(Py_ssize_t idx, Py_ssize_t len) {
  if (idx < 0) idx += len;
  if (idx < 0 || idx >= len) out_of_bounds();
  return idx;
}

// Number of elements of a contiguous one-dimensional view over `obj` (0 for None).
//
// Read from the byte length of a fresh buffer request, not from the view's shape: exporters that
// fill their buffer with PyBuffer_FillInfo (bytearray for one) point the shape and strides into the
// Py_buffer itself, and those pointers do not survive the view being moved into the argument list.
// For the same reason elements are addressed through ptr<T>(), never through at<T>().
Py_ssize_t byte_length(PyObject* obj, const mv::ArrayView& v) {
  if (v.is_none()) return 0;
  Py_buffer b;
  if (PyObject_GetBuffer(obj, &b, PyBUF_SIMPLE) < 0) throw mv::PyErr{};
  const Py_ssize_t bytes = b.len;
  PyBuffer_Release(&b);
  return bytes;
}

Py_ssize_t length(PyObject* obj, const mv::ArrayView& v) { return v.is_none() ? 0 : byte_length(obj, v) / v.itemsize(); }

// Entry i of a contiguous int32 view. NumPy exports arrays that are not 4-byte aligned, so the
// bytes are copied rather than loaded through an int32_t pointer.
inline int32_t load_i32(const mv::ArrayView& v, Py_ssize_t i) {
  int32_t x;
  std::memcpy(&x, v.data() + i * static_cast<Py_ssize_t>(sizeof x), sizeof x);
  return x;
}
inline void store_i32(const mv::ArrayView& v, Py_ssize_t i, int32_t x) {
  std::memcpy(v.data() + i * static_cast<Py_ssize_t>(sizeof x), &x, sizeof x);
}
inline bool aligned_i32(const mv::ArrayView& v) {
  return reinterpret_cast<uintptr_t>(v.data()) % alignof(int32_t) == 0;
}

// ---------------------------------------------------------------------------------------------
// Python-level item access used by the queue walk and the driver

// seq[i] for a neighbourhood (list, tuple, NumPy array or any sequence).
mv::Ref item_at(PyObject* seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq)) {
    if (i < 0 || i >= PyList_GET_SIZE(seq)) mv::raise(PyExc_IndexError, "list index out of range");
    return mv::Ref::borrow(PyList_GET_ITEM(seq, i));
  }
  if (PyTuple_CheckExact(seq)) {
    if (i < 0 || i >= PyTuple_GET_SIZE(seq)) mv::raise(PyExc_IndexError, "tuple index out of range");
    return mv::Ref::borrow(PyTuple_GET_ITEM(seq, i));
  }
  PySequenceMethods* sq = Py_TYPE(seq)->tp_as_sequence;
  if (sq && sq->sq_item) return mv::check(PySequence_GetItem(seq, i));
  mv::Ref key = mv::new_int(i);
  return mv::check(PyObject_GetItem(seq, key.get()));
}

// tree_ball_proximity[i]: Python indexing of the neighbourhood list (negative counts from the end).
mv::Ref neighbourhood_at(PyObject* tbp, Py_ssize_t i) {
  if (tbp == Py_None) mv::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  if (PyList_CheckExact(tbp)) {
    const Py_ssize_t n = PyList_GET_SIZE(tbp);
    if (i < 0) i += n;
    if (i < 0 || i >= n) mv::raise(PyExc_IndexError, "list index out of range");
    return mv::Ref::borrow(PyList_GET_ITEM(tbp, i));
  }
  return item_at(tbp, i);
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

void expand_generic(int32_t min_samples, const WalkArrays& w, int32_t point_idx, int32_t cluster_id, PyObject* tbp) {
  const mv::ArrayView &labels = w.labels, &cluster_labels = w.cluster_labels, &visited = w.visited;
  const Py_ssize_t n_labels = w.n_labels, n_cluster = w.n_cluster, n_visited = w.n_visited;
  // FIFO; points are queued without a test of their state, so one point may wait several times.
  std::vector<int32_t> queue{point_idx};
  for (size_t queue_start = 0; queue_start < queue.size(); ++queue_start) {
    const int32_t current_point_idx = queue[queue_start];
    // Owned: flagged and with a cluster label other than -1 (the label is read only when flagged).
    const Py_ssize_t v = checked(current_point_idx, n_visited);
    if (visited.ptr<char>()[v] != 0 && load_i32(cluster_labels, checked(current_point_idx, n_cluster)) != -1) continue;
    visited.ptr<char>()[v] = 1;
    store_i32(cluster_labels, checked(current_point_idx, n_cluster), cluster_id);

    mv::Ref neighbors = neighbourhood_at(tbp, current_point_idx);
    const Py_ssize_t n_neighbors = size_of(neighbors.get());
    if (n_neighbors > INT_MAX) mv::raise(PyExc_OverflowError, "value too large to convert to int");
    // A labeled point walks on whatever its neighbourhood size; an unlabeled one only when core.
    if (load_i32(labels, checked(current_point_idx, n_labels)) >= 0 || n_neighbors >= min_samples) {
      for (Py_ssize_t i = 0; i < n_neighbors; ++i) {
        const int32_t idx = mv::as_int(item_at(neighbors.get(), i).get());
        const int32_t label = load_i32(labels, checked(idx, n_labels));
        if (label < 0 || label == cluster_id) queue.push_back(idx);
      }
    }
  }
}

const mv::Param expand_cluster_params[] = {
    {"data", mv::Kind::View, &kDataAny},      {"min_samples", mv::Kind::Int},
    {"labels", mv::Kind::View, &kInts},       {"cluster_labels", mv::Kind::View, &kInts},
    {"visited", mv::Kind::View, &kFlags},     {"point_idx", mv::Kind::SSizeT},
    {"cluster_id", mv::Kind::Int},            {"tree_ball_proximity", mv::Kind::List}};

PyObject* expand_cluster_body(PyObject*, mv::Args& a) {
  const int32_t min_samples = static_cast<int32_t>(a[1].i);
  const int32_t cluster_id = static_cast<int32_t>(a[6].i);
  // -1 marks a point that no cluster owns: points taken with it would never count as owned, and a
  // core point (a member of its own neighbourhood) would be taken again and again without end.
  if (cluster_id == -1)
    mv::raise(PyExc_ValueError, "cluster_id must not be -1: -1 marks a point that no cluster owns");
  // Flags that share memory with the cluster labels would be overwritten by them: a point taken
  // could lose its flag and be taken again and again without end.
  const Py_ssize_t cl_bytes = byte_length(a[3].obj, a[3].view), flag_bytes = byte_length(a[4].obj, a[4].view);
  if (cl_bytes > 0 && flag_bytes > 0) {
    const char* cl = a[3].view.data();
    const char* flags = a[4].view.data();
    if (cl < flags + flag_bytes && flags < cl + cl_bytes)
      mv::raise(PyExc_ValueError, "visited and cluster_labels must not share memory");
  }
  // The seed enters the queue through its low 32 bits.
  const int32_t seed = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a[5].i)));
  const WalkArrays w{a[2].view, length(a[2].obj, a[2].view), a[3].view, length(a[3].obj, a[3].view),
                     a[4].view, length(a[4].obj, a[4].view)};
  expand_generic(min_samples, w, seed, cluster_id, a[7].obj);
  Py_RETURN_NONE;
}

const mv::FuncSpec expand_cluster_spec = {
    "expand_cluster",
    "expand_cluster(double[:, :] data, int min_samples, int[::1] labels, int[::1] cluster_labels, "
    "char[::1] visited, Py_ssize_t point_idx, int cluster_id, list tree_ball_proximity)",
    expand_cluster_params, expand_cluster_body};

// ---------------------------------------------------------------------------------------------
// semi_supervised_dbscan

// The neighbourhoods in compressed form when every one of them is an exact list of exact ints or
// a one-dimensional NumPy integer array, all indices in [0, n); otherwise false (the passes then run
// through expand_cluster, which raises whatever these neighbourhoods provoke at the right moment).
bool compress_neighbourhoods(PyObject* tbp, int32_t n, k::Neighbourhoods& out) {
  if (!PyList_CheckExact(tbp) || PyList_GET_SIZE(tbp) != n) return false;
  out.offsets.assign(static_cast<size_t>(n) + 1, 0);
  out.indices.clear();
  size_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    PyObject* el = PyList_GET_ITEM(tbp, i);
    if (PyList_CheckExact(el)) total += static_cast<size_t>(PyList_GET_SIZE(el));
    else if (PyArray_Check(el)) total += static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(el)));
    else return false;
  }
  out.indices.reserve(total);
  for (int32_t i = 0; i < n; ++i) {
    PyObject* el = PyList_GET_ITEM(tbp, i);
    if (PyList_CheckExact(el)) {
      const Py_ssize_t m = PyList_GET_SIZE(el);
      for (Py_ssize_t j = 0; j < m; ++j) {
        PyObject* item = PyList_GET_ITEM(el, j);
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow || v < 0 || v >= n) return false;
        out.indices.push_back(static_cast<int32_t>(v));
      }
    } else {
      PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(el);
      if (PyArray_NDIM(arr) != 1 || !PyArray_ISINTEGER(arr) || !PyArray_ISNOTSWAPPED(arr) ||
          !PyArray_ISALIGNED(arr))
        return false;
      const int itemsize = static_cast<int>(PyArray_ITEMSIZE(arr));
      if (itemsize != 8 && itemsize != 4) return false;
      const bool is_signed = PyArray_ISSIGNED(arr);
      const char* base = PyArray_BYTES(arr);
      const npy_intp stride = PyArray_STRIDE(arr, 0);
      const npy_intp m = PyArray_DIM(arr, 0);
      for (npy_intp j = 0; j < m; ++j) {
        const char* p = base + j * stride;
        long long v;
        if (itemsize == 8) {
          int64_t x;
          std::memcpy(&x, p, 8);
          if (!is_signed && x < 0) return false;  // above 2**63 as unsigned
          v = x;
        } else if (is_signed) {
          int32_t x;
          std::memcpy(&x, p, 4);
          v = x;
        } else {
          uint32_t x;
          std::memcpy(&x, p, 4);
          v = x;
        }
        if (v < 0 || v >= n) return false;
        out.indices.push_back(static_cast<int32_t>(v));
      }
    }
    out.offsets[static_cast<size_t>(i) + 1] = static_cast<int64_t>(out.indices.size());
  }
  return true;
}

// The passes through expand_cluster, looked up in the module namespace at every seed and given
// freshly made views (memoryviews) over the driver's arrays.
class GenericPasses {
 public:
  GenericPasses(PyObject* data, PyObject* labels, PyObject* cluster_labels, PyObject* visited, PyObject* tbp,
                int32_t min_samples, const mv::ArrayView& labels_view, const mv::ArrayView& visited_view)
      : data_(data), labels_(labels), cluster_labels_(cluster_labels), visited_(visited), tbp_(tbp),
        min_samples_(min_samples), labels_view_(labels_view), visited_view_(visited_view),
        n_labels_(length(labels, labels_view)), n_visited_(length(visited, visited_view)) {}

  char& flag(int32_t i) const { return visited_view_.ptr<char>()[checked(i, n_visited_)]; }
  int32_t label(int32_t i) const { return load_i32(labels_view_, checked(i, n_labels_)); }
  Py_ssize_t size(int32_t i) const {
    mv::Ref nb = neighbourhood_at(tbp_, i);
    return size_of(nb.get());
  }

  void expand(int32_t i, int32_t cluster_id) const {
    mv::Ref f = mv::global(n_expand_cluster);
    mv::Ref data_view = memoryview(data_);
    mv::Ref min_samples = mv::new_int(min_samples_);
    mv::Ref labels_view = memoryview(labels_);
    mv::Ref cluster_labels_view = memoryview(cluster_labels_);
    mv::Ref flags_view = memoryview(visited_);
    mv::Ref point = mv::new_int(i);
    mv::Ref cid = mv::new_int(cluster_id);
    mv::call(f.get(), {data_view.get(), min_samples.get(), labels_view.get(), cluster_labels_view.get(),
                       flags_view.get(), point.get(), cid.get(), tbp_});
  }

 private:
  static mv::Ref memoryview(PyObject* o) { return mv::check(PyMemoryView_FromObject(o)); }

  PyObject *data_, *labels_, *cluster_labels_, *visited_, *tbp_;
  int32_t min_samples_;
  const mv::ArrayView& labels_view_;
  const mv::ArrayView& visited_view_;
  Py_ssize_t n_labels_, n_visited_;
};

void run_generic_passes(int32_t n, int32_t min_samples, const GenericPasses& g) {
  // First pass: labeled points that are not core points (the size only when the first two hold).
  for (int32_t i = 0; i < n; ++i) {
    if (g.flag(i) == 0 && g.label(i) >= 0 && g.size(i) < min_samples) g.expand(i, g.label(i));
  }
  // Second pass: labeled core points; every point claimed in the first pass counts as visited.
  for (int32_t i = 0; i < n; ++i) {
    if (g.flag(i) == 0 && g.label(i) >= 0 && g.size(i) >= min_samples) g.expand(i, g.label(i));
  }
  // Third pass: unlabeled points; non-core ones are flagged and stay noise for now.
  int64_t cluster_id = -2;
  for (int32_t i = 0; i < n; ++i) {
    if (g.flag(i) != 0) continue;
    if (g.size(i) < min_samples) {
      g.flag(i) = 1;
    } else {
      g.expand(i, static_cast<int32_t>(cluster_id));
      --cluster_id;
    }
  }
}

const mv::Param ssd_params[] = {{"data", mv::Kind::View, &kData}, {"eps", mv::Kind::Double},
                                {"min_samples", mv::Kind::Int},   {"labels", mv::Kind::View, &kInts},
                                {"metric", mv::Kind::Str},        {"p", mv::Kind::Int}};

PyObject* ssd_body(PyObject*, mv::Args& a) {
  PyObject* data = a[0].obj;
  const mv::ArrayView& data_view = a[0].view;
  const double eps = a[1].d;
  const int32_t min_samples = static_cast<int32_t>(a[2].i);
  PyObject* labels = a[3].obj;
  const mv::ArrayView& labels_view = a[3].view;
  PyObject* metric = a[4].obj;
  const int32_t p = static_cast<int32_t>(a[5].i);

  if (data_view.is_none())
    mv::raise(PyExc_TypeError, "semi_supervised_dbscan() needs a point set: 'data' is None");
  if (labels_view.is_none())
    mv::raise(PyExc_TypeError, "semi_supervised_dbscan() needs a label array: 'labels' is None");
  const Py_ssize_t rows = data_view.shape(0);
  if (rows > INT_MAX) mv::raisef(PyExc_OverflowError, "data has %zd rows, more than a 32-bit count", rows);
  const int32_t n_samples = static_cast<int32_t>(rows);
  const Py_ssize_t n_labels = length(labels, labels_view);
  if (n_labels < n_samples)
    mv::raisef(PyExc_ValueError, "labels has %zd entries, fewer than the %d rows of data", n_labels, n_samples);

  // cluster_labels = np.full(n_samples, -1, dtype=np.int32); visited = np.zeros(n_samples, dtype=np.int8)
  mv::Ref n_obj = mv::new_int(n_samples);
  mv::Ref cluster_labels;
  {
    mv::Ref np = mv::global(n_np);
    mv::Ref minus_one = mv::new_int(-1);
    mv::Ref int32 = mv::getattr(np.get(), n_int32);
    cluster_labels = mv::call_kw(mv::getattr(np.get(), n_full).get(), {n_obj.get(), minus_one.get()},
                                 {{"dtype", int32.get()}});
  }
  mv::Ref visited;
  {
    mv::Ref np = mv::global(n_np);
    mv::Ref int8 = mv::getattr(np.get(), n_int8);
    visited = mv::call_kw(mv::getattr(np.get(), n_zeros).get(), {n_obj.get()}, {{"dtype", int8.get()}});
  }

  // Neighbourhoods: a k-d tree for "minkowski" with p 2, a ball tree otherwise.
  mv::Ref eps_obj = mv::new_float(eps);
  mv::Ref tree_ball_proximity;
  const bool is_minkowski = metric != Py_None && PyUnicode_CompareWithASCIIString(metric, "minkowski") == 0;
  if (is_minkowski && p == 2) {
    mv::Ref tree = mv::call(mv::global(n_KDTree).get(), {data});
    tree_ball_proximity = mv::call_kw(mv::getattr(tree.get(), n_query_ball_tree).get(), {tree.get()},
                                      {{"r", eps_obj.get()}});
    // The neighbourhoods are held as a list (what expand_cluster takes); a tree that answers with
    // anything else is refused here rather than at the first seed, or not at all when there is none.
    if (tree_ball_proximity.get() != Py_None && !PyList_CheckExact(tree_ball_proximity.get()))
      mv::raisef(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(tree_ball_proximity.get())->tp_name);
  } else {
    mv::Ref ball_tree = mv::global(n_BallTree);
    mv::Ref tree;
    if (is_minkowski) {
      mv::Ref p_obj = mv::new_int(p);
      tree = mv::call_kw(ball_tree.get(), {data}, {{"metric", metric}, {"p", p_obj.get()}});
    } else {
      tree = mv::call_kw(ball_tree.get(), {data}, {{"metric", metric}});
    }
    mv::Ref found = mv::call_kw(mv::getattr(tree.get(), n_query_radius).get(), {data}, {{"r", eps_obj.get()}});
    tree_ball_proximity = mv::check(PySequence_List(found.get()));
  }

  mv::ArrayView cluster_labels_view = mv::ArrayView::acquire(cluster_labels.get(), kInts, false);
  mv::ArrayView visited_view = mv::ArrayView::acquire(visited.get(), kFlags, false);

  // Native passes: expand_cluster is the one bound at import, the arrays are fresh (all -1 / all 0;
  // a rebound np might hand out anything) and the neighbourhoods compress.
  k::Neighbourhoods nb;
  bool native = mv::is_original(n_expand_cluster) && length(cluster_labels.get(), cluster_labels_view) == n_samples &&
                length(visited.get(), visited_view) == n_samples && aligned_i32(cluster_labels_view);
  if (native) {
    const int32_t* cl = cluster_labels_view.ptr<int32_t>();
    const int8_t* vis = visited_view.ptr<int8_t>();
    for (int32_t i = 0; i < n_samples && native; ++i) native = cl[i] == -1 && vis[i] == 0;
  }
  native = native && compress_neighbourhoods(tree_ball_proximity.get(), n_samples, nb);
  if (native) {
    // The caller's labels may sit at an address that is not 4-byte aligned: the kernel then reads
    // an aligned copy of the first n_samples entries.
    std::vector<int32_t> labels_copy;
    const int32_t* known = labels_view.ptr<int32_t>();
    if (!aligned_i32(labels_view)) {
      labels_copy.resize(static_cast<size_t>(n_samples));
      if (n_samples > 0) std::memcpy(labels_copy.data(), labels_view.data(), labels_copy.size() * sizeof(int32_t));
      known = labels_copy.data();
    }
    k::run_seeded_passes(n_samples, min_samples, known, nb, cluster_labels_view.ptr<int32_t>(),
                         visited_view.ptr<int8_t>());
  } else {
    GenericPasses g(data, labels, cluster_labels.get(), visited.get(), tree_ball_proximity.get(), min_samples,
                    labels_view, visited_view);
    run_generic_passes(n_samples, min_samples, g);
  }

  mv::Ref np = mv::global(n_np);
  return mv::call(mv::getattr(np.get(), n_asarray).get(), {cluster_labels.get()}).release();
}

const mv::FuncSpec ssd_spec = {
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
    ssd_params, ssd_body};

void module_body() {
  mv::bind(n_np, mv::import_module("numpy"));
  mv::bind(n_KDTree, mv::import_from("scipy.spatial", "KDTree"));
  mv::bind(n_BallTree, mv::import_from("sklearn.neighbors", "BallTree"));
  mv::bind_function(ssd_spec);
  mv::bind_function(expand_cluster_spec);
}

}  // namespace

MV_MODULE(densegrow, "morvane_beta.algorithms.src.algorithm3.binaries.densegrow", module_body)
