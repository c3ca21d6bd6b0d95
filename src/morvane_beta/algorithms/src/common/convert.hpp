// Conversions of Python objects to C scalars, with the interpreter-compatible messages that callers
// of this package see ("an integer is required", "value too large to convert to int", ...).
#pragma once
#include "ref.hpp"

#include <climits>
#include <cmath>

namespace mv {

// The object's integer value through its integer slot (what int(x) uses).  Python ints pass as they
// are; floats truncate toward zero; objects that only define __index__ are refused.
inline Ref int_value(PyObject* o) {
  if (PyLong_Check(o)) return Ref::borrow(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
  Ref r = check(nb->nb_int(o));
  if (!PyLong_Check(r.get()))
    raisef(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
  return r;
}

// 64-bit signed value of a Python int, "Python int too large to convert to C long" beyond.
inline long long long_value(PyObject* v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow) raise(PyExc_OverflowError, "Python int too large to convert to C long");
  if (x == -1 && PyErr_Occurred()) throw PyErr{};
  return x;
}

// C `int`.
inline int as_int(PyObject* o) {
  Ref v = int_value(o);
  long long x = long_value(v.get());
  if (x < INT_MIN || x > INT_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(x);
}

// 64-bit signed integer (`ITYPE_t`, `int64_t`).
inline long long as_int64(PyObject* o) {
  Ref v = int_value(o);
  return long_value(v.get());
}

// `size_t`.
inline unsigned long long as_size_t(PyObject* o) {
  Ref v = int_value(o);
  if (_PyLong_Sign(v.get()) < 0) raise(PyExc_OverflowError, "can't convert negative value to size_t");
  unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
  if (x == (unsigned long long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, "Python int too large to convert to C unsigned long");
  }
  return x;
}

// A 32-bit enumeration (`DataType`).
inline int as_enum32(PyObject* o, const char* enum_name) {
  Ref v = int_value(o);
  long long x = long_value(v.get());
  if (x < INT_MIN || x > INT_MAX) raisef(PyExc_OverflowError, "value too large to convert to enum %s", enum_name);
  return static_cast<int>(x);
}

// `Py_ssize_t`: through __index__, so floats are refused.
inline Py_ssize_t as_ssize_t(PyObject* o) {
  Ref v = check(PyNumber_Index(o));
  Py_ssize_t x = PyLong_AsSsize_t(v.get());
  if (x == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
    }
    throw PyErr{};
  }
  return x;
}

// `double`: float(x) semantics ("must be real number, not str").
inline double as_double(PyObject* o) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw PyErr{};
  return d;
}

// Truth value.
inline bool as_bool(PyObject* o) { return check_int(PyObject_IsTrue(o)) != 0; }

}  // namespace mv
