"""Calling conventions shared by all seven modules: scalar conversion edges, array acquisition,
function objects' signatures and references, and the pickling refusal's own argument checks."""
import copy
import gc
import inspect
import pickle
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp
from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

TGW, PGW = treecut.GraphWrapper, pairgraph.GraphWrapper


class IntOnly:
    def __int__(self):
        return 1


class IndexOnly:
    def __index__(self):
        return 1


def expand(point_idx=0, visited=None):
    """expand_cluster on three lone points: only the argument under test varies."""
    visited = np.zeros(3, np.int8) if visited is None else visited
    z = np.zeros(3, np.int32)
    return densegrow.expand_cluster(np.zeros((3, 2)), 1, z, z.copy(), visited, point_idx, 0, [[0], [1], [2]])


def tolerance(value):
    return pairgraph_lp.weighted_label_propagation(PGW(1, 0, 1), PGW(1, 1, 1), np.zeros(1, np.int32), 1, value)


TOO_BIG_LONG = "Python int too large to convert to C long"


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        # C int: 32-bit range, then the 64-bit one; through __int__, so floats truncate and __index__ alone is refused
        (lambda: TGW(1, 0, 2**63 - 1), OverflowError, "value too large to convert to int"),
        (lambda: TGW(1, 0, np.int64(-2**40)), OverflowError, "value too large to convert to int"),
        (lambda: TGW(1, 0, 2**63), OverflowError, TOO_BIG_LONG),
        (lambda: TGW(1, 0, 1e30), OverflowError, TOO_BIG_LONG),
        (lambda: TGW(1, 0, np.uint64(2**64 - 1)), OverflowError, TOO_BIG_LONG),
        (lambda: TGW(1, 0, IndexOnly()), TypeError, "an integer is required"),
        (lambda: TGW(1, 0, 1 + 0j), TypeError, "an integer is required"),
        (lambda: TGW(1, 0, float("nan")), ValueError, "cannot convert float NaN to integer"),
        (lambda: TGW(1, 0, float("-inf")), OverflowError, "cannot convert float infinity to integer"),
        # size_t
        (lambda: TGW(-2.7, 0, 1), OverflowError, "can't convert negative value to size_t"),
        (lambda: TGW(np.int8(-3), 0, 1), OverflowError, "can't convert negative value to size_t"),
        (lambda: TGW(2**64, 0, 1), OverflowError, "Python int too large to convert to C unsigned long"),
        # DataType
        (lambda: PGW(1, -2**31 - 1, 1), OverflowError, "value too large to convert to enum DataType"),
        (lambda: PGW(1, 2**63, 1), OverflowError, TOO_BIG_LONG),
        # int64_t / ITYPE_t
        (lambda: PGW(1, 0, 1).to_numpy(-2**63 - 1), OverflowError, TOO_BIG_LONG),
        (lambda: TGW(1, 0, 1, True).contains(0, 2**64), OverflowError, TOO_BIG_LONG),
        # Py_ssize_t: through __index__
        (lambda: expand(point_idx=np.float64(2.7)), TypeError, "'numpy.float64' object cannot be interpreted as an integer"),
        (lambda: expand(point_idx=IntOnly()), TypeError, "'IntOnly' object cannot be interpreted as an integer"),
        (lambda: expand(point_idx=np.array([0])), TypeError, "only integer scalar arrays can be converted to a scalar index"),
        # double: float() semantics
        (lambda: tolerance(b"1.5"), TypeError, "must be real number, not bytes"),
        (lambda: tolerance(IntOnly()), TypeError, "must be real number, not IntOnly"),
        (lambda: tolerance(2**1024), OverflowError, "int too large to convert to float"),
    ],
)
def test_scalar_conversion_edges(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == msg


def wrapper_shape(g):
    """(vertex count, element type, capacity of vertex 0) of a wrapper, as its methods show them."""
    arrays = g.to_numpy_all()
    room = 0
    while True:
        try:
            g.append(0, 1)
        except OverflowError:
            return len(arrays), arrays[0].dtype, room
        room += 1


def visited_from(point_idx):
    """The visited flags after expand_cluster from `point_idx` over three lone points."""
    visited = np.zeros(3, np.int8)
    expand(point_idx=point_idx, visited=visited)
    return visited.tolist()


def sweeps(tolerance):
    """Sweeps of weighted_label_propagation (at most 3) over one unlabeled vertex without neighbours:
    its first visit changes its score by 1.0, later ones by 0, so the run stops after one sweep when
    the tolerance is above 1.0, after two when it is in (0, 1.0], never early when it is 0 or less."""
    conn, calls = PGW(1, 0, 1), []

    class Spy:
        def to_numpy(self, i):
            calls.append(i)
            return conn.to_numpy(i)

    pairgraph_lp.weighted_label_propagation(Spy(), PGW(1, 1, 1), np.array([-1], np.int32), 3, tolerance)
    return len(calls)


def vertex_zero_of_two(index):
    g = PGW(2, 0, 1)
    g.append(0, 5)
    g.append(1, 6)
    return g.to_numpy(index).tolist()


@pytest.mark.parametrize(
    "call, expected",
    [
        # C int and size_t through __int__: floats and other numbers truncate toward zero
        (lambda: wrapper_shape(TGW(1, 0, 2.7)), (1, np.int64, 6)),
        (lambda: wrapper_shape(TGW(True, 0, Fraction(5, 2))), (1, np.int64, 6)),
        (lambda: wrapper_shape(TGW(np.array(1), np.int8(1), Decimal("2"))), (1, np.float32, 6)),
        # int64_t: -0.5 truncates to vertex 0
        (lambda: vertex_zero_of_two(-0.5), [5]),
        # Py_ssize_t through __index__
        (lambda: visited_from(IndexOnly()), [0, 1, 0]),
        # double: float() semantics, so __index__ alone gives 1.0 and fractions keep their value
        (lambda: sweeps(IndexOnly()), 2),
        (lambda: sweeps(Decimal("1e-3")), 2),
        (lambda: sweeps(Decimal("1.5")), 1),
        (lambda: sweeps(Fraction(1, 2)), 2),
        (lambda: sweeps(0), 3),
    ],
)
def test_scalar_conversion_accepts(call, expected):
    assert call() == expected


RO_F = np.asfortranarray(np.zeros((3, 2)))
RO_F.setflags(write=False)


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        # within one acquisition: layout, then writability, then dims, then byte order, then element type
        (lambda: pairgraph.mutual_knn(RO_F, 1), ValueError, "ndarray is not C-contiguous"),
        (lambda: densegrow.expand_cluster(RO_F, 1, np.zeros(3, np.int32), np.zeros(3, np.int32), np.zeros(3, np.int8), 0, 0, []),
         ValueError, "buffer source array is read-only"),
        (lambda: pairgraph.mutual_knn(np.zeros(3, ">f8"), 1), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (lambda: pairgraph.mutual_knn(np.zeros((3, 2), ">f4"), 1), ValueError, "Big-endian buffer not supported on little-endian compiler"),
        (lambda: treecut.prim_mst(np.zeros((3, 2), ">f8")), ValueError, "Big-endian buffer not supported on little-endian compiler"),
        (lambda: pairgraph.mutual_knn(np.zeros((3, 2), object), 1), ValueError, "Buffer dtype mismatch, expected 'double' but got Python object"),
        (lambda: pairgraph.mutual_knn(np.zeros((3, 2), "S3"), 1), ValueError, "Buffer dtype mismatch, expected 'double' but got a string"),
        (lambda: treecut.clusterize(TGW(3, 0, 1), TGW(3, 1, 1), np.zeros(3, bool)), ValueError,
         "Buffer dtype mismatch, expected 'int8_t' but got 'bool'"),
        (lambda: pairgraph_connect.connect_unlabeled(np.zeros((3, 1), np.int64), np.zeros((3, 1), np.float32), [], np.zeros(3, np.int8),
                                                     None, None), ValueError, "Buffer dtype mismatch, expected 'uint8_t' but got 'signed char'"),
        (lambda: pairgraph._find_idx_set(np.zeros((1, 1)), None, None, None), ValueError,
         "Buffer dtype mismatch, expected 'const DTYPE32_t' but got 'double'"),
        (lambda: expand(visited=b"\0\0\0"), BufferError, "Object is not writable."),
        (lambda: expand(visited=np.zeros(3, np.int16)), ValueError, "Buffer dtype mismatch, expected 'char' but got 'short'"),
        (lambda: expand(visited=np.zeros(3, "S2")), ValueError, "Buffer dtype mismatch, expected 'char' but got a string"),
        (lambda: postprocess.densegrow_postprocess(np.zeros((0, 2)), np.zeros(0, np.int64)), ValueError,
         "Buffer dtype mismatch, expected 'int32_t' but got 'long'"),
    ],
)
def test_array_acquisition(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == msg


@pytest.mark.parametrize("visited", [np.zeros(3, np.uint8), np.zeros(3, bool), np.zeros(3, "S1"), bytearray(3), memoryview(bytearray(3))])
def test_char_view_takes_any_one_byte_element(visited):
    expand(visited=visited)
    assert bytes(visited)[0] == 1  # the seed was marked visited through the view


FUNCTIONS = [
    (treecut.prim_mst, "(X, metric='euclidean')"),
    (treecut.find_all_paths_with_labels, "(connections_sparse, labels, start, bomb_node=-1, path=None)"),
    (treecut.explore_graph_recursive, "(connections_sparse, labels, start)"),
    (treecut.find_subgraph_with_labels, "(connections_sparse, weights_sparse, labels)"),
    (treecut.make_labels, "(connections_sparse, node, label, visited, labels)"),
    (treecut.clusterize, "(connections_sparse, weights_sparse, labels)"),
    (pairgraph.mutual_knn, "(X, k, p=2)"),
    (pairgraph._find_idx_set, "(distances, labels, connections, weights)"),
    (pairgraph.create_pairwise_distance_matrix, "(X, filename, chunk_size=5000)"),
    (pairgraph.informative_edges, "(X, k, connections: 'GraphWrapper', weights: 'GraphWrapper')"),
    (pairgraph_bfs.find_connected_components, "(X, connections)"),
    (pairgraph_connect.connect_unlabeled, "(knn_connections, knn_weights, components, vertix_component_label, connections, weights)"),
    (pairgraph_lp.weighted_label_propagation, "(connections, weights, initial_labels, max_iterations=100, tolerance=0.0001)"),
    (densegrow.semi_supervised_dbscan, "(data, eps, min_samples, labels, metric, p)"),
    (densegrow.expand_cluster, "(data, min_samples, labels, cluster_labels, visited, point_idx, cluster_id, tree_ball_proximity)"),
    (postprocess.densegrow_postprocess, "(points, labels, metric='minkowski', p=2)"),
    (TGW.pop, "(self, list_index, element_index)"),
    (TGW.pop_max, "(self)"),
    (PGW.contains, "(self, index, value)"),
    (PGW.to_numpy, "(self, index)"),
    (PGW.to_numpy_all, "(self)"),
]


@pytest.mark.parametrize("f, sig", FUNCTIONS, ids=[f.__qualname__ for f, _ in FUNCTIONS])
def test_function_objects(f, sig):
    assert str(inspect.signature(f)) == sig
    names = tuple(p.split("=")[0].split(":")[0] for p in sig[1:-1].split(", ") if p)
    code = f.__code__
    assert (code.co_varnames[:code.co_argcount], code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags, code.co_name) == (
        names, 0, 0, 3, f.__name__)
    assert f.__kwdefaults__ is None and f.__closure__ is None and f.__dict__ == {}
    assert not hasattr(f, "__text_signature__") and not hasattr(f, "__self__")
    # the docstring: the signature line, then either nothing or an empty line and cleaned prose
    lines = f.__doc__.split("\n")
    if len(lines) > 1:
        assert lines[1] == "" and lines[2].strip() and f.__doc__ == f.__doc__.strip()
        assert inspect.cleandoc("\n".join(lines[2:])) == "\n".join(lines[2:])
    assert pickle.loads(pickle.dumps(f)) is f and copy.deepcopy(f) is f
    assert type(f) is type(treecut.prim_mst)


REFUSED = "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize("GW", [TGW, PGW])
@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda g: g.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
        (lambda g: g.__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'"),
        (lambda g: g.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
        (lambda g: g.__setstate__(1, 2), "__setstate__() takes exactly 1 positional argument (2 given)"),
        (lambda g: g.__setstate__(None), REFUSED),
        (lambda g: g.__getstate__() is None and g.__reduce__(), REFUSED),
    ],
)
def test_pickling_methods_check_their_arguments(GW, call, msg):
    with pytest.raises(TypeError) as info:
        call(GW(1, 0, 1))
    assert str(info.value) == msg
    assert type(vars(GW)["__reduce__"]).__name__ == "method_descriptor"


@pytest.mark.parametrize("defaults", [None, (), ("cityblock",), ("euclidean", 1, 2)])
def test_replacing_defaults_leaves_calls_bound_as_made(defaults, monkeypatch):
    monkeypatch.setattr(treecut.prim_mst, "__defaults__", defaults)
    assert treecut.prim_mst.__defaults__ == defaults
    _, weights = treecut.prim_mst(np.array([[0.0, 0.0], [3.0, 4.0]]))
    assert weights.to_numpy(0).tolist() == [5.0]  # still the Euclidean default


@pytest.mark.parametrize(
    "attr, value, msg",
    [
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__annotations__", 5, "__annotations__ must be set to a dict object"),
        ("__name__", None, "__name__ must be set to a string object"),
        ("__qualname__", b"f", "__qualname__ must be set to a string object"),
    ],
)
def test_function_attribute_types_kept(attr, value, msg):
    f = pairgraph_lp.weighted_label_propagation
    with pytest.raises(TypeError) as info:
        setattr(f, attr, value)
    assert str(info.value) == msg
    assert f.__reduce__() == "weighted_label_propagation" and repr(f).startswith("<function weighted_label_propagation at ")


class Text(str):
    """A str that can carry a reference of its own, as __name__ and __qualname__ accept."""


@pytest.mark.parametrize("attr, make", [
    ("__doc__", lambda held: held),
    ("__module__", lambda held: held),
    ("__defaults__", lambda held: (held,)),
    ("__annotations__", lambda held: {"X": held}),
    ("__name__", lambda held: Text("prim_mst")),
    ("__qualname__", lambda held: Text("prim_mst")),
])
def test_function_references_are_seen_by_the_collector(attr, make, monkeypatch):
    # Every object a function holds is visited by its traversal: the collector sees the reference
    # (a cycle through an attribute would otherwise never be found).  The value refers back to the
    # function, as a cycle through it would.
    f = treecut.prim_mst
    held = [f]
    value = make(held)
    if isinstance(value, Text):
        value.back = f
    monkeypatch.setattr(f, attr, value)
    assert any(r is value for r in gc.get_referents(f))
    assert any(r is f for r in gc.get_referrers(value))


class TSub(TGW):
    pass


class PSub(PGW):
    pass


def wrapper(GW, dtype, rows, lookup=False):
    g = GW(len(rows), dtype, 4, lookup)
    for i, row in enumerate(rows):
        for v in row:
            g.append(i, v)
    return g


def lp_call(P, ids, weights):
    return pairgraph_lp.weighted_label_propagation(wrapper(P, 0, ids), wrapper(P, 1, weights),
                                                   np.array([-1, 3], np.int32))


def connect_call(P, table, components):
    return pairgraph_connect.connect_unlabeled(table, np.ones((len(table), 1), np.float32), components,
                                               np.array([1, 0, 0], np.uint8), wrapper(P, 0, [[], [], []], True),
                                               wrapper(P, 1, [[], [], []]))


def subgraph_call(T, ids, weights):
    return treecut.find_subgraph_with_labels(wrapper(T, 0, ids), wrapper(T, 1, weights), np.array([0, 1], np.int8))


@pytest.mark.parametrize("T, P", [(TGW, PGW), (TSub, PSub)], ids=["native", "generic"])
@pytest.mark.parametrize("call, exc, msg", [
    (lambda T, P: lp_call(P, [[5], []], [[1.0], []]), IndexError,
     "neighbour id 5 of vertex 0 is out of range for 2 vertices"),
    (lambda T, P: lp_call(P, [[1], []], [[], []]), IndexError,
     "weights of vertex 0 have no entry at position 0 (1 neighbours)"),
    (lambda T, P: connect_call(P, np.array([[1], [5], [0]]), [([0], 1), ([1], 0)]), IndexError,
     "neighbour id 5 in the nearest-neighbour row of vertex 1 is out of range for 3 vertices"),
    (lambda T, P: connect_call(P, np.array([[1], [0]]), [([0], 1), ([2], 0)]), IndexError,
     "index 2 is out of bounds for axis 0 with size 2"),
    (lambda T, P: subgraph_call(T, [[1], [0]], [[1.0], []]), IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    (lambda T, P: subgraph_call(T, [[1], []], [[1.0], []]), ValueError, "0 is not in list"),
], ids=["lp-neighbour-id", "lp-short-weights", "connect-neighbour-id", "connect-table-row", "subgraph-weight",
        "subgraph-not-in-list"])
def test_native_loop_failures(T, P, call, exc, msg):
    # What a native loop reports is raised with the exception and message of the generic path.
    with pytest.raises(exc) as info:
        call(T, P)
    assert type(info.value) is exc and str(info.value) == msg


# ---------------------------------------------------------------------------------------------
# Patched library functions.  A native path stands in for library functions (NumPy's array makers,
# np.unique, np.memmap, ...) only while each is the one seen at import; so a call made while one is
# patched, as unittest.mock.patch does, gives what the generic path gives under the same patch (forced
# here by rebinding the modules' `np` to a proxy).  Each row patches one function with a spy that
# wraps the original, records what it returns and may change it; the outcome compared is the call's
# result or exception together with what the spy recorded.

def spy_on(original, change=None):
    """A spy wrapping `original`: each result, changed by `change(result, calls so far)` if given,
    is recorded in `spy.log` and returned."""
    def spy(*args, **kwargs):
        result = original(*args, **kwargs)
        if change is not None:
            result = change(result, len(spy.log))
        spy.log.append(result)
        return result
    spy.log = []
    return spy


def with_extra_zero(a, _):
    """One more element, 0, at the end: every copy that to_numpy makes gains a neighbour 0."""
    return np.concatenate([a, np.zeros(1, a.dtype)])


class MemmapSpy(np.memmap):
    log = []

    def __new__(cls, *args, **kwargs):
        cls.log.append((kwargs.get("mode"), kwargs.get("shape")))
        return super().__new__(cls, *args, **kwargs)


def recorded(log):
    return [a.tolist() if isinstance(a, np.ndarray) else a for a in log]


def plain(value):
    """A call's result as plain Python values."""
    if isinstance(value, (TGW, PGW)):
        return [a.tolist() for a in value.to_numpy_all()]
    if isinstance(value, (tuple, list)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value


# Each call below builds its inputs (before the patch) and returns the call to make under it.

def run_prim_mst(tmp_path):
    points = np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0], [3.0, 2.0], [7.0, 1.0]])
    return lambda: treecut.prim_mst(points)


def path_pair(GW, n, lookup=False):
    g, w = GW(n, 0, n, lookup), GW(n, 1, n)
    for a in range(n - 1):
        g.append(a, a + 1)
        g.append(a + 1, a)
        w.append(a, 1.0 + a)
        w.append(a + 1, 1.0 + a)
    return g, w


def run_find_all(tmp_path):
    g, _ = path_pair(TGW, 4)
    labels = np.array([1, -1, -1, 2], np.int8)
    return lambda: treecut.find_all_paths_with_labels(g, labels, 3)


def run_bfs(tmp_path):
    g, _ = path_pair(PGW, 3)
    X = type("X", (), {"n": 4, "labeled_indices": np.array([0], np.int64), "labeled_count": 1})()
    return lambda: pairgraph_bfs.find_connected_components(X, g)


def run_lp(tmp_path):
    g, w = path_pair(PGW, 4)
    labels = np.array([2, -1, -1, 5], np.int32)
    return lambda: pairgraph_lp.weighted_label_propagation(g, w, labels)


def run_dbscan(tmp_path):
    points = np.array([[0.0], [0.5], [1.0], [5.0], [5.4], [9.0]])
    labels = np.array([0, -1, -1, 1, -1, -1], np.int32)
    return lambda: densegrow.semi_supervised_dbscan(points, 0.6, 2, labels, "minkowski", 2)


def run_matrix(tmp_path):
    rng = np.random.default_rng(1)
    X = type("X", (), {"n": 7, "labeled_count": 2, "data": rng.normal(size=(7, 3)).astype(np.float32)})()
    X.get_labeled = lambda: X.data[[1, 4]]
    path = tmp_path / f"matrix-{len(list(tmp_path.iterdir()))}.dat"

    def call():
        pairgraph.create_pairwise_distance_matrix(X, str(path), 3)
        return path.read_bytes()
    return call


def run_postprocess(tmp_path):
    points = np.array([[0.0], [1.0], [9.0], [10.0], [4.0], [4.5], [7.5]])
    labels = np.array([0, 0, 1, 1, -2, -2, -1], np.int32)
    return lambda: postprocess.densegrow_postprocess(points, labels)


# (row id, object patched, attribute, replacement maker, call, modules whose np the generic run rebinds)
PATCHED = [
    ("zeros-prim_mst", np, "zeros", lambda: spy_on(np.zeros), run_prim_mst, [treecut]),
    ("bool_-prim_mst", np, "bool_", lambda: np.int16, run_prim_mst, [treecut]),
    ("empty-find_all", np, "empty", lambda: spy_on(np.empty, with_extra_zero), run_find_all, [treecut]),
    ("empty-pairgraph_bfs", np, "empty", lambda: spy_on(np.empty, with_extra_zero), run_bfs, [pairgraph]),
    ("uint8-pairgraph_bfs", np, "uint8", lambda: np.int8, run_bfs, [pairgraph_bfs]),
    ("zeros-pairgraph_lp", np, "zeros", lambda: spy_on(np.zeros), run_lp, [pairgraph_lp]),
    ("full-densegrow", np, "full", lambda: spy_on(np.full), run_dbscan, [densegrow]),
    ("zeros-densegrow", np, "zeros", lambda: spy_on(np.zeros), run_dbscan, [densegrow]),
    ("int32-densegrow", np, "int32", lambda: np.int64, run_dbscan, [densegrow]),
    ("memmap", np, "memmap", lambda: MemmapSpy, run_matrix, [pairgraph]),
    ("memmap.flush", np.memmap, "flush", lambda: spy_on(np.memmap.flush), run_matrix, [pairgraph]),
    ("unique", np, "unique", lambda: spy_on(np.unique, lambda u, _: u[u >= -1]), run_postprocess, [postprocess]),
    ("array", np, "array", lambda: spy_on(np.array, lambda a, _: a + 0.75), run_postprocess, [postprocess]),
    ("mean", np, "mean", lambda: spy_on(np.mean, lambda m, calls: m + calls), run_postprocess, [postprocess]),
]


@pytest.mark.parametrize("owner, attr, make, call, generic_modules", [row[1:] for row in PATCHED],
                         ids=[row[0] for row in PATCHED])
def test_native_paths_see_patched_library_functions(owner, attr, make, call, generic_modules, monkeypatch,
                                                    numpy_proxy, tmp_path):
    def outcome(generic):
        run = call(tmp_path)
        replacement = make()
        MemmapSpy.log = []
        with monkeypatch.context() as m:
            m.setattr(owner, attr, replacement)
            for module in generic_modules if generic else []:
                m.setattr(module, "np", numpy_proxy)
            try:
                result = ("returned", run())
            except Exception as e:  # the exception is part of the outcome compared
                result = ("raised", type(e), str(e))
            log = recorded(getattr(replacement, "log", []))
        return plain(result), log

    native, generic = outcome(False), outcome(True)
    assert native == generic
    assert native[1] or native[0][0] == "raised"  # the patch was seen: the spy ran, or the call failed on it
