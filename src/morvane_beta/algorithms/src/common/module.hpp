// Module start-up and the module namespace.
//
// Each extension module exists once per process: a repeated import gets the same module object,
// another interpreter gets ImportError, and initialising a second module object from the same library
// raises RuntimeError.  Functions look up the names the module binds at import (np, pdist, KDTree, the
// module's own functions, ...) in the module's namespace at each use, so rebinding an attribute changes
// what they call; `is_original` tells a native fast path whether a name still holds what import bound.
#pragma once
#include "function.hpp"

#include <cstdio>
#include <cstring>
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

// Makes the function object for `spec` and binds it under its name.
inline void bind_function(const FuncSpec& spec) { bind(spec.name, make_function(spec, g_module)); }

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
    return 0;
  });
  if (rc < 0) {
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
