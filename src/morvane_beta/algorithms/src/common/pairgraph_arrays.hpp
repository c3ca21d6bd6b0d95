// Array helpers shared by the modules that read the graph pair through `to_numpy`
// (pairgraph_bfs, pairgraph_connect, pairgraph_lp): one-dimensional arrays returned by Python
// code, and zero-filled arrays made through the module's `np`.
#pragma once
#include "support.hpp"

namespace pairgraph_arrays {

// A one-dimensional array read in place: data pointer, byte stride and length, valid while the
// object (and, on the buffer path, the view) is held.
struct Vec1 {
  mv::Ref owner;
  mv::ArrayView view;
  const char* base = nullptr;
  Py_ssize_t stride = 0;
  Py_ssize_t size = 0;
};

// Takes `arr` (an object some Python code returned) as a one-dimensional array of the element type
// of `spec`, any strides, read-only accepted. Not an ndarray: TypeError. Another element type or
// number of dimensions: the ValueError of the buffer checks.
inline Vec1 as_vec1(mv::Ref arr, const mv::ArrSpec& spec) {
  if (!PyArray_Check(arr.get()))
    mv::raisef(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray", Py_TYPE(arr.get())->tp_name);
  Vec1 v;
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  const char kind = PyArray_DESCR(a)->kind;
  const bool family_ok = kind == spec.family || (spec.family == 'u' && kind == 'b');
  if (PyArray_NDIM(a) == 1 && family_ok && PyArray_ITEMSIZE(a) == spec.itemsize && PyArray_ISNOTSWAPPED(a)) {
    v.base = static_cast<const char*>(PyArray_DATA(a));
    v.stride = PyArray_STRIDE(a, 0);
    v.size = PyArray_DIM(a, 0);
  } else {
    // Anything unusual goes through the buffer protocol, which gives the documented messages.
    v.view = mv::ArrayView::acquire(arr.get(), spec, false);
    v.base = v.view.data();
    v.stride = v.view.stride(0);
    v.size = v.view.shape(0);
  }
  v.owner = std::move(arr);
  return v;
}

// `np.zeros(n, dtype=np.<dtype_name>)`, `np` looked up in the module namespace at each call; made
// directly while `np` is still the NumPy module bound at import.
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
  return mv::call_kw(zeros.get(), {count.get()}, {{"dtype", dtype.get()}});
}

// A writable contiguous view of an array made by np_zeros, at least `n` elements long.
inline mv::ArrayView zeros_view(const mv::Ref& arr, const mv::ArrSpec& spec, long long n) {
  mv::ArrayView v = mv::ArrayView::acquire(arr.get(), spec, false);
  if (v.shape(0) < n) mv::raise(PyExc_ValueError, "np.zeros returned an array shorter than requested");
  return v;
}

}  // namespace pairgraph_arrays
