// Module start-up and the module namespace.
//
// Each extension module exists once per process: a repeated import gets the same module object,
// another interpreter gets ImportError, and initialising a second module object from the same library
// raises RuntimeError.  Functions look up the names the module binds at import (np, pdist, KDTree, the
// module's own functions, ...) in the module's namespace at each use, so rebinding an attribute changes
// what they call.  Whether a native path may stand in for those calls is decided in one place,
// `native_ok`, from what the function's FuncSpec declares its native paths rest on.
#pragma once
#include "function.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace mv {

inline PyObject* g_module = nullptr;  // this library's one module object (strong reference)
inline long long g_main_interpreter = -1;

struct Binding {
  PyObject* name;      // interned
  PyObject* original;  // strong reference to what import bound
};
inline std::vector<Binding> g_bindings;

// An interned attribute name, made on first use.
class Name {
 public:
  explicit constexpr Name(const char* s) : s_(s) {}
  PyObject* get() const {
    if (!obj_) {
      obj_ = PyUnicode_InternFromString(s_);
      if (!obj_) throw PyErr{};
    }
    return obj_;
  }
  const char* c_str() const { return s_; }

 private:
  const char* s_;
  mutable PyObject* obj_ = nullptr;
};

inline PyObject* module_dict() { return PyModule_GetDict(g_module); }

// The current value of a module-level name: the module's namespace, then the builtins, else NameError.
inline Ref global(const Name& name) {
  PyObject* v = PyDict_GetItemWithError(module_dict(), name.get());
  if (v) return Ref::borrow(v);
  if (PyErr_Occurred()) throw PyErr{};
  v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.get());
  if (v) return Ref::borrow(v);
  if (PyErr_Occurred()) throw PyErr{};
  raisef(PyExc_NameError, "name '%s' is not defined", name.c_str());
}

// Binds `name` (an interned str) in the module namespace at import and remembers the object as the
// original.
inline void bind(PyObject* name, const Ref& value) {
  check_int(PyDict_SetItem(module_dict(), name, value.get()));
  g_bindings.push_back({name, value.get()});
  Py_INCREF(name);
  Py_INCREF(value.get());
}
inline void bind(const Name& name, const Ref& value) { bind(name.get(), value); }
inline void bind(const char* name, const Ref& value) {
  Ref key = check(PyUnicode_InternFromString(name));
  bind(key.get(), value);
}

// True while the module namespace still holds, under `name`, the object that import bound.
inline bool is_original(const Name& name) {
  PyObject* key = name.get();
  PyObject* v = PyDict_GetItemWithError(module_dict(), key);
  if (!v) {
    if (PyErr_Occurred()) throw PyErr{};
    return false;
  }
  for (const Binding& b : g_bindings)
    if (b.name == key) return b.original == v;
  return false;
}

// The object that import bound under `name` (borrowed), or nullptr.
inline PyObject* original(const Name& name) {
  for (const Binding& b : g_bindings)
    if (b.name == name.get()) return b.original;
  return nullptr;
}

inline Ref import_module(const char* name) { return check(PyImport_ImportModule(name)); }
inline Ref import_from(const char* module, const char* attr) {
  Ref m = import_module(module);
  return check(PyObject_GetAttrString(m.get(), attr));
}

// ---------------------------------------------------------------------------------------------
// Native paths: the one decision

class Attr;
inline const Attr* g_attrs = nullptr;  // every Attr of this library, the last made first

// An attribute of an object that import bound under a module name (`distance.cdist`, `np.float32`,
// `KDTree.query_ball_tree`, or with `of_base` the same attribute of the class's base), or an attribute
// of such an attribute (`np.memmap.flush`), as it was at the end of the module's start-up.  `same()` is
// true while the bound object still has it.
//
// Every Attr is noted at start-up, whether or not a declaration lists it: one whose owner is never
// bound fails the start-up, so no declaration can rest on an attribute that was never recorded.  Attrs
// are namespace-scope objects (made when the library loads, before start-up); one made later would be
// noted never, and asking it raises SystemError.
class Attr {
 public:
  Attr(const Name& owner, const char* attr, bool of_base = false) : owner_(&owner), attr_(attr), of_base_(of_base) {
    enlist();
  }
  Attr(const Attr& owner, const char* attr) : owner_attr_(&owner), attr_(attr) { enlist(); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;

  // Notes the attribute's current value.  An owner without it (another version of that library)
  // leaves nothing noted, and `same()` false.
  void remember() const {
    if (noted_) return;
    // Held: a class's base can be replaced, and freed, during the lookup.
    Ref owner;
    if (owner_attr_) {
      owner_attr_->remember();
      owner = Ref::borrow(owner_attr_->seen_);
    } else {
      if (!original(*owner_))
        raisef(PyExc_RuntimeError, "'%s' is declared by a native path, but '%s' is never bound at import",
               text().c_str(), owner_->c_str());
      owner = Ref::borrow(holder());
    }
    noted_ = true;
    if (!owner) return;
    seen_ = PyObject_GetAttr(owner.get(), attr_.get());  // strong reference, kept for the life of the process
    if (!seen_) PyErr_Clear();
  }
  // Forgets what was noted (a start-up that failed after noting).
  void forget() const {
    Py_CLEAR(seen_);
    noted_ = false;
  }
  // True while the attribute of the object bound at import is the one noted then (for an attribute of
  // an attribute, while both are).
  bool same() const {
    if (!noted_)
      raisef(PyExc_SystemError, "'%s' is declared by a native path but was not noted at start-up", text().c_str());
    if (!seen_) return false;
    const Ref owner =
        Ref::borrow(owner_attr_ ? (owner_attr_->same() ? owner_attr_->seen_ : nullptr) : holder());  // as in remember()
    if (!owner) return false;
    if (PyModule_CheckExact(owner.get())) {
      // A module's attribute is the entry of its dict (`np.zeros`): read there, without a new reference.
      // One missing there (a module-level __getattr__ answers for it) is fetched as getattr does.
      PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(owner.get()), attr_.get());
      if (v) return v == seen_;
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
    }
    Ref now = Ref::steal_or_null(PyObject_GetAttr(owner.get(), attr_.get()));
    if (!now) {
      PyErr_Clear();
      return false;
    }
    return now.get() == seen_;
  }
  // True when `value`, fetched by the caller, is the attribute noted at import.
  bool is(PyObject* value) const { return seen_ && value == seen_; }
  const Name& name() const { return attr_; }
  const Attr* next() const { return next_; }
  // "np.float32", "np.memmap.flush": as messages name it.
  std::string text() const {
    return (owner_attr_ ? owner_attr_->text() : std::string(owner_->c_str())) + "." + attr_.c_str();
  }

 private:
  void enlist() {
    next_ = g_attrs;
    g_attrs = this;
  }
  PyObject* holder() const {
    PyObject* o = original(*owner_);
    if (o && of_base_)
      o = PyType_Check(o) ? reinterpret_cast<PyObject*>(reinterpret_cast<PyTypeObject*>(o)->tp_base) : nullptr;
    return o;
  }
  const Name* owner_ = nullptr;
  const Attr* owner_attr_ = nullptr;
  Name attr_;
  bool of_base_ = false;
  const Attr* next_ = nullptr;
  mutable PyObject* seen_ = nullptr;
  mutable bool noted_ = false;
};

// NumPy's array makers, as np_array stands in for them (below), noted like any declared attribute.
inline const Name n_numpy("np");
inline const Attr np_empty(n_numpy, "empty"), np_zeros(n_numpy, "zeros"), np_full(n_numpy, "full");

// The names and attributes of a declaration, without arguments.  A declaration that no function bound
// at start-up lists was never checked: asking it is a fault of the module (SystemError).
inline bool native_ok(const Native& n) {
  if (!n.checked) raise(PyExc_SystemError, "a native declaration that no function lists was asked");
  for (const Name* name : n.names)
    if (!is_original(*name)) return false;
  for (const Attr* attr : n.attrs)
    if (!attr->same()) return false;
  return true;
}

// May the native path `n` run for this call: its names and attributes as above, and each wrapper
// argument exactly its module's own type.  Conditions on the values (sizes, element kinds) stay
// with the caller.
inline bool native_ok(const Args& a, const Native& n) {
  if (!native_ok(n)) return false;
  for (const WrapperArg& w : n.wrappers) {
    if (w.table != a.spec->params.data())
      raisef(PyExc_SystemError, "%s() asked a native declaration made for another function's parameters", a.spec->name);
    PyTypeObject* t = w.type->type();
    if (!t || Py_TYPE(a.a[w.param].obj) != t) return false;
    if (w.copies && !w.type->copies_natively()) return false;
  }
  return true;
}

// The function's main native path (the first its FuncSpec declares).
inline bool native_ok(const Args& a) { return a.spec && !a.spec->native.empty() && native_ok(a, *a.spec->native[0]); }

inline std::vector<const FuncSpec*> g_specs;  // the functions bind_function bound, for the start-up checks

// Makes the function object for `spec` and binds it under its name.  Each wrapper argument its
// native declarations name must belong to its own parameter table.
inline void bind_function(const FuncSpec& spec) {
  for (const Native* n : spec.native)
    for (const WrapperArg& w : n->wrappers)
      if (w.table != spec.params.data())
        raisef(PyExc_SystemError, "a native declaration of %s() names a parameter of another function", spec.name);
  bind(spec.name, make_function(spec, g_module));
  g_specs.push_back(&spec);
}

namespace detail {
// The end of start-up: every Attr of the library noted, and every name that a bound function's
// native declarations list found bound.  A declaration naming what import never bound fails here.
inline void check_natives() {
  for (const Attr* attr = g_attrs; attr; attr = attr->next()) attr->remember();
  for (const FuncSpec* spec : g_specs)
    for (const Native* n : spec->native) {
      for (const Name* name : n->names)
        if (!original(*name))
          raisef(PyExc_RuntimeError, "a native path of %s() rests on '%s', which is never bound at import", spec->name,
                 name->c_str());
      n->checked = true;
    }
}
// A start-up that failed: nothing of it stays noted.
inline void forget_natives() {
  for (const Attr* attr = g_attrs; attr; attr = attr->next()) attr->forget();
  for (const FuncSpec* spec : g_specs)
    for (const Native* n : spec->native) n->checked = false;
  g_specs.clear();
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Calling Python

inline Ref call(PyObject* f, std::initializer_list<PyObject*> args) {
  return check(PyObject_Vectorcall(f, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

struct Kw {
  const char* name;
  PyObject* value;
};

inline Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kw) {
  std::vector<PyObject*> all(args.begin(), args.end());
  Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
  Py_ssize_t i = 0;
  for (const Kw& k : kw) {
    PyTuple_SET_ITEM(names.get(), i++, new_str(k.name).release());
    all.push_back(k.value);
  }
  return check(PyObject_Vectorcall(f, all.data(), args.size(), names.get()));
}

inline Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args) {
  std::vector<PyObject*> all;
  all.reserve(args.size() + 1);
  all.push_back(obj);
  all.insert(all.end(), args.begin(), args.end());
  return check(PyObject_VectorcallMethod(name.get(), all.data(), all.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref getattr(PyObject* obj, const Name& name) { return check(PyObject_GetAttr(obj, name.get())); }

// ---------------------------------------------------------------------------------------------
// Arrays made through the module's `np`

enum class NpMake { Empty, Zeros, Full };

// `np.empty(n, dtype=np.<dtype>)`, `np.zeros(...)` or `np.full(n, fill, dtype=np.<dtype>)`, each name
// read from the module namespace as Python evaluates that expression (`np` and the function, then the
// arguments, then `np` and the element type).  While `np` is still the NumPy module that import bound
// and the function and the element type are NumPy's own (`np_direct`), the array is made directly with
// the C API (`*direct` set: a new aligned C-ordered array of `npy_type`).  A negative count is refused
// as NumPy refuses it, also when a rebound function accepts it.
inline const Attr& np_maker(NpMake how) {
  return how == NpMake::Empty ? np_empty : how == NpMake::Zeros ? np_zeros : np_full;
}

// True while np_array makes the array directly: `np`, the function and the element type as import saw them.
inline bool np_direct(NpMake how, const Attr& dtype) {
  return is_original(n_numpy) && np_maker(how).same() && dtype.same();
}

namespace detail {
// The call itself, through the `np` that the caller read.
inline Ref np_array_by_call(NpMake how, long long n, const Attr& dtype, long long fill, PyObject* np) {
  Ref func = getattr(np, np_maker(how).name());
  Ref count = new_int(n);
  Ref value = how == NpMake::Full ? new_int(fill) : Ref();
  Ref dt = getattr(global(n_numpy).get(), dtype.name());
  Ref arr = how == NpMake::Full ? call_kw(func.get(), {count.get(), value.get()}, {{"dtype", dt.get()}})
                                : call_kw(func.get(), {count.get()}, {{"dtype", dt.get()}});
  if (n < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  return arr;
}
}  // namespace detail

// `dtype` is the element type as an attribute of `np` (`const mv::Attr k_uint8(n_np, "uint8")`).
inline Ref np_array(NpMake how, long long n, int npy_type, const Attr& dtype, long long fill = 0,
                    bool* direct = nullptr) {
  if (!np_direct(how, dtype)) {
    if (direct) *direct = false;
    return detail::np_array_by_call(how, n, dtype, fill, global(n_numpy).get());
  }
  if (n < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  npy_intp size = static_cast<npy_intp>(n);
  Ref arr = check(how == NpMake::Zeros ? PyArray_ZEROS(1, &size, npy_type, 0) : PyArray_SimpleNew(1, &size, npy_type));
  if (how == NpMake::Full) {
    Ref v = new_int(fill);
    check_int(PyArray_FillWithScalar(reinterpret_cast<PyArrayObject*>(arr.get()), v.get()));
  }
  if (direct) *direct = true;
  return arr;
}

// ---------------------------------------------------------------------------------------------
// Start-up

namespace detail {

inline PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  long long id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
  if (g_main_interpreter == -1) {
    g_main_interpreter = id;
    if (id == -1) return nullptr;
  } else if (g_main_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* m = PyModule_NewObject(name);
  Py_DECREF(name);
  return m;
}

// The warning that a module built for one Python runs on another.
inline int check_python_version(const char* fullname) noexcept {
  const char* rt = Py_GetVersion();
  int major = 0, minor = 0;
  if (std::sscanf(rt, "%d.%d", &major, &minor) != 2) return 0;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  char msg[300];
  std::snprintf(msg, sizeof msg,
                "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, fullname, major, minor);
  return PyErr_WarnEx(nullptr, msg, 1);
}

inline int module_exec(PyObject* m, const char* shortname, const char* fullname, void (*body)()) noexcept {
  if (g_module) {
    if (g_module == m) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 shortname);
    return -1;
  }
  if (check_python_version(fullname) < 0) return -1;
  Py_INCREF(m);
  g_module = m;
  int rc = guard_int([&] {
    if (_import_array() < 0) throw PyErr{};
    PyObject* d = PyModule_GetDict(m);
    if (!PyDict_GetItemString(d, "__builtins__"))
      check_int(PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins()));
    body();
    check_natives();
    return 0;
  });
  if (rc < 0) {
    forget_natives();
    for (Binding& b : g_bindings) {
      Py_DECREF(b.name);
      Py_DECREF(b.original);
    }
    g_bindings.clear();
    g_module = nullptr;
    Py_DECREF(m);
  }
  return rc;
}

}  // namespace detail
}  // namespace mv

// Declares the module's entry point PyInit_<shortname>.  `body` is a `void()` that binds the module's
// names in order (it runs with mv::g_module set).
#define MV_MODULE(shortname, fullname, body)                                                          \
  static int mv_exec_##shortname(PyObject* m) noexcept {                                              \
    return mv::detail::module_exec(m, #shortname, fullname, body);                                    \
  }                                                                                                   \
  static PyModuleDef_Slot mv_slots_##shortname[] = {                                                  \
      {Py_mod_create, reinterpret_cast<void*>(mv::detail::module_create)},                            \
      {Py_mod_exec, reinterpret_cast<void*>(mv_exec_##shortname)},                                    \
      {0, nullptr}};                                                                                  \
  static PyModuleDef mv_def_##shortname = {PyModuleDef_HEAD_INIT, fullname, nullptr, 0,      nullptr, \
                                           mv_slots_##shortname,  nullptr,  nullptr, nullptr};        \
  PyMODINIT_FUNC PyInit_##shortname(void) { return PyModuleDef_Init(&mv_def_##shortname); }
