// What the modules that read and extend the graph pair share (pairgraph_bfs, pairgraph_connect,
// pairgraph_lp): one-dimensional arrays returned by Python code, views of the arrays they make through
// their `np`, and `pairgraph`'s own GraphWrapper type as their native declarations name it.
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

// A one-dimensional array read in place through a buffer export (`view`; a row of a table read in
// place has none and lives as long as the table's view).  Python code that runs while the array is
// read (an override called between fetching two rows, a signal handler at a poll) cannot resize or
// free that memory: NumPy refuses the resize with a ValueError.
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
  v.view = mv::ArrayView::acquire(arr.get(), spec, false);
  v.run = {v.view.data(), v.view.stride(0), v.view.shape(0)};
  v.owner = std::move(arr);
  return v;
}

// ---- arrays made through the module's `np` ------------------------------------------------------

// A writable contiguous view of an array made by mv::np_array, at least `n` elements long.  Its elements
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
// graph_wrapper.hpp.  Native declarations name it as `WrapperArg{params, "name", kPairgraphWrapper,
// copies}` on an untyped parameter: the type pairgraph left in the interpreter's state
// (mv::gw::share_type) once it has been imported (a wrapper of its type cannot exist before).  Its
// to_numpy makes its copies with `np.empty(size, dtype=np.int64 or np.float32)` through pairgraph's
// `np`; it copies natively (no Python code runs) while pairgraph itself finds those to be NumPy's own
// as import saw them, which the test pairgraph shares answers.
inline PyTypeObject* pairgraph_type() {
  const mv::gw::SharedType* t = mv::gw::shared_type();
  return t ? t->type : nullptr;
}
inline bool pairgraph_copies_natively() {
  const mv::gw::SharedType* t = mv::gw::shared_type();
  if (!t) return false;
  const int r = t->copies_natively();
  if (r < 0) throw mv::PyErr{};
  return r != 0;
}
inline constexpr mv::WrapperType kPairgraphWrapper = {pairgraph_type, pairgraph_copies_natively};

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
