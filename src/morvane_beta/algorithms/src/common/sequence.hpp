// Python-level sequence handling with the interpreter's own messages: list checks, unpacking and
// item access, as `x: list`, `a, b = x` and `x[i]` behave in Python code.
#pragma once
#include "ref.hpp"

#include <vector>

namespace mv {

// TypeError "Expected list, got <type>" unless `o` is exactly a list.
inline void expect_list(PyObject* o) {
  if (!PyList_CheckExact(o)) raisef(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(o)->tp_name);
}

// Unpacks an iterable into exactly `n` items, as `a, b, ... = o` does.
inline std::vector<Ref> unpack(PyObject* o, Py_ssize_t n) {
  std::vector<Ref> items;
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
    if (size != n) {
      if (size > n) raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
      raisef(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
    }
    for (Py_ssize_t k = 0; k < n; ++k) items.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(o, k)));
    return items;
  }
  Ref it = check(PyObject_GetIter(o));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* x = PyIter_Next(it.get());
    if (!x) {
      if (PyErr_Occurred()) throw PyErr{};
      raisef(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, k);
    }
    items.push_back(Ref::steal(x));
  }
  Ref extra = Ref::steal_or_null(PyIter_Next(it.get()));
  if (extra) raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  if (PyErr_Occurred()) throw PyErr{};
  return items;
}

// seq[i] for i >= 0: lists and tuples directly (with their IndexError), anything else through
// Python indexing with an int.
inline Ref item(PyObject* seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq)) {
    if (i < 0 || i >= PyList_GET_SIZE(seq)) raise(PyExc_IndexError, "list index out of range");
    return Ref::borrow(PyList_GET_ITEM(seq, i));
  }
  if (PyTuple_CheckExact(seq)) {
    if (i < 0 || i >= PyTuple_GET_SIZE(seq)) raise(PyExc_IndexError, "tuple index out of range");
    return Ref::borrow(PyTuple_GET_ITEM(seq, i));
  }
  Ref key = check(PyLong_FromSsize_t(i));
  return check(PyObject_GetItem(seq, key.get()));
}

}  // namespace mv
