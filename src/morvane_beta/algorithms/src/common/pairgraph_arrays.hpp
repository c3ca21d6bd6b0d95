// What the modules that read and extend the graph pair share (pairgraph_bfs, pairgraph_connect,
// pairgraph_lp): one-dimensional arrays returned by Python code, zero-filled arrays made through the
// module's `np`, and direct access to the storage of `pairgraph`'s own GraphWrapper type.
#pragma once
#include "support.hpp"
#include "graph_wrapper.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pairgraph_arrays {

// ---- arrays returned by Python code ------------------------------------------------------------

// Elements of a one-dimensional run at any alignment and byte stride: what a `to_numpy` or a table
// row handed back by Python code may be.  Read through the support layer's loads.
template <class T>
struct StridedRun {
  const char* base = nullptr;
  std::ptrdiff_t stride = 0;
  std::ptrdiff_t count = 0;

  std::ptrdiff_t size() const noexcept { return count; }
  T operator[](std::ptrdiff_t i) const noexcept { return mv::load_at<T>(base, stride, i); }
};

// A one-dimensional array read in place, valid while the object (and, on the buffer path, the view)
// is held.
template <class T>
struct Vec1 {
  mv::Ref owner;
  mv::ArrayView view;
  StridedRun<T> run;
};

// Takes `arr` (an object some Python code returned) as a one-dimensional array of the element type
// of `spec`, any strides, read-only accepted.  Not an ndarray: TypeError.  Another element type or
// number of dimensions: the ValueError of the buffer checks.
template <class T>
Vec1<T> as_vec1(mv::Ref arr, const mv::ArrSpec& spec) {
  if (!PyArray_Check(arr.get()))
    mv::raisef(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray", Py_TYPE(arr.get())->tp_name);
  Vec1<T> v;
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  const char kind = PyArray_DESCR(a)->kind;
  const bool family_ok = kind == spec.family || (spec.family == 'u' && kind == 'b');
  if (PyArray_NDIM(a) == 1 && family_ok && PyArray_ITEMSIZE(a) == spec.itemsize && PyArray_ISNOTSWAPPED(a)) {
    v.run = {static_cast<const char*>(PyArray_DATA(a)), PyArray_STRIDE(a, 0), PyArray_DIM(a, 0)};
  } else {
    // Anything unusual goes through the buffer protocol, which gives the buffer checks' messages.
    v.view = mv::ArrayView::acquire(arr.get(), spec, false);
    v.run = {v.view.data(), v.view.stride(0), v.view.shape(0)};
  }
  v.owner = std::move(arr);
  return v;
}

// ---- arrays made through the module's `np` ------------------------------------------------------

// `np.zeros(n, dtype=np.<dtype_name>)`, `np` looked up in the module namespace at each call; made
// directly while `np` is still the NumPy module bound at import.  A negative count is refused as
// NumPy refuses it, also when a rebound `zeros` accepts it: nothing sound can be counted from it.
inline mv::Ref np_zeros(long long n, int npy_type, const mv::Name& dtype_name) {
  static const mv::Name n_np("np"), n_zeros("zeros");
  mv::Ref np = mv::global(n_np);
  if (np.get() == mv::original(n_np)) {
    if (n < 0) mv::raise(PyExc_ValueError, "negative dimensions are not allowed");
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return mv::check(PyArray_ZEROS(1, dims, npy_type, 0));
  }
  mv::Ref zeros = mv::getattr(np.get(), n_zeros);
  mv::Ref dtype = mv::getattr(mv::global(n_np).get(), dtype_name);
  mv::Ref count = mv::new_int(n);
  mv::Ref arr = mv::call_kw(zeros.get(), {count.get()}, {{"dtype", dtype.get()}});
  if (n < 0) mv::raise(PyExc_ValueError, "negative dimensions are not allowed");
  return arr;
}

// A writable contiguous view of an array made by np_zeros, at least `n` elements long.  Its elements
// are read and written through the view's accessors: a rebound `zeros` may hand back any alignment.
inline mv::ArrayView zeros_view(const mv::Ref& arr, const mv::ArrSpec& spec, long long n) {
  mv::ArrayView v = mv::ArrayView::acquire(arr.get(), spec, false);
  if (v.shape(0) < n) mv::raise(PyExc_ValueError, "np.zeros returned an array shorter than requested");
  return v;
}

// ---- pairgraph's own GraphWrapper --------------------------------------------------------------

// `pairgraph`'s GraphWrapper is a static type: no Python code can override its methods on it, and its
// instances carry no attribute dict, so `to_numpy`, `contains` and `append` called by name on an
// instance of exactly that type always run its own operations on the storage laid out in
// graph_wrapper.hpp.  For such wrappers these modules work on the storage directly; any other object
// (a Python subclass included) goes through the method calls.
//
// The type is taken from the `pairgraph` module of this package, once it has been imported (a wrapper
// of its type cannot exist before), and only when that module's `GraphWrapper` is a static type of
// the container's layout whose `to_numpy` was defined in that same module; while the attribute is
// rebound to anything else the search is repeated at the next call.
class PairgraphType {
 public:
  // `o` is exactly pairgraph's GraphWrapper (not a subclass).
  static bool exact(PyObject* o) {
    const PairgraphType* t = get();
    return t && Py_TYPE(o) == t->type_;
  }
  // `o`'s storage when `o` is exactly pairgraph's GraphWrapper of element kind `dtype`, else nullptr.
  static mv::gw::Object* storage(PyObject* o, int dtype) {
    if (!exact(o)) return nullptr;
    auto* g = reinterpret_cast<mv::gw::Object*>(o);
    return g->dtype == dtype ? g : nullptr;
  }
  // True while pairgraph's `np`, which its `to_numpy` looks up at each copy, is the NumPy module
  // itself: a copy then runs no Python code, and reading the storage gives exactly its contents.
  static bool copies_natively() {
    const PairgraphType* t = get();
    if (!t) return false;
    static const mv::Name n_np("np");
    PyObject* np = PyDict_GetItemWithError(t->globals_, n_np.get());
    if (!np && PyErr_Occurred()) throw mv::PyErr{};
    return np && np == mv::original(n_np);
  }

 private:
  static const PairgraphType* get() {
    static PairgraphType found;  // kept for the life of the process, like the type itself
    if (!found.type_) found.find();
    return found.type_ ? &found : nullptr;
  }

  // The name of `pairgraph` in this package: this module's own name with its last part replaced.
  static std::string module_name() {
    const char* own = PyModule_GetName(mv::g_module);
    if (!own) throw mv::PyErr{};
    const std::string s(own);
    const std::size_t dot = s.rfind('.');
    return (dot == std::string::npos ? std::string() : s.substr(0, dot + 1)) + "pairgraph";
  }

  // Borrowed `d[key]`, or nullptr when it is missing.
  static PyObject* lookup(PyObject* d, const char* key) {
    PyObject* v = PyDict_GetItemString(d, key);
    if (!v && PyErr_Occurred()) throw mv::PyErr{};
    return v;
  }

  void find() {
    mv::Ref module = mv::Ref::steal_or_null(PyImport_GetModule(mv::new_str(module_name().c_str()).get()));
    if (!module) {
      if (PyErr_Occurred()) throw mv::PyErr{};
      return;
    }
    if (!PyModule_Check(module.get())) return;
    PyObject* dict = PyModule_GetDict(module.get());
    PyObject* t = lookup(dict, "GraphWrapper");
    if (!t || !PyType_Check(t)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_basicsize != sizeof(mv::gw::Object)) return;
    PyObject* to_numpy = lookup(type->tp_dict, "to_numpy");
    if (!to_numpy) return;
    mv::Ref globals = mv::Ref::steal_or_null(PyObject_GetAttrString(to_numpy, "__globals__"));
    if (!globals) {
      PyErr_Clear();
      return;
    }
    if (globals.get() != dict) return;
    Py_INCREF(t);
    type_ = type;
    globals_ = globals.release();
  }

  PyTypeObject* type_ = nullptr;  // strong references, never released
  PyObject* globals_ = nullptr;   // pairgraph's module dict, where its `to_numpy` looks up `np`
};

// The entries of vertex `i` in a wrapper's own storage (aligned and contiguous: memory of ours).
inline std::span<const long long> ids_of(mv::gw::Object* g, std::ptrdiff_t i) {
  return {mv::gw::ints(g, i), static_cast<std::size_t>(g->slots[i].size)};
}
inline std::span<const float> weights_of(mv::gw::Object* g, std::ptrdiff_t i) {
  return {mv::gw::floats(g, i), static_cast<std::size_t>(g->slots[i].size)};
}
// Hints for a walk that will reach vertex `i` of `g` soon: its slot, or the block of its entries.
// Walks over the storage meet a cache miss per vertex (each vertex's entries live in their own
// block), which asking a few vertices ahead hides.
inline void prefetch_slot(const mv::gw::Object* g, std::ptrdiff_t i) noexcept { mv::prefetch(g->slots + i); }
inline void prefetch_entries(const mv::gw::Object* g, std::ptrdiff_t i) noexcept { mv::prefetch(g->slots[i].data); }

}  // namespace pairgraph_arrays
