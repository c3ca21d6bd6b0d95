// Typed array views over the buffer protocol, with the messages callers see for arrays of the wrong
// element type, number of dimensions, layout or writability.
//
// Element access is correct at any alignment.  Arrays that Python code hands back may be valid but
// not aligned to their element size, and a typed load of such memory is undefined behaviour, so every
// element is read with `load` / written with `store` (one move instruction when the data is aligned),
// and whole arrays are handed to kernels as `Elements<T>`: a pointer into the buffer when it is aligned
// and contiguous, else an aligned copy that is written back when the `Elements` goes.
#pragma once
#include "ref.hpp"

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <vector>

namespace mv {

// What a parameter or attribute requires of an array.
struct ArrSpec {
  const char* name;  // element type as named in messages, e.g. "double", "ITYPE_t"
  char family;       // 'i' signed integer, 'u' unsigned integer or bool, 'f' real, 'c' any one-byte element
  int itemsize;
  int ndim;
  bool c_contig;  // rows must be C-contiguous
  bool writable;
};

// Loads and stores of one element at any address.
template <class T>
inline T load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void store(void* p, T v) noexcept {
  std::memcpy(p, &v, sizeof(T));
}
// Element i of a strided run of elements.
template <class T>
inline T load_at(const void* base, std::ptrdiff_t stride, std::ptrdiff_t i) noexcept {
  return load<T>(static_cast<const char*>(base) + i * stride);
}

// The low 32 bits of a 64-bit index, read as a signed 32-bit value (a C int taking a Py_ssize_t).
inline int32_t low32(int64_t v) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// IndexError of a typed element access outside the array.
[[noreturn]] inline void raise_out_of_bounds(int axis = 0) { raise(fail(Fault::OutOfBounds, axis)); }
// Position of `i` along an axis of `len` entries: a negative index counts from the end; anything
// outside raises the IndexError above.
inline Py_ssize_t checked_index(Py_ssize_t i, Py_ssize_t len, int axis = 0) {
  if (i < 0) i += len;
  if (i < 0 || i >= len) raise_out_of_bounds(axis);
  return i;
}

// All elements of an array, in C order, as one aligned contiguous run of T.  Made by
// `ArrayView::elements<T>()`: points into the buffer when that is aligned and contiguous, else holds a
// copy; a writable copy is written back to the buffer when the object goes (also on an exception, so
// the writes made before a failure land as they would in place).  No Python code may run between a
// write here and that write-back if it could read the array.
template <class T>
class Elements {
 public:
  Elements() noexcept = default;
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;
  Elements(Elements&& o) noexcept { take(o); }
  Elements& operator=(Elements&& o) noexcept {
    if (this != &o) {
      flush();
      take(o);
    }
    return *this;
  }
  ~Elements() { flush(); }

  T* data() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  T& operator[](size_t i) const noexcept { return p_[i]; }
  T* begin() const noexcept { return p_; }
  T* end() const noexcept { return p_ + n_; }
  // Writes a copy back now (a no-op when the elements are the buffer itself).
  void flush() noexcept {
    if (!back_ || copy_.empty()) return;
    for (size_t k = 0; k < n_; ++k) store<T>(back_ + offset(k), copy_[k]);
  }

 private:
  template <class>
  friend class ElementsMaker;
  std::ptrdiff_t offset(size_t k) const noexcept {
    const std::ptrdiff_t r = cols_ ? static_cast<std::ptrdiff_t>(k / cols_) : 0;
    const std::ptrdiff_t c = cols_ ? static_cast<std::ptrdiff_t>(k % cols_) : 0;
    return r * s0_ + c * s1_;
  }
  void take(Elements& o) noexcept {
    copy_ = std::move(o.copy_);
    p_ = copy_.empty() ? o.p_ : copy_.data();
    n_ = o.n_;
    back_ = o.back_;
    cols_ = o.cols_;
    s0_ = o.s0_;
    s1_ = o.s1_;
    o.back_ = nullptr;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  std::vector<T> copy_;
  T* p_ = nullptr;
  size_t n_ = 0;
  char* back_ = nullptr;  // buffer to write a copy back to (writable copies only)
  size_t cols_ = 0;
  std::ptrdiff_t s0_ = 0, s1_ = 0;
};

template <class T>
class ElementsMaker {
 public:
  // rows x cols elements at base + r * s0 + c * s1.
  static Elements<T> make(char* base, size_t rows, size_t cols, std::ptrdiff_t s0, std::ptrdiff_t s1, bool write_back) {
    Elements<T> e;
    e.n_ = rows * cols;
    const bool contiguous = (cols <= 1 || s1 == static_cast<std::ptrdiff_t>(sizeof(T))) &&
                            (rows <= 1 || s0 == static_cast<std::ptrdiff_t>(cols * sizeof(T)));
    if (e.n_ == 0 || (contiguous && reinterpret_cast<uintptr_t>(base) % alignof(T) == 0)) {
      e.p_ = reinterpret_cast<T*>(base);
      return e;
    }
    e.copy_.resize(e.n_);
    e.cols_ = cols;
    e.s0_ = s0;
    e.s1_ = s1;
    for (size_t k = 0; k < e.n_; ++k) e.copy_[k] = load<T>(base + e.offset(k));
    e.p_ = e.copy_.data();
    if (write_back) e.back_ = base;
    return e;
  }
};

namespace detail {

// Element kind of a struct-module format character: family and description used in messages.
struct FormatInfo {
  char family;  // 'i', 'u', 'f', 'z' complex, 'o' object, 'x' other
  const char* got;
  bool quoted;
};

// clang-format off: one line per format character reads as the table it is
inline FormatInfo format_info(const char* fmt) {
  const char* f = fmt ? fmt : "B";
  if (*f == 'Z') {
    switch (f[1]) {
      case 'f': return {'z', "complex float", true};
      case 'd': return {'z', "complex double", true};
      default: return {'z', "complex long double", true};
    }
  }
  switch (*f) {
    case '?': return {'u', "bool", true};
    case 'c': return {'x', "char", true};
    case 'b': return {'i', "signed char", true};
    case 'B': return {'u', "unsigned char", true};
    case 'h': return {'i', "short", true};
    case 'H': return {'u', "unsigned short", true};
    case 'i': return {'i', "int", true};
    case 'I': return {'u', "unsigned int", true};
    case 'l': return {'i', "long", true};
    case 'L': return {'u', "unsigned long", true};
    case 'q': return {'i', "long long", true};
    case 'Q': return {'u', "unsigned long long", true};
    case 'n': return {'i', "Py_ssize_t", true};
    case 'N': return {'u', "size_t", true};
    case 'e': return {'f', "half", true};
    case 'f': return {'f', "float", true};
    case 'd': return {'f', "double", true};
    case 'g': return {'f', "long double", true};
    case 'O': return {'o', "Python object", false};
    case 'T': return {'x', "a struct", false};
    case 'P': return {'x', "a pointer", false};
    case 's':
    case 'p': return {'x', "a string", false};
    default: return {'x', "unparseable format string", false};
  }
}
// clang-format on

}  // namespace detail

// A typed view of an exported buffer; released when the view goes.  A view of None is "empty":
// `is_none()` is true and nothing else may be used.
class ArrayView {
 public:
  ArrayView() noexcept = default;
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  // Exporters may point `shape`/`strides` into the Py_buffer itself (bytearray does), so a moved view
  // keeps its own copies of them.
  ArrayView(ArrayView&& o) noexcept { take(o); }
  ArrayView& operator=(ArrayView&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  ~ArrayView() { reset(); }

  // Acquires `obj`'s buffer as `spec` requires; `allow_none` lets None through as an empty view.
  static ArrayView acquire(PyObject* obj, const ArrSpec& spec, bool allow_none = true) {
    ArrayView v;
    if (obj == Py_None && allow_none) return v;
    int flags = PyBUF_FORMAT | PyBUF_STRIDES;
    if (spec.c_contig) flags |= PyBUF_C_CONTIGUOUS;
    if (spec.writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, &v.buf_, flags) < 0) throw PyErr{};
    v.held_ = true;
    v.validate(spec);
    return v;
  }

  bool is_none() const noexcept { return !held_; }
  char* data() const noexcept { return static_cast<char*>(buf_.buf); }
  int ndim() const noexcept { return buf_.ndim; }
  Py_ssize_t shape(int d) const noexcept { return buf_.ndim == 0 ? 1 : shape_[d]; }
  // Stride of dimension d in bytes.
  Py_ssize_t stride(int d) const noexcept { return buf_.ndim == 0 ? buf_.itemsize : strides_[d]; }
  Py_ssize_t itemsize() const noexcept { return buf_.itemsize; }
  Py_ssize_t size() const noexcept {
    Py_ssize_t s = 1;
    for (int d = 0; d < buf_.ndim; ++d) s *= shape_[d];
    return s;
  }

  // Element reads and writes, correct at any alignment.
  template <class T>
  T get(Py_ssize_t i) const noexcept {
    return load<T>(data() + i * stride(0));
  }
  template <class T>
  T get(Py_ssize_t i, Py_ssize_t j) const noexcept {
    return load<T>(data() + i * stride(0) + j * stride(1));
  }
  template <class T>
  void set(Py_ssize_t i, T v) const noexcept {
    store<T>(data() + i * stride(0), v);
  }
  template <class T>
  void set(Py_ssize_t i, Py_ssize_t j, T v) const noexcept {
    store<T>(data() + i * stride(0) + j * stride(1), v);
  }
  // The elements (of a view of at most two dimensions) in C order as one aligned run; see Elements.
  // Writes through it reach the buffer only for a writable view.  An empty run for None.
  template <class T>
  Elements<T> elements() const {
    if (!held_) return Elements<T>{};
    const size_t rows = buf_.ndim >= 2 ? static_cast<size_t>(shape(0)) : 1;
    const size_t cols =
        buf_.ndim >= 2 ? static_cast<size_t>(shape(1)) : (buf_.ndim == 1 ? static_cast<size_t>(shape(0)) : 1);
    const std::ptrdiff_t s0 = buf_.ndim >= 2 ? stride(0) : 0;
    const std::ptrdiff_t s1 = buf_.ndim >= 2 ? stride(1) : (buf_.ndim == 1 ? stride(0) : 0);
    return ElementsMaker<T>::make(data(), rows, cols, s0, s1, !buf_.readonly);
  }

 private:
  void reset() noexcept {
    if (held_) PyBuffer_Release(&buf_);
    held_ = false;
  }
  void take(ArrayView& o) noexcept {
    buf_ = o.buf_;
    held_ = o.held_;
    for (int d = 0; d < kMaxDims; ++d) {
      shape_[d] = o.shape_[d];
      strides_[d] = o.strides_[d];
    }
    o.held_ = false;
  }
  void validate(const ArrSpec& spec) {
    if (buf_.ndim != spec.ndim)
      raisef(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", spec.ndim, buf_.ndim);
    if (buf_.ndim > kMaxDims) raise(PyExc_ValueError, "Buffer has too many dimensions");
    for (int d = 0; d < buf_.ndim; ++d) {
      shape_[d] = buf_.shape ? buf_.shape[d] : buf_.len / (buf_.itemsize ? buf_.itemsize : 1);
      strides_[d] = buf_.strides ? buf_.strides[d] : buf_.itemsize;
    }
    const char* fmt = buf_.format ? buf_.format : "B";
    // Byte-order and alignment prefixes.
    while (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') {
      if (*fmt == '>' || *fmt == '!')
        raise(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
      ++fmt;
    }
    // A repeat count before the type character (NumPy writes "3s" for bytes of length 3).
    while (*fmt >= '0' && *fmt <= '9') ++fmt;
    detail::FormatInfo info = detail::format_info(fmt);
    bool ok;
    if (spec.family == 'c')
      ok =
          buf_.itemsize == 1 && (info.family == 'i' || info.family == 'u' || *fmt == 'c' || *fmt == 's' || *fmt == 'p');
    else
      ok = info.family == spec.family && buf_.itemsize == spec.itemsize;
    if (!ok) {
      if (info.quoted)
        raisef(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got '%s'", "'", spec.name, "'", info.got);
      raisef(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", spec.name, "'", info.got);
    }
  }

  static constexpr int kMaxDims = 4;
  Py_buffer buf_{};
  Py_ssize_t shape_[kMaxDims] = {};
  Py_ssize_t strides_[kMaxDims] = {};
  bool held_ = false;
};

}  // namespace mv
