// Module treecut: semi-supervised clustering by cutting a minimum spanning tree.
//
// prim_mst builds the tree of the points; clusterize repeatedly cuts the heaviest edge of the sub-graph
// formed by the label paths (paths between differently labeled vertices), chains the vertices of each
// label together and spreads each label over what stays connected to it.
//
// Every function looks up the names it uses (np, pdist, squareform, heappop, heappush and the module's
// own functions) in the module namespace at each use, so rebinding a module attribute changes what runs.
// Each function has two roads to the same result:
//   - the generic path, which makes every Python-level call itself (methods called by name, heap
//     entries as tuples, the functions calling each other through the module namespace);
//   - a native path over the wrappers' own storage (treecut_kernels.hpp), taken only while every name
//     involved still holds what import bound, every NumPy function it stands in for (np.zeros of the
//     flags, np.empty of to_numpy's copies) is the one seen then, and the wrappers are of the module's
//     exact type, so that no Python code could observe the difference.
// The nested calls (find_all_paths_with_labels and make_labels calling themselves, the exploration and
// find_subgraph_with_labels calling the search) count against the interpreter's recursion counter on
// both roads, so RecursionError comes at the same depth; the native road never recurses on the C stack.
#include "graph_wrapper.hpp"
#include "prim_kernels.hpp"
#include "treecut_kernels.hpp"

#include <climits>
#include <cstdint>
#include <unordered_set>
#include <vector>

#if defined(_WIN32)
#include "windows.hpp"
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(__linux__)
#include <pthread.h>
#endif

namespace {

namespace kernels = treecut_kernels;

struct TreecutGraph {
  static constexpr const char* tp_name = "morvane_beta.algorithms.src.algorithm1.binaries.treecut.GraphWrapper";
  static constexpr bool with_pop = true;
};
using GW = mv::gw::Type<TreecutGraph>;

const mv::Name n_np("np"), n_pdist("pdist"), n_squareform("squareform"), n_heappop("heappop"), n_heappush("heappush"),
    n_find_all("find_all_paths_with_labels"), n_explore("explore_graph_recursive"),
    n_find_subgraph("find_subgraph_with_labels"), n_make_labels("make_labels");
const mv::Name n_to_numpy_all("to_numpy_all"), n_index("index"), n_copy("copy"), n_pop_max("pop_max"), n_pop("pop"),
    n_to_numpy("to_numpy");

// Element types as named in messages.
const mv::ArrSpec kPoints{"DTYPE_t", 'f', 8, 2, false, false};    // prim_mst's X: any strides, read-only allowed
const mv::ArrSpec kCondensed{"DTYPE_t", 'f', 8, 1, false, true};  // pdist's result
const mv::ArrSpec kSquare{"DTYPE_t", 'f', 8, 2, false, true};     // squareform's result
const mv::ArrSpec kFlags{"char", 'c', 1, 1, false, true};         // the visited flags of prim_mst
const mv::ArrSpec kLabels{"int8_t", 'i', 1, 1, false, false};     // label arrays that are only read
const mv::ArrSpec kLabelsW{"int8_t", 'i', 1, 1, false, true};     // label arrays that are written
const mv::ArrSpec kIds{"ITYPE_t", 'i', 8, 1, false, false};       // a copied list of vertex ids

// ---------------------------------------------------------------------------------------------
// Helpers shared by the functions

// The calling thread's stack: its lowest usable address and its size, or zeros where the platform
// does not tell.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t size = 0;
};

StackBounds stack_bounds() {
  StackBounds b;
#if defined(_WIN32)
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  b.low = static_cast<uintptr_t>(low);
  b.size = static_cast<uintptr_t>(high - low);
#elif defined(__APPLE__)
  pthread_t self = pthread_self();
  b.size = pthread_get_stacksize_np(self);
  b.low = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self)) - b.size;
#elif defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.size = size;
  }
#endif
  return b;
}

// Every nested call of the generic road runs on the C stack (a few kilobytes each), so with a raised
// recursion limit a deep graph would exhaust the stack long before the limit: refuse the call with
// the interpreter's RecursionError while this much stack is still left.  A thread with a small stack
// (threading.stack_size, or a platform whose threads start small) keeps a quarter of it instead, so
// that a shallow call there is never refused.
constexpr uintptr_t kStackReserve = 256 * 1024;

bool stack_nearly_exhausted() {
  thread_local const StackBounds b = stack_bounds();
  thread_local const uintptr_t reserve = b.size / 4 < kStackReserve ? b.size / 4 : kStackReserve;
  char probe = 0;
  const uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
  return b.low != 0 && here > b.low && here - b.low < reserve;
}

// One nested call through the module namespace (a function of this module calling another or itself),
// counted against the interpreter's recursion limit.
// The generic road makes it before each nested call; it also runs pending signal handlers, so that
// Ctrl-C stops a long generic run.
struct NestedCall {
  NestedCall() {
    mv::check_signals();
    if (stack_nearly_exhausted())
      mv::raise(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw mv::PyErr{};
  }
  ~NestedCall() { Py_LeaveRecursiveCall(); }
  NestedCall(const NestedCall&) = delete;
  NestedCall& operator=(const NestedCall&) = delete;
};

// The nested calls of the native loops (which keep the C stack flat): counted like NestedCall; every
// few thousand calls the pending signal handlers run too, so that Ctrl-C stops a long search, and a
// handler that changed the wrappers the search reads stops it (the loop's ChangeGuard).  A refused
// call leaves nothing entered and the exception set.
bool native_enter() {
  thread_local unsigned calls = 0;
  if ((++calls & 4095) == 0 && (PyErr_CheckSignals() < 0 || !mv::gw::ChangeGuard::current_ok())) return false;
  return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}
void native_leave() { Py_LeaveRecursiveCall(); }
bool native_poll() { return PyErr_CheckSignals() == 0 && mv::gw::ChangeGuard::current_ok(); }
constexpr kernels::Nesting kNesting{native_enter, native_leave};

// True when `levels` more nested calls fit under the interpreter's recursion limit (tried, then undone;
// nothing is left set).
bool nesting_room(int64_t levels) {
  int64_t k = 0;
  while (k < levels && Py_EnterRecursiveCall(" while calling a Python object") == 0) ++k;
  for (int64_t i = 0; i < k; ++i) Py_LeaveRecursiveCall();
  if (k == levels) return true;
  PyErr_Clear();
  return false;
}

// None passes the entry test of the typed parameters but is no graph, label array or point set.
void refuse_none(const mv::Args& a, int i, const char* name, const char* expected) {
  if (a.a[i].obj == Py_None) mv::raise_arg_type(name, expected, Py_None);
}

// Label read with the index tested against the array (an index outside it, negative ones included,
// would read foreign memory).
int8_t label_at(const mv::ArrayView& v, long long i) {
  if (i < 0 || i >= v.shape(0)) mv::raise_out_of_bounds(0);
  return v.get<int8_t>(static_cast<Py_ssize_t>(i));
}

kernels::Labels labels_of(const mv::ArrayView& v) { return {v.data(), v.stride(0), static_cast<int64_t>(v.shape(0))}; }

// Read access to a wrapper's storage for the native loops (our own, aligned memory).
struct IdsOf {
  mv::gw::Object* g;
  int64_t count() const { return static_cast<int64_t>(g->count); }
  int32_t size(int64_t v) const { return g->slots[v].size; }
  int64_t at(int64_t v, int32_t j) const { return mv::gw::ints(g, static_cast<unsigned long long>(v))[j]; }
};
struct FloatsOf {
  mv::gw::Object* g;
  int64_t count() const { return static_cast<int64_t>(g->count); }
  int32_t size(int64_t v) const { return g->slots[v].size; }
  float at(int64_t v, int32_t j) const { return mv::gw::floats(g, static_cast<unsigned long long>(v))[j]; }
};

// A wrapper that a native declaration accepted, of the element kind the caller expects (other kinds
// go the generic way and fail as its calls do).
bool of_kind(PyObject* o, int dtype) { return mv::gw::storage(o, dtype) != nullptr; }

// The names the native paths rest on (the wrapper arguments whose storage they read in place of
// to_numpy's copies are declared with each function's parameters).  The heap procedure writes its
// visited flags into the array np.zeros made: the loops that stand in for it need that array private.
const mv::Name* const kHeap[] = {&n_heappush, &n_heappop, &n_np};
const mv::Name* const kCondensedRoad[] = {&n_pdist, &n_squareform, &n_heappush, &n_heappop, &n_np};
const mv::Attr* const kFlagMaker[] = {&mv::np_zeros};
const mv::Name* const kSearch[] = {&n_find_all, &n_np};
const mv::Name* const kSubgraph[] = {&n_explore, &n_find_all, &n_np};
const mv::Name* const kFlat[] = {&n_make_labels};
const mv::Name* const kCut[] = {&n_find_subgraph, &n_explore, &n_find_all, &n_make_labels, &n_np};
const mv::Attr k_bool(n_np, "bool_");

// A path as a new list: the `prefix` objects first, then the vertices.
mv::Ref path_list(const std::vector<mv::Ref>& prefix, const int32_t* verts, size_t len) {
  const Py_ssize_t np_ = static_cast<Py_ssize_t>(prefix.size());
  mv::Ref l = mv::check(PyList_New(np_ + static_cast<Py_ssize_t>(len)));
  for (Py_ssize_t k = 0; k < np_; ++k) {
    PyObject* x = prefix[static_cast<size_t>(k)].get();
    Py_INCREF(x);
    PyList_SET_ITEM(l.get(), k, x);
  }
  for (size_t k = 0; k < len; ++k)
    PyList_SET_ITEM(l.get(), np_ + static_cast<Py_ssize_t>(k), mv::new_int(verts[k]).release());
  return l;
}

mv::Ref paths_list(const kernels::PathStore& ps, size_t from, const std::vector<mv::Ref>& prefix) {
  mv::Ref out = mv::check(PyList_New(static_cast<Py_ssize_t>(ps.count() - from)));
  for (size_t k = from; k < ps.count(); ++k)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k - from),
                    path_list(prefix, ps.path(k), ps.length(k)).release());
  return out;
}

// Equality of a path element with a vertex id: plain ints by value (no comparison call, so a search
// spends the interpreter's recursion budget only on its nested calls), anything else through Python.
bool same_vertex(PyObject* item, long long v) {
  if (PyLong_CheckExact(item)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (x == -1 && PyErr_Occurred()) throw mv::PyErr{};
    return !overflow && x == v;
  }
  mv::Ref vo = mv::new_int(v);
  return mv::check_int(PyObject_RichCompareBool(item, vo.get(), Py_EQ)) != 0;
}

// `v in path` by value, for a list path; other objects answer through their own `in`.
bool on_path(PyObject* path, long long v) {
  if (!PyList_CheckExact(path)) {
    mv::Ref vo = mv::new_int(v);
    return mv::check_int(PySequence_Contains(path, vo.get())) != 0;
  }
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(path); ++k) {
    mv::Ref item = mv::Ref::borrow(PyList_GET_ITEM(path, k));
    if (same_vertex(item.get(), v)) return true;
  }
  return false;
}

// Appends every item of an iterable to a list.
void extend_list(PyObject* list, PyObject* items) {
  mv::Ref it = mv::check(PyObject_GetIter(items));
  while (PyObject* p = PyIter_Next(it.get())) {
    mv::Ref pr = mv::Ref::steal(p);
    mv::check_int(PyList_Append(list, pr.get()));
  }
  if (PyErr_Occurred()) throw mv::PyErr{};
}

// ---------------------------------------------------------------------------------------------
// prim_mst

const mv::Param prim_mst_params[] = {{"X", mv::Kind::NdArray, &kPoints}, {"metric", mv::Kind::Str}};
const mv::DefaultValue prim_mst_defaults[] = {mv::dstr("euclidean")};
// The dense loop over squareform's matrix; the loop over pdist's condensed distances read in place.
const mv::Native prim_mst_matrix{kHeap, kFlagMaker}, prim_mst_condensed{kCondensedRoad, kFlagMaker};
const mv::Native* const prim_mst_natives[] = {&prim_mst_matrix, &prim_mst_condensed};

// The graph pair of the tree: GraphWrapper(n, 0, n) for the connections, then GraphWrapper(n, 1, n)
// for the weights.
struct TreePair {
  mv::Ref conn, wts;
  explicit TreePair(int n)
      : conn(GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, n, false)),
        wts(GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, n, false)) {}

  // The edge {u, parent}: parent into u's connections, u into parent's, then the weight into u's and
  // parent's weights, the order of the generic path's append calls; the weight is stored as float32.
  void add_edge(int u, int parent, double weight) {
    mv::gw::Object* gc = GW::raw(conn.get());
    mv::gw::Object* gw = GW::raw(wts.get());
    mv::gw::check_room(gc, u);
    mv::gw::append_int(gc, u, parent);
    mv::gw::check_room(gc, parent);
    mv::gw::append_int(gc, parent, u);
    const float w32 = static_cast<float>(weight);
    mv::gw::check_room(gw, u);
    mv::gw::append_float(gw, u, w32);
    mv::gw::check_room(gw, parent);
    mv::gw::append_float(gw, parent, w32);
  }
  void add_steps(const std::vector<prim_kernels::JoinStep>& steps) {
    for (const prim_kernels::JoinStep& s : steps)
      if (s.parent != -1) add_edge(s.u, s.parent, s.weight);
  }
  PyObject* result() const { return mv::make_tuple(conn.get(), wts.get()).release(); }
};

// n, the number of points, as a 32-bit signed integer.
int point_count(const mv::ArrayView& X) {
  if (X.shape(0) > INT_MAX) mv::raise(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(X.shape(0));
}

// visited = np.zeros(n, dtype=np.bool_)
mv::Ref new_visited_flags(int n) { return mv::np_array(mv::NpMake::Zeros, n, NPY_BOOL, k_bool); }

// The one refusal of NaN distances: Prim's algorithm needs every pair of distances ordered, and a NaN
// is neither less nor greater than anything, so a tree over it would be arbitrary.  Raised before the
// graph pair or the flags exist.
[[noreturn]] void refuse_nan_distance(int32_t u, int32_t v) {
  mv::raisef(PyExc_ValueError,
             "prim_mst: distance between points %d and %d is NaN (a NaN or infinite coordinate in X, or a metric "
             "undefined for this pair, such as 'cosine' with an all-zero row)",
             static_cast<int>(u), static_cast<int>(v));
}

// The square matrix of a rebound squareform, checked before anything is built: every distance off the
// diagonal of its leading n x n block (within its shape; the heap procedure reads no other), as the
// matrix need not be symmetric and the join order decides which of (u, v) and (v, u) is read.
void refuse_nan_in_matrix(int n, const mv::ArrayView& dm) {
  const int32_t rows = dm.shape(0) < n ? static_cast<int32_t>(dm.shape(0)) : n;
  const int32_t cols = dm.shape(1) < n ? static_cast<int32_t>(dm.shape(1)) : n;
  int32_t u = 0, v = 0;
  auto dist = [&dm](int32_t r, int32_t c) { return dm.get<double>(r, c); };
  if (prim_kernels::first_nan_pair(rows, cols, dist, u, v)) refuse_nan_distance(u, v);
}

// Native: the tree of the heap procedure over SciPy's condensed distances, read in place.  The fast loop
// needs n(n-1)/2 bytes of working memory (NumPy's allocator, which asks for huge pages); without it
// the plain dense loop reads the distances column by column, more slowly.  Either loop stops at a NaN
// distance (the fast one while grading, before any vertex joins), which is then refused: the check
// costs no pass of its own.
template <class Tick>
std::vector<prim_kernels::JoinStep> tree_of_condensed(int n, const double* distances, Tick& tick) {
  std::vector<prim_kernels::JoinStep> steps;
  prim_kernels::CondensedTree tree(n, distances);
  npy_intp bytes = static_cast<npy_intp>(prim_kernels::CondensedTree::grade_bytes(n));
  mv::Ref room = mv::Ref::steal_or_null(PyArray_SimpleNew(1, &bytes, NPY_UINT8));
  if (!room) PyErr_Clear();
  const bool done =
      room ? tree.run(static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(room.get()))), steps, tick)
           : prim_kernels::tree_dense(n, tree, steps, tick);
  if (!done) {
    int32_t u = 0, v = 0;
    tree.first_nan_pair(u, v);
    refuse_nan_distance(u, v);
  }
  return steps;
}

// Native: the same over the square matrix that a rebound squareform returned (any strides, any
// alignment), once refuse_nan_in_matrix has passed it.
template <class Tick>
std::vector<prim_kernels::JoinStep> tree_of_matrix(int n, const mv::ArrayView& dm, Tick& tick) {
  std::vector<prim_kernels::JoinStep> steps;
  auto dist = [&dm](int32_t u, int32_t v) { return dm.get<double>(u, v); };
  if (!prim_kernels::tree_dense(n, dist, steps, tick)) refuse_nan_in_matrix(n, dm);
  return steps;
}

// Generic: the lazy heap through the module's heappush/heappop, entries (weight, vertex, parent).
void heap_procedure(TreePair& tree, int n, const mv::ArrayView& dm, const mv::ArrayView& visited) {
  auto visited_at = [&](long long i) {
    if (i < 0 || i >= visited.shape(0)) mv::raise_out_of_bounds(0);
    return static_cast<Py_ssize_t>(i);
  };
  auto matrix_at = [&](int u, int v) {
    if (u < 0 || u >= dm.shape(0)) mv::raise_out_of_bounds(0);
    if (v < 0 || v >= dm.shape(1)) mv::raise_out_of_bounds(1);
    return dm.get<double>(u, v);
  };
  mv::SignalPoll poll;
  mv::Ref heap = mv::check(PyList_New(0));
  {
    mv::Ref w0 = mv::new_float(0.0), v0 = mv::new_int(0), p0 = mv::new_int(-1);
    mv::check_int(PyList_Append(heap.get(), mv::make_tuple(w0.get(), v0.get(), p0.get()).get()));
  }
  while (PyList_GET_SIZE(heap.get()) > 0) {
    mv::Ref entry = mv::call(mv::global(n_heappop).get(), {heap.get()});
    std::vector<mv::Ref> parts = mv::unpack(entry.get(), 3);
    const double weight = mv::as_double(parts[0].get());
    const int u = mv::as_int(parts[1].get());
    const int parent = mv::as_int(parts[2].get());
    poll.tick(64);
    if (visited.get<char>(visited_at(u))) continue;
    visited.set<char>(visited_at(u), 1);
    if (parent != -1) tree.add_edge(u, parent, weight);
    for (int v = 0; v < n; ++v) {
      if (visited.get<char>(visited_at(v))) continue;
      mv::Ref d = mv::new_float(matrix_at(u, v)), vv = mv::new_int(v), uu = mv::new_int(u);
      mv::Ref item = mv::make_tuple(d.get(), vv.get(), uu.get());
      mv::call(mv::global(n_heappush).get(), {heap.get(), item.get()});
      poll.tick(64);
    }
  }
}

PyObject* prim_mst_body(PyObject*, mv::Args& a) {
  refuse_none(a, 0, "X", "numpy.ndarray");
  const int n = point_count(a[0].view);
  // distances = pdist(X, metric=metric)
  mv::Ref distances = mv::call_kw(mv::global(n_pdist).get(), {a[0].obj}, {{"metric", a[1].obj}});
  mv::ArrayView dv = mv::ArrayView::acquire(distances.get(), kCondensed, false);
  // With SciPy's own pdist and squareform the square matrix would only repeat the condensed distances:
  // the native road then reads them in place instead of building it.
  const bool condensed =
      mv::native_ok(a, prim_mst_condensed) && dv.shape(0) == static_cast<Py_ssize_t>(n) * (n - 1) / 2;
  mv::Ref matrix;  // distance_matrix = squareform(distances)
  mv::ArrayView dm;
  if (!condensed) {
    matrix = mv::call(mv::global(n_squareform).get(), {distances.get()});
    dm = mv::ArrayView::acquire(matrix.get(), kSquare, false);
    refuse_nan_in_matrix(n, dm);
  }
  // The native loops run before the graph pair is made, so that the NaN they find while reading the
  // distances is refused with nothing built; the pair then takes their edges in joining order.
  mv::SignalPoll poll;
  auto tick = [&poll](uint64_t work) { poll.tick(work); };
  std::vector<prim_kernels::JoinStep> steps;
  bool native = true;
  if (condensed) {
    mv::Elements<double> d = dv.elements<double>();
    steps = tree_of_condensed(n, d.data(), tick);
  } else if (dm.shape(0) >= n && dm.shape(1) >= n && mv::native_ok(a, prim_mst_matrix)) {
    steps = tree_of_matrix(n, dm, tick);
  } else {
    native = false;
  }
  TreePair tree(n);
  mv::Ref visited_obj = new_visited_flags(n);
  mv::ArrayView visited = mv::ArrayView::acquire(visited_obj.get(), kFlags, false);
  if (n == 0) return tree.result();
  if (native)
    tree.add_steps(steps);
  else
    heap_procedure(tree, n, dm, visited);
  return tree.result();
}

const mv::FuncSpec prim_mst_spec = {
    "prim_mst",
    "prim_mst(ndarray X, str metric='euclidean')\n\n"
    "Builds the minimum spanning tree of the complete graph over the points of X (one point per row)\n"
    "with Prim's algorithm, the edge weights being the pairwise distances under `metric`, any metric\n"
    "that scipy.spatial.distance.pdist knows.\n\n"
    "Returns the tree as a graph pair (connections, weights) of GraphWrapper objects.",
    prim_mst_params,
    prim_mst_body,
    prim_mst_defaults,
    prim_mst_natives};

// ---------------------------------------------------------------------------------------------
// find_all_paths_with_labels

constexpr mv::Param find_all_params[] = {{"connections_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                         {"labels", mv::Kind::NdArray, &kLabels},
                                         {"start", mv::Kind::Int},
                                         {"bomb_node", mv::Kind::Int},
                                         {"path"}};
const mv::DefaultValue find_all_defaults[] = {mv::dint(-1), mv::dnone()};
const mv::WrapperArg find_all_graph[] = {{find_all_params, "connections_sparse", GW::wrapper, true}};
const mv::Native find_all_search{kSearch, {}, find_all_graph};
const mv::Native* const find_all_natives[] = {&find_all_search};

// The caller's prefix as int64 values, when the native search can take it: None, or a list of plain
// ints within int64 (anything else is compared and indexed through Python by the generic path).
// `objects` keeps the items themselves, as the generic path's `path + [start]` copies them at the
// start: the caller's list may change before the paths are built (a signal handler during the search,
// a finalizer that the collector runs when a path's list is made), and the paths begin with what the
// search took.
bool native_prefix(PyObject* path, std::vector<int64_t>& out, std::vector<mv::Ref>& objects) {
  if (path == Py_None) return true;
  if (!PyList_CheckExact(path)) return false;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(path); ++k) {
    PyObject* x = PyList_GET_ITEM(path, k);
    if (!PyLong_CheckExact(x)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow) return false;
    out.push_back(v);
    objects.push_back(mv::Ref::borrow(x));
  }
  return true;
}

// `path + [start]` as a new list (the caller's list is left as it was).
mv::Ref extended_path(PyObject* path, PyObject* start_obj) {
  mv::Ref tail = mv::check(PyList_New(1));
  Py_INCREF(start_obj);
  PyList_SET_ITEM(tail.get(), 0, start_obj);
  if (path == Py_None) return tail;
  return mv::check(PyNumber_Add(path, tail.get()));
}

// The generic path: the paths from `start`, with one call of find_all_paths_with_labels through the
// module namespace for each neighbour that is not on the path and does not carry the first vertex's label.
PyObject* find_all_generic(PyObject* conn, PyObject* labels_obj, const mv::ArrayView& labels, int start, int bomb,
                           PyObject* path) {
  mv::Ref result = mv::check(PyList_New(0));
  mv::Ref start_obj = mv::new_int(start);
  mv::Ref current = extended_path(path, start_obj.get());
  if (bomb != -1 && start == bomb) return mv::check(PyList_New(0)).release();
  const int8_t start_label = label_at(labels, start);
  mv::Ref first = mv::check(PySequence_GetItem(current.get(), 0));
  if (start_label >= 0 && !same_vertex(first.get(), start)) {
    mv::Ref one = mv::check(PyList_New(1));
    PyList_SET_ITEM(one.get(), 0, current.release());
    return one.release();
  }
  mv::Ref neighbors = GW::to_numpy(conn, start);
  mv::ArrayView nv = mv::ArrayView::acquire(neighbors.get(), kIds, false);
  mv::Ref bomb_obj = mv::new_int(bomb);
  for (Py_ssize_t i = 0; i < nv.shape(0); ++i) {
    const int nb = mv::low32(nv.get<int64_t>(i));
    if (on_path(current.get(), nb)) continue;
    mv::Ref nb_obj = mv::new_int(nb);
    const int8_t nb_label = label_at(labels, nb);
    if (nb_label == label_at(labels, mv::as_ssize_t(first.get()))) continue;
    mv::Ref sub;
    {
      NestedCall nested;
      sub = mv::call_kw(mv::global(n_find_all).get(), {},
                        {{"connections_sparse", conn},
                         {"labels", labels_obj},
                         {"start", nb_obj.get()},
                         {"bomb_node", bomb_obj.get()},
                         {"path", current.get()}});
    }
    extend_list(result.get(), sub.get());
  }
  return result.release();
}

PyObject* find_all_body(PyObject*, mv::Args& a) {
  refuse_none(a, 0, "connections_sparse", TreecutGraph::tp_name);
  refuse_none(a, 1, "labels", "numpy.ndarray");
  PyObject* conn = a[0].obj;
  const mv::ArrayView& labels = a[1].view;
  const int start = static_cast<int>(a[2].i), bomb = static_cast<int>(a[3].i);
  PyObject* path = a[4].obj;

  std::vector<int64_t> prefix;
  std::vector<mv::Ref> prefix_objects;
  if (mv::native_ok(a) && of_kind(conn, mv::gw::INT64) && native_prefix(path, prefix, prefix_objects)) {
    kernels::Scratch sc;
    sc.prepare(labels.shape(0));
    kernels::PathStore out;
    const IdsOf ids{GW::raw(conn)};
    const mv::gw::ChangeGuard guard("find_all_paths_with_labels", {ids.g});
    const kernels::Labels lab = labels_of(labels);
    kernels::PathSearch<IdsOf> search(ids, lab, sc, kNesting);
    mv::check(search.run(start, bomb, prefix.data(), prefix.size(), out));
    return paths_list(out, 0, prefix_objects).release();
  }
  return find_all_generic(conn, a[1].obj, labels, start, bomb, path);
}

const mv::FuncSpec find_all_spec = {
    "find_all_paths_with_labels",
    "find_all_paths_with_labels(GraphWrapper connections_sparse, ndarray labels, int start, int bomb_node=-1, "
    "path=None)\n\n"
    "Finds, by depth-first search, all paths from `start` to vertices whose label is greater than -1.\n"
    "A branch stops at vertices that carry the label of the path's first vertex and at `bomb_node`;\n"
    "`path` holds the vertices already on the path before `start` and is not changed.\n\n"
    "Returns a new list of paths, each a new list of vertex ids.",
    find_all_params,
    find_all_body,
    find_all_defaults,
    find_all_natives};

// ---------------------------------------------------------------------------------------------
// explore_graph_recursive

constexpr mv::Param explore_params[] = {{"connections_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                        {"labels", mv::Kind::NdArray, &kLabels},
                                        {"start", mv::Kind::Int}};
const mv::WrapperArg explore_graph[] = {{explore_params, "connections_sparse", GW::wrapper, true}};
const mv::Native explore_search{kSearch, {}, explore_graph};
const mv::Native* const explore_natives[] = {&explore_search};

// The inner exploration of the generic path: the batch found from `current_start`, recorded whole,
// then the exploration from the end of each of its paths, with the vertex before that end as bomb
// vertex.
void recursive_explore(PyObject* conn, PyObject* labels_obj, int current_start, int bomb, PyObject* visited_paths) {
  mv::Ref cs = mv::new_int(current_start), b = mv::new_int(bomb);
  mv::Ref paths;
  {
    NestedCall nested;
    paths = mv::call_kw(mv::global(n_find_all).get(), {conn, labels_obj, cs.get()}, {{"bomb_node", b.get()}});
  }
  mv::expect_list(paths.get());
  const Py_ssize_t end = PyList_GET_SIZE(visited_paths);
  mv::check_int(PyList_SetSlice(visited_paths, end, end, paths.get()));
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(paths.get()); ++k) {
    mv::Ref p = mv::Ref::borrow(PyList_GET_ITEM(paths.get(), k));
    mv::expect_list(p.get());
    // path[-1], then path[-2]: each item held while it converts, the length read at each indexing (the
    // first conversion's __int__ may change the path).
    const int end_node = mv::as_int(mv::item(p.get(), PyList_GET_SIZE(p.get()) - 1).get());
    if (end_node == bomb) continue;
    const int new_bomb = mv::as_int(mv::item(p.get(), PyList_GET_SIZE(p.get()) - 2).get());
    NestedCall nested;
    recursive_explore(conn, labels_obj, end_node, new_bomb, visited_paths);
  }
}

PyObject* explore_body(PyObject*, mv::Args& a) {
  refuse_none(a, 0, "connections_sparse", TreecutGraph::tp_name);
  refuse_none(a, 1, "labels", "numpy.ndarray");
  PyObject* conn = a[0].obj;
  const int start = static_cast<int>(a[2].i);
  if (mv::native_ok(a) && of_kind(conn, mv::gw::INT64)) {
    kernels::Scratch sc;
    sc.prepare(a[1].view.shape(0));
    kernels::PathStore all;
    const mv::gw::ChangeGuard guard("explore_graph_recursive", {GW::raw(conn)});
    mv::check(kernels::explore(IdsOf{GW::raw(conn)}, labels_of(a[1].view), start, all, sc, kNesting));
    return paths_list(all, 0, {}).release();
  }
  mv::Ref all_paths = mv::check(PyList_New(0));
  {
    NestedCall nested;
    recursive_explore(conn, a[1].obj, start, -1, all_paths.get());
  }
  return all_paths.release();
}

const mv::FuncSpec explore_spec = {
    "explore_graph_recursive",
    "explore_graph_recursive(GraphWrapper connections_sparse, ndarray labels, int start)\n\n"
    "Finds the label paths from `start`, then repeats the search from the end vertex of every path\n"
    "found, each time with the vertex before that end as bomb vertex so that the search does not go\n"
    "back the way it came.\n\n"
    "Returns a new list of all paths found, in the order found.",
    explore_params,
    explore_body,
    {},
    explore_natives};

// ---------------------------------------------------------------------------------------------
// find_subgraph_with_labels

constexpr mv::Param find_subgraph_params[] = {{"connections_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                              {"weights_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                              {"labels", mv::Kind::NdArray, &kLabels}};
const mv::WrapperArg find_subgraph_pair[] = {{find_subgraph_params, "connections_sparse", GW::wrapper, true},
                                             {find_subgraph_params, "weights_sparse", GW::wrapper, true}};
const mv::Native find_subgraph_search{kSubgraph, {}, find_subgraph_pair};
const mv::Native* const find_subgraph_natives[] = {&find_subgraph_search};

// Native: the label paths from the labeled vertices, start after start (each counted as the call of
// explore_graph_recursive it stands for), into `all`.
void native_label_paths(mv::gw::Object* g, const kernels::Labels& lab, kernels::PathStore& all, kernels::Scratch& sc,
                        std::vector<uint8_t>& seen) {
  all.clear();
  seen.assign(static_cast<size_t>(lab.len), 0);
  const IdsOf ids{g};
  for (int64_t i = 0; i < lab.len; ++i) {
    if (lab[i] == -1 || seen[static_cast<size_t>(i)]) continue;
    const size_t from = all.count();
    if (!native_enter()) throw mv::PyErr{};
    const mv::KernelError s = kernels::explore(ids, lab, static_cast<int32_t>(i), all, sc, kNesting);
    native_leave();
    mv::check(s);
    if (all.count() == from) {
      seen[static_cast<size_t>(i)] = 1;
      continue;
    }
    for (size_t k = from; k < all.count(); ++k)
      for (size_t j = 0; j < all.length(k); ++j) seen[static_cast<size_t>(all.path(k)[j])] = 1;
  }
}

// The label-path sub-graph of an exact pair, searched in full over the pair's own storage.
struct NativeSubgraph {
  mv::gw::Object* g;
  mv::gw::Object* w;
  kernels::Labels lab;
  kernels::Scratch sc;
  kernels::PathStore all;
  std::vector<uint8_t> seen;
  std::vector<kernels::SubEntry> entries;
  std::unordered_set<uint64_t> dup;
  std::vector<uint32_t> order;

  NativeSubgraph(mv::gw::Object* g_, mv::gw::Object* w_, const kernels::Labels& lab_) : g(g_), w(w_), lab(lab_) {
    sc.prepare(lab.len);
  }
  // The entries, in the order the generic path appends them.
  void search() {
    native_label_paths(g, lab, all, sc, seen);
    mv::check(kernels::build_subgraph(IdsOf{g}, FloatsOf{w}, static_cast<int>(g->count), all, entries, dup));
  }
  // The edge whose entries pop_max would name first: the first entry holding the largest weight in
  // scan order, {vertex, neighbour}; false when the sub-graph is empty.  Raises as pop_max does when
  // fewer than two entries hold that weight.  `guard` watches the pair across the call's poll.
  bool heaviest_edge(int& first, int& second, const mv::gw::ChangeGuard& guard) {
    {
      NestedCall nested;  // the call of find_subgraph_with_labels
      guard.check();
      search();
    }
    if (entries.empty()) return false;
    kernels::scan_order(entries, order);
    mv::gw::MaxScan m;
    for (uint32_t k : order) m.add(entries[k].a, static_cast<int>(k), entries[k].w);  // "position": entry index
    mv::gw::check_max_found(m.found);
    first = entries[static_cast<size_t>(m.first_j)].a;
    second = entries[static_cast<size_t>(m.first_j)].b;
    return true;
  }
};

PyObject* find_subgraph_native(PyObject* conn, PyObject* wts, const mv::ArrayView& labels) {
  NativeSubgraph sub(GW::raw(conn), GW::raw(wts), labels_of(labels));
  const mv::gw::ChangeGuard guard("find_subgraph_with_labels", {sub.g, sub.w});
  sub.search();
  const int n = static_cast<int>(sub.g->count);
  mv::Ref sub_c = GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, n, false);
  mv::Ref sub_w = GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, n, false);
  for (const kernels::SubEntry& e : sub.entries) {
    mv::gw::check_room(GW::raw(sub_c.get()), e.a);
    mv::gw::append_int(GW::raw(sub_c.get()), e.a, e.b);
    mv::gw::check_room(GW::raw(sub_w.get()), e.a);
    mv::gw::append_float(GW::raw(sub_w.get()), e.a, e.w);
  }
  return mv::make_tuple(sub_c.get(), sub_w.get()).release();
}

// Generic: the label paths, exploring from each labeled vertex that no earlier exploration reached.
mv::Ref generic_label_paths(PyObject* conn, PyObject* labels_obj, const mv::ArrayView& labels) {
  mv::Ref all_paths = mv::check(PyList_New(0));
  mv::Ref nodes_visited = mv::check(PySet_New(nullptr));
  std::vector<mv::Ref> node_list;
  for (Py_ssize_t i = 0; i < labels.shape(0); ++i)
    if (labels.get<int8_t>(i) != -1) node_list.push_back(mv::new_int(i));
  std::vector<mv::Ref> unvisited = node_list;
  while (!unvisited.empty()) {
    mv::Ref start = unvisited.front();
    unvisited.erase(unvisited.begin());
    mv::Ref new_paths;
    {
      NestedCall nested;
      new_paths = mv::call(mv::global(n_explore).get(), {conn, labels_obj, start.get()});
    }
    mv::expect_list(new_paths.get());
    if (PyList_GET_SIZE(new_paths.get()) > 0) {
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(new_paths.get()); ++k)
        mv::check_int(PyList_Append(all_paths.get(), PyList_GET_ITEM(new_paths.get(), k)));
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(all_paths.get()); ++k) {
        mv::Ref path = mv::Ref::borrow(PyList_GET_ITEM(all_paths.get(), k));
        mv::Ref it = mv::check(PyObject_GetIter(path.get()));
        while (PyObject* v = PyIter_Next(it.get())) {
          mv::Ref vr = mv::Ref::steal(v);
          mv::check_int(PySet_Add(nodes_visited.get(), vr.get()));
        }
        if (PyErr_Occurred()) throw mv::PyErr{};
      }
    } else {
      mv::check_int(PySet_Add(nodes_visited.get(), start.get()));
    }
    unvisited.clear();
    for (const mv::Ref& i : node_list)
      if (!mv::check_int(PySet_Contains(nodes_visited.get(), i.get()))) unvisited.push_back(i);
  }
  return all_paths;
}

// Generic sub-graph step: `y` into x's lists of the sub-graph, once, with the weight of the full pair.
void generic_sub_entry(PyObject* conn, PyObject* wts, PyObject* sub_c, PyObject* sub_w, int x, int y) {
  mv::Ref have = GW::to_numpy(sub_c, x);
  mv::ArrayView hv = mv::ArrayView::acquire(have.get(), kIds, false);
  for (Py_ssize_t k = 0; k < hv.shape(0); ++k)
    if (hv.get<int64_t>(k) == y) return;
  GW::append(sub_c, x, static_cast<long long>(y));
  mv::Ref row = GW::to_numpy(conn, x);
  mv::Ref row_list = mv::check(PySequence_List(row.get()));
  mv::Ref yy = mv::new_int(y);
  mv::Ref pos = mv::call_method(row_list.get(), n_index, {yy.get()});
  mv::Ref wrow = GW::to_numpy(wts, x);
  mv::Ref value = mv::check(PyObject_GetItem(wrow.get(), pos.get()));
  const float w32 = static_cast<float>(mv::as_double(value.get()));
  GW::append(sub_w, x, static_cast<double>(w32));
}

// Generic: the sub-graph pair of the paths, over the vertex count that to_numpy_all reports.
PyObject* generic_subgraph_of(PyObject* conn, PyObject* wts, PyObject* all_paths) {
  mv::Ref lists = mv::call_method(conn, n_to_numpy_all, {});
  const Py_ssize_t count = PyObject_Length(lists.get());
  if (count < 0) throw mv::PyErr{};
  if (count > INT_MAX) mv::raise(PyExc_OverflowError, "value too large to convert to int");
  const int n = static_cast<int>(count);
  mv::Ref sub_c = GW::create(static_cast<unsigned long long>(n), mv::gw::INT64, n, false);
  mv::Ref sub_w = GW::create(static_cast<unsigned long long>(n), mv::gw::FLOAT32, n, false);
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(all_paths); ++k) {
    // Held: its len() and items, and the wrappers' overrides, run Python code that may take it out of
    // the list.
    const mv::Ref p = mv::Ref::borrow(PyList_GET_ITEM(all_paths, k));
    const Py_ssize_t len = PyObject_Length(p.get());
    if (len < 0) throw mv::PyErr{};
    for (Py_ssize_t j = 0; j + 1 < len; ++j) {
      mv::Ref xa = mv::check(PySequence_GetItem(p.get(), j)), xb = mv::check(PySequence_GetItem(p.get(), j + 1));
      const int node_a = mv::as_int(xa.get()), node_b = mv::as_int(xb.get());
      generic_sub_entry(conn, wts, sub_c.get(), sub_w.get(), node_a, node_b);
      generic_sub_entry(conn, wts, sub_c.get(), sub_w.get(), node_b, node_a);
    }
  }
  return mv::make_tuple(sub_c.get(), sub_w.get()).release();
}

PyObject* find_subgraph_body(PyObject*, mv::Args& a) {
  refuse_none(a, 0, "connections_sparse", TreecutGraph::tp_name);
  refuse_none(a, 1, "weights_sparse", TreecutGraph::tp_name);
  refuse_none(a, 2, "labels", "numpy.ndarray");
  PyObject* conn = a[0].obj;
  PyObject* wts = a[1].obj;
  if (mv::native_ok(a) && of_kind(conn, mv::gw::INT64) && of_kind(wts, mv::gw::FLOAT32))
    return find_subgraph_native(conn, wts, a[2].view);
  mv::Ref all_paths = generic_label_paths(conn, a[2].obj, a[2].view);
  return generic_subgraph_of(conn, wts, all_paths.get());
}

const mv::FuncSpec find_subgraph_spec = {
    "find_subgraph_with_labels",
    "find_subgraph_with_labels(GraphWrapper connections_sparse, GraphWrapper weights_sparse, ndarray labels)\n\n"
    "Creates the sub-graph of the given graph pair made of the paths between vertices of different\n"
    "labels, unlabeled vertices being no obstacle: every edge on such a path, in both directions, with\n"
    "its weight in the full graph.\n\n"
    "Returns a new graph pair (connections, weights) over the same vertex count.",
    find_subgraph_params,
    find_subgraph_body,
    {},
    find_subgraph_natives};

// ---------------------------------------------------------------------------------------------
// make_labels

constexpr mv::Param make_labels_params[] = {{"connections_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                            {"node", mv::Kind::Int},
                                            {"label", mv::Kind::Int},
                                            {"visited", mv::Kind::Set},
                                            {"labels", mv::Kind::NdArray, &kLabelsW}};
// The fill without nested calls; within it, the neighbour lists read from the storage.
const mv::WrapperArg make_labels_graph[] = {{make_labels_params, "connections_sparse", GW::wrapper, true}};
const mv::Native make_labels_flat_fill{kFlat}, make_labels_storage{{}, {}, make_labels_graph};
const mv::Native* const make_labels_natives[] = {&make_labels_flat_fill, &make_labels_storage};

void visited_add(PyObject* visited, PyObject* v) {
  if (visited == Py_None) mv::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'add'");
  mv::check_int(PySet_Add(visited, v));
}

// labels[i] = label, narrowed to the array's 8-bit element (values outside -128..127 wrap).
void write_label(const mv::ArrayView& labels, long long i, int label) {
  if (i < 0 || i >= labels.shape(0)) mv::raise_out_of_bounds(0);
  labels.set<int8_t>(static_cast<Py_ssize_t>(i), static_cast<int8_t>(mv::low32(label) & 0xFF));
}

// The fill that the nested calls of the generic path would make, when they would all reach this
// function: the same depth-first order with an explicit stack, the caller's set kept up to date.
// Neighbour lists come straight from the storage of an exact wrapper, otherwise from its (possibly
// overridden) to_numpy, copied once per vertex as the generic path does.
void make_labels_flat(PyObject* conn, int node, int label, PyObject* visited, const mv::ArrayView& labels, bool raw) {
  mv::gw::Object* g = GW::raw(conn);
  // The frames' positions index the storage itself: the visited set's comparisons and the poll may
  // run Python code, after which they are refused if the wrapper changed.
  const mv::gw::ChangeGuard guard("make_labels", {raw ? g : nullptr});
  struct Frame {
    int v;
    Py_ssize_t next;
    mv::Ref list;
    mv::ArrayView view;
  };
  std::vector<Frame> frames;
  mv::SignalPoll poll(4096);
  auto visit = [&](int v) {
    poll.tick();
    mv::Ref vo = mv::new_int(v);
    visited_add(visited, vo.get());
    write_label(labels, v, label);
    Frame f{v, 0, mv::Ref(), mv::ArrayView()};
    if (raw) {
      mv::gw::check_index(g, v);
    } else {
      f.list = GW::to_numpy(conn, v);
      f.view = mv::ArrayView::acquire(f.list.get(), kIds, false);
    }
    frames.push_back(std::move(f));
  };
  visit(node);
  while (!frames.empty()) {
    guard.check();
    Frame& f = frames.back();
    const Py_ssize_t size = raw ? g->slots[f.v].size : f.view.shape(0);
    if (f.next < size) {
      const int64_t entry =
          raw ? mv::gw::ints(g, static_cast<unsigned long long>(f.v))[f.next] : f.view.get<int64_t>(f.next);
      ++f.next;
      mv::Ref nbo = mv::new_int(mv::low32(entry));
      if (mv::check_int(PySet_Contains(visited, nbo.get()))) continue;
      visit(mv::low32(entry));
    } else {
      frames.pop_back();
    }
  }
}

// Generic: `label` at `node`, then one call of make_labels through the module namespace for each
// neighbour not yet in `visited`, in the order of node's list.
void make_labels_generic(PyObject* conn, int node, int label, PyObject* visited, PyObject* labels_obj,
                         const mv::ArrayView& labels) {
  mv::Ref node_obj = mv::new_int(node);
  visited_add(visited, node_obj.get());
  write_label(labels, node, label);
  mv::Ref neighbors = GW::to_numpy(conn, node);
  mv::ArrayView nv = mv::ArrayView::acquire(neighbors.get(), kIds, false);
  mv::Ref label_obj = mv::new_int(label);
  for (Py_ssize_t i = 0; i < nv.shape(0); ++i) {
    mv::Ref nb = mv::new_int(mv::low32(nv.get<int64_t>(i)));
    if (mv::check_int(PySet_Contains(visited, nb.get()))) continue;
    NestedCall nested;
    mv::call(mv::global(n_make_labels).get(), {conn, nb.get(), label_obj.get(), visited, labels_obj});
  }
}

PyObject* make_labels_body(PyObject*, mv::Args& a) {
  refuse_none(a, 0, "connections_sparse", TreecutGraph::tp_name);
  refuse_none(a, 4, "labels", "numpy.ndarray");
  const int node = static_cast<int>(a[1].i), label = static_cast<int>(a[2].i);
  if (mv::native_ok(a))
    make_labels_flat(a[0].obj, node, label, a[3].obj, a[4].view,
                     mv::native_ok(a, make_labels_storage) && of_kind(a[0].obj, mv::gw::INT64));
  else
    make_labels_generic(a[0].obj, node, label, a[3].obj, a[4].obj, a[4].view);
  Py_RETURN_NONE;
}

const mv::FuncSpec make_labels_spec = {
    "make_labels",
    "make_labels(GraphWrapper connections_sparse, int node, int label, set visited, ndarray labels)\n\n"
    "Gives `label` to `node` and to every vertex connected to it that is not yet in `visited`\n"
    "(a depth-first flood fill), changing `labels` and `visited` in place. Returns None.",
    make_labels_params,
    make_labels_body,
    {},
    make_labels_natives};

// ---------------------------------------------------------------------------------------------
// clusterize

constexpr mv::Param clusterize_params[] = {{"connections_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                           {"weights_sparse", mv::Kind::Typed, nullptr, &GW::type},
                                           {"labels", mv::Kind::NdArray, &kLabels}};
const mv::WrapperArg clusterize_pair[] = {{clusterize_params, "connections_sparse", GW::wrapper, true},
                                          {clusterize_params, "weights_sparse", GW::wrapper, true}};
const mv::Native clusterize_cut{kCut, {}, clusterize_pair};
const mv::Native* const clusterize_natives[] = {&clusterize_cut};

void remove_edge(PyObject* conn, PyObject* wts, int first, int second, int for_first, int for_second) {
  GW::pop(conn, first, for_first);
  GW::pop(conn, second, for_second);
  GW::pop(wts, first, for_first);
  GW::pop(wts, second, for_second);
}

// Native cut of the edge {first, second} of an exact pair: each end's position in the other's list, then
// the four pops.
void cut_native_edge(PyObject* conn, PyObject* wts, int first, int second) {
  mv::gw::Object* g = GW::raw(conn);
  const IdsOf ids{g};
  mv::gw::check_index(g, first);
  const int for_first = kernels::index_in(ids, first, second);
  if (for_first < 0) mv::raise(mv::fail(mv::Fault::NotInList, second));
  mv::gw::check_index(g, second);
  const int for_second = kernels::index_in(ids, second, first);
  if (for_second < 0) mv::raise(mv::fail(mv::Fault::NotInList, first));
  remove_edge(conn, wts, first, second, for_first, for_second);
}

// The native cut loop.  On a forest (the tree of prim_mst as it is being cut) the sub-graph is kept
// up to date from cut to cut (kernels::ForestCuts), provided the interpreter's recursion limit leaves room
// for the deepest search the generic path could make there (so that it could not have ended in
// RecursionError); otherwise, and to break a tie that only the path order decides, the sub-graph is
// searched in full, as the generic path does on every pass.
//
// The forest and the positions it names are kept across the polls, whose signal handlers may change
// the pair: every pass decides only after the guard found the pair as the loop left it.
void cut_loop_native(PyObject* conn, PyObject* wts, const mv::ArrayView& labels) {
  const IdsOf ids{GW::raw(conn)};
  const FloatsOf weights{GW::raw(wts)};
  mv::gw::ChangeGuard guard("clusterize", {ids.g, weights.g});
  NativeSubgraph full(ids.g, weights.g, labels_of(labels));
  kernels::ForestCuts<IdsOf, FloatsOf> forest;
  bool kept = forest.init(ids, weights, full.lab);
  if (kept) {
    // Deepest search on a forest: the nested calls of find_subgraph_with_labels, the exploration and
    // the search, then one per vertex along a path of the forest.
    NestedCall nested;
    kept = nesting_room(forest.diameter() + 8);
  }
  mv::SignalPoll poll;
  for (;;) {
    int first = -1, second = -1;
    size_t work = ids.g->count;
    bool found;
    if (!kept) {
      found = full.heaviest_edge(first, second, guard);
    } else {
      const auto next = forest.next(first, second);
      found =
          next == kernels::ForestCuts<IdsOf, FloatsOf>::Next::Cut ||
          (next == kernels::ForestCuts<IdsOf, FloatsOf>::Next::Ambiguous && full.heaviest_edge(first, second, guard));
    }
    guard.check();  // the last pass's poll, and nesting_room's before the first
    if (!found) break;
    cut_native_edge(conn, wts, first, second);
    guard.accept();  // the cut's own four pops
    if (kept) work = forest.cut(first, second);
    poll.tick(work);
  }
}

// Generic: true when every list of the sub-graph is empty.
bool all_empty(PyObject* paths) {
  mv::Ref it = mv::check(PyObject_GetIter(paths));
  bool empty = true;
  while (PyObject* arr = PyIter_Next(it.get())) {
    mv::Ref ar = mv::Ref::steal(arr);
    const Py_ssize_t len = PyObject_Length(ar.get());
    if (len < 0) throw mv::PyErr{};
    if (len > 0) empty = false;
  }
  if (PyErr_Occurred()) throw mv::PyErr{};
  return empty;
}

// Generic: the ends of the edge to cut, from pop_max on the sub-graph's weights.  When pop_max is this
// type's own, ties among the heaviest entries are settled by cutting the edge of the first of them
// in its scan order (the entry's vertex and the neighbour stored at the same place of `paths`).
std::pair<mv::Ref, mv::Ref> generic_cut_ends(PyObject* sub_w, PyObject* paths) {
  if (GW::is_instance(sub_w) && !GW::override_of(sub_w, n_pop_max, GW::fn_pop_max)) {
    const mv::gw::MaxScan m = mv::gw::scan_max(GW::raw(sub_w));
    GW::pop_max(sub_w);
    mv::gw::check_max_found(m.found);
    mv::Ref row = mv::check(PySequence_GetItem(paths, static_cast<Py_ssize_t>(m.first_v)));
    mv::Ref other = mv::check(PySequence_GetItem(row.get(), m.first_j));
    return {mv::new_int(m.first_v), mv::new_int(mv::as_int64(other.get()))};
  }
  mv::Ref res = GW::is_instance(sub_w) ? GW::pop_max(sub_w) : mv::call_method(sub_w, n_pop_max, {});
  std::vector<mv::Ref> ends = mv::unpack(res.get(), 2);
  return {ends[0], ends[1]};
}

// Generic: the positions of the two ends in each other's lists, then the four pops.  A `pop` override
// that leaves the pair's own storage as it was, while the search reads that storage, would let every
// later pass find and "cut" the same edge without end: refused.
void generic_cut(PyObject* conn, PyObject* wts, PyObject* first_obj, PyObject* second_obj) {
  const long long first = mv::as_int64(first_obj), second = mv::as_int64(second_obj);
  mv::Ref row1 = mv::check(PySequence_List(GW::to_numpy(conn, first).get()));
  mv::Ref pos1 = mv::call_method(row1.get(), n_index, {second_obj});
  mv::Ref row2 = mv::check(PySequence_List(GW::to_numpy(conn, second).get()));
  mv::Ref pos2 = mv::call_method(row2.get(), n_index, {first_obj});
  mv::gw::Object* g = GW::raw(conn);
  const bool storage_read = !GW::override_of(conn, n_to_numpy, GW::fn_to_numpy) &&
                            static_cast<bool>(GW::override_of(conn, n_pop, GW::fn_pop));
  auto stored = [g] {
    long long total = 0;
    for (unsigned long long i = 0; i < g->count; ++i) total += g->slots[i].size;
    return total;
  };
  const long long before = storage_read ? stored() : 0;
  // Converted one after another, left to right, so that the first failing conversion is the one raised
  // (the order of a call's own arguments is up to the compiler).
  const int a = mv::as_int(first_obj), b = mv::as_int(second_obj), for_a = mv::as_int(pos1.get()),
            for_b = mv::as_int(pos2.get());
  remove_edge(conn, wts, a, b, for_a, for_b);
  if (storage_read && stored() >= before)
    mv::raisef(PyExc_RuntimeError,
               "pop removed nothing from connections_sparse while cutting the edge {%lld, %lld}: the cut cannot "
               "make progress",
               first, second);
}

// The generic cut loop: each pass calls find_subgraph_with_labels through the module namespace, reads
// the sub-graph's lists with to_numpy_all, and stops when they are all empty; otherwise it cuts the edge
// that pop_max names on the sub-graph's weights.
void cut_loop_generic(PyObject* conn, PyObject* wts, PyObject* labels_obj) {
  for (;;) {
    mv::Ref sub;
    {
      NestedCall nested;
      sub = mv::call(mv::global(n_find_subgraph).get(), {conn, wts, labels_obj});
    }
    std::vector<mv::Ref> pair = mv::unpack(sub.get(), 2);
    mv::Ref paths = mv::call_method(pair[0].get(), n_to_numpy_all, {});
    if (all_empty(paths.get())) break;
    auto [first_obj, second_obj] = generic_cut_ends(pair[1].get(), paths.get());
    generic_cut(conn, wts, first_obj.get(), second_obj.get());
  }
}

// Label groups in order of first appearance, each the ascending list of its vertices.
std::vector<std::vector<int>> label_groups(const mv::ArrayView& labels) {
  std::vector<int> keys;
  std::vector<std::vector<int>> groups;
  for (Py_ssize_t i = 0; i < labels.shape(0); ++i) {
    const int label = labels.get<int8_t>(i);
    if (label == -1) continue;
    size_t k = 0;
    while (k < keys.size() && keys[k] != label) ++k;
    if (k == keys.size()) {
      keys.push_back(label);
      groups.emplace_back();
    }
    groups[k].push_back(static_cast<int>(i));
  }
  return groups;
}

// Chaining: consecutive vertices of each group joined by an edge of weight 1, both directions.
void chain_groups(PyObject* conn, PyObject* wts, const std::vector<std::vector<int>>& groups) {
  for (const std::vector<int>& group : groups) {
    for (size_t i = 0; i + 1 < group.size(); ++i) {
      const long long s = group[i], e = group[i + 1];
      GW::append(conn, s, e);
      GW::append(conn, e, s);
      GW::append(wts, s, 1LL);
      GW::append(wts, e, 1LL);
    }
  }
}

// Spreading, native: the flood fill of make_labels from each group's first vertex, over the pair's
// own storage.
void spread_native(PyObject* conn, const std::vector<std::vector<int>>& groups, PyObject* new_labels) {
  if (groups.empty()) return;
  mv::ArrayView nl = mv::ArrayView::acquire(new_labels, kLabelsW, false);
  std::vector<uint8_t> marks(static_cast<size_t>(nl.shape(0)), 0);
  std::vector<int32_t> touched;
  const mv::gw::ChangeGuard guard("clusterize", {GW::raw(conn)});
  for (const std::vector<int>& group : groups) {
    const int node = group.front();
    if (node >= nl.shape(0)) mv::raise_out_of_bounds(0);
    const int8_t label = nl.get<int8_t>(node);
    NestedCall nested;  // the call of make_labels
    guard.check();
    mv::check(kernels::flood(IdsOf{GW::raw(conn)}, nl.data(), nl.stride(0), nl.shape(0), node, label, marks, touched,
                             native_poll));
  }
}

// Spreading, generic: make_labels through the module namespace from each group's first vertex.
void spread_generic(PyObject* conn, const std::vector<std::vector<int>>& groups, PyObject* new_labels) {
  for (const std::vector<int>& group : groups) {
    const int node = group.front();
    mv::ArrayView nl = mv::ArrayView::acquire(new_labels, kLabels, false);
    mv::Ref node_obj = mv::new_int(node);
    mv::Ref label_obj = mv::new_int(label_at(nl, node));
    mv::Ref visited = mv::check(PySet_New(nullptr));
    NestedCall nested;
    mv::call_kw(mv::global(n_make_labels).get(), {conn, node_obj.get(), label_obj.get()},
                {{"visited", visited.get()}, {"labels", new_labels}});
  }
}

PyObject* clusterize_body(PyObject*, mv::Args& a) {
  refuse_none(a, 0, "connections_sparse", TreecutGraph::tp_name);
  refuse_none(a, 1, "weights_sparse", TreecutGraph::tp_name);
  if (a[2].obj == Py_None) mv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
  PyObject* conn = a[0].obj;
  PyObject* wts = a[1].obj;
  PyObject* labels_obj = a[2].obj;
  const mv::ArrayView& labels = a[2].view;

  const bool native = mv::native_ok(a) && of_kind(conn, mv::gw::INT64) && of_kind(wts, mv::gw::FLOAT32);
  if (native)
    cut_loop_native(conn, wts, labels);
  else
    cut_loop_generic(conn, wts, labels_obj);

  const std::vector<std::vector<int>> groups = label_groups(labels);
  chain_groups(conn, wts, groups);
  mv::Ref new_labels = mv::call_method(labels_obj, n_copy, {});
  if (native)
    spread_native(conn, groups, new_labels.get());
  else
    spread_generic(conn, groups, new_labels.get());
  return mv::make_tuple(conn, wts, new_labels.get()).release();
}

const mv::FuncSpec clusterize_spec = {
    "clusterize",
    "clusterize(GraphWrapper connections_sparse, GraphWrapper weights_sparse, ndarray labels)\n\n"
    "Cuts the heaviest edge on the paths between differently labeled nodes, one edge at a time, until\n"
    "those nodes are separated; then connects the nodes of equal labels with edges of weight 1 and\n"
    "gives each label to everything connected to it.\n\n"
    "Parameters: connections_sparse, weights_sparse: the graph pair (for instance from prim_mst),\n"
    "changed in place; labels: int8 labels, -1 for unlabeled points, not changed.\n\n"
    "Returns (connections_sparse, weights_sparse, new_labels).",
    clusterize_params,
    clusterize_body,
    {},
    clusterize_natives};

// ---------------------------------------------------------------------------------------------

void module_body() {
  GW::ready_and_bind();
  mv::bind("np", mv::import_module("numpy"));
  mv::bind("pdist", mv::import_from("scipy.spatial.distance", "pdist"));
  mv::bind("squareform", mv::import_from("scipy.spatial.distance", "squareform"));
  mv::bind("heappop", mv::import_from("heapq", "heappop"));
  mv::bind("heappush", mv::import_from("heapq", "heappush"));
  mv::bind_function(prim_mst_spec);
  mv::bind_function(find_all_spec);
  mv::bind_function(explore_spec);
  mv::bind_function(find_subgraph_spec);
  mv::bind_function(make_labels_spec);
  mv::bind_function(clusterize_spec);
}

}  // namespace

MV_MODULE(treecut, "morvane_beta.algorithms.src.algorithm1.binaries.treecut", module_body)
