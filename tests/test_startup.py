"""Module start-up: one module object per process, and what import binds."""
import ctypes
import importlib
import importlib.util
import inspect
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph

MODULES = [
    "morvane_beta.algorithms.src.algorithm1.binaries.treecut",
    "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph",
    "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_bfs",
    "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_connect",
    "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_lp",
    "morvane_beta.algorithms.src.algorithm3.binaries.densegrow",
    "morvane_beta.algorithms.src.algorithm3.binaries.postprocess",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_attributes(name):
    m = importlib.import_module(name)
    assert m.__name__ == name
    assert m.__doc__ is None
    assert m.__package__ == name.rsplit(".", 1)[0]
    assert not hasattr(m, "__path__")
    assert m.__file__ and m.__spec__.name == name
    assert "__builtins__" in vars(m)


@pytest.mark.parametrize("name", MODULES)
def test_repeated_import_gives_the_same_module(name):
    m = importlib.import_module(name)
    marker = object()
    m._startup_marker = marker
    try:
        assert importlib.reload(m) is m
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is m and again._startup_marker is marker
        spec = importlib.util.spec_from_file_location(name, m.__file__)
        other = importlib.util.module_from_spec(spec)
        assert other is m
        assert spec.loader.exec_module(other) is None
    finally:
        sys.modules[name] = m
        del m._startup_marker


def test_reload_keeps_rebound_attributes():
    original = treecut.np
    treecut.np = None
    try:
        importlib.reload(treecut)
        assert treecut.np is None
    finally:
        treecut.np = original


@pytest.mark.parametrize("name", MODULES)
def test_second_module_object_from_the_same_library_refused(name):
    m = importlib.import_module(name)
    short = name.rsplit(".", 1)[1]
    lib = ctypes.PyDLL(m.__file__)
    init = getattr(lib, f"PyInit_{short}")
    init.restype = ctypes.c_void_p
    module_def = init()
    new_module = ctypes.pythonapi.PyModule_New
    new_module.restype = ctypes.py_object
    new_module.argtypes = [ctypes.c_char_p]
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.restype = ctypes.c_int
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    with pytest.raises(RuntimeError, match=f"^Module '{short}' has already been imported. Re-initialisation is not supported.$"):
        exec_def(new_module(b"fresh"), module_def)
    assert exec_def(m, module_def) == 0


def test_other_interpreter_refused():
    import _xxsubinterpreters as interpreters

    sub = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="Interpreter change detected - this module can only be loaded into one interpreter per process."):
            interpreters.run_string(sub, "import morvane_beta.algorithms.src.algorithm1.binaries.treecut")
    finally:
        interpreters.destroy(sub)


def run_python(code, env_extra=None, cwd=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=120)


def test_sub_interpreter_first_then_main_refused():
    # pairgraph_bfs imports only NumPy, which loads into a sub-interpreter (SciPy's compiled modules do not).
    r = run_python(
        """
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        interpreters.run_string(sub, "import morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_bfs")
        try:
            import morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_bfs
        except ImportError as e:
            print("refused:", e)
        """,
        {"PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert "refused: Interpreter change detected" in r.stdout, r.stderr


def test_missing_numpy_gives_import_error(tmp_path):
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ImportError('numpy is not usable here')\n")
    r = run_python(
        """
        for attempt in range(2):
            try:
                import morvane_beta.algorithms.src.algorithm1.binaries.treecut
            except ImportError as e:
                print("ImportError:", e)
        """,
        {"PYTHONPATH": os.pathsep.join([str(tmp_path)] + sys.path)},
    )
    lines = [l for l in r.stdout.splitlines() if l.startswith("ImportError:")]
    assert len(lines) == 2 and all("numpy" in l for l in lines), r.stdout + r.stderr


def test_function_objects_share_one_type_kept_outside_sys_modules():
    methods = [treecut.GraphWrapper.append, treecut.GraphWrapper.pop_max, pairgraph.GraphWrapper.to_numpy_all]
    functions = {}
    for name in MODULES:
        m = importlib.import_module(name)
        functions[name] = [v for k, v in vars(m).items() if inspect.isroutine(v) and getattr(v, "__module__", None) == name]
    assert all(functions.values()), functions
    types = {type(f) for fs in functions.values() for f in fs} | {type(f) for f in methods}
    assert len(types) == 1
    (ftype,) = types
    assert ftype.__name__ == "morvane_function"
    # the shared type is not registered as a module
    assert not any(v is ftype for v in sys.modules.values())
    assert not [k for k in sys.modules if "function" in k and "morvane" in k]
    f = treecut.GraphWrapper.to_numpy_all
    assert not inspect.isfunction(f) and not inspect.isbuiltin(f) and inspect.isroutine(f)
    assert pickle.loads(pickle.dumps(f)) is f
    assert f.__kwdefaults__ is None and f.__closure__ is None and f.__defaults__ is None
    assert f.__globals__ is vars(treecut)
    assert f.__code__.co_argcount == 1 and f.__code__.co_flags == 3
    f.__dict__["note"] = 1
    assert f.note == 1
    bound = type("H", (), {"m": f})().m
    assert inspect.ismethod(bound)


@pytest.mark.parametrize("first", [MODULES[-1], MODULES[2]])
def test_one_function_type_whichever_module_comes_first(first):
    # In a fresh process the first module imported makes the type; every later one takes it.
    r = run_python(
        f"""
        import importlib, inspect, sys
        names = {[first] + [n for n in MODULES if n != first]!r}
        types = set()
        for name in names:
            m = importlib.import_module(name)
            types |= {{type(v) for v in vars(m).values() if inspect.isroutine(v) and getattr(v, "__module__", None) == name}}
        assert len(types) == 1, types
        assert not any(v in types for v in sys.modules.values())
        print("ok")
        """,
        {"PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert r.stdout.strip() == "ok", r.stderr
