// Argument binding and conversion, and the function object through which every public function and
// every GraphWrapper method is called.
//
// A function is declared once, as data (a FuncSpec: name, docstring, parameter table, defaults), plus a
// body that receives the converted arguments.  A call binds and converts its arguments in this order,
// and the first failure is the one raised:
//   - binding: too many positionals; then the keywords in the caller's order (unknown or repeated);
//     then the first missing required parameter;
//   - conversion: in declaration order, every C scalar is converted and every typed array view acquired;
//   - type tests: in declaration order, the type of every object-typed parameter;
//   - ndarray buffers: in declaration order, the buffer of every ndarray parameter with an element type;
// and only then does the body run.
#pragma once
#include "buffer.hpp"
#include "convert.hpp"

#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace mv {

enum class Kind : unsigned char {
  Object,        // any object, untyped
  Int,           // C int
  SizeT,         // size_t
  SSizeT,        // Py_ssize_t (through __index__)
  Int64,         // int64_t / ITYPE_t
  Enum32,        // a 32-bit enumeration (DataType)
  Double,        // double
  View,          // typed array view (arr required)
  Str,           // exactly str, or None
  List,          // exactly list, or None
  Set,           // exactly set, or None
  NdArray,       // numpy.ndarray or subclass, or None; with `arr`, its buffer is acquired after the type tests
  Typed,         // instance of `type` (or subclass), or None
  TypedNotNone,  // instance of `type` (or subclass); None refused
};

struct Param {
  const char* name;
  Kind kind = Kind::Object;
  const ArrSpec* arr = nullptr;     // View, NdArray
  PyTypeObject* type = nullptr;     // Typed, TypedNotNone
  const char* enum_name = nullptr;  // Enum32
};

// A default value, built into a Python object when the function object is made.
struct DefaultValue {
  enum class Tag : unsigned char { None, Int, Float, Str, False } tag;
  long long i = 0;
  double d = 0.0;
  const char* s = nullptr;
};
constexpr DefaultValue dnone() { return {DefaultValue::Tag::None}; }
constexpr DefaultValue dint(long long v) { return {DefaultValue::Tag::Int, v}; }
constexpr DefaultValue dfloat(double v) { return {DefaultValue::Tag::Float, 0, v}; }
constexpr DefaultValue dstr(const char* v) { return {DefaultValue::Tag::Str, 0, 0.0, v}; }
constexpr DefaultValue dfalse() { return {DefaultValue::Tag::False}; }

struct Annotation {
  const char* name;
  const char* value;  // stored as a string
};

constexpr int kMaxParams = 10;

// A function's parameter table: made from the table array itself, so that one longer than `Args` can
// hold (kMaxParams) does not compile.
struct ParamTable : std::span<const Param> {
  constexpr ParamTable() noexcept = default;
  template <std::size_t N>
  constexpr ParamTable(const Param (&table)[N]) noexcept : std::span<const Param>(table) {
    static_assert(N <= static_cast<std::size_t>(kMaxParams), "more parameters than Args holds: raise kMaxParams");
  }
};

struct FuncSpec;

// One bound and converted argument.
struct Arg {
  PyObject* obj = nullptr;   // the object as passed (borrowed), or the default
  long long i = 0;           // Int, Int64, Enum32, SSizeT
  unsigned long long u = 0;  // SizeT
  double d = 0.0;            // Double
  ArrayView view;            // View, NdArray with arr (empty for None)
};

struct Args {
  Arg a[kMaxParams];
  int n = 0;
  const FuncSpec* spec = nullptr;  // the function called: its native declarations (mv::native_ok)
  Arg& operator[](int i) { return a[i]; }
};

using Body = PyObject* (*)(PyObject* self, Args& args);

// What a native path rests on (module.hpp checks it: mv::native_ok).  It may run only while every
// listed module attribute still holds what import bound, every listed attribute of an outside object
// is still the one seen at import, and every listed wrapper argument is exactly its module's own
// GraphWrapper type (whose methods nothing can override).
class Name;
class Attr;

// A GraphWrapper type whose storage native paths read: `type()` is the type (nullptr while it is not
// known), `copies_natively()` is true while its `to_numpy` makes its copies without running Python
// code (its module's `np`, `np.empty` and the element types are NumPy's own).  `own` is the type when
// it is the declaring module's own (`is_own`), known when the module is compiled: a parameter declared
// for it must be typed with it.  Otherwise the type is found at run time (pairgraph's, for the modules
// that read its pair), and the parameter is untyped.
struct WrapperType {
  PyTypeObject* (*type)();
  bool (*copies_natively)();
  // The declaring module's own type, known when the module is compiled (a flag beside it: sanitizer
  // builds refuse to test an address for null at compile time).
  bool is_own = false;
  PyTypeObject* own = nullptr;
};

// A wrapper argument of a native declaration, named as its function's parameter table names it:
// `{find_all_params, "connections_sparse", GW::wrapper, true}`.  The name is looked up when the module
// is compiled, and a name the table does not hold, or a parameter not declared for that wrapper type
// (typed with the module's own type, or untyped for a type found at run time), does not compile; so no
// inserted parameter can leave a declaration reading another argument as a wrapper.
struct WrapperArg {
  int param;                     // its index in the parameter table
  const WrapperType* type;       // the wrapper type it must be exactly
  bool copies = false;           // the path reads the storage instead of to_numpy's copies: the type's module's
                                 // `np` must be NumPy still, so that to_numpy runs no Python code either
  const Param* table = nullptr;  // the parameter table the index belongs to

  template <std::size_t N>
  consteval WrapperArg(const Param (&params)[N], const char* name, const WrapperType& wrapper, bool copies_ = false)
      : param(index_of(params, name)), type(&wrapper), copies(copies_), table(params) {
    const Param& p = params[param];
    const bool typed = p.kind == Kind::Typed || p.kind == Kind::TypedNotNone;
    if (wrapper.is_own ? !(typed && p.type == wrapper.own) : p.kind != Kind::Object)
      throw "the parameter is not declared for this wrapper type";  // not a constant expression: a compile error
  }

 private:
  template <std::size_t N>
  static consteval int index_of(const Param (&params)[N], const char* name) {
    for (std::size_t i = 0; i < N; ++i) {
      const char* a = params[i].name;
      const char* b = name;
      while (*a && *a == *b) ++a, ++b;
      if (*a == *b) return static_cast<int>(i);
    }
    throw "no parameter of that name";  // not a constant expression: a compile error
  }
};

struct Native {
  std::span<const Name* const> names = {};
  std::span<const Attr* const> attrs = {};
  std::span<const WrapperArg> wrappers = {};
  mutable bool checked = false;  // listed by a function bound at start-up, its names found bound then
};

struct FuncSpec {
  const char* name;
  const char* doc;  // full docstring: the signature line, then the description
  ParamTable params;
  Body body;
  std::span<const DefaultValue> defaults = {};
  std::span<const Native* const> native = {};  // the native paths, the main one first
  std::span<const Annotation> annotations = {};
  const char* qualname = nullptr;     // defaults to name
  PyTypeObject* self_type = nullptr;  // methods: the type `self` must have
  int nrequired() const { return static_cast<int>(params.size() - defaults.size()); }
};

// ---------------------------------------------------------------------------------------------
// Binding

[[noreturn]] inline void raise_count(const char* name, bool exact, bool too_few, Py_ssize_t expected,
                                     Py_ssize_t given) {
  const char* word = exact ? "exactly" : (too_few ? "at least" : "at most");
  raisef(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, word, expected,
         expected == 1 ? "" : "s", given);
}

// Binds positionals, keyword names and values (kwvalues[i] belongs to kwnames[i]) and defaults into `out`.
inline void bind_args(const FuncSpec& s, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject* const* kwvalues, Args& out) {
  const int n_params = static_cast<int>(s.params.size());
  const int nreq = s.nrequired();
  const bool exact = nreq == n_params;
  out.n = n_params;
  if (nargs > n_params) raise_count(s.name, exact, false, n_params, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.a[i].obj = args[i];
  for (int i = static_cast<int>(nargs); i < n_params; ++i) out.a[i].obj = nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
    int found = -1;
    for (int i = 0; i < n_params; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, s.params[i].name) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) raisef(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", s.name, key);
    if (out.a[found].obj)
      raisef(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", s.name, key);
    out.a[found].obj = kwvalues[k];
  }
  for (int i = 0; i < n_params; ++i) {
    if (out.a[i].obj) continue;
    if (i < nreq) raise_count(s.name, exact, true, nreq, i);
    out.a[i].obj = PyTuple_GET_ITEM(defaults, i - nreq);
  }
}

[[noreturn]] inline void raise_arg_type(const char* param, const char* expected, PyObject* got) {
  raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, expected,
         Py_TYPE(got)->tp_name);
}

inline void convert_args(const FuncSpec& s, Args& a) {
  const int n_params = static_cast<int>(s.params.size());
  // C scalars and typed views.
  for (int i = 0; i < n_params; ++i) {
    const Param& p = s.params[i];
    PyObject* o = a.a[i].obj;
    switch (p.kind) {
      case Kind::Int:
        a.a[i].i = as_int(o);
        break;
      case Kind::SizeT:
        a.a[i].u = as_size_t(o);
        break;
      case Kind::SSizeT:
        a.a[i].i = as_ssize_t(o);
        break;
      case Kind::Int64:
        a.a[i].i = as_int64(o);
        break;
      case Kind::Enum32:
        a.a[i].i = as_enum32(o, p.enum_name ? p.enum_name : "DataType");
        break;
      case Kind::Double:
        a.a[i].d = as_double(o);
        break;
      case Kind::View:
        a.a[i].view = ArrayView::acquire(o, *p.arr);
        break;
      default:
        break;
    }
  }
  // The type tests of object-typed parameters.
  for (int i = 0; i < n_params; ++i) {
    const Param& p = s.params[i];
    PyObject* o = a.a[i].obj;
    switch (p.kind) {
      case Kind::Str:
        if (o != Py_None && !PyUnicode_CheckExact(o)) raise_arg_type(p.name, "str", o);
        break;
      case Kind::List:
        if (o != Py_None && !PyList_CheckExact(o)) raise_arg_type(p.name, "list", o);
        break;
      case Kind::Set:
        if (o != Py_None && !PySet_CheckExact(o)) raise_arg_type(p.name, "set", o);
        break;
      case Kind::NdArray:
        if (o != Py_None && !PyArray_Check(o)) raise_arg_type(p.name, "numpy.ndarray", o);
        break;
      case Kind::Typed:
        if (o != Py_None && !PyObject_TypeCheck(o, p.type)) raise_arg_type(p.name, p.type->tp_name, o);
        break;
      case Kind::TypedNotNone:
        if (!PyObject_TypeCheck(o, p.type)) raise_arg_type(p.name, p.type->tp_name, o);
        break;
      default:
        break;
    }
  }
  // The buffers of element-typed ndarray parameters, once every type test has passed.
  for (int i = 0; i < n_params; ++i) {
    const Param& p = s.params[i];
    if (p.kind == Kind::NdArray && p.arr) a.a[i].view = ArrayView::acquire(a.a[i].obj, *p.arr);
  }
}

// ---------------------------------------------------------------------------------------------
// The function object

struct FunctionObject {
  PyObject ob_base;  // PyObject_HEAD
  vectorcallfunc vectorcall;
  const FuncSpec* spec;
  PyObject* module;  // the defining module: `self` of module functions, __globals__, __module__
  PyObject* dict;
  PyObject* defaults;       // tuple or None: `__defaults__` as the caller sees and may replace it
  PyObject* call_defaults;  // tuple or None: the defaults made with the function, used to bind calls
  PyObject* annotations;    // dict
  PyObject* code;           // made on first use
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* modname;
};

namespace detail {

inline PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const FuncSpec& s = *f->spec;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* self = f->module;
  if (s.self_type) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", s.name);
      return nullptr;
    }
    self = args[0];
    if (!PyObject_TypeCheck(self, s.self_type)) {
      PyErr_Format(PyExc_TypeError, "descriptor '%.200s' for '%.100s' objects doesn't apply to a '%.100s' object",
                   s.name, s.self_type->tp_name, Py_TYPE(self)->tp_name);
      return nullptr;
    }
    ++args;
    --nargs;
  }
  return guard([&]() -> PyObject* {
    Args a;
    a.spec = &s;
    bind_args(s, f->call_defaults, args, nargs, kwnames, args + nargs, a);
    convert_args(s, a);
    return s.body(self, a);
  });
}

inline int fn_traverse(PyObject* o, visitproc visit, void* arg) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(o);
  Py_VISIT(f->module);
  Py_VISIT(f->dict);
  Py_VISIT(f->defaults);
  Py_VISIT(f->call_defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->doc);
  Py_VISIT(f->modname);
  return 0;
}

inline int fn_clear(PyObject* o) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(o);
  Py_CLEAR(f->module);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->call_defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->code);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->modname);
  return 0;
}

inline void fn_dealloc(PyObject* o) noexcept {
  PyObject_GC_UnTrack(o);
  fn_clear(o);
  PyObject_GC_Del(o);
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

inline PyObject* fn_repr(PyObject* o) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(o);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, o);
}

#define MV_FN_GETTER(field)                                    \
  [](PyObject* o, void*) noexcept -> PyObject* {               \
    PyObject* v = reinterpret_cast<FunctionObject*>(o)->field; \
    if (!v) v = Py_None;                                       \
    Py_INCREF(v);                                              \
    return v;                                                  \
  }
#define MV_FN_SETTER(field)                             \
  [](PyObject* o, PyObject* v, void*) noexcept -> int { \
    auto* f = reinterpret_cast<FunctionObject*>(o);     \
    if (!v) v = Py_None;                                \
    Py_INCREF(v);                                       \
    Py_XSETREF(f->field, v);                            \
    return 0;                                           \
  }

// Setters that keep the attributes' types what the rest of the object relies on (the interpreter's
// own function objects make the same tests, with the same messages).
inline int fn_set_str(PyObject*& field, PyObject* v, const char* attr) noexcept {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  Py_INCREF(v);
  Py_XSETREF(field, v);
  return 0;
}
inline int fn_set_name(PyObject* o, PyObject* v, void*) noexcept {
  return fn_set_str(reinterpret_cast<FunctionObject*>(o)->name, v, "__name__");
}
inline int fn_set_qualname(PyObject* o, PyObject* v, void*) noexcept {
  return fn_set_str(reinterpret_cast<FunctionObject*>(o)->qualname, v, "__qualname__");
}
// Replacing `__defaults__` changes what introspection shows, not how calls bind: a call always gets
// the defaults the function was made with.
inline int fn_set_defaults(PyObject* o, PyObject* v, void*) noexcept {
  if (v == Py_None) v = nullptr;
  if (v && !PyTuple_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  if (!v) v = Py_None;
  Py_INCREF(v);
  Py_XSETREF(reinterpret_cast<FunctionObject*>(o)->defaults, v);
  return 0;
}
inline int fn_set_annotations(PyObject* o, PyObject* v, void*) noexcept {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  PyObject* d = v ? (Py_INCREF(v), v) : PyDict_New();
  if (!d) return -1;
  Py_XSETREF(reinterpret_cast<FunctionObject*>(o)->annotations, d);
  return 0;
}

inline PyObject* fn_get_code(PyObject* o, void*) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(o);
  if (!f->code) {
    PyObject* r = guard([&]() -> PyObject* {
      const FuncSpec& s = *f->spec;
      int extra = s.self_type ? 1 : 0;
      int n = static_cast<int>(s.params.size()) + extra;
      Ref names = check(PyTuple_New(n));
      if (extra) PyTuple_SET_ITEM(names.get(), 0, new_str("self").release());
      for (size_t i = 0; i < s.params.size(); ++i)
        PyTuple_SET_ITEM(names.get(), i + extra, new_str(s.params[i].name).release());
      Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", s.name, 0)));
      Ref replace = check(PyObject_GetAttrString(empty.get(), "replace"));
      Ref kw = check(PyDict_New());
      check_int(PyDict_SetItemString(kw.get(), "co_argcount", new_int(n).get()));
      check_int(PyDict_SetItemString(kw.get(), "co_posonlyargcount", new_int(0).get()));
      check_int(PyDict_SetItemString(kw.get(), "co_kwonlyargcount", new_int(0).get()));
      check_int(PyDict_SetItemString(kw.get(), "co_nlocals", new_int(n).get()));
      check_int(PyDict_SetItemString(kw.get(), "co_varnames", names.get()));
      check_int(PyDict_SetItemString(kw.get(), "co_flags", new_int(3).get()));
      check_int(PyDict_SetItemString(kw.get(), "co_qualname", f->qualname));
      Ref empty_args = check(PyTuple_New(0));
      return PyObject_Call(replace.get(), empty_args.get(), kw.get());
    });
    if (!r) return nullptr;
    f->code = r;
  }
  Py_INCREF(f->code);
  return f->code;
}

inline PyObject* fn_get_globals(PyObject* o, void*) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(o);
  PyObject* d = PyModule_GetDict(f->module);
  Py_XINCREF(d);
  return d;
}

inline PyObject* fn_get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

inline PyObject* fn_reduce(PyObject* o, PyObject*) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(o);
  Py_INCREF(f->qualname);
  return f->qualname;
}

inline PyGetSetDef fn_getset[] = {
    {"__name__", MV_FN_GETTER(name), fn_set_name, nullptr, nullptr},
    {"__qualname__", MV_FN_GETTER(qualname), fn_set_qualname, nullptr, nullptr},
    {"__module__", MV_FN_GETTER(modname), MV_FN_SETTER(modname), nullptr, nullptr},
    {"__doc__", MV_FN_GETTER(doc), MV_FN_SETTER(doc), nullptr, nullptr},
    {"__defaults__", MV_FN_GETTER(defaults), fn_set_defaults, nullptr, nullptr},
    {"__annotations__", MV_FN_GETTER(annotations), fn_set_annotations, nullptr, nullptr},
    {"__kwdefaults__", fn_get_none, nullptr, nullptr, nullptr},
    {"__closure__", fn_get_none, nullptr, nullptr, nullptr},
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The tag under which the shared type is kept.  Modules built from different versions of this header
// must never share a function type: the type's slots (in the library that made it) read the function
// objects and specs of every other library.  The tag mixes the size and offsets of every field those
// slots read, so a change of layout changes it by itself; bump kFunctionLayoutVersion only when a
// field keeps its place but changes its meaning.
constexpr uint64_t kFunctionLayoutVersion = 3;

// FNV-1a over a layout's numbers (sizes, offsets, a version).
template <size_t N>
constexpr uint64_t fnv1a(const uint64_t (&parts)[N]) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t v : parts) {
    h ^= v;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The key under which a shared type is kept in the interpreter's state dictionary: `prefix` and the
// layout hash in hexadecimal.
struct LayoutTag {
  char text[64];
};
constexpr LayoutTag make_layout_tag(const char* prefix, uint64_t h) {
  LayoutTag t{};
  size_t i = 0;
  for (; prefix[i]; ++i) t.text[i] = prefix[i];
  for (int k = 15; k >= 0; --k) t.text[i++] = "0123456789abcdef"[(h >> (4 * k)) & 15];
  t.text[i] = '\0';
  return t;
}

constexpr uint64_t layout_hash() {
  const uint64_t parts[] = {
      kFunctionLayoutVersion,
      sizeof(FunctionObject),
      offsetof(FunctionObject, vectorcall),
      offsetof(FunctionObject, spec),
      offsetof(FunctionObject, module),
      offsetof(FunctionObject, dict),
      offsetof(FunctionObject, defaults),
      offsetof(FunctionObject, call_defaults),
      offsetof(FunctionObject, annotations),
      offsetof(FunctionObject, code),
      offsetof(FunctionObject, name),
      offsetof(FunctionObject, qualname),
      offsetof(FunctionObject, doc),
      offsetof(FunctionObject, modname),
      sizeof(FuncSpec),
      offsetof(FuncSpec, name),
      offsetof(FuncSpec, doc),
      offsetof(FuncSpec, params),
      offsetof(FuncSpec, body),
      offsetof(FuncSpec, defaults),
      offsetof(FuncSpec, native),
      offsetof(FuncSpec, annotations),
      offsetof(FuncSpec, qualname),
      offsetof(FuncSpec, self_type),
      sizeof(Param),
      offsetof(Param, name),
      offsetof(Param, kind),
      offsetof(Param, arr),
      offsetof(Param, type),
      offsetof(Param, enum_name),
  };
  return fnv1a(parts);
}

inline constexpr LayoutTag kSharedTypeTag = make_layout_tag("morvane_beta.function_type.", layout_hash());

inline PyTypeObject function_type_storage = {PyVarObject_HEAD_INIT(nullptr, 0)};

inline PyTypeObject* ready_function_type() {
  PyTypeObject& t = function_type_storage;
  if (t.tp_flags & Py_TPFLAGS_READY) return &t;
  t.tp_name = "morvane_function";
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_dealloc = fn_dealloc;
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_descr_get = fn_descr_get;
  t.tp_repr = fn_repr;
  t.tp_getset = fn_getset;
  t.tp_methods = fn_methods;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  if (PyType_Ready(&t) < 0) throw PyErr{};
  return &t;
}

}  // namespace detail

// The function type shared by all of this package's modules.  It is kept where extensions keep state
// shared across modules: a capsule in the interpreter's state dictionary, under a tag that changes with
// the layout.  The first module imported makes its own type ready and leaves it there; the others,
// built from the same layout, take it from there.
inline PyTypeObject* g_function_type = nullptr;

inline PyTypeObject* function_type() {
  if (g_function_type) return g_function_type;
  const char* tag = detail::kSharedTypeTag.text;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!state) raise(PyExc_RuntimeError, "no interpreter state dictionary to keep the shared function type in");
  Ref key = new_str(tag);
  PyObject* kept = PyDict_GetItemWithError(state, key.get());  // borrowed
  if (!kept && PyErr_Occurred()) throw PyErr{};
  if (kept && PyCapsule_IsValid(kept, tag)) {
    auto* t = static_cast<PyTypeObject*>(PyCapsule_GetPointer(kept, tag));
    if (!t) throw PyErr{};
    g_function_type = t;
    return t;
  }
  PyTypeObject* t = detail::ready_function_type();
  Ref capsule = check(PyCapsule_New(t, tag, nullptr));
  check_int(PyDict_SetItem(state, key.get(), capsule.get()));
  g_function_type = t;
  return t;
}

inline Ref make_default(const DefaultValue& d) {
  switch (d.tag) {
    case DefaultValue::Tag::Int:
      return new_int(d.i);
    case DefaultValue::Tag::Float:
      return new_float(d.d);
    case DefaultValue::Tag::Str:
      return new_str(d.s);
    case DefaultValue::Tag::False:
      return new_bool(false);
    default:
      return none();
  }
}

// Makes the function object for `spec`, defined in `module`.  The spec must outlive the process.
inline Ref make_function(const FuncSpec& spec, PyObject* module) {
  PyTypeObject* tp = function_type();
  auto* f = PyObject_GC_New(FunctionObject, tp);
  if (!f) throw PyErr{};
  f->vectorcall = detail::fn_vectorcall;
  f->spec = &spec;
  f->module = nullptr;
  f->dict = nullptr;
  f->defaults = nullptr;
  f->call_defaults = nullptr;
  f->annotations = nullptr;
  f->code = nullptr;
  f->name = f->qualname = f->doc = f->modname = nullptr;
  Ref r = Ref::steal(reinterpret_cast<PyObject*>(f));
  Py_INCREF(module);
  f->module = module;
  f->name = new_str(spec.name).release();
  f->qualname = new_str(spec.qualname ? spec.qualname : spec.name).release();
  f->doc = spec.doc ? new_str(spec.doc).release() : none().release();
  f->modname = check(PyObject_GetAttrString(module, "__name__")).release();
  if (spec.defaults.empty()) {
    f->defaults = none().release();
  } else {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(spec.defaults.size())));
    for (size_t i = 0; i < spec.defaults.size(); ++i)
      PyTuple_SET_ITEM(t.get(), i, make_default(spec.defaults[i]).release());
    f->defaults = t.release();
  }
  Py_INCREF(f->defaults);
  f->call_defaults = f->defaults;
  Ref ann = check(PyDict_New());
  for (const Annotation& an : spec.annotations)
    check_int(PyDict_SetItemString(ann.get(), an.name, new_str(an.value).get()));
  f->annotations = ann.release();
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return r;
}

}  // namespace mv
