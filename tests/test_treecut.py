"""treecut: minimum spanning tree, label path search, label-path sub-graph, edge cutting and label spreading.

The functions have a native road (exact wrapper type, module names as bound at import) and the generic
road, which makes each Python-level call itself; a spy bound over a module attribute, or a GraphWrapper
subclass, forces the generic road, and several tests check that both give the same result.
"""
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components, minimum_spanning_tree
from scipy.spatial.distance import pdist, squareform

from helpers import interrupt_child
from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph

GW = treecut.GraphWrapper
TNAME = "morvane_beta.algorithms.src.algorithm1.binaries.treecut.GraphWrapper"
PNAME = "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph.GraphWrapper"


class SubGW(GW):
    """A subclass without overrides: same storage, but the functions take the generic road."""


def i8(values):
    return np.array(values, dtype=np.int8)


def pair(lists, weights=None, cls=GW):
    """A graph pair with the given per-vertex neighbour lists (and weights, default 1.0)."""
    n = len(lists)
    c, w = cls(n, 0, n), cls(n, 1, n)
    for v, row in enumerate(lists):
        for k, u in enumerate(row):
            c.append(v, u)
            w.append(v, 1.0 if weights is None else weights[v][k])
    return c, w


def copy_pair(c, w, cls):
    lists = [a.tolist() for a in c.to_numpy_all()]
    weights = [a.tolist() for a in w.to_numpy_all()]
    return pair(lists, weights, cls)


def lists(g):
    return [a.tolist() for a in g.to_numpy_all()]


def line(*xs):
    return np.array(xs, dtype=np.float64).reshape(-1, 1)


# The worked example: edges {0,1} {1,2} {2,3} {3,4} {2,5}, labels 0 -1 1 -1 0 2.
EXAMPLE = [[1], [0, 2], [1, 3, 5], [2, 4], [3], [2]]
EXAMPLE_LABELS = [0, -1, 1, -1, 0, 2]


@pytest.fixture(params=["native", "generic"])
def road(request):
    """The graph class to use: the exact type (native road) or a subclass (generic road)."""
    return GW if request.param == "native" else SubGW


@pytest.fixture
def spy(monkeypatch):
    """Binds a recording pass-through over a module attribute; returns the list of recorded calls."""

    def install(name):
        calls = []
        original = getattr(treecut, name)

        def wrapper(*args, **kwargs):
            calls.append((args, kwargs))
            return original(*args, **kwargs)

        monkeypatch.setattr(treecut, name, wrapper)
        return calls

    return install


# ---- module set-up -----------------------------------------------------------------------------


def test_bindings_in_order_with_defaults_and_docstrings():
    names = [k for k in vars(treecut) if not k.startswith("__")]
    assert names == ["GraphWrapper", "np", "pdist", "squareform", "heappop", "heappush", "prim_mst",
                     "find_all_paths_with_labels", "explore_graph_recursive", "find_subgraph_with_labels",
                     "make_labels", "clusterize"]
    import heapq
    import scipy.spatial.distance as ssd
    assert treecut.np is np and treecut.pdist is ssd.pdist and treecut.squareform is ssd.squareform
    assert treecut.heappop is heapq.heappop and treecut.heappush is heapq.heappush
    first_lines = {
        "prim_mst": "prim_mst(ndarray X, str metric='euclidean')",
        "find_all_paths_with_labels": "find_all_paths_with_labels(GraphWrapper connections_sparse, ndarray labels, "
                                      "int start, int bomb_node=-1, path=None)",
        "explore_graph_recursive": "explore_graph_recursive(GraphWrapper connections_sparse, ndarray labels, int start)",
        "find_subgraph_with_labels": "find_subgraph_with_labels(GraphWrapper connections_sparse, "
                                     "GraphWrapper weights_sparse, ndarray labels)",
        "make_labels": "make_labels(GraphWrapper connections_sparse, int node, int label, set visited, ndarray labels)",
        "clusterize": "clusterize(GraphWrapper connections_sparse, GraphWrapper weights_sparse, ndarray labels)",
    }
    for name, line0 in first_lines.items():
        f = getattr(treecut, name)
        assert f.__doc__.split("\n")[0] == line0
        assert f.__doc__.split("\n")[1] == ""
    assert treecut.prim_mst.__defaults__ == ("euclidean",)
    assert treecut.find_all_paths_with_labels.__defaults__ == (-1, None)
    for name in ("explore_graph_recursive", "find_subgraph_with_labels", "make_labels", "clusterize"):
        assert getattr(treecut, name).__defaults__ is None
    assert str(inspect.signature(treecut.find_all_paths_with_labels)) == \
        "(connections_sparse, labels, start, bomb_node=-1, path=None)"


# ---- prim_mst ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "X, metric, conn, weights",
    [
        (line(5.0), "euclidean", [[]], [[]]),
        (line(0.0, 2.5), "euclidean", [[1], [0]], [[2.5], [2.5]]),
        (line(0.0, 1.0, 3.0), "euclidean", [[1], [0, 2], [1]], [[1.0], [1.0, 2.0], [2.0]]),
        # unit square: 3 is offered weight 1 by 1 and 2 and joins through the lower-numbered 1
        (np.array([[0.0, 0], [1, 0], [0, 1], [1, 1]]), "euclidean", [[1, 2], [0, 3], [0], [1]], None),
        # duplicates: zero weights, ties decided by vertex then parent
        (line(1.0, 1.0, 1.0), "euclidean", [[1, 2], [0], [0]], [[0.0, 0.0], [0.0], [0.0]]),
        (np.array([[0.0, 0], [1, 2], [4, 2]]), "cityblock", [[1], [0, 2], [1]], [[3.0], [3.0, 3.0], [3.0]]),
        (line(0.0, 0.1), "euclidean", [[1], [0]], [[np.float32(0.1)], [np.float32(0.1)]]),
    ],
    ids=["one-point", "two-points", "line", "square", "duplicates", "cityblock", "float32-weight"],
)
def test_prim_mst_examples(X, metric, conn, weights):
    c, w = treecut.prim_mst(X, metric)
    assert type(c) is GW and type(w) is GW
    assert lists(c) == conn
    got = w.to_numpy_all()
    assert all(a.dtype == np.float32 for a in got)
    if weights is not None:
        assert [a.tolist() for a in got] == [np.array(r, dtype=np.float32).tolist() for r in weights]


def test_prim_mst_non_contiguous_and_readonly_points_give_the_same_tree():
    rng = np.random.default_rng(3)
    big = rng.normal(size=(40, 3))
    X = big[::2]
    ro = np.array(X)
    ro.setflags(write=False)
    expect = [lists(g) for g in treecut.prim_mst(np.ascontiguousarray(X))]
    assert [lists(g) for g in treecut.prim_mst(X)] == expect
    assert [lists(g) for g in treecut.prim_mst(ro)] == expect


def test_prim_mst_without_rows_gives_empty_wrappers():
    c, w = treecut.prim_mst(np.zeros((0, 3)))
    assert c.to_numpy_all() == [] and w.to_numpy_all() == []


@pytest.mark.parametrize(
    "X",
    [
        np.random.default_rng(0).normal(size=(30, 4)),
        np.array([[i, j] for i in range(5) for j in range(5)], dtype=float),  # lattice: ties everywhere
        # infinite distances (no NaN among them): ties at infinity, decided like any other
        np.array([[0, 0], [np.inf, 0], [1, 1], [0, -np.inf], [2, 0], [-np.inf, 3]], dtype=float),
        np.round(np.random.default_rng(1).normal(size=(25, 2))),  # duplicates and equal distances
    ],
    ids=["random", "lattice", "inf", "rounded"],
)
def test_prim_mst_native_tree_equals_the_heap_procedure(X, spy, monkeypatch):
    def tree():
        c, w = treecut.prim_mst(X)
        return lists(c), np.array(sum(lists(w), []), float)

    roads = [tree()]  # native, over SciPy's condensed distances
    monkeypatch.setattr(treecut, "squareform", lambda d: np.asfortranarray(squareform(d)))
    roads.append(tree())  # native, over the square matrix the rebound squareform returns
    pushes = spy("heappush")
    roads.append(tree())  # the heap procedure through the module's heappush / heappop
    for conn, weights in roads[1:]:
        assert conn == roads[0][0]
        assert np.array_equal(weights, roads[0][1])
    n = len(X)
    assert len(pushes) == n * (n - 1) // 2  # every vertex that joins offers an entry to every unvisited one


def _with_nan(X, row, col):
    X = np.array(X, dtype=float)
    X[row, col] = np.nan
    return X


def _zero_row(X, row):
    X = np.array(X, dtype=float)
    X[row] = 0.0
    return X


NAN_MESSAGE = ("prim_mst: distance between points {} and {} is NaN (a NaN or infinite coordinate in X, or a metric "
               "undefined for this pair, such as 'cosine' with an all-zero row)")


@pytest.mark.parametrize("road", ["condensed", "matrix", "generic"])
@pytest.mark.parametrize(
    "X, metric, pair",
    [
        (_with_nan(np.random.default_rng(0).normal(size=(300, 2)), 150, 1), "euclidean", (0, 150)),
        # inf - inf on one axis: NaN for the pair (1, 3) only, infinite distances elsewhere
        (np.array([[0, 0], [np.inf, 0], [1, 1], [np.inf, 1], [2, 0]]), "euclidean", (1, 3)),
        (_zero_row(np.random.default_rng(1).random((300, 4)), 120), "cosine", (0, 120)),
        (_with_nan(np.random.default_rng(2).normal(size=(40, 3)), 39, 2), "cityblock", (0, 39)),  # last point
    ],
    ids=["nan-coordinate", "inf-minus-inf", "cosine-zero-row", "nan-last-point"],
)
def test_prim_mst_refuses_nan_distances_before_building_anything(X, metric, pair, road, spy, monkeypatch,
                                                                 numpy_proxy):
    pushes = []
    if road == "matrix":  # native, over the square matrix the rebound squareform returns
        monkeypatch.setattr(treecut, "squareform", lambda d: np.asfortranarray(squareform(d)))
    if road == "generic":  # the flags through np.zeros, the heap through heappush: neither is reached
        monkeypatch.setattr(treecut, "np", numpy_proxy)
        pushes = spy("heappush")
    with pytest.raises(ValueError) as e:
        treecut.prim_mst(X, metric)
    assert str(e.value) == NAN_MESSAGE.format(*pair)
    assert numpy_proxy.used == [] and pushes == []


@pytest.mark.parametrize("road", ["matrix", "generic"])
def test_prim_mst_checks_every_off_diagonal_distance_of_a_returned_matrix(road, spy, monkeypatch):
    """A rebound squareform may return any matrix: a NaN on its diagonal (never read) changes nothing,
    one below the diagonal alone is refused, named as (row, column)."""
    X = np.random.default_rng(6).normal(size=(12, 2))
    expect = _tree_lists(X)
    if road == "generic":
        spy("heappush")

    def with_nan_at(i, j):
        def matrix(d):
            D = squareform(d)
            D[i, j] = np.nan
            return D
        return matrix

    monkeypatch.setattr(treecut, "squareform", with_nan_at(4, 4))
    assert _tree_lists(X) == expect
    monkeypatch.setattr(treecut, "squareform", with_nan_at(9, 2))
    with pytest.raises(ValueError) as e:
        treecut.prim_mst(X)
    assert str(e.value) == NAN_MESSAGE.format(9, 2)


def test_prim_mst_looks_up_pdist_and_squareform_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(treecut, "pdist", lambda X, metric: seen.append(("pdist", metric)) or pdist(X, metric))
    monkeypatch.setattr(treecut, "squareform", lambda d: seen.append("squareform") or squareform(d))
    treecut.prim_mst(line(0.0, 1.0, 3.0), "cityblock")
    assert seen == [("pdist", "cityblock"), "squareform"]


def test_prim_mst_makes_its_flags_with_np_zeros_and_np_bool(monkeypatch, numpy_proxy):
    monkeypatch.setattr(treecut, "np", numpy_proxy)
    treecut.prim_mst(line(0.0, 1.0, 3.0))
    assert numpy_proxy.used == ["zeros", "bool_"]  # np.zeros(n, dtype=np.bool_), in Python's order


def test_prim_mst_total_weight_equals_scipy_minimum_spanning_tree():
    rng = np.random.default_rng(7)
    for n, d in [(2, 2), (17, 3), (120, 5)]:
        X = rng.normal(size=(n, d))
        c, w = treecut.prim_mst(X)
        total = sum(float(a.sum()) for a in w.to_numpy_all()) / 2
        expect = minimum_spanning_tree(squareform(pdist(X))).sum()
        assert total == pytest.approx(expect, rel=1e-5)
        assert sum(len(a) for a in c.to_numpy_all()) == 2 * (n - 1)


@pytest.mark.parametrize(
    "args, exc, msg",
    [
        ((None,), TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (([[0.0, 1.0]],), TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
        ((np.zeros((2, 2), np.float32),), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
        ((np.zeros(3),), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((np.zeros((2, 2)), b"euclidean"), TypeError, "Argument 'metric' has incorrect type (expected str, got bytes)"),
        ((np.zeros((2, 2)), "euclidean", 1), TypeError, "prim_mst() takes at most 2 positional arguments (3 given)"),
    ],
)
def test_prim_mst_entry_errors(args, exc, msg):
    with pytest.raises(exc) as e:
        treecut.prim_mst(*args)
    assert str(e.value) == msg


def test_prim_mst_unknown_metric_raises_scipys_error():
    with pytest.raises(ValueError, match="Unknown Distance Metric"):
        treecut.prim_mst(np.zeros((3, 2)), "no-such-metric")


def _tree_lists(X, metric="euclidean"):
    c, w = treecut.prim_mst(X, metric)
    return lists(c), [np.asarray(a).view(np.uint32).tolist() for a in w.to_numpy_all()]  # weights bit for bit


def _prim_by_keys(X, metric):
    """The heap procedure's tie-breaks, vertex by vertex in NumPy: each vertex outside the tree keeps its
    least (weight, tree vertex) offer; the least (weight, vertex) joins next.  Returns the pair's lists."""
    D = squareform(pdist(X, metric))
    n = len(D)
    w, p, inside = np.full(n, np.inf), np.full(n, n), np.zeros(n, bool)
    conn, wts = [[] for _ in range(n)], [[] for _ in range(n)]
    u = 0
    for _ in range(n - 1):
        inside[u] = True
        d = D[u]
        take = ~inside & ((d < w) | ((d == w) & (u < p)))
        w[take], p[take] = d[take], u
        u = int(np.argmin(np.where(inside, np.inf, w)))
        for a, b in ((u, p[u]), (p[u], u)):
            conn[a].append(int(b))
            wts[a].append(int(np.float32(w[u]).view(np.uint32)))
    return conn, wts


# Point sets with many equal distances, duplicates, and weights spread over many octaves.
LARGER_SETS = [
    ("lattice", lambda r, n: r.integers(0, 6, size=(n, 2)).astype(float), "chebyshev"),
    ("duplicates", lambda r, n: r.integers(0, 3, size=(n, 3)).astype(float), "cityblock"),
    ("normal-d10", lambda r, n: r.normal(size=(n, 10)), "euclidean"),
    ("wide-range", lambda r, n: r.normal(size=(n, 3)) * np.exp(8 * r.normal(size=(n, 1))), "euclidean"),
    ("tiny", lambda r, n: np.round(r.normal(size=(n, 2)) * 3) * 1e-150, "sqeuclidean"),
    ("cosine-ties", lambda r, n: r.integers(1, 3, size=(n, 4)).astype(float), "cosine"),
]


@pytest.mark.parametrize("name, make, metric", LARGER_SETS, ids=[c[0] for c in LARGER_SETS])
def test_prim_mst_native_roads_equal_the_heap_procedure_with_ties(name, make, metric, monkeypatch):
    import heapq
    X = make(np.random.default_rng(11), 230)
    native = _tree_lists(X, metric)
    monkeypatch.setattr(treecut, "squareform", lambda d: squareform(d).T)
    assert _tree_lists(X, metric) == native  # native, over the square matrix
    monkeypatch.setattr(treecut, "heappush", lambda h, e: heapq.heappush(h, e))
    assert _tree_lists(X, metric) == native  # the heap procedure through the module's names


@pytest.mark.parametrize("name, make, metric", LARGER_SETS, ids=[c[0] for c in LARGER_SETS])
def test_prim_mst_equals_the_least_key_procedure_on_larger_sets(name, make, metric):
    X = make(np.random.default_rng(5), 1500)
    assert _tree_lists(X, metric) == _prim_by_keys(X, metric)


SIGINT_CHILD = r"""
import functools, heapq, sys
import numpy as np
from scipy.spatial.distance import squareform
from morvane_beta.algorithms.src.algorithm1.binaries import treecut

road = sys.argv[1]
X = np.random.default_rng(0).normal(size=(1500 if road == "generic" else 4000, 3))
if road == "matrix":
    treecut.squareform = lambda d: squareform(d)  # native, over the square matrix
if road == "generic":
    treecut.heappush = functools.partial(heapq.heappush)  # the generic path, whose calls run no Python code
before = X.copy()
# Ctrl-C counts only when prim_mst's own code checks for it; elsewhere (between the calls, inside
# SciPy's Python code) it is dropped.
watched = X
held = sys.getrefcount(watched)
print("ready", flush=True)
outcome = "finished"
try:
    for _ in range(50):  # until a Ctrl-C lands inside a call, however the machine schedules the sender
        treecut.prim_mst(X)
except KeyboardInterrupt:
    outcome = "interrupted"
c, w = treecut.prim_mst(X[:3])
print(outcome, np.array_equal(X, before), [a.tolist() for a in c.to_numpy_all()] != [])
"""


@pytest.mark.parametrize("road", ["condensed", "matrix", "generic"])
def test_prim_mst_stops_on_ctrl_c_inside_its_loops(road):
    code, out, err = interrupt_child(SIGINT_CHILD, road)
    assert code == 0, err
    # KeyboardInterrupt out of the call; the points untouched; the module still works
    assert out.split() == ["interrupted", "True", "True"]


# ---- label path search -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, kwargs, expect",
    [
        (0, {}, [[0, 1, 2]]),
        (2, {}, [[2, 1, 0], [2, 3, 4], [2, 5]]),
        (2, {"bomb_node": 1}, [[2, 3, 4], [2, 5]]),
        (1, {}, [[1, 0], [1, 2]]),
        (1, {"path": [0]}, [[0, 1, 2]]),
        (2, {"path": [0, 1]}, [[0, 1, 2]]),
        (3, {"bomb_node": 3}, []),
        (4, {"bomb_node": 4, "path": [9]}, []),
    ],
)
def test_find_all_paths_worked_example(road, start, kwargs, expect):
    c, _ = pair(EXAMPLE, cls=road)
    prefix = kwargs.get("path")
    before = list(prefix) if prefix is not None else None
    got = treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS), start, **kwargs)
    assert got == expect
    if prefix is not None:
        assert prefix == before
    assert len({id(p) for p in got}) == len(got)


def test_find_all_paths_follows_the_stored_order_and_stops_at_the_start_label(road):
    lists_ = [r[:] for r in EXAMPLE]
    lists_[2] = [5, 3, 1]
    c, _ = pair(lists_, cls=road)
    assert treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS), 2) == [[2, 5], [2, 3, 4], [2, 1, 0]]
    labels = list(EXAMPLE_LABELS)
    labels[4] = 1
    c, _ = pair(EXAMPLE, cls=road)
    assert treecut.find_all_paths_with_labels(c, i8(labels), 2) == [[2, 1, 0], [2, 5]]


def test_explore_worked_example(road):
    c, _ = pair(EXAMPLE, cls=road)
    assert treecut.explore_graph_recursive(c, i8(EXAMPLE_LABELS), 0) == [[0, 1, 2], [2, 3, 4], [2, 5]]
    isolated, _ = pair([[], [0], [0]], cls=road)
    assert treecut.explore_graph_recursive(isolated, i8([0, 1, 1]), 0) == []


def test_prefix_of_other_objects_is_compared_by_value():
    c, _ = pair(EXAMPLE)
    got = treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS), 1, path=[np.int64(0)])
    assert got == [[0, 1, 2]] and type(got[0][0]) is np.int64
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS), 1, path=[2.0])  # its label is read


def test_search_reads_lists_through_an_overriding_to_numpy():
    read = []

    class Spy(GW):
        def to_numpy(self, index):
            read.append(index)
            return super().to_numpy(index)

    c, _ = pair(EXAMPLE, cls=Spy)
    assert treecut.explore_graph_recursive(c, i8(EXAMPLE_LABELS), 0) == [[0, 1, 2], [2, 3, 4], [2, 5]]
    assert read == [0, 1, 2, 3, 4, 5]  # each entered vertex once; end vertices are not read


def _random_graph(rng, n, extra):
    """A random tree on n vertices plus `extra` further edges, lists in a shuffled order."""
    edges = {(int(rng.integers(0, v)), v) for v in range(1, n)}
    while len(edges) < n - 1 + extra:
        a, b = sorted(int(x) for x in rng.choice(n, 2, replace=False))
        edges.add((a, b))
    rows = [[] for _ in range(n)]
    for a, b in edges:
        rows[a].append(b)
        rows[b].append(a)
    for r in rows:
        rng.shuffle(r)
    return rows


@pytest.mark.parametrize("seed", range(8))
def test_search_roads_agree_on_random_graphs(seed):
    rng = np.random.default_rng(seed)
    tree = _random_graph(rng, 40, 0)
    cyclic = _random_graph(rng, 12, 4)
    for rows, funcs in ((tree, ("find_all", "explore", "subgraph")), (cyclic, ("find_all",))):
        n = len(rows)
        labels = i8(rng.choice([-1, -1, -1, 0, 1, 2], size=n))
        edge_w = {}
        weights = [[edge_w.setdefault(frozenset((v, u)), float(rng.integers(1, 4))) for u in r]
                   for v, r in enumerate(rows)]  # symmetric, with many ties
        native, generic = pair(rows, weights), pair(rows, weights, SubGW)
        for start in range(n):
            bomb = int(rng.choice([-1, int(rng.integers(0, n))]))
            prefix = None if start % 3 else [int(x) for x in rng.choice(n, 2, replace=False)]
            if "find_all" in funcs:
                a, b = (treecut.find_all_paths_with_labels(g[0], labels, start, bomb, prefix) for g in (native, generic))
                assert a == b
            if "explore" in funcs:
                assert treecut.explore_graph_recursive(native[0], labels, start) == \
                    treecut.explore_graph_recursive(generic[0], labels, start)
        if "subgraph" in funcs:
            a, b = (treecut.find_subgraph_with_labels(*g, labels) for g in (native, generic))
            assert [lists(x) for x in a] == [lists(x) for x in b]
            c1, w1, l1 = treecut.clusterize(*native, labels)
            c2, w2, l2 = treecut.clusterize(*generic, labels)
            assert l1.tolist() == l2.tolist() and lists(c1) == lists(c2) and lists(w1) == lists(w2)


def test_returned_paths_share_no_list():
    c, _ = pair(EXAMPLE)
    paths = treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS), 2)
    paths[0].append(99)
    assert treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS), 2)[0] == [2, 1, 0]
    assert paths[1] == [2, 3, 4]


def test_vertex_ids_are_taken_as_their_low_32_bits(road):
    c, _ = pair([[1 + 2**32], [0]], cls=road)
    assert treecut.find_all_paths_with_labels(c, i8([0, 1]), 0) == [[0, 1]]


def test_spy_over_find_all_paths_sees_every_nested_call(spy):
    calls = spy("find_all_paths_with_labels")
    c, _ = pair(EXAMPLE)
    labels = i8(EXAMPLE_LABELS)
    assert treecut.explore_graph_recursive(c, labels, 0) == [[0, 1, 2], [2, 3, 4], [2, 5]]
    # explore's calls: three positionals and bomb_node by keyword; nested calls: all by keyword
    shapes = [(len(a), sorted(k), a[2] if a else k["start"], k["bomb_node"]) for a, k in calls]
    kw = ["bomb_node", "connections_sparse", "labels", "path", "start"]
    assert shapes == [
        (3, ["bomb_node"], 0, -1), (0, kw, 1, -1), (0, kw, 2, -1),
        (3, ["bomb_node"], 2, 1), (0, kw, 1, 1), (0, kw, 3, 1), (0, kw, 4, 1), (0, kw, 5, 1),
        (3, ["bomb_node"], 4, 3), (0, kw, 3, 3),
        (3, ["bomb_node"], 5, 2), (0, kw, 2, 2),
    ]
    assert calls[1][1]["path"] == [0] and calls[2][1]["path"] == [0, 1]


def _chain(n, cls=GW):
    rows = [[1]] + [[i - 1, i + 1] for i in range(1, n - 1)] + [[n - 2]]
    return pair(rows, cls=cls)[0]


def _deepest_ok(cls, func, limit):
    """The longest unlabeled run between two labels that `func` searches without RecursionError."""
    old = sys.getrecursionlimit()
    lo, hi = 2, 2 * limit
    try:
        sys.setrecursionlimit(limit)
        while lo < hi:
            mid = (lo + hi + 1) // 2
            labels = i8([0] + [-1] * (mid - 2) + [1])
            try:
                func(_chain(mid, cls), labels, 0)
                lo = mid
            except RecursionError:
                hi = mid - 1
    finally:
        sys.setrecursionlimit(old)
    return lo


def _cut(c, labels, start):
    """clusterize over the chain `c` with weights 1.0 (`start` unused: the signature of the searches)."""
    n = len(labels)
    w = type(c)(n, 1, n)
    for v, row in enumerate(lists(c)):
        for _ in row:
            w.append(v, 1.0)
    treecut.clusterize(c, w, labels)


@pytest.mark.parametrize("func", [treecut.find_all_paths_with_labels, treecut.explore_graph_recursive, _cut],
                         ids=["find_all_paths_with_labels", "explore_graph_recursive", "clusterize"])
def test_recursion_error_at_the_same_depth_on_both_roads(func):
    limit = len(inspect.stack()) + 150
    native = _deepest_ok(GW, func, limit)
    assert 10 < native < limit
    assert _deepest_ok(SubGW, func, limit) == native
    n = 2 * sys.getrecursionlimit()
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        func(_chain(n), i8([0] + [-1] * (n - 2) + [1]), 0)


@pytest.mark.parametrize("call", ["find_all_paths_with_labels(c, labels, 0)", "find_subgraph_with_labels(c, w, labels)",
                                  "clusterize(c, w, labels)"])
def test_generic_road_under_a_raised_recursion_limit_stops_before_the_c_stack_runs_out(call):
    # Each nested call of the generic road takes C stack; with the limit raised far beyond what the
    # stack holds, a deep chain must end in RecursionError, not a crash.  (Run apart: a crash would
    # take the test process with it.)
    code = f"""
        import sys, numpy as np
        from morvane_beta.algorithms.src.algorithm1.binaries.treecut import *
        class Sub(GraphWrapper):
            pass
        n = 60000
        c, w = Sub(n, 0, 1), Sub(n, 1, 1)
        for i in range(n - 1):
            c.append(i, i + 1); c.append(i + 1, i); w.append(i, 1.0); w.append(i + 1, 1.0)
        labels = np.full(n, -1, np.int8); labels[0], labels[-1] = 0, 1
        sys.setrecursionlimit(10 ** 6)
        try:
            {call}
        except RecursionError as e:
            print(e)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert (done.returncode, done.stdout) == (0, "maximum recursion depth exceeded while calling a Python object\n")


@pytest.mark.parametrize("stack_size", [256 * 1024, 128 * 1024])
def test_shallow_calls_succeed_in_a_thread_with_a_small_stack(stack_size, road):
    # The guard against running out of C stack must scale with the thread's stack: a thread started
    # with a small stack still runs shallow searches and the whole cut loop.
    results = []

    def work():
        try:
            c, _ = pair(EXAMPLE, cls=road)
            results.append(treecut.explore_graph_recursive(c, i8(EXAMPLE_LABELS), 0))
            c, w = copy_pair(*treecut.prim_mst(line(0, 1, 3)), road)
            results.append(treecut.clusterize(c, w, i8([0, -1, 1]))[2].tolist())
        except Exception as e:  # reported in the main thread
            results.append(e)

    old = threading.stack_size(stack_size)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results == [[[0, 1, 2], [2, 3, 4], [2, 5]], [0, 0, 1]]


def test_alternating_chain_reaches_the_recursion_limit_through_explore():
    n = 3 * sys.getrecursionlimit()
    labels = i8([i % 2 for i in range(n)])
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        treecut.explore_graph_recursive(_chain(n), labels, 0)


def test_cycle_is_explored_until_recursion_error(road):
    c, _ = pair([[1, 3], [0, 2], [1, 3], [2, 0]], cls=road)
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        treecut.explore_graph_recursive(c, i8([0, 1, 0, 1]), 0)


def test_native_search_does_not_recurse_on_the_c_stack():
    n = 60000
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10 * n)
    try:
        labels = i8([0] + [-1] * (n - 2) + [1])
        paths = treecut.find_all_paths_with_labels(_chain(n), labels, 0)
    finally:
        sys.setrecursionlimit(old)
    assert len(paths) == 1 and paths[0] == list(range(n))


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        (lambda c, L: treecut.find_all_paths_with_labels(None, L, 0), TypeError,
         f"Argument 'connections_sparse' has incorrect type (expected {TNAME}, got NoneType)"),
        (lambda c, L: treecut.find_all_paths_with_labels(c, None, 0), TypeError,
         "Argument 'labels' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (lambda c, L: treecut.explore_graph_recursive(pairgraph.GraphWrapper(2, 0, 2), L, 0), TypeError,
         f"Argument 'connections_sparse' has incorrect type (expected {TNAME}, got {PNAME})"),
        (lambda c, L: treecut.find_all_paths_with_labels(c, L.astype(np.uint8), 0), ValueError,
         "Buffer dtype mismatch, expected 'int8_t' but got 'unsigned char'"),
        (lambda c, L: treecut.find_all_paths_with_labels(object(), L, "x"), TypeError, "an integer is required"),
        (lambda c, L: treecut.find_all_paths_with_labels(c, L, 2**31), OverflowError,
         "value too large to convert to int"),
        (lambda c, L: treecut.find_all_paths_with_labels(c, L, 7), IndexError,
         "Out of bounds on buffer access (axis 0)"),
        (lambda c, L: treecut.find_all_paths_with_labels(c, L[:2], 0), IndexError,
         "Out of bounds on buffer access (axis 0)"),
        (lambda c, L: treecut.find_all_paths_with_labels(c, i8(EXAMPLE_LABELS + [3, 3]), 6), IndexError,
         "Invalid array index"),
        (lambda c, L: treecut.find_all_paths_with_labels(GW(6, 1, 6), L, 1), ValueError,
         "Buffer dtype mismatch, expected 'ITYPE_t' but got 'float'"),
    ],
    ids=["graph-none", "labels-none", "pairgraph-wrapper", "uint8-labels", "start-not-int", "start-overflow",
         "start-outside-labels", "short-labels", "vertex-outside-graph", "float32-graph"],
)
def test_path_search_errors(call, exc, msg):
    c, _ = pair(EXAMPLE)
    with pytest.raises(exc) as e:
        call(c, i8(EXAMPLE_LABELS))
    assert str(e.value) == msg


@pytest.mark.parametrize("result", [((0, 1),), [(0, 1)]], ids=["tuple-of-paths", "path-as-tuple"])
def test_explore_refuses_a_search_result_that_is_not_a_list(monkeypatch, result):
    c, _ = pair(EXAMPLE)
    monkeypatch.setattr(treecut, "find_all_paths_with_labels", lambda *a, **k: result)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        treecut.explore_graph_recursive(c, i8(EXAMPLE_LABELS), 0)


# ---- label-path sub-graph ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, labels, expect",
    [
        (EXAMPLE, EXAMPLE_LABELS, EXAMPLE),
        ([[1], [0, 2], [1, 3], [2]], [0, 0, -1, 1], [[], [2], [1, 3], [2]]),  # chain: second pass from 1
        ([[2], [2], [0, 1, 3], [2]], [0, 1, -1, 0], [[2], [2], [0, 1, 3], [2]]),  # star: {1,2} stored once
        ([[1], [0, 2], [1]], [-1, -1, -1], [[], [], []]),
        ([[1], [0, 2], [1]], [1, 1, -1], [[], [], []]),
        ([[1], [0], [3], [2, 4], [3]], [0, 1, -1, 2, 0], [[1], [0], [], [4], [3]]),  # forest of two trees
    ],
    ids=["worked", "chain", "star", "unlabeled", "one-label", "forest"],
)
def test_find_subgraph_examples(road, rows, labels, expect):
    weights = [[10.0 * v + u for u in r] for v, r in enumerate(rows)]
    c, w = pair(rows, weights, cls=road)
    sc, sw = treecut.find_subgraph_with_labels(c, w, i8(labels))
    assert type(sc) is GW and type(sw) is GW
    assert lists(sc) == expect
    assert lists(sw) == [[10.0 * v + u for u in r] for v, r in enumerate(expect)]
    assert lists(c) == rows  # the input pair is only read


def test_find_subgraph_starts_from_unvisited_labeled_vertices(spy):
    calls = spy("explore_graph_recursive")
    c, w = pair([[1], [0, 2], [1, 3], [2]])
    treecut.find_subgraph_with_labels(c, w, i8([0, 0, -1, 1]))
    assert [a[2] for a, k in calls] == [0, 1]
    assert all(len(a) == 3 and not k for a, k in calls)


def test_find_subgraph_errors():
    c, w = pair(EXAMPLE)
    L = i8(EXAMPLE_LABELS)
    with pytest.raises(TypeError, match=r"^Argument 'weights_sparse' has incorrect type \(expected .*got NoneType\)$"):
        treecut.find_subgraph_with_labels(c, None, L)
    with pytest.raises(IndexError, match="^Invalid array index$"):
        treecut.find_subgraph_with_labels(c, w, np.append(L, 1).astype(np.int8))


# ---- make_labels -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "node, label, visited, expect",
    [
        (0, 5, set(), [5, 5, 5, 5, 5, 5]),
        (4, 200, set(), [-56] * 6),
        (0, 7, {2}, [7, 7, -1, -1, -1, -1]),
        (3, -3, {2, 4}, [-1, -1, -1, -3, -1, -1]),
    ],
)
def test_make_labels_floods_what_is_connected(road, node, label, visited, expect):
    c, _ = pair(EXAMPLE, cls=road)
    labels = i8([-1] * 6)
    before = frozenset(visited)
    visited = set(visited)
    assert treecut.make_labels(c, node, label, visited, labels) is None
    assert labels.tolist() == expect
    assert visited == before | {i for i, v in enumerate(expect) if v != -1}


def test_make_labels_vertex_without_neighbours(road):
    c, _ = pair([[], [0]], cls=road)
    labels = i8([-1, -1])
    treecut.make_labels(c, 0, 3, set(), labels)
    assert labels.tolist() == [3, -1]


def test_make_labels_spy_sees_one_call_per_flooded_vertex(spy):
    calls = spy("make_labels")
    c, _ = pair(EXAMPLE)
    labels = i8([-1] * 6)
    visited = set()
    treecut.make_labels(c, 0, 4, visited, labels)
    assert [a[1] for a, k in calls] == [0, 1, 2, 3, 4, 5]  # the first is this test's own call
    assert all(len(a) == 5 and a[0] is c and a[2] == 4 and a[3] is visited and a[4] is labels for a, k in calls)
    assert labels.tolist() == [4] * 6


def test_make_labels_deep_part_needs_no_deep_stack(road):
    n = 100000  # far beyond the recursion limit: the fill uses an explicit stack
    labels = i8([-1] * n)
    visited = set()
    treecut.make_labels(_chain(n, road), 0, 1, visited, labels)
    assert (labels == 1).all() and len(visited) == n


@pytest.mark.parametrize(
    "args, exc, msg",
    [
        ((None, 0, 1, set(), "L"), TypeError,
         f"Argument 'connections_sparse' has incorrect type (expected {TNAME}, got NoneType)"),
        (("c", 0, 1, set(), None), TypeError, "Argument 'labels' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (("c", 0, 1, None, "L"), AttributeError, "'NoneType' object has no attribute 'add'"),
        (("c", 0, 1, frozenset(), "L"), TypeError, "Argument 'visited' has incorrect type (expected set, got frozenset)"),
        (("c", 0, 1, set(), "RO"), ValueError, "buffer source array is read-only"),
        (("c", 2**40, 1, set(), "L"), OverflowError, "value too large to convert to int"),
        (("c", 9, 1, set(), "L"), IndexError, "Out of bounds on buffer access (axis 0)"),
    ],
)
def test_make_labels_errors(args, exc, msg):
    c, _ = pair(EXAMPLE)
    labels = i8([-1] * 6)
    ro = i8([-1] * 6)
    ro.setflags(write=False)
    args = [c if a == "c" else labels if a == "L" else ro if a == "RO" else a for a in args]
    with pytest.raises(exc) as e:
        treecut.make_labels(*args)
    assert str(e.value) == msg
    assert labels.tolist() == [-1] * 6


# ---- clusterize --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "xs, labels, new_labels, conn, weights",
    [
        ((0, 1, 3), [0, -1, 1], [0, 0, 1], [[1], [0], []], [[1.0], [1.0], []]),
        ((0, 1, 3, 10), [0, 1, 0, -1], [0, 1, 0, 0], [[2], [], [3, 0], [2]], [[1.0], [], [7.0, 1.0], [7.0]]),
        ((0, 2.5), [0, 0], [0, 0], [[1, 1], [0, 0]], [[2.5, 1.0], [2.5, 1.0]]),  # parallel chaining edge
        ((0, 1, 3), [-1, -1, -1], [-1, -1, -1], [[1], [0, 2], [1]], [[1.0], [1.0, 2.0], [2.0]]),
        ((0, 1, 3), [-1, 2, -1], [2, 2, 2], [[1], [0, 2], [1]], [[1.0], [1.0, 2.0], [2.0]]),
    ],
    ids=["three-points", "four-points", "two-same-label", "no-label", "one-label"],
)
def test_clusterize_examples(road, xs, labels, new_labels, conn, weights):
    c, w = copy_pair(*treecut.prim_mst(line(*xs)), road)
    L = i8(labels)
    rc, rw, nl = treecut.clusterize(c, w, L)
    assert rc is c and rw is w
    assert nl.dtype == np.int8 and nl.tolist() == new_labels
    assert L.tolist() == labels  # the input labels are never written
    assert lists(c) == conn and lists(w) == weights


def test_clusterize_accepts_read_only_and_strided_labels():
    L = i8([1, 9, -1, 9, 0, 9])[::2]
    L.setflags(write=False)
    c, w = treecut.prim_mst(line(0, 1, 3))
    assert treecut.clusterize(c, w, L)[2].tolist() == [1, 1, 0]


def test_clusterize_calls_through_the_module_namespace(spy):
    sub_calls = spy("find_subgraph_with_labels")
    flood_calls = spy("make_labels")
    c, w = treecut.prim_mst(line(0, 1, 3, 10))
    L = i8([0, 1, 0, -1])
    assert treecut.clusterize(c, w, L)[2].tolist() == [0, 1, 0, 0]
    assert len(sub_calls) == 3 and all(a == (c, w, L) and not k for a, k in sub_calls)
    top = [(a[1], a[2], sorted(k)) for a, k in flood_calls if k]
    assert top == [(0, 0, ["labels", "visited"]), (1, 1, ["labels", "visited"])]
    assert all(isinstance(k["visited"], set) for a, k in flood_calls if k)


def _lattice(side):
    return np.array([[i, j] for i in range(side) for j in range(side)], dtype=float)


def _random_case(seed, n=80, d=3, classes=3, lattice=False):
    rng = np.random.default_rng(seed)
    X = _lattice(int(np.sqrt(n))) if lattice else rng.normal(size=(n, d))
    labels = np.full(len(X), -1, np.int8)
    idx = rng.choice(len(X), size=max(2, len(X) // 10), replace=False)
    labels[idx] = rng.integers(0, classes, size=len(idx))
    return X, labels


@pytest.mark.parametrize("seed, lattice", [(0, False), (1, False), (2, True), (3, True), (4, True)])
def test_clusterize_native_and_generic_roads_agree(seed, lattice, spy):
    X, labels = _random_case(seed, lattice=lattice)
    c, w = treecut.prim_mst(X)
    c2, w2 = copy_pair(c, w, SubGW)
    c3, w3 = copy_pair(c, w, GW)
    native = treecut.clusterize(c, w, labels)
    generic = treecut.clusterize(c2, w2, labels)
    spy("find_subgraph_with_labels")  # exact wrappers, but the generic path's calls
    spied = treecut.clusterize(c3, w3, labels)
    for other, (oc, ow) in ((generic, (c2, w2)), (spied, (c3, w3))):
        assert other[2].tolist() == native[2].tolist()
        assert lists(oc) == lists(c) and lists(ow) == lists(w)


def _random_forest(rng, n, weights):
    """Rows and symmetric weights of a random forest on n vertices (about one edge in twenty left out),
    vertex ids shuffled, lists in a shuffled order; `weights` "distinct" or "ties" (a few integers)."""
    perm = rng.permutation(n)
    rows, edge_w = [[] for _ in range(n)], {}
    for v in range(1, n):
        if rng.random() < 0.05:
            continue
        a, b = int(perm[rng.integers(0, v)]), int(perm[v])
        rows[a].append(b)
        rows[b].append(a)
        edge_w[frozenset((a, b))] = float(rng.random()) if weights == "distinct" else float(rng.integers(1, 4))
    for r in rows:
        rng.shuffle(r)
    return rows, [[edge_w[frozenset((v, u))] for u in r] for v, r in enumerate(rows)]


def _outcome(rows, weights, labels, cls):
    """clusterize's result on a fresh pair of class `cls`, or the exception it raised, with the pair as cut
    (as text, so that NaN weights compare equal)."""
    c, w = pair(rows, weights, cls)
    try:
        _, _, new_labels = treecut.clusterize(c, w, i8(labels))
        result = new_labels.tolist()
    except Exception as e:  # compared between the roads
        result = (type(e), str(e))
    return repr((result, lists(c), lists(w)))


@pytest.mark.parametrize("weights", ["distinct", "ties"])
@pytest.mark.parametrize("seed", range(6))
def test_clusterize_on_random_forests_with_many_labels_equals_the_generic_path(seed, weights):
    # The native cut loop keeps the sub-graph from cut to cut instead of searching it again; every
    # cut, the chaining and the labels must be those of the generic path, pass by pass.
    rng = np.random.default_rng(seed)
    for _ in range(6):
        n = int(rng.integers(2, 90))
        rows, w = _random_forest(rng, n, weights)
        labeled = rng.random(n) < rng.uniform(0.1, 0.9)
        labels = np.where(labeled, rng.integers(0, int(rng.integers(2, 6)), n), -1).tolist()
        assert _outcome(rows, w, labels, GW) == _outcome(rows, w, labels, SubGW)


@pytest.mark.parametrize(
    "rows, weights, labels",
    [
        ([[1, 1], [0, 0, 2], [1]], [[2.0, 2.0], [2.0, 2.0, 1.0], [1.0]], [0, -1, 1]),  # parallel edge
        ([[1], [0, 2], [1]], [[2.0], [3.0, 1.0], [1.0]], [0, -1, 1]),  # one edge, two weights
        ([[1], [0, 2], [1, 3], [2]], [[5.0], [5.0, 4.0], [4.0, 3.0], [3.0]], [0, -2, 1, 1]),  # label below -1
        ([[1], [0, 2], [1]], [[float("nan")], [float("nan"), 2.0], [2.0]], [0, -1, 1]),  # NaN weight
        ([[1], [0, 2], [1]], [[-3.0], [-3.0, -2.0], [-2.0]], [0, -1, 1]),  # weights below -1
        ([[1, 2], [0, 2], [1, 0], []], [[1.0, 3.0], [1.0, 2.0], [2.0, 3.0], []], [0, 1, -1, -1]),  # cycle
        ([[1], [0], [3], [2]], [[1.0], [1.0], [1.0], [1.0]], [0, 1, 0]),  # fewer labels than vertices
        ([[0, 1], [0]], [[1.0, 2.0], [2.0]], [0, 1]),  # self-loop
    ],
    ids=["parallel", "asymmetric", "label-below-minus-one", "nan", "below-minus-one", "cycle", "short-labels",
         "self-loop"],
)
def test_clusterize_on_other_graph_shapes_equals_the_generic_path(rows, weights, labels):
    # Graphs that are no forest of the cut loop's expected shape: same cuts, result or exception.
    assert _outcome(rows, weights, labels, GW) == _outcome(rows, weights, labels, SubGW)


@pytest.mark.parametrize("cls", ["GraphWrapper", "Sub"], ids=["native", "generic"])
def test_ctrl_c_stops_a_long_cut_loop(cls):
    # A comb of 62500 vertices, weights all 1.0, a tenth labeled and one label below -1 (so the native
    # loop searches the whole sub-graph after every cut): alone, tens of seconds of work, stopped by SIGINT.
    code, out, err = interrupt_child(f"""
        import numpy as np
        from morvane_beta.algorithms.src.algorithm1.binaries.treecut import GraphWrapper, clusterize
        class Sub(GraphWrapper):
            pass
        side = 250
        n = side * side
        c, w = {cls}(n, 0, n), {cls}(n, 1, n)
        def edge(a, b):
            c.append(a, b); c.append(b, a); w.append(a, 1.0); w.append(b, 1.0)
        for i in range(side):
            for j in range(side - 1):
                edge(i * side + j, i * side + j + 1)
        for i in range(side - 1):
            edge(i * side, (i + 1) * side)
        rng = np.random.default_rng(0)
        labels = watched = np.full(n, -1, np.int8)
        idx = rng.choice(n, n // 10, replace=False)
        labels[idx] = rng.integers(0, 5, len(idx))
        labels[-1] = -2
        sys.setrecursionlimit(10 ** 5)
        held = sys.getrefcount(watched)
        print("ready", flush=True)
        try:
            clusterize(c, w, labels)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert (code, out) == (0, "interrupted\n"), err


def test_clusterize_cuts_ties_on_a_lattice_without_failing():
    # Every tree edge weighs 1: the cut is the first heaviest entry in scan order, a true edge.
    X = _lattice(4)
    labels = np.full(16, -1, np.int8)
    labels[[0, 5, 15, 12]] = [0, 1, 2, 1]
    c, w = treecut.prim_mst(X)
    rc, rw, nl = treecut.clusterize(c, w, labels)
    _check_partition(rc, labels, nl)


def test_clusterize_tie_cuts_the_first_heaviest_entry_and_its_stored_neighbour(road):
    # Vertex 0 sits between 1 (label 0) and 2 (label 1), both edges weigh 1. The two first heaviest
    # entries both lie in vertex 0's list; the edge cut is 0's first entry, {0, 1}.
    c, w = copy_pair(*treecut.prim_mst(line(0, -1, 1)), road)
    assert lists(c) == [[1, 2], [0], [0]]
    _, _, nl = treecut.clusterize(c, w, i8([-1, 0, 1]))
    assert nl.tolist() == [1, 0, 1]
    assert lists(c) == [[2], [], [0]]


def _check_partition(c, labels, new_labels):
    n = len(labels)
    rows, cols = [], []
    for v, a in enumerate(c.to_numpy_all()):
        rows += [v] * len(a)
        cols += a.tolist()
    _, comp = connected_components(csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    for part in np.unique(comp):
        members = np.flatnonzero(comp == part)
        known = set(labels[members].tolist()) - {-1}
        assert len(known) <= 1
        if known:
            assert set(new_labels[members].tolist()) == known
        else:
            assert (new_labels[members] == -1).all()
    assert (new_labels[labels != -1] == labels[labels != -1]).all()


@pytest.mark.parametrize("seed", range(6))
def test_clusterize_property_on_random_point_sets(seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(5, 120))
    X, labels = _random_case(seed, n=n, d=int(rng.integers(1, 5)), classes=int(rng.integers(1, 5)))
    c, w = treecut.prim_mst(X)
    total = sum(float(a.sum()) for a in w.to_numpy_all()) / 2
    assert total == pytest.approx(minimum_spanning_tree(squareform(pdist(X))).sum(), rel=1e-5)
    rc, rw, nl = treecut.clusterize(c, w, labels)
    _check_partition(rc, labels, nl)


@pytest.mark.parametrize(
    "args, exc, msg",
    [
        (("c", "w", None), TypeError, "object of type 'NoneType' has no len()"),
        ((None, "w", "L"), TypeError, f"Argument 'connections_sparse' has incorrect type (expected {TNAME}, got NoneType)"),
        (("c", "P", "L"), TypeError, f"Argument 'weights_sparse' has incorrect type (expected {TNAME}, got {PNAME})"),
        (("c", "w", "L32"), ValueError, "Buffer dtype mismatch, expected 'int8_t' but got 'int'"),
        (("c", "w", "B"), ValueError, "Buffer dtype mismatch, expected 'int8_t' but got 'bool'"),
        (("c", "w"), TypeError, "clusterize() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_clusterize_errors(args, exc, msg):
    c, w = treecut.prim_mst(line(0, 1, 3))
    table = {"c": c, "w": w, "L": i8([0, -1, 1]), "L32": np.array([0, -1, 1], np.int32),
             "B": np.array([True, False, True]), "P": pairgraph.GraphWrapper(3, 1, 3)}
    with pytest.raises(exc) as e:
        treecut.clusterize(*[table.get(a, a) if isinstance(a, str) else a for a in args])
    assert str(e.value) == msg
    assert lists(c) == [[1], [0, 2], [1]]  # refused before any work


def test_clusterize_keeps_the_cuts_made_before_a_failure():
    # capacity 3 per vertex: vertex 2 loses its edge to 1, then the second chaining edge of label 0
    # (2-5) no longer fits; the cut and the first chaining edge stay.
    rows = [[3], [2], [1, 3, 4], [2, 0], [2, 5], [4]]
    weights = [[1.0], [5.0], [5.0, 1.0, 1.0], [1.0, 1.0], [1.0, 1.0], [1.0]]
    c, w = GW(6, 0, 1), GW(6, 1, 1)
    for v, row in enumerate(rows):
        for k, u in enumerate(row):
            c.append(v, u)
            w.append(v, weights[v][k])
    with pytest.raises(OverflowError, match="^Array has reached its maximum size$"):
        treecut.clusterize(c, w, i8([0, 1, 0, -1, -1, 0]))
    assert lists(c) == [[3, 2], [], [3, 4, 0], [2, 0], [2, 5], [4]]
    assert lists(w) == [[1.0, 1.0], [], [1.0, 1.0, 1.0], [1.0, 1.0], [1.0, 1.0], [1.0]]


def test_clusterize_refuses_a_pop_override_that_removes_nothing():
    # The search reads the pair's own storage; a `pop` that leaves it as it was would let every pass
    # cut the same edge again, without end.
    class KeepAll(GW):
        def pop(self, list_index, element_index):
            return 0

    c, w = copy_pair(*treecut.prim_mst(line(0, 1, 3)), KeepAll)
    with pytest.raises(RuntimeError, match=r"^pop removed nothing from connections_sparse while cutting the edge \{1, 2\}"):
        treecut.clusterize(c, w, i8([0, -1, 1]))
    assert lists(c) == [[1], [0, 2], [1]]
