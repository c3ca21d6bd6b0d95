// Module pairgraph: mutual k-nearest-neighbour graph, distance matrices to the labeled points and the
// informative edges of the mutual graph.
//
// Read top to bottom: the names bound at import, then each public function as (parameter table,
// body).  The hot loops (the mutual test and the per-vertex selection) live in pairgraph_kernels.hpp,
// the distance-matrix file's system calls in pairgraph_file.hpp.
//
// Generic path and native path: the functions look up `np`, `KDTree`, `distance` and
// `create_pairwise_distance_matrix` in the module namespace at each call.  While those names still
// hold what import bound, the library functions a loop stands in for (np.float32, np.memmap and its
// flush, distance.cdist, np.empty of to_numpy's copies) are the ones seen then, and the wrappers
// involved are this module's exact type, the loops run over the raw arrays in C++; otherwise they go
// through the Python-level operations.  Both give the same values, orders, exceptions and files.
#include "graph_wrapper.hpp"
#include "pairgraph_file.hpp"
#include "pairgraph_kernels.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace kernels = pairgraph_kernels;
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

// What the native paths rest on.  The matrix writer stands in for NumPy's map of the file
// (`np.memmap(...)`, its item assignments and `flush()`), so it needs `np` and `distance` as import
// bound them and `np.memmap` and its `flush` as import saw them; it hands cdist an output buffer to
// reuse only while `distance.cdist` is still SciPy's own.  The matrix of informative_edges above 30000
// vertices also stands in for the module's own create_pairwise_distance_matrix and for NumPy's map of
// the file it reads back.
const mv::Attr k_cdist(n_distance, "cdist"), k_float32(n_np, "float32"), k_memmap(n_np, "memmap"),
    k_memmap_flush(k_memmap, "flush");
const mv::Name* const kWriterNames[] = {&n_np, &n_distance};
const mv::Name* const kFileMatrixNames[] = {&n_create_matrix, &n_np, &n_distance};
const mv::Attr* const kMemmap[] = {&k_memmap, &k_memmap_flush};
const mv::Attr* const kPiecesAttrs[] = {&k_memmap, &k_memmap_flush, &k_cdist};
const mv::Native kWriter{kWriterNames, kMemmap}, kPieces{kWriterNames, kPiecesAttrs},
    kFileMatrix{kFileMatrixNames, kMemmap};

constexpr const char* kMatrixFile = "tmp.dat";
constexpr int kInMemoryLimit = 30000;
// Rows per block of the distance-matrix file: create_pairwise_distance_matrix's default chunk_size,
// which informative_edges uses too.
constexpr int kDefaultChunkRows = 5000;

// Element types as they appear in the messages of refused arrays.
const mv::ArrSpec kPoints{"double", 'f', 8, 2, true, true};             // double[:, ::1]
const mv::ArrSpec kQueryDistances{"DTYPE_t", 'f', 8, 2, false, false};  // the query's float64 distances
const mv::ArrSpec kQueryIndices{"ITYPE_t", 'i', 8, 2, false, false};    // the query's int64 indices
const mv::ArrSpec kNeighbourRow{"ITYPE_t", 'i', 8, 1, true, false};     // one contiguous row of them
const mv::ArrSpec kFloat32Table{"DTYPE32_t", 'f', 4, 2, false, false};  // float32 2-D, any strides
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

// A view as the kernels take it: its address, the extents of the dimensions `Dims`, then their byte
// strides (all zero for None).
template <class Strided, int... Dims>
Strided strided_of(const mv::ArrayView& v) {
  if (v.is_none()) return {};
  return {v.data(), v.shape(Dims)..., v.stride(Dims)...};
}
constexpr auto matrix_of = strided_of<kernels::Strided2D<float>, 0, 1>;
constexpr auto vector_of = strided_of<kernels::Strided1D<int64_t>, 0>;

// NumPy's cast to float32 of the values `sample` kept, made for its report of the floating-point flags
// raised (a RuntimeWarning, a FloatingPointError, a call or nothing, as np.errstate says): the same
// report as its cast of all the values the sample was taken from.  Nothing when none was kept.
void report_cast_flags(const kernels::CastFlagSample& sample) {
  if (sample.empty()) return;
  const std::vector<uint64_t>& bits = sample.values();
  npy_intp count = static_cast<npy_intp>(bits.size());
  Ref values = mv::check(PyArray_SimpleNew(1, &count, NPY_FLOAT64));
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())), bits.data(), bits.size() * sizeof bits[0]);
  mv::check(PyArray_CastToType(reinterpret_cast<PyArrayObject*>(values.get()), PyArray_DescrFromType(NPY_FLOAT32), 0));
}

// ---------------------------------------------------------------------------------------------
// mutual_knn(X, k, p=2)

const mv::Param mutual_knn_params[] = {{"X", mv::Kind::View, &kPoints}, {"k", mv::Kind::Int}, {"p", mv::Kind::Int}};
const mv::DefaultValue mutual_knn_defaults[] = {mv::dint(2)};
// The mutual test on the query's own arrays; the narrowing of its distances while `np.float32` is
// NumPy's own.
const mv::Name* const kQueryNames[] = {&n_KDTree, &n_np};
const mv::Attr* const kFloat32[] = {&k_float32};
const mv::Native mutual_knn_mutual{kQueryNames}, mutual_knn_narrowing{kQueryNames, kFloat32};
const mv::Native* const mutual_knn_natives[] = {&mutual_knn_mutual, &mutual_knn_narrowing};

// The query's two tables, each checked on arrival as a 2-D NumPy array (float64 distances, int64
// indices), so that an unexpected result is refused before any wrapper is made.
struct QueryResult {
  Ref distances, indices;
  mv::ArrayView distances_view, indices_view;
};

// SciPy's k-d tree runs a query with workers=-1 on daemon Python threads and joins them from Python
// code, so a Ctrl-C (or any exception a signal handler raises, or a thread that cannot start) can leave
// the query while some of its threads still run.  Such a thread reads the tree's nodes, which only the
// tree object owns (its closure holds the points and the result arrays, not the tree), so the tree must
// outlive the thread.  join() and is_alive() cannot tell when that is: on CPython 3.11 a
// KeyboardInterrupt inside join() releases the running thread's state lock and marks it stopped.  What
// nothing but the thread itself undoes is its entry in threading's private tables (`_limbo` from
// start() until its first step, `_active` until its bootstrap returns), so those are read here, as
// plain dicts without running Python code.  After a failed query the call keeps the tree, X and the
// k-d tree threads still listed there in `pending_queries`, without waiting for them (the query's
// exception leaves at once), and each later call lets go of the entries whose threads have all left
// the tables.  The list is never freed, so nothing a thread may still read is freed at exit.  A thread
// that an interrupt inside start() left registered but never started stays in `_limbo` for good (with
// its target, which threading keeps too); its entry stays as well, since such a thread cannot be told
// from one that is about to run.
const mv::Name n_threading("threading"), n_active("_active"), n_limbo("_limbo"), n_target("_target"),
    n_module("__module__");
PyObject* pending_queries = nullptr;  // a list of (tree, X, threads or None for good); never freed

// The threads that threading lists as starting or running, as a new list; an empty Ref (error cleared)
// when its tables cannot be read.
Ref listed_threads() noexcept {
  Ref module = Ref::steal_or_null(PyImport_GetModule(n_threading.get()));
  Ref active = module ? Ref::steal_or_null(PyObject_GetAttr(module.get(), n_active.get())) : Ref();
  Ref limbo = module ? Ref::steal_or_null(PyObject_GetAttr(module.get(), n_limbo.get())) : Ref();
  Ref listed;
  if (active && limbo && PyDict_Check(active.get()) && PyDict_Check(limbo.get())) {
    listed = Ref::steal_or_null(PyDict_Values(active.get()));
    Ref starting = listed ? Ref::steal_or_null(PyDict_Values(limbo.get())) : Ref();
    const Py_ssize_t end = listed ? PyList_GET_SIZE(listed.get()) : 0;
    if (!starting || PyList_SetSlice(listed.get(), end, end, starting.get()) < 0) listed = Ref();
  }
  PyErr_Clear();
  return listed;
}

// Those of `listed` that run SciPy's k-d tree code (their target comes from its module), as a new list.
Ref k_d_tree_threads(PyObject* listed) noexcept {
  Ref threads = Ref::steal_or_null(PyList_New(0));
  for (Py_ssize_t i = 0; threads && i < PyList_GET_SIZE(listed); ++i) {
    Ref thread = Ref::borrow(PyList_GET_ITEM(listed, i));
    Ref target = Ref::steal_or_null(PyObject_GetAttr(thread.get(), n_target.get()));
    Ref owner = target ? Ref::steal_or_null(PyObject_GetAttr(target.get(), n_module.get())) : Ref();
    PyErr_Clear();
    if (owner && PyUnicode_Check(owner.get()) &&
        PyUnicode_CompareWithASCIIString(owner.get(), "scipy.spatial._ckdtree") == 0 &&
        PyList_Append(threads.get(), thread.get()) < 0)
      threads = Ref();
  }
  PyErr_Clear();
  return threads;
}

// After a failed query: the k-d tree threads still listed keep the tree and X (and themselves, with
// the closures that hold the query's arrays) in `pending_queries`.  When those threads cannot be read,
// or the entry cannot be recorded, the tree and X are kept for good.  The query's exception stands.
void keep_for_running_threads(PyObject* tree, PyObject* X) noexcept {
  mv::KeepError query_error;
  Ref listed = listed_threads();
  Ref threads = listed ? k_d_tree_threads(listed.get()) : Ref();
  if (threads && PyList_GET_SIZE(threads.get()) == 0) return;
  Ref entry = Ref::steal_or_null(PyTuple_Pack(3, tree, X, threads ? threads.get() : Py_None));
  if (!pending_queries) pending_queries = PyList_New(0);
  if (!entry || !pending_queries || PyList_Append(pending_queries, entry.get()) < 0) {
    Py_INCREF(tree);
    Py_INCREF(X);
  }
}

// Lets go of the kept entries none of whose threads is listed any more.  The list is replaced before
// the finished entries are dropped, since dropping X can run Python code (a __del__) that calls in here.
void release_finished_queries() noexcept {
  if (!pending_queries || PyList_GET_SIZE(pending_queries) == 0) return;
  Ref listed = listed_threads();
  Ref kept = listed ? Ref::steal_or_null(PyList_New(0)) : Ref();
  for (Py_ssize_t i = 0; kept && i < PyList_GET_SIZE(pending_queries); ++i) {
    PyObject* entry = PyList_GET_ITEM(pending_queries, i);
    PyObject* threads = PyTuple_GET_ITEM(entry, 2);
    bool running = threads == Py_None;
    for (Py_ssize_t t = 0; !running && t < PyList_GET_SIZE(threads); ++t)
      for (Py_ssize_t l = 0; !running && l < PyList_GET_SIZE(listed.get()); ++l)
        running = PyList_GET_ITEM(threads, t) == PyList_GET_ITEM(listed.get(), l);
    if (running && PyList_Append(kept.get(), entry) < 0) kept = Ref();
  }
  PyErr_Clear();
  if (!kept) return;
  Ref finished = Ref::steal_or_null(pending_queries);
  pending_queries = kept.release();
}

// KDTree(X), then one query(X, k=k + 1, workers=-1) for all rows (k + 1: each row's first neighbour is
// normally the point itself), its result unpacked into exactly two tables.
QueryResult query_neighbours(PyObject* X, int k) {
  release_finished_queries();
  Ref KDTree = mv::global(n_KDTree);
  Ref tree = mv::call(KDTree.get(), {X});
  Ref query = mv::getattr(tree.get(), a_query);
  Ref kk = mv::new_int(static_cast<long long>(k) + 1), workers = mv::new_int(-1);
  Ref result;
  try {
    result = mv::call_kw(query.get(), {X}, {{"k", kk.get()}, {"workers", workers.get()}});
  } catch (const mv::PyErr&) {
    keep_for_running_threads(tree.get(), X);
    throw;
  }
  std::vector<Ref> two = mv::unpack(result.get(), 2);
  QueryResult q;
  q.distances = two[0];
  q.indices = two[1];
  q.distances_view = typed_ndarray(q.distances.get(), kQueryDistances);
  q.indices_view = typed_ndarray(q.indices.get(), kQueryIndices);
  return q;
}

// n, the row count of X, as a 32-bit signed integer (OverflowError beyond).
int point_count(const mv::ArrayView& X) {
  if (X.is_none()) return 0;
  if (X.shape(0) > INT_MAX) mv::raise(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(X.shape(0));
}

// The mutual test through Python-level indexing of the trimmed index table (any object the query
// returned): for each i and column j, m = table[i, j], and one entry pair is appended to vertex i for
// every position of row table[m] that holds i.
void mutual_pairs_generic(PyObject* table, const mv::ArrayView& weights, int n, int k, PyObject* connections,
                          PyObject* weight_wrapper) {
  mv::SignalPoll poll(1u << 14);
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
        if (row.get<int64_t>(l) == i) {
          GW::append(connections, i, neighbor.get());
          // The distance table comes from the same query; one of another shape is refused
          // instead of read past its end.
          if (weights.is_none() || i >= weights.shape(0)) mv::raise_out_of_bounds(0);
          if (j >= weights.shape(1)) mv::raise_out_of_bounds(1);
          GW::append(weight_wrapper, i, static_cast<double>(weights.get<float>(i, j)));
        }
      }
      poll.tick(static_cast<uint64_t>(len) + 1);
    }
  }
}

// The mutual test over the raw tables, with the same entries in the same order as the generic loop;
// returns false when the tables are not laid out as the query makes them (then the generic loop runs).
bool mutual_pairs_native(const QueryResult& q, const mv::ArrayView& weights, int n, int k, PyObject* connections,
                         PyObject* weight_wrapper) {
  const mv::ArrayView& full = q.indices_view;
  if (!PyArray_CheckExact(q.indices.get()) || full.is_none() || full.shape(0) != n || full.shape(1) != k + 1 ||
      weights.is_none() || weights.shape(0) != n || weights.shape(1) != k)
    return false;
  mv::Elements<int64_t> idx = full.elements<int64_t>();
  mv::Elements<float> dist = weights.elements<float>();
  const kernels::NeighbourTable t{idx.data(), n, k, static_cast<int64_t>(k) + 1};
  mv::gw::Object* gc = GW::raw(connections);
  mv::gw::Object* gw = GW::raw(weight_wrapper);
  // Every vertex's storage is sized in one block per wrapper once the counts are known, then filled
  // in vertex order through one cursor per block.
  // The narrowed neighbour table, once tested, becomes the weights' block (it is at least as large and
  // its pages are already touched).
  std::vector<int> sizes;
  long long* next_id = nullptr;
  float* next_weight = nullptr;
  void* narrow = nullptr;
  size_t narrow_bytes = 0;
  struct FreeNarrow {
    void*& p;
    ~FreeNarrow() { std::free(p); }
  } free_narrow{narrow};
  auto reserve = [&]() {
    next_id = static_cast<long long*>(mv::gw::size_all_exact(gc, sizes.data()));
    void* spare = narrow;
    narrow = nullptr;
    next_weight = static_cast<float*>(mv::gw::size_all_exact(gw, sizes.data(), spare, narrow_bytes));
  };
  auto emit = [&](int64_t m, float w) {
    *next_id++ = m;
    *next_weight++ = w;
  };
  mv::SignalPoll poll;
  kernels::MutualStatus st{kernels::MutualStatus::Kind::RowRepeats};
  if (k <= 64) {
    std::vector<uint64_t> bits(static_cast<size_t>(n), 0);
    // Written in full before any read: no zero-fill.  The rows start at the block's first cache line
    // boundary; the block itself stays the malloc'ed one, handed over whole to the weights.
    constexpr size_t line = 64;
    const int64_t pitch = kernels::compact_pitch(k);
    narrow_bytes = static_cast<size_t>(n) * static_cast<size_t>(pitch) * sizeof(int32_t) + line;
    narrow = std::malloc(narrow_bytes);
    if (!narrow) throw std::bad_alloc();
    const size_t skip = (line - reinterpret_cast<uintptr_t>(narrow) % line) % line;
    int32_t* rows = reinterpret_cast<int32_t*>(static_cast<char*>(narrow) + skip);
    if (kernels::compact_table(t, rows, pitch)) {
      const kernels::CompactTable c{rows, n, k, pitch};
      st = kernels::mutual_bits(c, bits.data(), poll);
    } else {
      st = kernels::mutual_bits(t, bits.data(), poll);
    }
    if (st.kind == kernels::MutualStatus::Kind::Done) {
      sizes.resize(static_cast<size_t>(n));
      kernels::mutual_sizes_bits(t, bits.data(), sizes.data());
      reserve();
      kernels::mutual_emit_bits(t, bits.data(), dist.data(), emit);
    }
  }
  if (st.kind == kernels::MutualStatus::Kind::RowRepeats) {
    std::vector<uint32_t> counts(static_cast<size_t>(n) * static_cast<size_t>(k));
    st = kernels::mutual_counts(t, counts.data(), gc->max_size, poll);
    if (st.kind == kernels::MutualStatus::Kind::Done) {
      sizes.resize(static_cast<size_t>(n));
      kernels::mutual_sizes_counts(t, counts.data(), sizes.data());
      reserve();
      kernels::mutual_emit_counts(t, counts.data(), dist.data(), emit);
    }
  }
  if (st.kind == kernels::MutualStatus::Kind::Failed) mv::raise(st.error);
  return true;
}

// For the query's own float64 table and NumPy's float32: the new row-major array that
// `distances[:, 1:].astype(np.float32)` makes, each value rounded to the nearest float32 by one pass
// over the strided rows.  An empty Ref for anything else (then NumPy does it).
Ref narrow_trimmed_distances(PyObject* distances) {
  if (!PyArray_CheckExact(distances)) return Ref();
  auto* d = reinterpret_cast<PyArrayObject*>(distances);
  if (PyArray_NDIM(d) != 2 || PyArray_TYPE(d) != NPY_FLOAT64 || !PyArray_ISALIGNED(d) || !PyArray_ISNOTSWAPPED(d) ||
      PyArray_DIM(d, 1) < 1 || PyArray_STRIDE(d, 1) != static_cast<npy_intp>(sizeof(double)))
    return Ref();
  npy_intp dims[2] = {PyArray_DIM(d, 0), PyArray_DIM(d, 1) - 1};
  Ref out = mv::check(PyArray_SimpleNew(2, dims, NPY_FLOAT32));
  float* o = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  const char* base = static_cast<const char*>(PyArray_DATA(d));
  const npy_intp stride = PyArray_STRIDE(d, 0);
  const size_t cols = static_cast<size_t>(dims[1]);
  kernels::CastFlagSample flags;
  for (npy_intp r = 0; r < dims[0]; ++r) {
    const double* row = reinterpret_cast<const double*>(base + r * stride) + 1;
    if (!kernels::narrow(row, o, cols)) flags.add(row, o, cols);
    o += dims[1];
  }
  // NumPy's report of the cast, where astype would give it: once, after every value is converted.
  report_cast_flags(flags);
  return out;
}

PyObject* mutual_knn_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  const int k = static_cast<int>(a[1].i);
  const bool native = mv::native_ok(a);
  // the k-d tree and its query
  QueryResult q = query_neighbours(X, k);
  // the distances without column 0, as float32
  Ref np = mv::global(n_np);
  Ref f32 = mv::getattr(np.get(), a_float32);
  Ref knn_weights = mv::native_ok(a, mutual_knn_narrowing) ? narrow_trimmed_distances(q.distances.get()) : Ref();
  if (!knn_weights) {
    Ref trimmed_d = drop_first_column(q.distances.get());
    knn_weights = mv::call_method(trimmed_d.get(), a_astype, {f32.get()});
  }
  mv::ArrayView weights = mv::ArrayView::acquire(knn_weights.get(), kFloat32Table);
  // the indices without column 0: a view on the query's array
  Ref knn_connections = drop_first_column(q.indices.get());
  // n, the number of points
  const int n = point_count(a[0].view);
  // the result pair, without lookup sets
  Ref mutual_connections = GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, k, false);
  Ref mutual_weights = GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, k, false);
  // the mutual test fills it
  if (!native || !mutual_pairs_native(q, weights, n, k, mutual_connections.get(), mutual_weights.get()))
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
    mutual_knn_defaults,
    mutual_knn_natives};

// ---------------------------------------------------------------------------------------------
// _find_idx_set(distances, labels, connections, weights)

const mv::Param find_idx_set_params[] = {{"distances", mv::Kind::View, &kDistances},
                                         {"labels", mv::Kind::View, &kLabels},
                                         {"connections", mv::Kind::NdArray, &kConnections},
                                         {"weights", mv::Kind::View, &kWeights}};

// The selection of one vertex: marks the positions of its neighbour list that start a shortest
// two-hop route to some labeled point.
class Selector {
 public:
  Selector(const kernels::Strided2D<float>& distances, const int64_t* labels, int64_t n_labels) : dist_(distances) {
    use_labels(labels, n_labels);
  }

  // The column indices, copied: the selections that follow use these until the next call.
  void use_labels(const int64_t* labels, int64_t n_labels) {
    columns_.clear();
    columns_.reserve(static_cast<size_t>(n_labels));
    for (int64_t j = 0; j < n_labels; ++j) columns_.push_back(mv::low32(labels[j]));
    bounds_ = kernels::check_labels(labels, n_labels, dist_.cols);
    all_columns_ = dist_.rows_contiguous() && kernels::is_permutation_of_columns(labels, n_labels, dist_.cols);
  }

  int64_t labels() const { return static_cast<int64_t>(columns_.size()); }

  // The axis of the first index the search would meet outside the matrix or the weights, or -1.
  template <class Connections>
  int check(const Connections& connections, int64_t rows, int64_t n_weights) const {
    return kernels::validate_find_idx(dist_.rows, bounds_, labels(), connections, rows, n_weights);
  }

  // Sets chosen[p] for every chosen position p (indices already checked).
  template <class Connections>
  void mark(const Connections& connections, int64_t rows, const float* weights, unsigned char* chosen) {
    if (all_columns_)
      kernels::mark_best_all_columns(dist_, dist_.cols, connections, rows, weights, scratch_, chosen);
    else
      kernels::mark_best_columns(dist_, columns_.data(), labels(), connections, rows, weights, scratch_, chosen);
  }

  // check, raising its IndexError, then mark.
  template <class Connections>
  void select(const Connections& connections, int64_t rows, const float* weights, int64_t n_weights,
              unsigned char* chosen) {
    const int axis = check(connections, rows, n_weights);
    if (axis >= 0) mv::raise_out_of_bounds(axis);
    mark(connections, rows, weights, chosen);
  }

 private:
  kernels::Strided2D<float> dist_;
  std::vector<int32_t> columns_;
  kernels::LabelBounds bounds_;
  bool all_columns_ = false;
  kernels::FindIdxScratch scratch_;
};

PyObject* find_idx_set_body(PyObject*, mv::Args& a) {
  if (a[2].obj == Py_None) mv::raise(PyExc_TypeError, "_find_idx_set() argument 'connections' must not be None");
  const kernels::Strided1D<int64_t> connections = vector_of(a[2].view);
  std::vector<unsigned char> chosen(static_cast<size_t>(connections.size), 0);
  {
    // Copies of unaligned arrays are written back at the end of this block, before the result set is
    // made: making it can start a garbage collection, whose finalizers are Python code.
    mv::Elements<int64_t> labels = a[1].view.elements<int64_t>();
    mv::Elements<float> weights = a[3].view.elements<float>();
    Selector selector(matrix_of(a[0].view), labels.data(), static_cast<int64_t>(labels.size()));
    selector.select(connections, connections.size, weights.data(), static_cast<int64_t>(weights.size()), chosen.data());
  }
  Ref result = mv::check(PySet_New(nullptr));
  for (int64_t p = 0; p < connections.size; ++p) {
    if (!chosen[static_cast<size_t>(p)]) continue;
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
    find_idx_set_params, find_idx_set_body};

// ---------------------------------------------------------------------------------------------
// create_pairwise_distance_matrix(X, filename, chunk_size=5000)

const mv::Param create_matrix_params[] = {{"X"}, {"filename"}, {"chunk_size"}};
const mv::DefaultValue create_matrix_defaults[] = {mv::dint(kDefaultChunkRows)};
const mv::Native* const create_matrix_natives[] = {&kWriter, &kPieces};

// What the writer reads of X: n and labeled_count as 32-bit integers, data and get_labeled() as 2-D
// float32 arrays, in that order and all before the file is touched.
struct MatrixSource {
  int n = 0;
  int n_labeled = 0;
  Ref data, labeled;
};

MatrixSource read_matrix_source(PyObject* X) {
  MatrixSource s;
  Ref n_obj = mv::getattr(X, a_n);
  s.n = mv::as_int(n_obj.get());
  Ref nl_obj = mv::getattr(X, a_labeled_count);
  s.n_labeled = mv::as_int(nl_obj.get());
  s.data = mv::getattr(X, a_data);
  typed_ndarray(s.data.get(), kFloat32Table);
  s.labeled = mv::call_method(X, a_get_labeled, {});
  typed_ndarray(s.labeled.get(), kFloat32Table);
  return s;
}

// The block starts range(0, n, chunk_size), made by Python's range (its errors, e.g. a zero step, are
// Python's), and the step clamped to Py_ssize_t.
struct BlockStarts {
  Ref iterator;
  Py_ssize_t step = 0;
};

BlockStarts block_starts(int n, PyObject* chunk_size) {
  Ref zero = mv::new_int(0), rows = mv::new_int(n);
  Ref starts = mv::call(reinterpret_cast<PyObject*>(&PyRange_Type), {zero.get(), rows.get(), chunk_size});
  BlockStarts b;
  b.step = PyNumber_AsSsize_t(chunk_size, nullptr);  // clamped; range accepted it
  if (b.step == -1 && PyErr_Occurred()) throw mv::PyErr{};
  b.iterator = mv::check(PyObject_GetIter(starts.get()));
  return b;
}

// The next block [i, end_i), or false after the last.
bool next_block(const BlockStarts& b, int n, Py_ssize_t& i, Py_ssize_t& end_i) {
  Ref start = Ref::steal_or_null(PyIter_Next(b.iterator.get()));
  if (!start) {
    if (PyErr_Occurred()) throw mv::PyErr{};
    return false;
  }
  i = PyLong_AsSsize_t(start.get());
  if (i == -1 && PyErr_Occurred()) throw mv::PyErr{};
  end_i = b.step >= static_cast<Py_ssize_t>(n) - i ? n : i + b.step;
  return true;
}

// np.memmap(filename, dtype="float32", mode=mode, shape=(rows, cols)): NumPy's map of a distance-matrix
// file.  `np.memmap` is looked up before `cols()` gives the column count, the order in which Python
// evaluates such a call.
template <class Cols>
Ref numpy_map(PyObject* filename, const char* mode, int rows, Cols&& cols) {
  Ref np = mv::global(n_np);
  Ref memmap = mv::getattr(np.get(), a_memmap);
  Ref n_cols = cols();
  Ref n_rows = mv::new_int(rows);
  Ref shape = mv::make_tuple(n_rows.get(), n_cols.get());
  Ref dtype = mv::new_str("float32"), mode_str = mv::new_str(mode);
  return mv::call_kw(memmap.get(), {filename},
                     {{"dtype", dtype.get()}, {"mode", mode_str.get()}, {"shape", shape.get()}});
}

// The generic writer: NumPy's map of the file in mode "w+" (created or truncated, then sized), each
// block computed by cdist and assigned into it, then flushed.
void write_matrix_generic(const MatrixSource& src, PyObject* filename, PyObject* chunk_size) {
  Ref distance_matrix = numpy_map(filename, "w+", src.n, [&] { return mv::new_int(src.n_labeled); });
  BlockStarts blocks = block_starts(src.n, chunk_size);
  Ref metric = mv::new_str("euclidean");
  Ref all_cols = slice_all();
  Py_ssize_t i, end_i;
  while (next_block(blocks, src.n, i, end_i)) {
    mv::check_signals();
    Ref rows_slice = slice(i, end_i);
    Ref chunk = mv::check(PyObject_GetItem(src.data.get(), rows_slice.get()));
    Ref distance = mv::global(n_distance);
    Ref cdist = mv::getattr(distance.get(), a_cdist);
    Ref dists = mv::call(cdist.get(), {chunk.get(), src.labeled.get(), metric.get()});
    Ref key = mv::make_tuple(rows_slice.get(), all_cols.get());
    mv::check_int(PyObject_SetItem(distance_matrix.get(), key.get(), dists.get()));
  }
  mv::call_method(distance_matrix.get(), a_flush, {});
}

// The blocks of the native writer, each written at its offset.  While `distance.cdist` is SciPy's own
// function, a block is computed in pieces of rows small enough to stay in cache, each piece by cdist
// into one reused float64 buffer, narrowed to float32 in one reused buffer and written straight away
// (each distance depends on its two rows alone, so the values are those of the whole block).  Any
// other cdist is called once per block, as the generic writer calls it, and its result goes into the
// float32 buffer through NumPy's assignment (its broadcasting and its errors) before being written.
// Each block looks `distance.cdist` up again and takes the path of what it finds (another thread or
// Python code that the call runs may rebind it between blocks), so the two kinds of block can follow
// each other in any order: the buffers grow to what each block needs.
class BlockWriter {
 public:
  BlockWriter(const MatrixSource& src, pairgraph_file::MatrixFile& file, Py_ssize_t step) : src_(src), file_(file) {
    rows_ = std::max<Py_ssize_t>(1, std::min<Py_ssize_t>(step, src.n));
    metric_ = mv::new_str("euclidean");
    const Py_ssize_t piece = std::max<Py_ssize_t>(1, kPieceBytes / (8 * static_cast<Py_ssize_t>(src.n_labeled)));
    piece_rows_ = std::min(piece, rows_);
  }

  void write(Py_ssize_t i, Py_ssize_t end_i) {
    const Py_ssize_t rows = end_i - i;
    Ref rows_slice = slice(i, end_i);
    Ref chunk = mv::check(PyObject_GetItem(src_.data.get(), rows_slice.get()));
    Ref distance = mv::global(n_distance);
    Ref cdist = mv::getattr(distance.get(), a_cdist);
    if (k_cdist.is(cdist.get()) && shapes_fit(chunk.get(), rows)) {
      for (Py_ssize_t a = 0; a < rows; a += piece_rows_) {
        const Py_ssize_t b = std::min(rows, a + piece_rows_);
        Ref part_key = slice(a, b);
        Ref part = mv::check(PyObject_GetItem(chunk.get(), part_key.get()));
        Ref out = buffer_rows(out64_, NPY_FLOAT64, piece_rows_, b - a);
        Ref dists = mv::call_kw(cdist.get(), {part.get(), src_.labeled.get(), metric_.get()}, {{"out", out.get()}});
        put(dists.get(), i + a, b - a, piece_rows_);
      }
      report_block();
      return;
    }
    Ref dists = mv::call(cdist.get(), {chunk.get(), src_.labeled.get(), metric_.get()});
    put(dists.get(), i, rows, rows_);
    report_block();
  }

 private:
  static constexpr Py_ssize_t kPieceBytes = Py_ssize_t{1} << 21;

  // cdist accepts an output buffer only of exactly its result's shape, and the pieces are cut from
  // an exact ndarray only; anything unusual goes to the plain cdist call and its own messages.
  bool shapes_fit(PyObject* chunk, Py_ssize_t rows) const {
    if (!PyArray_CheckExact(chunk) || !PyArray_Check(src_.labeled.get())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(chunk);
    auto* b = reinterpret_cast<PyArrayObject*>(src_.labeled.get());
    return PyArray_NDIM(a) == 2 && PyArray_NDIM(b) == 2 && PyArray_DIM(a, 0) == rows &&
           PyArray_DIM(b, 0) == src_.n_labeled && PyArray_DIM(a, 1) == PyArray_DIM(b, 1);
  }

  // The first `rows` rows of a reused buffer of L columns, made (capacity x L) on first use and made
  // again at that size whenever it has fewer than `rows` rows: `distance.cdist` is looked up for every
  // block, so a block after pieces may take the plain call and need all its rows at once.
  Ref buffer_rows(Ref& buffer, int type, Py_ssize_t capacity, Py_ssize_t rows) {
    if (!buffer || PyArray_DIM(reinterpret_cast<PyArrayObject*>(buffer.get()), 0) < rows) {
      npy_intp dims[2] = {std::max(capacity, rows), src_.n_labeled};
      buffer = mv::check(PyArray_SimpleNew(2, dims, type));
    }
    if (rows == PyArray_DIM(reinterpret_cast<PyArrayObject*>(buffer.get()), 0)) return buffer;
    Ref key = slice(0, rows);
    return mv::check(PyObject_GetItem(buffer.get(), key.get()));
  }

  // Rows [row0, row0 + rows) of the file from `dists`, as `matrix[row0:row0 + rows, :] = dists`
  // writes them: narrowed directly for a C-ordered float64 array of that shape, else through NumPy's
  // assignment into the float32 buffer.
  void put(PyObject* dists, Py_ssize_t row0, Py_ssize_t rows, Py_ssize_t capacity) {
    const int64_t row_bytes = static_cast<int64_t>(src_.n_labeled) * 4;
    Ref target = buffer_rows(buf32_, NPY_FLOAT32, capacity, rows);
    auto* t = reinterpret_cast<PyArrayObject*>(target.get());
    auto* d = reinterpret_cast<PyArrayObject*>(dists);
    if (PyArray_Check(dists) && PyArray_TYPE(d) == NPY_FLOAT64 && PyArray_NDIM(d) == 2 && PyArray_DIM(d, 0) == rows &&
        PyArray_DIM(d, 1) == src_.n_labeled && PyArray_IS_C_CONTIGUOUS(d) && PyArray_ISALIGNED(d) &&
        PyArray_ISNOTSWAPPED(d)) {
      const double* in = static_cast<const double*>(PyArray_DATA(d));
      float* out = static_cast<float*>(PyArray_DATA(t));
      const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(src_.n_labeled);
      if (!kernels::narrow(in, out, count)) flags_.add(in, out, count);
    } else {
      Ref all = slice_all(), rows_slice = slice(0, rows);
      Ref key = mv::make_tuple(rows_slice.get(), all.get());
      mv::check_int(PyObject_SetItem(target.get(), key.get(), dists));
    }
    // The buffer's address is read after the assignment, whose conversions of `dists` run Python code.
    file_.write_at(PyArray_DATA(t), row_bytes * rows, row_bytes * row0);
  }

  // NumPy's report of the floating-point flags the block's narrowing raised, once per block and after
  // the block is in the file, where `matrix[i:end_i, :] = dists` gives it (its values are in the map by
  // then).
  void report_block() {
    report_cast_flags(flags_);
    flags_.clear();
  }

  const MatrixSource& src_;
  pairgraph_file::MatrixFile& file_;
  Py_ssize_t rows_ = 1, piece_rows_ = 1;
  Ref metric_, buf32_, out64_;
  kernels::CastFlagSample flags_;
};

// The native writer: the file created or truncated, its full size reserved, then each block written
// at its offset.  The same bytes and failures as the generic writer (a full disk is an OSError here,
// when the size is reserved).
void write_matrix_native(const MatrixSource& src, pairgraph_file::MatrixFile& file, PyObject* chunk_size) {
  const int64_t row_bytes = static_cast<int64_t>(src.n_labeled) * 4;
  file.reserve(row_bytes * src.n);
  BlockStarts blocks = block_starts(src.n, chunk_size);
  if (blocks.step <= 0) return;
  BlockWriter writer(src, file, blocks.step);
  Py_ssize_t i, end_i;
  while (next_block(blocks, src.n, i, end_i)) {
    mv::check_signals();
    writer.write(i, end_i);
  }
}

// The native writer runs while `np` and `distance` are what import bound, for a matrix with
// elements (NumPy decides what an empty one gives).
bool native_writer(const MatrixSource& src) { return mv::native_ok(kWriter) && src.n > 0 && src.n_labeled > 0; }

// A str or bytes path as the file system takes it; false for anything else (left to NumPy).
bool fs_path(PyObject* filename, std::string& out) {
  if (!PyUnicode_CheckExact(filename) && !PyBytes_CheckExact(filename)) return false;
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(filename, &raw)) throw mv::PyErr{};
  Ref bytes = Ref::steal(raw);
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  return out.find('\0') == std::string::npos;
}

PyObject* create_matrix_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  PyObject* filename = a[1].obj;
  PyObject* chunk_size = a[2].obj;
  // what is read of X (n, the labeled rows, the points)
  MatrixSource src = read_matrix_source(X);
  // the file, written block by block
  std::string path;
  if (native_writer(src) && fs_path(filename, path)) {
    pairgraph_file::MatrixFile file;
    file.open(path, filename, false);
    write_matrix_native(src, file, chunk_size);
    file.close();
  } else {
    write_matrix_generic(src, filename, chunk_size);
  }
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
    create_matrix_defaults,
    create_matrix_natives};

// ---------------------------------------------------------------------------------------------
// informative_edges(X, k, connections, weights)

constexpr mv::Param informative_edges_params[] = {{"X"},
                                                  {"k", mv::Kind::Int},
                                                  {"connections", mv::Kind::TypedNotNone, nullptr, &GW::type},
                                                  {"weights", mv::Kind::TypedNotNone, nullptr, &GW::type}};
const mv::Annotation informative_edges_annotations[] = {{"connections", "GraphWrapper"}, {"weights", "GraphWrapper"}};
// The pair's storage read in place of its to_numpy copies; the distance matrix through this call's
// own file.
const mv::WrapperArg kInputPair[] = {{informative_edges_params, "connections", GW::wrapper, true},
                                     {informative_edges_params, "weights", GW::wrapper, true}};
const mv::Native informative_edges_pair{{}, {}, kInputPair};
const mv::Native* const informative_edges_natives[] = {&informative_edges_pair, &kFileMatrix, &kWriter, &kPieces};

// The distance matrix of one call: an array object (in memory, or NumPy's map of tmp.dat), or on
// the native file path this call's own file, mapped read-only.
//
// The native file path writes a private file beside tmp.dat and renames it to tmp.dat once it has
// been read back: concurrent calls (threads or processes in one directory) each read their own
// complete matrix, a rename never truncates what another call has mapped, and afterwards the
// directory holds tmp.dat with one call's complete matrix and nothing else.
class DistanceMatrix {
 public:
  DistanceMatrix() = default;
  DistanceMatrix(const DistanceMatrix&) = delete;
  DistanceMatrix& operator=(const DistanceMatrix&) = delete;
  ~DistanceMatrix() {
    file_.unmap();
    if (private_path_.empty()) return;
    // The call is failing: its exception stands, whatever happens to the file here.  A complete
    // matrix still becomes tmp.dat, as it would have been written there; a partial one goes.
    mv::KeepError call_error;
    try {
      if (!complete_) throw mv::PyErr{};
      file_.close();
      pairgraph_file::replace(private_path_, kMatrixFile, name_.get());
    } catch (...) {
      PyErr_Clear();
      pairgraph_file::remove_quietly(private_path_);
    }
  }

  const kernels::Strided2D<float>& cells() const { return cells_; }

  void hold(Ref object) {
    object_ = std::move(object);
    view_ = mv::ArrayView::acquire(object_.get(), kDistances);
    cells_ = matrix_of(view_);
  }

  // Creates this call's own file beside tmp.dat.
  pairgraph_file::MatrixFile& open_private() {
    name_ = mv::new_str(kMatrixFile);
    for (;;) {
      private_path_ = pairgraph_file::private_name(kMatrixFile);
      try {
        file_.open(private_path_, name_.get(), true);
        return file_;
      } catch (const mv::PyErr&) {
        if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
          private_path_.clear();
          throw;
        }
        PyErr_Clear();
      }
    }
  }

  void written() { complete_ = true; }

  // Maps the private file as the n x cols matrix.
  void map_private(int n, int cols) {
    const char* base = file_.map(static_cast<int64_t>(n) * cols * 4);
    cells_ = {base, n, cols, static_cast<int64_t>(cols) * 4, 4};
  }

  // After reading back: the private file becomes tmp.dat.
  void publish() {
    if (private_path_.empty()) return;
    file_.close();
    const std::string from = private_path_;
    private_path_.clear();
    try {
      pairgraph_file::replace(from, kMatrixFile, name_.get());
    } catch (...) {
      pairgraph_file::remove_quietly(from);
      throw;
    }
  }

 private:
  Ref object_;
  mv::ArrayView view_;
  pairgraph_file::MatrixFile file_;
  std::string private_path_;
  Ref name_;
  bool complete_ = false;
  kernels::Strided2D<float> cells_;
};

// The column indices: np.arange(X.labeled_count, dtype=np.int64), labeled_count handed over as read.
Ref column_indices(PyObject* X) {
  Ref labeled_count = mv::getattr(X, a_labeled_count);
  Ref np = mv::global(n_np);
  Ref arange = mv::getattr(np.get(), a_arange);
  Ref i64 = mv::getattr(np.get(), a_int64);
  return mv::call_kw(arange.get(), {labeled_count.get()}, {{"dtype", i64.get()}});
}

// The matrix in memory, up to 30000 vertices: distance.cdist(X.data, X.get_labeled(),
// metric="euclidean").astype(np.float32).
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

// The written tmp.dat read back through NumPy: np.memmap("tmp.dat", dtype="float32", mode="r",
// shape=(n, X.labeled_count)), X.labeled_count read again after the lookup of np.memmap.
Ref map_matrix_file(PyObject* X, int n) {
  Ref fname = mv::new_str(kMatrixFile);
  return numpy_map(fname.get(), "r", n, [&] { return mv::getattr(X, a_labeled_count); });
}

// The matrix through tmp.dat, above 30000 vertices, while create_pairwise_distance_matrix, np and
// distance are what import bound: the same reads of X and the same file as a call of
// create_pairwise_distance_matrix(X, "tmp.dat") and NumPy's map of it, but written to a private file
// and read back without NumPy.
void file_matrix_native(PyObject* X, int n, DistanceMatrix& m) {
  MatrixSource src = read_matrix_source(X);
  Ref chunk = mv::new_int(kDefaultChunkRows);
  if (!native_writer(src)) {
    Ref fname = mv::new_str(kMatrixFile);
    write_matrix_generic(src, fname.get(), chunk.get());
    m.hold(map_matrix_file(X, n));
    return;
  }
  pairgraph_file::MatrixFile& file = m.open_private();
  // The previous tmp.dat goes now, where the generic writer truncates it, rather than when this
  // call's file replaces it: its pages leave the page cache (unwritten ones are never written back)
  // before the new matrix fills it.  Calls that have it mapped keep their mapping.
  pairgraph_file::remove_quietly(kMatrixFile);
  write_matrix_native(src, file, chunk.get());
  m.written();
  // The read-back takes its column count from X.labeled_count again; anything but the count the file
  // was written with goes to NumPy's map of tmp.dat, which then judges the shape as the generic path's
  // map does.
  Ref cols = mv::getattr(X, a_labeled_count);
  if (n == src.n && PyLong_CheckExact(cols.get()) && PyLong_AsLong(cols.get()) == src.n_labeled) {
    m.map_private(n, src.n_labeled);
    return;
  }
  PyErr_Clear();
  m.publish();
  Ref fname = mv::new_str(kMatrixFile);
  m.hold(numpy_map(fname.get(), "r", n, [&] { return cols; }));
}

// The distance matrix, in memory up to 30000 vertices, through the file tmp.dat above.
void build_distance_matrix(PyObject* X, int n, DistanceMatrix& m) {
  if (n <= kInMemoryLimit) {
    m.hold(pairwise_fast(X));
    return;
  }
  if (mv::native_ok(kFileMatrix)) {
    file_matrix_native(X, n, m);
    return;
  }
  Ref create = mv::global(n_create_matrix);
  Ref fname = mv::new_str(kMatrixFile);
  mv::call(create.get(), {X, fname.get()});
  m.hold(map_matrix_file(X, n));
}

// np.random.shuffle(labeled_arange): one draw from NumPy's global generator.  The draw changes no
// result: every label is searched and each vertex's kept positions are added in ascending order.
void shuffle_columns(PyObject* labeled_arange) {
  Ref np = mv::global(n_np);
  Ref random = mv::getattr(np.get(), a_random);
  Ref shuffle = mv::getattr(random.get(), a_shuffle);
  mv::call(shuffle.get(), {labeled_arange});
}

// The result pair being filled: each kept edge appended to both endpoints unless the connection
// wrapper's lookup set already holds it, connection first, then weight.
struct ResultPair {
  mv::gw::Object* connections;
  mv::gw::Object* weights;

  // Vertex i's kept positions, ascending, added in both directions.
  template <class Connections, class Weights>
  void add_kept(int i, const unsigned char* chosen, int64_t rows, const Connections& conn, const Weights& w) {
    for (int64_t p = 0; p < rows; ++p) {
      if (!chosen[p]) continue;
      const long long v = conn[p];
      const float x = w[p];
      if (!mv::gw::contains_value(connections, i, v)) {
        mv::gw::check_room(connections, i);
        mv::gw::append_int(connections, i, v);
        mv::gw::check_room(weights, i);
        mv::gw::append_float(weights, i, x);
      }
      if (!mv::gw::contains_value(connections, v, i)) {
        mv::gw::check_room(connections, v);
        mv::gw::append_int(connections, v, i);
        mv::gw::check_room(weights, v);
        mv::gw::append_float(weights, v, x);
      }
    }
  }
};

// The selection over the input wrappers' own storage (exact type, every vertex present): every
// vertex's choice first, in an order where consecutive vertices share neighbours (their rows of the
// matrix stay in cache), then the kept edges added vertex by vertex in ascending order, each
// vertex's out-of-range index raised where the ascending loop would meet it.  The entry offsets and
// the marks are kept across the polls, whose signal handlers may change the input pair: refused then.
void select_edges_native(Selector& selector, int n, mv::gw::Object* gc, mv::gw::Object* gw, ResultPair& out) {
  const mv::gw::ChangeGuard guard("informative_edges", {gc, gw});
  std::vector<int64_t> start(static_cast<size_t>(n) + 1, 0);
  for (int i = 0; i < n; ++i) start[i + 1] = start[i] + gc->slots[i].size;
  std::vector<unsigned char> chosen(static_cast<size_t>(start[n]), 0);
  std::vector<signed char> bad_axis(static_cast<size_t>(n), -1);
  const std::vector<int32_t> order = kernels::breadth_first_order(n, [&](int32_t u, auto&& visit) {
    const long long* c = mv::gw::ints(gc, u);
    for (int p = 0; p < gc->slots[u].size; ++p) visit(c[p]);
  });
  mv::SignalPoll poll;
  // The vertices come in no memory order: their entry counts and entries are fetched a few steps ahead.
  constexpr size_t kAhead = 4;
  for (size_t at = 0; at < order.size(); ++at) {
    if (at + kAhead < order.size()) {
      const int32_t u = order[at + kAhead];
      kernels::prefetch(gc->slots + u);
      kernels::prefetch(gw->slots + u);
    }
    if (at + kAhead / 2 < order.size()) {
      const int32_t u = order[at + kAhead / 2];
      kernels::prefetch(gc->slots[u].data);
      kernels::prefetch(gw->slots[u].data);
    }
    const int32_t i = order[at];
    const int rows = gc->slots[i].size;
    if (rows == 0) continue;
    const long long* conn = mv::gw::ints(gc, i);
    const int axis = selector.check(conn, rows, gw->slots[i].size);
    if (axis >= 0) {
      bad_axis[i] = static_cast<signed char>(axis);
      continue;
    }
    selector.mark(conn, rows, mv::gw::floats(gw, i), chosen.data() + start[i]);
    poll.tick(static_cast<uint64_t>(rows) * static_cast<uint64_t>(selector.labels() + 1));
    guard.check();
  }
  // The kept edges' far ends lie anywhere: their lookup sets and storage are fetched a few vertices
  // ahead, the records first, then what they point to.
  auto far_ends = [&](int u, auto&& visit) {
    const long long* c = mv::gw::ints(gc, u);
    const unsigned char* kept = chosen.data() + start[u];
    for (int p = 0; p < gc->slots[u].size; ++p) {
      const long long v = c[p];
      if (kept[p] && v >= 0 && v < n) visit(v);
    }
  };
  mv::gw::Object* oc = out.connections;
  mv::gw::Object* ow = out.weights;
  for (int i = 0; i < n; ++i) {
    if (i + 8 < n)
      far_ends(i + 8, [&](long long v) {
        kernels::prefetch(oc->sets + v);
        kernels::prefetch(oc->slots + v);
        kernels::prefetch(ow->slots + v);
      });
    if (i + 4 < n)
      far_ends(i + 4, [&, u = i + 4](long long v) {
        oc->sets[u].prefetch(v);
        oc->sets[v].prefetch(u);
        kernels::prefetch(oc->slots[v].data);
        kernels::prefetch(ow->slots[v].data);
      });
    if (bad_axis[i] >= 0) mv::raise_out_of_bounds(bad_axis[i]);
    const int rows = gc->slots[i].size;
    if (rows == 0) continue;
    out.add_kept(i, chosen.data() + start[i], rows, mv::gw::ints(gc, i), mv::gw::floats(gw, i));
    poll.tick(static_cast<uint64_t>(rows) * 8);
    guard.check();
  }
}

// The selection vertex by vertex in ascending order, each through the wrappers' to_numpy copies (or
// their storage when `native`), with the checks in the order the selection takes its arguments.  The
// to_numpy calls can run Python code (an override, a rebound `np`) that writes the column indices, so
// after them the selection reads the column indices again, as a selection call of its own would.
void select_edges_in_order(Selector& selector, const mv::ArrayView& labels_view, int n, PyObject* connections,
                           PyObject* weights, bool native, ResultPair& out) {
  mv::gw::Object* gc = GW::raw(connections);
  mv::gw::Object* gw = GW::raw(weights);
  std::vector<unsigned char> chosen;
  mv::SignalPoll poll;
  for (int i = 0; i < n; ++i) {
    // The entry count is read straight from the wrapper; a wrapper with fewer vertices than n is
    // refused here rather than read past its end.
    if (static_cast<unsigned long long>(i) >= gc->count) mv::gw::raise_index();
    const int rows = gc->slots[i].size;
    if (rows == 0) continue;
    chosen.assign(static_cast<size_t>(rows), 0);
    if (native && static_cast<unsigned long long>(i) < gw->count) {
      const long long* conn = mv::gw::ints(gc, i);
      const float* w = mv::gw::floats(gw, i);
      selector.select(conn, rows, w, gw->slots[i].size, chosen.data());
      out.add_kept(i, chosen.data(), rows, conn, w);
    } else {
      Ref connection_array = GW::to_numpy(connections, i);
      Ref weight_array = GW::to_numpy(weights, i);
      mv::ArrayView weight_view = mv::ArrayView::acquire(weight_array.get(), kWeights);
      if (connection_array.get() != Py_None && !PyArray_Check(connection_array.get()))
        mv::raise_arg_type("connections", "numpy.ndarray", connection_array.get());
      mv::ArrayView conn_view = mv::ArrayView::acquire(connection_array.get(), kConnections);
      if (conn_view.is_none()) mv::raise(PyExc_TypeError, "_find_idx_set() argument 'connections' must not be None");
      {
        mv::Elements<int64_t> labels = labels_view.elements<int64_t>();
        selector.use_labels(labels.data(), static_cast<int64_t>(labels.size()));
      }
      const kernels::Strided1D<int64_t> conn = vector_of(conn_view);
      mv::Elements<float> w = weight_view.elements<float>();
      chosen.assign(static_cast<size_t>(conn.size), 0);
      selector.select(conn, conn.size, w.data(), static_cast<int64_t>(w.size()), chosen.data());
      out.add_kept(i, chosen.data(), conn.size, conn, w);
    }
    poll.tick(static_cast<uint64_t>(rows) * static_cast<uint64_t>(selector.labels() + 1));
  }
}

PyObject* informative_edges_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  const int k = static_cast<int>(a[1].i);
  PyObject* connections = a[2].obj;
  PyObject* weights = a[3].obj;
  // n, the number of vertices
  Ref n_obj = mv::getattr(X, a_n);
  const int n = mv::as_int(n_obj.get());
  // the column indices 0 .. L-1
  Ref labeled_arange = column_indices(X);
  // the distance matrix (in memory, or through tmp.dat for many points)
  DistanceMatrix matrix;
  build_distance_matrix(X, n, matrix);
  // the column indices shuffled
  shuffle_columns(labeled_arange.get());
  mv::ArrayView labels_view = mv::ArrayView::acquire(labeled_arange.get(), kLabels);
  // the result pair
  if (n < 0) mv::raise(PyExc_OverflowError, "can't convert negative value to size_t");
  Ref weights_after = GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, k, false);
  Ref connections_after = GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, k, true);
  ResultPair out{GW::raw(connections_after.get()), GW::raw(weights_after.get())};
  // every vertex's kept edges.  The input wrappers can be read in place when no override of
  // to_numpy can be involved and their element kinds are the ones to_numpy would have to deliver.
  // The selector keeps a copy of the column indices; a copy of an unaligned array is written back at
  // once, before Python code that may write the array runs.
  Selector selector = [&] {
    mv::Elements<int64_t> labels = labels_view.elements<int64_t>();
    return Selector(matrix.cells(), labels.data(), static_cast<int64_t>(labels.size()));
  }();
  mv::gw::Object* gc = GW::raw(connections);
  mv::gw::Object* gw = GW::raw(weights);
  const bool native = mv::native_ok(a) && gc->dtype == mv::gw::INT64 && gw->dtype == mv::gw::FLOAT32;
  if (native && gc->count >= static_cast<unsigned long long>(n) && gw->count >= static_cast<unsigned long long>(n))
    select_edges_native(selector, n, gc, gw, out);
  else
    select_edges_in_order(selector, labels_view, n, connections, weights, native, out);
  // The matrix has been read back: this call's file becomes tmp.dat.
  matrix.publish();
  // the new pair, connections first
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
    informative_edges_natives,
    informative_edges_annotations};

// ---------------------------------------------------------------------------------------------
// Import

void module_body() {
  GW::ready_and_bind();
  mv::bind("distance", mv::import_from("scipy.spatial", "distance"));
  // numpy is bound as `np` twice, before and after KDTree, as the import statements run; the second
  // binding is the same module object.  Each bind records the name with what it held, and the
  // native paths compare `np` with the first record: both records are that one module, so the two
  // bindings cannot disagree about what "still the original np" means.
  mv::bind("np", mv::import_module("numpy"));
  mv::bind("KDTree", mv::import_from("scipy.spatial", "KDTree"));
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(mutual_knn_spec);
  mv::bind_function(find_idx_set_spec);
  mv::bind_function(create_matrix_spec);
  mv::bind_function(informative_edges_spec);
  GW::share();
}

}  // namespace

MV_MODULE(pairgraph, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph", module_body)
