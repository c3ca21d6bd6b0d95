"""GraphWrapper: the per-vertex array container of treecut and pairgraph."""
import copy
import pickle
import re
import weakref

import numpy as np
import pytest

from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph

TGW = treecut.GraphWrapper
PGW = pairgraph.GraphWrapper
TNAME = "morvane_beta.algorithms.src.algorithm1.binaries.treecut.GraphWrapper"
PNAME = "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph.GraphWrapper"

both = pytest.mark.parametrize("GW", [TGW, PGW], ids=["treecut", "pairgraph"])


@both
def test_capacity_is_three_times_max_size_per_vertex(GW):
    g = GW(2, 0, 1)
    for v in (1, 2, 3):
        g.append(0, v)
    with pytest.raises(OverflowError, match="^Array has reached its maximum size$"):
        g.append(0, 4)
    for v in (7, 8, 9):
        g.append(1, v)
    assert g.to_numpy(0).tolist() == [1, 2, 3]
    assert g.to_numpy(1).tolist() == [7, 8, 9]


@both
@pytest.mark.parametrize("max_size", [0, -1, -5])
def test_no_room_when_max_size_not_positive(GW, max_size):
    g = GW(1, 1, max_size)
    with pytest.raises(OverflowError, match="^Array has reached its maximum size$"):
        g.append(0, 1.0)


@both
@pytest.mark.parametrize("call", [lambda g: g.append(0, 1), lambda g: g.contains(0, 1), lambda g: g.to_numpy(0)],
                         ids=["append", "contains", "to_numpy"])
def test_wrapper_without_vertices(GW, call):
    g = GW(0, 7, 5)  # any element kind passes when there are no vertices
    with pytest.raises(IndexError, match="^Invalid array index$"):
        call(g)
    assert g.to_numpy_all() == []


@both
@pytest.mark.parametrize(
    "args, exc, msg",
    [
        ((1, 7, 5), ValueError, "Unsupported data type"),
        ((1, -1, 5), ValueError, "Unsupported data type"),
        ((-1, 0, 1), OverflowError, "can't convert negative value to size_t"),
        ((2**64, 0, 1), OverflowError, "Python int too large to convert to C unsigned long"),
        ((1, 2**40, 1), OverflowError, "value too large to convert to enum DataType"),
        ((1, 0, 2**31), OverflowError, "value too large to convert to int"),
        ((None, 0, 1), TypeError, "an integer is required"),
        ((1, 0, "3"), TypeError, "an integer is required"),
        ((-1, 2**40, "x"), OverflowError, "can't convert negative value to size_t"),
        ((), TypeError, r"__cinit__\(\) takes at least 3 positional arguments \(0 given\)"),
        ((1, 0, 1, False, 5), TypeError, r"__cinit__\(\) takes at most 4 positional arguments \(5 given\)"),
    ],
)
def test_constructor_errors(GW, args, exc, msg):
    with pytest.raises(exc, match=f"^{msg}$"):
        GW(*args)


@both
def test_triple_capacity_beyond_32_bits_refused(GW):
    # 3 x max_size would wrap around in 32-bit arithmetic; refuse instead of building a wrong capacity.
    with pytest.raises(OverflowError):
        GW(1, 0, 2**30)
    with pytest.raises(OverflowError):
        GW(1, 0, -(2**30))
    GW(1, 0, 715827882)  # largest max_size whose triple still fits


@both
@pytest.mark.parametrize(
    "kwargs, msg",
    [
        (dict(dtype=0, max_size=1), r"__cinit__\(\) takes at least 3 positional arguments \(0 given\)"),
        (dict(count=1, dtype=0, max_size=1, lookup=True), "__cinit__\\(\\) got an unexpected keyword argument 'lookup'"),
    ],
)
def test_constructor_keywords(GW, kwargs, msg):
    with pytest.raises(TypeError, match=f"^{msg}$"):
        GW(**kwargs)
    with pytest.raises(TypeError, match="^__cinit__\\(\\) got multiple values for keyword argument 'count'$"):
        GW(1, 0, count=1)
    g = GW(count=1, dtype=0, max_size=1, lookup_opt=True)
    g.append(index=0, value=3)
    assert g.contains(index=0, value=3)


def test_float32_storage_and_pop_widening():
    g = TGW(2, 1, 1)
    g.append(0, 0.1)
    g.append(1, 2.5)
    g.append(0, np.float64(1e300))
    g.append(0, 3)  # ints convert through float
    arr = g.to_numpy(0)
    assert arr.dtype == np.float32
    assert arr[0] == np.float32(0.1) and np.isinf(arr[1]) and arr[2] == 3.0
    assert g.pop(0, 0) == 0.10000000149011612
    assert g.pop(1, 0) == 2.5
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        g.append(0, "x")
    assert g.to_numpy(0).size == 2


@both
def test_int64_lookup_sets(GW):
    g = GW(2, 0, 2, True)
    g.append(0, 5)
    g.append(0, 5)
    assert g.to_numpy(0).tolist() == [5, 5]
    assert g.contains(0, 5) is True
    assert g.contains(1, 5) is False


@both
def test_int64_conversion(GW):
    g = GW(1, 0, 3, True)
    g.append(0, 2.9)
    g.append(0, -2.9)
    g.append(0, np.int64(2**62))
    g.append(0, True)
    assert g.to_numpy(0).tolist() == [2, -2, 2**62, 1]


@both
@pytest.mark.parametrize(
    "bad, exc, msg",
    [
        ("x", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ],
)
def test_int64_conversion_refused_leaves_the_wrapper(GW, bad, exc, msg):
    g = GW(1, 0, 3, True)
    g.append(0, 2)
    with pytest.raises(exc, match=f"^{msg}$"):
        g.append(0, bad)
    assert g.to_numpy(0).tolist() == [2]
    assert not g.contains(0, 0)  # nothing reached the lookup set either


@both
@pytest.mark.parametrize(
    "call, exc, msg",
    [
        (lambda g: g.contains(0, 1), TypeError, "Membership check only supported for int64 arrays"),
        (lambda g: g.to_numpy(-1), IndexError, "Invalid array index"),
        (lambda g: g.to_numpy(2), IndexError, "Invalid array index"),
        (lambda g: g.append(-1, 1.0), IndexError, "Invalid array index"),
        (lambda g: g.append(2, 1.0), IndexError, "Invalid array index"),
        # the index is tested before the element kind
        (lambda g: g.contains(-1, 1), IndexError, "Invalid array index"),
        (lambda g: g.contains(2, 1), IndexError, "Invalid array index"),
        (lambda g: g.to_numpy(2**63), OverflowError, "Python int too large to convert to C long"),
    ],
)
def test_index_checks(GW, call, exc, msg):
    g = GW(2, 1, 1)  # a float32 wrapper of two vertices
    with pytest.raises(exc, match=f"^{msg}$"):
        call(g)
    assert [a.size for a in g.to_numpy_all()] == [0, 0]


@both
def test_contains_without_lookup_sets_is_an_error(GW):
    g = GW(1, 0, 1)
    g.append(0, 1)
    with pytest.raises(TypeError, match="lookup_opt"):
        g.contains(0, 1)


@both
def test_to_numpy_returns_independent_copies(GW):
    g = GW(2, 0, 2)
    assert g.to_numpy(1).dtype == np.int64 and g.to_numpy(1).size == 0
    g.append(0, 1)
    a = g.to_numpy(0)
    a[0] = 99
    g.append(0, 2)
    assert a.tolist() == [99]
    assert g.to_numpy(0).tolist() == [1, 2]
    assert a.flags.c_contiguous and a.flags.owndata
    assert [x.tolist() for x in g.to_numpy_all()] == [[1, 2], []]


@both
def test_to_numpy_uses_np_from_module_namespace(GW, monkeypatch):
    module = treecut if GW is TGW else pairgraph
    calls = []

    class SpyNumpy:
        int64 = np.int64
        float32 = np.float32

        @staticmethod
        def empty(size, dtype):
            calls.append((size, dtype))
            return np.empty(size, dtype=dtype)

    g = GW(1, 0, 1)
    g.append(0, 4)
    monkeypatch.setattr(module, "np", SpyNumpy)
    assert g.to_numpy(0).tolist() == [4]
    assert calls == [(1, np.int64)]


# ---- removal operations (treecut only) -------------------------------------------------------

def test_pop():
    g = TGW(3, 0, 1, True)
    for v in (4, 7, 9):
        g.append(0, v)
    assert g.pop(0, 0) == 4 and g.to_numpy(0).tolist() == [7, 9]
    assert g.pop(0, 1) == 9 and g.to_numpy(0).tolist() == [7]
    assert g.contains(0, 4)  # lookup sets keep removed values


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0, -1), "Element index out of range"),  # negative positions do not count from the end
        ((0, 1), "Element index out of range"),
        ((-1, 0), "List index out of range"),
        ((3, 0), "List index out of range"),
        ((1, 5), "Cannot pop from an empty sublist"),  # tested before the position
    ],
)
def test_pop_refused_leaves_the_wrapper(args, msg):
    g = TGW(3, 0, 1, True)
    g.append(0, 7)
    with pytest.raises(IndexError, match=f"^{msg}$"):
        g.pop(*args)
    assert [a.tolist() for a in g.to_numpy_all()] == [[7], [], []]


def weights(lists):
    g = TGW(len(lists), 1, 4)
    for i, values in enumerate(lists):
        for v in values:
            g.append(i, v)
    return g


@pytest.mark.parametrize(
    "lists, result, after",
    [
        ([[2.0], [2.0, 5.0], [5.0]], (1, 2), [[2.0], [2.0], []]),
        ([[7.0], [7.0], [], [7.0], [], [7.0]], (0, 1), [[], [], [], [], [], []]),
        ([[4.0, 1.0, 4.0]], (0, 0), [[1.0]]),
        ([[float("nan"), 3.0], [3.0]], (0, 1), [[float("nan")], []]),
        ([[-1.0], [-1.0]], (0, 1), [[], []]),
        ([[0.0, 1.0], [-0.0, 1.0, 0.5]], (0, 1), [[0.0], [-0.0, 0.5]]),
    ],
)
def test_pop_max(lists, result, after):
    g = weights(lists)
    assert g.pop_max() == result
    got = [x.tolist() for x in g.to_numpy_all()]
    np.testing.assert_equal(got, after)


@pytest.mark.parametrize("g", [weights([[-2.0], [-2.0]]), weights([[], []]), TGW(2, 0, 1)], ids=["below-1", "empty", "int64"])
def test_pop_max_nothing_recorded(g):
    before = [x.tolist() for x in g.to_numpy_all()]
    with pytest.raises(ValueError, match="^All sub-arrays are empty, cannot pop max$"):
        g.pop_max()
    assert [x.tolist() for x in g.to_numpy_all()] == before


def test_pop_max_single_occurrence_refused_unchanged():
    g = weights([[1.0, 9.0], [1.0]])
    with pytest.raises(ValueError):
        g.pop_max()
    assert [x.tolist() for x in g.to_numpy_all()] == [[1.0, 9.0], [1.0]]


# ---- the class as a Python type ----------------------------------------------------------------

def test_types_are_distinct_and_named():
    assert TGW is not PGW
    assert repr(TGW) == f"<class '{TNAME}'>"
    assert TGW.__module__ == "morvane_beta.algorithms.src.algorithm1.binaries.treecut"
    assert TGW.__doc__ is None and TGW.__mro__ == (TGW, object)
    public = lambda t: sorted(n for n in dir(t) if not n.startswith("__"))
    assert public(TGW) == ["append", "contains", "pop", "pop_max", "to_numpy", "to_numpy_all"]
    assert public(PGW) == ["append", "contains", "to_numpy", "to_numpy_all"]
    pg = PGW(1, 0, 1)
    cut = re.escape(PNAME[:50])  # the interpreter cuts the type name in this message
    with pytest.raises(AttributeError, match=f"^'{cut}' object has no attribute 'pop'$"):
        pg.pop
    with pytest.raises(AttributeError, match=f"^'{cut}' object has no attribute 'pop_max'$"):
        pg.pop_max


@both
def test_instances_have_no_attributes(GW):
    g = GW(1, 0, 1)
    full = TNAME if GW is TGW else PNAME
    cut, name = re.escape(full[:50]), re.escape(full)
    with pytest.raises(AttributeError, match=f"^'{cut}' object has no attribute '_count'$"):
        g._count
    with pytest.raises(AttributeError, match=f"^'{name}' object has no attribute 'foo'$"):
        g.foo = 1
    with pytest.raises(TypeError, match=f"^cannot set 'foo' attribute of immutable type '{name}'$"):
        GW.foo = 1
    with pytest.raises(TypeError, match=f"^cannot create weak reference to '{name}' object$"):
        weakref.ref(g)


@both
@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy, lambda g: g.__reduce__(),
                                    lambda g: g.__reduce_ex__(2), lambda g: g.__setstate__({})])
@pytest.mark.parametrize("subclass", [False, True])
def test_pickling_and_copying_refused(GW, action, subclass):
    class Sub(GW):
        pass

    g = (Sub if subclass else GW)(1, 0, 1)
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        action(g)


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda g: g.append(0), r"append\(\) takes exactly 2 positional arguments \(1 given\)"),
        (lambda g: g.pop(0, 0, 0), r"pop\(\) takes exactly 2 positional arguments \(3 given\)"),
        (lambda g: g.to_numpy(), r"to_numpy\(\) takes exactly 1 positional argument \(0 given\)"),
        (lambda g: g.pop_max(1), r"pop_max\(\) takes exactly 0 positional arguments \(1 given\)"),
        (lambda g: g.pop_max(x=1), r"pop_max\(\) got an unexpected keyword argument 'x'"),
        (lambda g: g.append(0, 1, index=0), r"append\(\) got multiple values for keyword argument 'index'"),
        (lambda g: TGW.append(), r"append\(\) needs an argument"),
        (lambda g: TGW.append(g), r"append\(\) takes exactly 2 positional arguments \(0 given\)"),
    ],
)
def test_method_argument_errors(call, msg):
    with pytest.raises(TypeError, match=f"^{msg}$"):
        call(TGW(1, 0, 1))


def test_method_with_foreign_self_refused():
    with pytest.raises(TypeError):
        TGW.append(PGW(1, 0, 1), 0, 1)
    with pytest.raises(TypeError):
        TGW.to_numpy(object(), 0)


def test_method_objects():
    m = TGW.append
    assert m.__doc__.startswith("GraphWrapper.append(self, ITYPE_t index, value)\n\n")
    assert TGW.contains.__doc__.startswith("GraphWrapper.contains(self, int64_t index, int64_t value)\n\n")
    assert TGW.to_numpy.__doc__.startswith("GraphWrapper.to_numpy(self, ITYPE_t index)\n\n")
    assert TGW.to_numpy_all.__doc__.startswith("GraphWrapper.to_numpy_all(self)\n\n")
    assert TGW.pop.__doc__.startswith("GraphWrapper.pop(self, int list_index, int element_index)\n\n")
    assert TGW.pop_max.__doc__.startswith("GraphWrapper.pop_max(self) -> tuple\n\n")
    assert (m.__name__, m.__qualname__, m.__module__) == ("append", "GraphWrapper.append", treecut.__name__)
    g = TGW(1, 0, 1)
    assert g.append.__self__ is g
    import inspect

    assert str(inspect.signature(m)) == "(self, index, value)"
    assert m.__code__.co_varnames == ("self", "index", "value")


@both
def test_python_subclass_overrides_reach_to_numpy_all(GW):
    seen = []

    class Sub(GW):
        def to_numpy(self, index):
            seen.append(index)
            return super().to_numpy(index)

        def append(self, index, value):
            seen.append(("append", index, value))
            super().append(index, value * 10)

    s = Sub(2, 0, 1)
    assert s.__dict__ == {}
    s.append(1, 3)
    assert [a.tolist() for a in s.to_numpy_all()] == [[], [30]]
    assert seen == [("append", 1, 3), 0, 1]
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at least 3 positional arguments \(2 given\)$"):
        Sub(2, 0)
    with pytest.raises(TypeError, match="^__cinit__\\(\\) got an unexpected keyword argument 'extra_kw'$"):
        Sub(2, 0, 1, extra_kw=1)


def test_subclass_init_sees_the_same_arguments():
    class SubInit(TGW):
        def __init__(self, n):
            self.n = n

    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at least 3 positional arguments \(1 given\)$"):
        SubInit(5)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 4 were given"):
        SubInit(2, 0, 1)


@both
@pytest.mark.parametrize("args", [(2**62, 0, 1), (2**64 - 1, 1, 1), (2**60, 0, 1, True)])
def test_wrapper_beyond_memory_is_a_memory_error(GW, args):
    # The allocation refusal happens in C++; it reaches Python as MemoryError, not as a crash.
    with pytest.raises(MemoryError):
        GW(*args)


def test_large_wrapper_allocates_only_what_it_holds():
    # A square-capacity wrapper must not reserve count x 3 x max_size elements up front.
    g = TGW(200000, 0, 200000)
    g.append(199999, 1)
    assert g.to_numpy(199999).tolist() == [1]
