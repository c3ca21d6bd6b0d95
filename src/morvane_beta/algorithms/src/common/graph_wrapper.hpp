// GraphWrapper: a fixed number of per-vertex arrays of int64 vertex ids or float32 weights, with a
// per-vertex capacity of 3 x max_size elements and, for int64 wrappers built with lookup_opt, one hash
// set per vertex of every value appended (membership in constant time).
//
// One definition, two types: `treecut` instantiates it with pop/pop_max, `pairgraph` without.  Each
// instantiation is a distinct static type, so each module's typed parameters refuse the other's objects.
//
// Storage grows with the entries stored, never beyond the capacity; what callers see (the capacity
// limit, the order of entries, the copies that to_numpy returns) does not depend on it.
#pragma once
#include "support.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace mv::gw {

enum DataType : int { INT64 = 0, FLOAT32 = 1 };

// Open-addressing set of int64 values; INT64_MIN marks an empty slot and is tracked apart.
class Int64Set {
 public:
  Int64Set() noexcept = default;
  Int64Set(const Int64Set&) = delete;
  Int64Set& operator=(const Int64Set&) = delete;
  ~Int64Set() { std::free(slots_); }

  bool contains(long long v) const noexcept {
    if (v == kEmpty) return has_empty_;
    if (!slots_) return false;
    size_t m = cap_ - 1;
    for (size_t i = hash(v) & m;; i = (i + 1) & m) {
      if (slots_[i] == v) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // Asks the processor to fetch the slot where a lookup of `v` starts (a hint only).
  void prefetch(long long v) const noexcept {
    if (!slots_) return;
    mv::prefetch(slots_ + (hash(v) & (cap_ - 1)));
  }
  // Returns false when memory runs out (the set is unchanged then).
  bool insert(long long v) noexcept {
    if (v == kEmpty) {
      has_empty_ = true;
      return true;
    }
    if ((used_ + 1) * 4 > cap_ * 3 && !grow()) return false;
    size_t m = cap_ - 1;
    for (size_t i = hash(v) & m;; i = (i + 1) & m) {
      if (slots_[i] == v) return true;
      if (slots_[i] == kEmpty) {
        slots_[i] = v;
        ++used_;
        return true;
      }
    }
  }

 private:
  static constexpr long long kEmpty = LLONG_MIN;
  static size_t hash(long long v) noexcept {
    unsigned long long x = static_cast<unsigned long long>(v);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  bool grow() noexcept {
    size_t ncap = cap_ ? cap_ * 2 : 8;
    auto* ns = static_cast<long long*>(std::malloc(ncap * sizeof(long long)));
    if (!ns) return false;
    for (size_t i = 0; i < ncap; ++i) ns[i] = kEmpty;
    size_t m = ncap - 1;
    for (size_t i = 0; i < cap_; ++i) {
      long long v = slots_[i];
      if (v == kEmpty) continue;
      size_t j = hash(v) & m;
      while (ns[j] != kEmpty) j = (j + 1) & m;
      ns[j] = v;
    }
    std::free(slots_);
    slots_ = ns;
    cap_ = ncap;
    return true;
  }
  long long* slots_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  bool has_empty_ = false;
};

// One vertex's array.
struct Slot {
  void* data = nullptr;
  int size = 0;
  int cap = 0;  // allocated elements
};

struct Object {
  PyObject_HEAD Slot* slots;  // `_count` arrays
  Int64Set* sets;             // lookup sets, or nullptr
  int lookup;                 // truth value of lookup_opt
  unsigned long long count;
  int dtype;
  int max_size;  // per-vertex capacity: 3 x the constructor's max_size
  // One block shared by the vertices' arrays of a wrapper that a native path filled at once
  // (size_all_exact), or nullptr.  A vertex whose array lies in it moves to storage of its own when
  // it grows; only arrays outside it are freed one by one.
  char* arena;
  size_t arena_bytes;
  // Bumped by every operation that changes a vertex's entries (append, pop, pop_max, size_all_exact),
  // whether called from Python or from a module's own code: what a ChangeGuard compares.
  unsigned long long changes;
};

inline size_t elem_size(int dtype) { return dtype == INT64 ? sizeof(long long) : sizeof(float); }

inline bool in_arena(const Object* g, const void* p) noexcept {
  const char* c = static_cast<const char*>(p);
  return g->arena && c >= g->arena && c < g->arena + g->arena_bytes;
}

// Makes room for one more element in vertex `s` of `g`; false when memory runs out.
inline bool reserve_one(Object* g, Slot& s) {
  if (s.size < s.cap) return true;
  long long ncap = s.cap ? static_cast<long long>(s.cap) * 2 : 4;
  if (ncap > g->max_size) ncap = g->max_size;
  const size_t es = elem_size(g->dtype);
  void* nd;
  if (in_arena(g, s.data)) {
    nd = std::malloc(static_cast<size_t>(ncap) * es);
    if (!nd) return false;
    std::memcpy(nd, s.data, static_cast<size_t>(s.size) * es);
  } else {
    nd = std::realloc(s.data, static_cast<size_t>(ncap) * es);
    if (!nd) return false;
  }
  s.data = nd;
  s.cap = static_cast<int>(ncap);
  return true;
}

// Gives every vertex of a wrapper that holds no entries yet exactly sizes[i] entries (size and
// capacity), all in one block, for the caller to write in place through ints / floats.  Each size
// lies in 0 .. the capacity; a vertex of size 0 keeps no storage.  The vertices' entries lie one
// after another in vertex order from the returned address (nullptr when there are none), so they
// can also be written in that order through one cursor.
//
// `spare`, when given, is a block from std::malloc of `spare_bytes` bytes that the caller no longer
// needs: the wrapper takes it over (and frees it in any case) and, when it is large enough, keeps it
// cut to size instead of a fresh block, which spares the first touch of fresh pages.
inline void* size_all_exact(Object* g, const int* sizes, void* spare = nullptr, size_t spare_bytes = 0) {
  struct Spare {
    void* p;
    ~Spare() { std::free(p); }
  } owned{spare};
  if (g->arena) throw std::logic_error("size_all_exact on a wrapper that already has its block");
  ++g->changes;
  size_t total = 0;
  for (unsigned long long i = 0; i < g->count; ++i) total += static_cast<size_t>(sizes[i]);
  if (total == 0) return nullptr;
  const size_t es = elem_size(g->dtype);
  char* block;
  size_t block_bytes = total * es;
  void* kept = spare && spare_bytes >= block_bytes ? std::realloc(spare, block_bytes) : nullptr;  // shrinks in place
  if (kept) {
    block = static_cast<char*>(kept);
    owned.p = nullptr;
  } else {
    block = static_cast<char*>(std::malloc(block_bytes));
    if (!block) throw std::bad_alloc();
  }
  g->arena = block;
  g->arena_bytes = block_bytes;
  size_t off = 0;
  for (unsigned long long i = 0; i < g->count; ++i) {
    Slot& s = g->slots[i];
    std::free(s.data);
    if (sizes[i] == 0) {
      s.data = nullptr;
      s.size = s.cap = 0;
      continue;
    }
    s.data = block + off;
    s.size = s.cap = sizes[i];
    off += static_cast<size_t>(sizes[i]) * es;
  }
  return block;
}

// The storage of `o`, a wrapper that a native declaration accepted (mv::native_ok), when its element
// kind is `dtype`; nullptr for the other kind (left to the generic path, which fails as its calls do).
inline Object* storage(PyObject* o, int dtype) {
  auto* g = reinterpret_cast<Object*>(o);
  return g->dtype == dtype ? g : nullptr;
}

inline long long* ints(Object* g, unsigned long long i) { return static_cast<long long*>(g->slots[i].data); }
inline float* floats(Object* g, unsigned long long i) { return static_cast<float*>(g->slots[i].data); }

[[noreturn]] inline void raise_index() { raise(fail(Fault::InvalidArrayIndex)); }

inline void check_index(Object* g, long long index) {
  if (index < 0 || static_cast<unsigned long long>(index) >= g->count) raise_index();
}

// ---- the operations themselves, on the object's own storage -------------------------------------

inline void append_int(Object* g, long long index, long long v) {
  Slot& s = g->slots[index];
  if (!reserve_one(g, s)) throw std::bad_alloc();
  if (g->sets && !g->sets[index].insert(v)) throw std::bad_alloc();
  static_cast<long long*>(s.data)[s.size++] = v;
  ++g->changes;
}

inline void append_float(Object* g, long long index, float v) {
  Slot& s = g->slots[index];
  if (!reserve_one(g, s)) throw std::bad_alloc();
  static_cast<float*>(s.data)[s.size++] = v;
  ++g->changes;
}

// append(index, value): index, then capacity, then the value's conversion.  The conversion may run
// Python code (__float__, __int__) that fills the same vertex, so the capacity is tested again after it.
inline void append_object(Object* g, long long index, PyObject* value) {
  auto check_capacity = [g, index] {
    if (g->slots[index].size >= g->max_size) raise(fail(Fault::ArrayFull));
  };
  check_index(g, index);
  check_capacity();
  if (g->dtype == FLOAT32) {
    const double d = as_double(value);
    check_capacity();
    append_float(g, index, static_cast<float>(d));
  } else {
    const long long v = as_int64(value);
    check_capacity();
    append_int(g, index, v);
  }
}

// The capacity test of append on its own (for native paths that append C values).
inline void check_room(Object* g, long long index) {
  check_index(g, index);
  if (g->slots[index].size >= g->max_size) raise(fail(Fault::ArrayFull));
}

inline bool contains_value(Object* g, long long index, long long value) {
  check_index(g, index);
  if (g->dtype != INT64) raise(PyExc_TypeError, "Membership check only supported for int64 arrays");
  if (!g->sets) raise(PyExc_TypeError, "Membership check needs a GraphWrapper built with lookup_opt=True");
  return g->sets[index].contains(value);
}

inline Ref pop_at(Object* g, int list_index, int element_index) {
  if (list_index < 0 || static_cast<unsigned long long>(list_index) >= g->count)
    raise(PyExc_IndexError, "List index out of range");
  Slot& s = g->slots[list_index];
  if (s.size == 0) raise(PyExc_IndexError, "Cannot pop from an empty sublist");
  if (element_index < 0 || element_index >= s.size) raise(PyExc_IndexError, "Element index out of range");
  Ref removed;
  size_t es = elem_size(g->dtype);
  char* base = static_cast<char*>(s.data);
  if (g->dtype == INT64)
    removed = new_int(static_cast<long long*>(s.data)[element_index]);
  else
    removed = new_float(static_cast<double>(static_cast<float*>(s.data)[element_index]));
  std::memmove(base + element_index * es, base + (element_index + 1) * es, (s.size - element_index - 1) * es);
  --s.size;
  ++g->changes;
  return removed;
}

// pop_max's scan for the heaviest entries: vertices in ascending order, each list front to back; an
// entry counts when its weight is at least -1.0 (NaN never counts).  Keeps the largest counted weight,
// the first two entries holding it (vertex, and position of the first) and how many entries hold it.
struct MaxScan {
  float best = -1.0f;
  long long first_v = -1, second_v = -1;
  int first_j = -1;
  size_t found = 0;
  void add(long long v, int j, float w) noexcept {
    if (w > best) {
      best = w;
      first_v = v;
      first_j = j;
      found = 1;
    } else if (w == best) {
      if (found == 0) {
        first_v = v;
        first_j = j;
      } else if (found == 1) {
        second_v = v;
      }
      ++found;
    }
  }
};

// The scan over a wrapper's own storage (an INT64 wrapper holds no weights: nothing counts).
inline MaxScan scan_max(const Object* g) noexcept {
  MaxScan m;
  if (g->dtype != FLOAT32) return m;
  for (unsigned long long i = 0; i < g->count; ++i) {
    const Slot& s = g->slots[i];
    const float* d = static_cast<const float*>(s.data);
    for (int j = 0; j < s.size; ++j) m.add(static_cast<long long>(i), j, d[j]);
  }
  return m;
}

// pop_max's refusal when fewer than two entries hold the largest weight.
inline void check_max_found(size_t found) {
  if (found == 0) raise(PyExc_ValueError, "All sub-arrays are empty, cannot pop max");
  if (found == 1) raise(PyExc_ValueError, "The largest value occurs only once, cannot pop max");
}

// Removes every entry holding the largest weight (at least -1.0, NaN never) and returns the vertices
// of the first two such entries in scan order.
inline std::pair<long long, long long> pop_max_entries(Object* g) {
  const MaxScan m = scan_max(g);
  check_max_found(m.found);
  ++g->changes;
  for (unsigned long long i = 0; i < g->count; ++i) {
    Slot& s = g->slots[i];
    float* d = static_cast<float*>(s.data);
    int w = 0;
    for (int j = 0; j < s.size; ++j)
      if (!(d[j] == m.best)) d[w++] = d[j];
    s.size = w;
  }
  return {m.first_v, m.second_v};
}

// ---- native loops over the storage while Python code may run -------------------------------------

// Watches the entries of the wrappers a native loop reads (at most four; null pointers are skipped)
// while the loop keeps state derived from them (positions in lists, sizes, a sub-graph) across
// moments where Python code may run: the signal handlers a poll runs, a call into Python.  It notes
// each wrapper's change counter; `check()` raises RuntimeError "GraphWrapper changed during <function>"
// once any of them has moved, as Python refuses a dict that changes size during iteration.  The
// loop's own changes, made with no Python code in between, are taken in by `accept()`.
//
// Guards nest with the calls (a handler may call another native function); the innermost one of the
// thread answers `current_ok()`, for poll callbacks that report failure instead of throwing.
class ChangeGuard {
 public:
  ChangeGuard(const char* function, std::initializer_list<Object*> watched) : function_(function), outer_(innermost_) {
    for (Object* g : watched) {
      if (!g) continue;
      if (count_ == kMax) throw std::logic_error("ChangeGuard watches at most four wrappers");
      watched_[count_] = g;
      seen_[count_++] = g->changes;
    }
    innermost_ = this;
  }
  ~ChangeGuard() { innermost_ = outer_; }
  ChangeGuard(const ChangeGuard&) = delete;
  ChangeGuard& operator=(const ChangeGuard&) = delete;

  bool changed() const noexcept {
    for (int k = 0; k < count_; ++k)
      if (watched_[k]->changes != seen_[k]) return true;
    return false;
  }
  void check() const {
    if (!changed()) return;
    set_error();
    throw PyErr{};
  }
  void accept() noexcept {
    for (int k = 0; k < count_; ++k) seen_[k] = watched_[k]->changes;
  }
  // False, with the RuntimeError set, when the thread's innermost guard sees a change.
  static bool current_ok() noexcept {
    const ChangeGuard* g = innermost_;
    if (!g || !g->changed()) return true;
    g->set_error();
    return false;
  }

 private:
  void set_error() const noexcept { PyErr_Format(PyExc_RuntimeError, "GraphWrapper changed during %s", function_); }

  static constexpr int kMax = 4;
  static inline thread_local const ChangeGuard* innermost_ = nullptr;
  const char* function_;
  const ChangeGuard* outer_;
  Object* watched_[kMax] = {};
  unsigned long long seen_[kMax] = {};
  int count_ = 0;
};

// The element types of to_numpy's copies, as attributes of `np`.
inline const Attr np_int64(n_numpy, "int64"), np_float32(n_numpy, "float32");

// Copy of vertex `index`'s entries as a new NumPy array made with `np.empty(size, dtype=...)`, `np`
// looked up in the defining module's namespace (mv::np_array: made directly while `np`, `np.empty` and
// the element type are NumPy's own).
inline Ref to_numpy_copy(Object* g, long long index) {
  check_index(g, index);
  const Slot& s = g->slots[index];
  const size_t bytes = static_cast<size_t>(s.size) * elem_size(g->dtype);
  bool direct = false;
  Ref arr = np_array(NpMake::Empty, s.size, g->dtype == INT64 ? NPY_INT64 : NPY_FLOAT32,
                     g->dtype == INT64 ? np_int64 : np_float32, 0, &direct);
  if (direct) {
    if (bytes) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), s.data, bytes);
    return arr;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(arr.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) throw PyErr{};
  if (static_cast<size_t>(view.len) < bytes) {
    PyBuffer_Release(&view);
    raise(PyExc_ValueError, "np.empty returned an array too small for the entries");
  }
  if (bytes) std::memcpy(view.buf, g->slots[index].data, bytes);
  PyBuffer_Release(&view);
  return arr;
}

// ---- one module's type, read by the others ------------------------------------------------------

// True while to_numpy copies without running Python code: the module's `np`, `np.empty` and both
// element types are NumPy's own (what mv::np_array needs to make the copies directly).
inline bool copies_natively() { return np_direct(NpMake::Empty, np_int64) && np_float32.same(); }

// What pairgraph leaves for the modules that read its graph pair (pairgraph_bfs, pairgraph_connect,
// pairgraph_lp): its GraphWrapper type, and pairgraph's own test of whether its `to_numpy` copies
// without running Python code (1, 0, or -1 with an exception set).  Kept like the shared function
// type, as a capsule in the interpreter's state dictionary under a tag that mixes the layout of
// everything a reader touches (this record, `Object`, `Slot`, `Int64Set`); modules built from another
// layout see another tag and read the pair through its methods.  Bump kWrapperLayoutVersion when a
// field keeps its place but changes meaning (the lookup sets' hashing included).
struct SharedType {
  PyTypeObject* type;
  int (*copies_natively)() noexcept;
};

constexpr uint64_t kWrapperLayoutVersion = 2;

constexpr uint64_t wrapper_layout_hash() {
  const uint64_t parts[] = {
      kWrapperLayoutVersion,  // raised when a field keeps its place but changes meaning
      sizeof(SharedType),
      offsetof(SharedType, type),
      offsetof(SharedType, copies_natively),
      sizeof(Object),
      offsetof(Object, slots),
      offsetof(Object, sets),
      offsetof(Object, lookup),
      offsetof(Object, count),
      offsetof(Object, dtype),
      offsetof(Object, max_size),
      offsetof(Object, arena),
      offsetof(Object, arena_bytes),
      offsetof(Object, changes),
      sizeof(Slot),
      offsetof(Slot, data),
      offsetof(Slot, size),
      offsetof(Slot, cap),
      sizeof(Int64Set),
  };
  return detail::fnv1a(parts);
}

inline constexpr detail::LayoutTag kSharedTypeTag =
    detail::make_layout_tag("morvane_beta.pairgraph_wrapper.", wrapper_layout_hash());

// copies_natively() for another library: no exception crosses the boundary.  After a start-up that
// failed (the module gone) nothing copies natively.
inline int copies_natively_shared() noexcept {
  if (!g_module) return 0;
  try {
    return copies_natively() ? 1 : 0;
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    return -1;
  }
}

// Leaves `type` in the interpreter's state dictionary, with this module's copies_natively().
inline void share_type(PyTypeObject* type) {
  static SharedType shared{};  // a strong reference to the type, kept for the life of the process
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!state) raise(PyExc_RuntimeError, "no interpreter state dictionary to keep the shared GraphWrapper type in");
  if (!original(n_numpy)) raise(PyExc_RuntimeError, "`np` must be bound before the GraphWrapper type is shared");
  Ref capsule = check(PyCapsule_New(&shared, kSharedTypeTag.text, nullptr));
  Ref key = new_str(kSharedTypeTag.text);
  Py_INCREF(type);
  Py_XDECREF(reinterpret_cast<PyObject*>(shared.type));
  shared = {type, copies_natively_shared};
  check_int(PyDict_SetItem(state, key.get(), capsule.get()));
}

// What share_type left, or nullptr while nothing of this layout is there (the defining module not
// imported yet).  Once found it is kept.
inline const SharedType* shared_type() {
  static const SharedType* found = nullptr;
  if (found) return found;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!state) return nullptr;
  static const Name key(kSharedTypeTag.text);
  PyObject* kept = PyDict_GetItemWithError(state, key.get());  // borrowed
  if (!kept) {
    if (PyErr_Occurred()) throw PyErr{};
    return nullptr;
  }
  if (!PyCapsule_IsValid(kept, kSharedTypeTag.text)) return nullptr;
  found = static_cast<const SharedType*>(PyCapsule_GetPointer(kept, kSharedTypeTag.text));
  return found;
}

// ---- the Python type ---------------------------------------------------------------------------

// Traits: `static constexpr const char* tp_name`, `static constexpr bool with_pop`.
template <class Traits>
struct Type {
  static inline PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  // The function objects of the virtual operations, as stored in the type's dict.
  static inline PyObject* fn_append = nullptr;
  static inline PyObject* fn_pop_max = nullptr;
  static inline PyObject* fn_pop = nullptr;
  static inline PyObject* fn_contains = nullptr;
  static inline PyObject* fn_to_numpy = nullptr;

  static Object* raw(PyObject* o) { return reinterpret_cast<Object*>(o); }
  static bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, &type); }

  // The type as native declarations name it (`mv::WrapperArg{params, "name", GW::wrapper, copies}`):
  // the module's own type, whose to_numpy copies natively while the module's `np` is NumPy.
  static PyTypeObject* own_type() { return &type; }
  static constexpr WrapperType wrapper = {own_type, copies_natively, true, &type};

  // Leaves the type for the other modules of the package (mv::gw::share_type); after `np` is bound.
  static void share() { share_type(&type); }

  // For an instance of a Python subclass: the override of `name`, or an empty Ref when the method
  // resolves to this type's own implementation `fn` (calls made on behalf of the generic path honour
  // overrides through this).
  static Ref override_of(PyObject* o, const Name& name, PyObject* fn) {
    if (Py_TYPE(o) == &type) return Ref();
    Ref attr = getattr(o, name);
    if (PyMethod_Check(attr.get()) && PyMethod_GET_FUNCTION(attr.get()) == fn && PyMethod_GET_SELF(attr.get()) == o)
      return Ref();
    return attr;
  }

  // ---- calls from the module's own code: the native operation, or a Python override ----

  // A Python override of `append` on `o`, called with (index, make_value()); false when there is none.
  template <class MakeValue>
  static bool append_overridden(PyObject* o, long long index, MakeValue&& make_value) {
    static const Name n("append");
    Ref ov = override_of(o, n, fn_append);
    if (!ov) return false;
    Ref i = new_int(index);
    Ref v = make_value();
    call(ov.get(), {i.get(), v.get()});
    return true;
  }
  static void append(PyObject* o, long long index, PyObject* value) {
    if (append_overridden(o, index, [&] { return Ref::borrow(value); })) return;
    append_object(raw(o), index, value);
  }
  static void append(PyObject* o, long long index, long long value) {
    if (append_overridden(o, index, [&] { return new_int(value); })) return;
    Object* g = raw(o);
    check_room(g, index);
    if (g->dtype == FLOAT32)
      append_float(g, index, static_cast<float>(value));
    else
      append_int(g, index, value);
  }
  static void append(PyObject* o, long long index, double value) {
    if (append_overridden(o, index, [&] { return new_float(value); })) return;
    Object* g = raw(o);
    check_room(g, index);
    if (g->dtype == FLOAT32) {
      append_float(g, index, static_cast<float>(value));
    } else {
      Ref v = new_float(value);
      append_int(g, index, as_int64(v.get()));
    }
  }
  static bool contains(PyObject* o, long long index, long long value) {
    static const Name n("contains");
    if (Ref ov = override_of(o, n, fn_contains)) {
      Ref i = new_int(index), v = new_int(value);
      Ref r = call(ov.get(), {i.get(), v.get()});
      return as_bool(r.get());
    }
    return contains_value(raw(o), index, value);
  }
  static Ref to_numpy(PyObject* o, long long index) {
    static const Name n("to_numpy");
    if (Ref ov = override_of(o, n, fn_to_numpy)) {
      Ref i = new_int(index);
      return call(ov.get(), {i.get()});
    }
    return to_numpy_copy(raw(o), index);
  }
  // pop and pop_max return what the operation (or its override) returns.
  static Ref pop(PyObject* o, int list_index, int element_index) {
    static const Name n("pop");
    if (Ref ov = override_of(o, n, fn_pop)) {
      Ref a = new_int(list_index), b = new_int(element_index);
      return call(ov.get(), {a.get(), b.get()});
    }
    return pop_at(raw(o), list_index, element_index);
  }
  static Ref pop_max(PyObject* o) {
    static const Name n("pop_max");
    if (Ref ov = override_of(o, n, fn_pop_max)) return call(ov.get(), {});
    auto [a, b] = pop_max_entries(raw(o));
    Ref x = new_int(a), y = new_int(b);
    return make_tuple(x.get(), y.get());
  }

  // A new wrapper of this type (never a subclass).
  static Ref create(unsigned long long count, int dtype, int max_size, bool lookup) {
    Ref obj = Ref::steal(type.tp_alloc(&type, 0));
    construct(raw(obj.get()), count, dtype, static_cast<long long>(max_size), lookup);
    return obj;
  }

  // ---- construction and destruction ----

  // Starts from an empty object, so that releasing it is safe whatever fails below.
  static void construct(Object* g, unsigned long long count, int dtype, long long max_size, bool lookup) {
    g->slots = nullptr;
    g->sets = nullptr;
    g->count = 0;
    g->arena = nullptr;
    g->arena_bytes = 0;
    g->changes = 0;
    long long cap = 3 * max_size;
    if (cap > INT_MAX || cap < INT_MIN)
      raise(PyExc_OverflowError, "max_size too large: 3 x max_size must fit in a 32-bit signed integer");
    if (count > 0 && dtype != INT64 && dtype != FLOAT32) raise(PyExc_ValueError, "Unsupported data type");
    if (count > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / sizeof(Slot)) throw std::bad_alloc();
    g->lookup = lookup ? 1 : 0;
    g->dtype = dtype;
    g->max_size = static_cast<int>(cap);
    if (count) {
      g->slots = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
      if (!g->slots) throw std::bad_alloc();
      if (dtype == INT64 && lookup) {
        g->sets = new (std::nothrow) Int64Set[count];
        if (!g->sets) {
          std::free(g->slots);
          g->slots = nullptr;
          throw std::bad_alloc();
        }
      }
    }
    g->count = count;
  }

  static void release(Object* g) noexcept {
    if (g->slots) {
      for (unsigned long long i = 0; i < g->count; ++i)
        if (!in_arena(g, g->slots[i].data)) std::free(g->slots[i].data);
      std::free(g->slots);
    }
    std::free(g->arena);
    delete[] g->sets;
    g->arena = nullptr;
    g->arena_bytes = 0;
    g->slots = nullptr;
    g->sets = nullptr;
    g->count = 0;
  }

  static void tp_dealloc(PyObject* o) noexcept {
    release(raw(o));
    Py_TYPE(o)->tp_free(o);
  }

  static inline const Param ctor_params[] = {{"count", Kind::SizeT},
                                             {"dtype", Kind::Enum32, nullptr, nullptr, "DataType"},
                                             {"max_size", Kind::Int},
                                             {"lookup_opt"}};
  static inline const DefaultValue ctor_defaults[] = {dfalse()};
  static inline const FuncSpec ctor_spec = {"__cinit__", nullptr, ctor_params, nullptr, ctor_defaults};
  static inline PyObject* ctor_defaults_tuple = nullptr;

  static PyObject* tp_new(PyTypeObject* sub, PyObject* args, PyObject* kwds) noexcept {
    return guard([&]() -> PyObject* {
      Py_ssize_t nargs = PyTuple_GET_SIZE(args);
      std::vector<PyObject*> names, values;
      // The keyword dict may be emptied by Python code that runs below (a finalizer, an argument's
      // __int__): its keys and values are held.
      std::vector<Ref> held;
      if (kwds) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwds, &pos, &k, &v)) {
          if (!PyUnicode_Check(k)) raise(PyExc_TypeError, "keywords must be strings");
          held.push_back(Ref::borrow(k));
          held.push_back(Ref::borrow(v));
          names.push_back(k);
          values.push_back(v);
        }
      }
      Ref kwnames;
      if (!names.empty()) {
        kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        for (size_t i = 0; i < names.size(); ++i) {
          Py_INCREF(names[i]);
          PyTuple_SET_ITEM(kwnames.get(), i, names[i]);
        }
      }
      Args a;
      bind_args(ctor_spec, ctor_defaults_tuple, &PyTuple_GET_ITEM(args, 0), nargs, kwnames.get(), values.data(), a);
      convert_args(ctor_spec, a);
      bool lookup = as_bool(a[3].obj);
      Ref obj = Ref::steal(sub->tp_alloc(sub, 0));
      construct(raw(obj.get()), a[0].u, static_cast<int>(a[1].i), a[2].i, lookup);
      return obj.release();
    });
  }

  // ---- methods as seen from Python ----

  // Called from Python (also through super() in an override): always this type's own operation.
  static PyObject* m_append(PyObject* self, Args& a) {
    append_object(raw(self), a[0].i, a[1].obj);
    Py_RETURN_NONE;
  }
  static PyObject* m_contains(PyObject* self, Args& a) {
    return new_bool(contains_value(raw(self), a[0].i, a[1].i)).release();
  }
  static PyObject* m_to_numpy(PyObject* self, Args& a) { return to_numpy_copy(raw(self), a[0].i).release(); }
  static PyObject* m_to_numpy_all(PyObject* self, Args&) {
    Object* g = raw(self);
    Ref result = mv::check(PyList_New(0));
    for (unsigned long long i = 0; i < g->count; ++i) {
      Ref arr = to_numpy(self, static_cast<long long>(i));
      check_int(PyList_Append(result.get(), arr.get()));
    }
    return result.release();
  }
  static PyObject* m_pop(PyObject* self, Args& a) {
    return pop_at(raw(self), static_cast<int>(a[0].i), static_cast<int>(a[1].i)).release();
  }
  static PyObject* m_pop_max(PyObject* self, Args&) {
    auto [x, y] = pop_max_entries(raw(self));
    Ref a = new_int(x), b = new_int(y);
    return make_tuple(a.get(), b.get()).release();
  }

  // Pickling refused.  The arguments are bound like every other method's (same count and keyword
  // messages), then the refusal is raised.
  static inline const Param p_setstate[] = {{"state"}};
  static inline const FuncSpec s_reduce = {"__reduce__", nullptr, {}, nullptr};
  static inline const FuncSpec s_setstate = {"__setstate__", nullptr, p_setstate, nullptr};
  static PyObject* refuse_pickling(const FuncSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
      Args a;
      bind_args(spec, nullptr, args, nargs, kwnames, args + nargs, a);
      raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    });
  }
  static PyObject* no_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return refuse_pickling(s_reduce, args, nargs, kwnames);
  }
  static PyObject* no_setstate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return refuse_pickling(s_setstate, args, nargs, kwnames);
  }
  static inline PyMethodDef pickle_methods[] = {
      {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_reduce)),
       METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_setstate)),
       METH_FASTCALL | METH_KEYWORDS, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline const Param p_append[] = {{"index", Kind::Int64}, {"value"}};
  static inline const Param p_contains[] = {{"index", Kind::Int64}, {"value", Kind::Int64}};
  static inline const Param p_index[] = {{"index", Kind::Int64}};
  static inline const Param p_pop[] = {{"list_index", Kind::Int}, {"element_index", Kind::Int}};

  static inline const FuncSpec s_append = {
      "append", "GraphWrapper.append(self, ITYPE_t index, value)\n\nAppends an element to the array of vertex `index`.",
      p_append, m_append,
      {},       {},
      {},       "GraphWrapper.append",
      &type};
  static inline const FuncSpec s_pop_max = {"pop_max",
                                            "GraphWrapper.pop_max(self) -> tuple\n\nRemoves the maximum value, both of "
                                            "its occurrences, from all sub-arrays and\n"
                                            "returns the indices of the two sub-arrays that held them.",
                                            {},
                                            m_pop_max,
                                            {},
                                            {},
                                            {},
                                            "GraphWrapper.pop_max",
                                            &type};
  static inline const FuncSpec s_pop = {
      "pop",
      "GraphWrapper.pop(self, int list_index, int element_index)\n\nRemoves and returns the element at `element_index` "
      "of "
      "sublist `list_index`.\n\nParameters: list_index (int), element_index (int). Returns: int.",
      p_pop,
      m_pop,
      {},
      {},
      {},
      "GraphWrapper.pop",
      &type};
  static inline const FuncSpec s_contains = {"contains",
                                             "GraphWrapper.contains(self, int64_t index, int64_t value)\n\nChecks "
                                             "whether `value` exists in the array of vertex "
                                             "`index` (int arrays only), in constant time through a set.",
                                             p_contains,
                                             m_contains,
                                             {},
                                             {},
                                             {},
                                             "GraphWrapper.contains",
                                             &type};
  static inline const FuncSpec s_to_numpy = {
      "to_numpy",
      "GraphWrapper.to_numpy(self, ITYPE_t index)\n\nCopies the array of vertex `index` into a new NumPy array.",
      p_index,
      m_to_numpy,
      {},
      {},
      {},
      "GraphWrapper.to_numpy",
      &type};
  static inline const FuncSpec s_to_numpy_all = {
      "to_numpy_all",
      "GraphWrapper.to_numpy_all(self)\n\nConverts all arrays to a list of NumPy arrays.",
      {},
      m_to_numpy_all,
      {},
      {},
      {},
      "GraphWrapper.to_numpy_all",
      &type};

  // Stores the method made from `spec` in the type's dict and keeps a reference in `slot` (if any).
  static void add_method(const FuncSpec& spec, PyObject** slot = nullptr) {
    Ref f = make_function(spec, g_module);
    check_int(PyDict_SetItemString(type.tp_dict, spec.name, f.get()));
    if (slot) Py_XSETREF(*slot, f.release());
  }

  // Makes the type ready (once per process) and binds it as `GraphWrapper` in the module.  Should an
  // earlier start-up have failed half-way, the methods are made again for this module object.
  static inline bool methods_made = false;
  static void ready_and_bind() {
    if (!methods_made) {
      if (!type.tp_name) {
        type.tp_name = Traits::tp_name;
        type.tp_basicsize = sizeof(Object);
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        type.tp_new = tp_new;
        type.tp_dealloc = tp_dealloc;
        type.tp_methods = pickle_methods;
      }
      if (PyType_Ready(&type) < 0) throw PyErr{};
      if (!ctor_defaults_tuple) ctor_defaults_tuple = make_tuple(Py_False).release();
      // The virtual operations in slot order, then the rest.
      add_method(s_append, &fn_append);
      if constexpr (Traits::with_pop) {
        add_method(s_pop_max, &fn_pop_max);
        add_method(s_pop, &fn_pop);
      }
      add_method(s_contains, &fn_contains);
      add_method(s_to_numpy, &fn_to_numpy);
      add_method(s_to_numpy_all);
      PyType_Modified(&type);
      methods_made = true;
    }
    Py_INCREF(&type);
    bind("GraphWrapper", Ref::steal(reinterpret_cast<PyObject*>(&type)));
  }
};

}  // namespace mv::gw
