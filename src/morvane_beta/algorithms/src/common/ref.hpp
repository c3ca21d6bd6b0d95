// Owned references and the one way this code base signals "a Python exception is set".
//
// Every function of the support layer and of the modules that can fail throws `mv::PyErr` after the
// Python error indicator has been set; the outermost C entry points (function objects, type slots,
// module start-up) catch it and return NULL / -1 to the interpreter.  Any other C++ exception becomes
// a fitting Python exception at the same place (see `set_error_from_exception`): nothing ends the process.
// Native loops report a failure as a `KernelError` (kernel.hpp), which `raise` below turns into its
// Python exception.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kernel.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace mv {

struct PyErr {};  // thrown with the Python error indicator already set

[[noreturn]] inline void raise(PyObject* type, const char* msg) {
  PyErr_SetString(type, msg);
  throw PyErr{};
}

template <class... A>
[[noreturn]] inline void raisef(PyObject* type, const char* fmt, A... args) {
  PyErr_Format(type, fmt, args...);
  throw PyErr{};
}

// Owned (strong) reference to a Python object; decref on scope exit.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference; a NULL one means an exception is set and is thrown.
  static Ref steal(PyObject* p) {
    if (!p) throw PyErr{};
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes over a reference that may be NULL without an error (e.g. PyDict_GetItem misses).
  static Ref steal_or_null(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Wraps the result of a C-API call that returns a new reference or NULL with an exception.
inline Ref check(PyObject* p) { return Ref::steal(p); }
// For C-API calls that return -1 with an exception set.
inline int check_int(int r) {
  if (r < 0 && PyErr_Occurred()) throw PyErr{};
  return r;
}

// The Python exception of a failure that a native loop reported: each fault's exception type and
// message are written here, and only here.  Fault::PyErrSet throws the exception already set.
[[noreturn]] inline void raise(const KernelError& e) {
  const long long a = e.a, b = e.b, c = e.c;
  switch (e.fault) {
    case Fault::InvalidArrayIndex:
      raise(PyExc_IndexError, "Invalid array index");
    case Fault::OutOfBounds:
      raisef(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", static_cast<int>(a));
    case Fault::AxisIndex:
      raisef(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld", a, b);
    case Fault::NotInList:
      raisef(PyExc_ValueError, "%lld is not in list", a);
    case Fault::ArrayFull:
      raise(PyExc_OverflowError, "Array has reached its maximum size");
    case Fault::NeighbourId:
      raisef(PyExc_IndexError, "neighbour id %lld of vertex %lld is out of range for %lld vertices", a, b, c);
    case Fault::KnnNeighbourId:
      raisef(PyExc_IndexError,
             "neighbour id %lld in the nearest-neighbour row of vertex %lld is out of range for %lld vertices", a, b,
             c);
    case Fault::QueueFull:
      raisef(PyExc_RuntimeError,
             "breadth-first queue of %lld slots is full at vertex %lld: the visited flags were changed during the "
             "search",
             a, b);
    case Fault::ShortWeights:
      raisef(PyExc_IndexError, "weights of vertex %lld have no entry at position %lld (%lld neighbours)", a, b, c);
    default:
      throw PyErr{};
  }
}
inline void check(const KernelError& e) {
  if (e.failed()) raise(e);
}

// Keeps the exception being raised aside while clean-up code that may fail itself runs, and puts it
// back when it goes: the clean-up's own errors are dropped, the first exception stands.
class KeepError {
 public:
  KeepError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~KeepError() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  PyObject *type_, *value_, *traceback_;
};

inline Ref new_int(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref new_float(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref new_str(const char* s) { return check(PyUnicode_FromString(s)); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref new_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// Builds a tuple from owned or borrowed objects.
template <class... T>
inline Ref make_tuple(const T&... items) {
  PyObject* objs[] = {static_cast<PyObject*>(items)...};
  Ref t = check(PyTuple_New(sizeof...(T)));
  for (size_t i = 0; i < sizeof...(T); ++i) {
    Py_INCREF(objs[i]);
    PyTuple_SET_ITEM(t.get(), i, objs[i]);
  }
  return t;
}

namespace detail {
// Sets `type` with a C++ exception's text, read as UTF-8 (undecodable bytes replaced, never a second error).
inline void set_error_text(PyObject* type, const char* what) noexcept {
  const char* text = what ? what : "";
  PyObject* msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (!msg) return;  // MemoryError is set
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}
}  // namespace detail

// Turns the exception being handled into the Python error indicator.  `PyErr` means it is set already;
// the standard exceptions map to their Python counterparts; anything else is a SystemError.  Must be
// called from inside a catch block.
inline void set_error_from_exception() noexcept {
  try {
    throw;
  } catch (const PyErr&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {  // a container asked for more than it can hold
    detail::set_error_text(PyExc_MemoryError, e.what());
  } catch (const std::out_of_range& e) {
    detail::set_error_text(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    detail::set_error_text(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    detail::set_error_text(PyExc_OverflowError, e.what());
  } catch (const std::underflow_error& e) {
    detail::set_error_text(PyExc_OverflowError, e.what());
  } catch (const std::invalid_argument& e) {
    detail::set_error_text(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    detail::set_error_text(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    detail::set_error_text(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// Runs a body that follows the throw convention and turns the outcome into a C-API result.
template <class F>
inline PyObject* guard(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_error_from_exception();
    return nullptr;
  }
}
template <class F>
inline int guard_int(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_error_from_exception();
    return -1;
  }
}

// Polls for pending signals (Ctrl-C) from a long native loop.  `tick(work)` adds work done since the
// last call; once `every` units have accumulated, the pending handlers run, and a handler's exception
// (KeyboardInterrupt) is thrown.  Size `every` so that it takes well under 0.1 s (about 1e6 simple
// element operations); the check itself only reads a flag.  Needs the interpreter lock.
inline void check_signals() {
  if (PyErr_CheckSignals() < 0) throw PyErr{};
}
class SignalPoll {
 public:
  explicit SignalPoll(uint64_t every = uint64_t{1} << 20) noexcept : every_(every ? every : 1) {}
  void tick(uint64_t work = 1) {
    done_ += work;
    if (done_ >= every_) {
      done_ = 0;
      check_signals();
    }
  }

 private:
  uint64_t every_;
  uint64_t done_ = 0;
};

}  // namespace mv
