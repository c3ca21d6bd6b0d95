"""Tests of the seeded density clustering module `densegrow`."""

import gc
import sys
from collections import deque

import numpy as np
import pytest
import scipy.spatial
import sklearn.neighbors
from sklearn.cluster import DBSCAN
from helpers import MyStr, i32, interrupt_child, line, unaligned

from morvane_beta.algorithms.src.algorithm3.binaries import densegrow

ssd = densegrow.semi_supervised_dbscan
OOB = "Out of bounds on buffer access (axis 0)"


class MyList(list):
    pass


# ---------------------------------------------------------------------------
# A plain Python reference: the tree query, then the three passes, each growth a
# breadth-first queue walk; used to cross-check the module on random data.

def reference_expand(min_samples, labels, cluster_labels, visited, point_idx, cluster_id, nbhd):
    queue = deque([point_idx])
    while queue:
        cur = queue.popleft()
        if visited[cur] and cluster_labels[cur] != -1:
            continue
        visited[cur] = 1
        cluster_labels[cur] = cluster_id
        neighbors = nbhd[cur]
        if labels[cur] >= 0 or len(neighbors) >= min_samples:
            for idx in neighbors:
                if labels[idx] < 0 or labels[idx] == cluster_id:
                    queue.append(int(idx))


def reference_ssd(data, eps, min_samples, labels, metric, p):
    n = data.shape[0]
    if metric == "minkowski" and p == 2:
        tree = scipy.spatial.KDTree(data)
        nbhd = tree.query_ball_tree(tree, r=eps)
    else:
        kw = {"p": p} if metric == "minkowski" else {}
        nbhd = list(sklearn.neighbors.BallTree(data, metric=metric, **kw).query_radius(data, r=eps))
    cl = np.full(n, -1, dtype=np.int32)
    visited = np.zeros(n, dtype=np.int8)
    for i in range(n):
        if not visited[i] and labels[i] >= 0 and len(nbhd[i]) < min_samples:
            reference_expand(min_samples, labels, cl, visited, i, labels[i], nbhd)
    for i in range(n):
        if not visited[i] and labels[i] >= 0 and len(nbhd[i]) >= min_samples:
            reference_expand(min_samples, labels, cl, visited, i, labels[i], nbhd)
    cid = -2
    for i in range(n):
        if not visited[i]:
            if len(nbhd[i]) < min_samples:
                visited[i] = 1
            else:
                reference_expand(min_samples, labels, cl, visited, i, cid, nbhd)
                cid -= 1
    return cl


def random_problem(seed, n=300, d=2, n_classes=3, labeled_fraction=0.05):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-5, 5, size=(6, d))
    data = centers[rng.integers(0, 6, n)] + rng.normal(scale=0.6, size=(n, d))
    labels = np.full(n, -1, dtype=np.int32)
    chosen = rng.choice(n, size=max(1, int(n * labeled_fraction)), replace=False)
    labels[chosen] = rng.integers(0, n_classes, size=chosen.size)
    return np.ascontiguousarray(data), labels


# ---------------------------------------------------------------------------
# Module set-up

def test_module_bindings_in_order():
    names = [k for k in vars(densegrow) if not k.startswith("__")]
    assert names == ["np", "KDTree", "BallTree", "semi_supervised_dbscan", "expand_cluster"]
    assert densegrow.np is np
    assert densegrow.KDTree is scipy.spatial.KDTree
    assert densegrow.BallTree is sklearn.neighbors.BallTree
    assert densegrow.__doc__ is None


def test_docstrings_and_defaults():
    assert ssd.__doc__.split("\n")[0] == (
        "semi_supervised_dbscan(double[:, ::1] data, double eps, int min_samples, "
        "int[::1] labels, str metric, int p)")
    assert ssd.__doc__.split("\n")[1] == ""
    assert densegrow.expand_cluster.__doc__ == (
        "expand_cluster(double[:, :] data, int min_samples, int[::1] labels, int[::1] cluster_labels, "
        "char[::1] visited, Py_ssize_t point_idx, int cluster_id, list tree_ball_proximity)")
    assert ssd.__defaults__ is None and densegrow.expand_cluster.__defaults__ is None


# ---------------------------------------------------------------------------
# semi_supervised_dbscan: worked examples

SEVEN = (0, 1, 2, 10, 11, 12, 20)


@pytest.mark.parametrize(
    "xs, labels, eps, min_samples, expected",
    [
        # point 10 is noise first, then a border point of cluster -2; 20 stays noise
        (SEVEN, (0, -1, -1, -1, -1, -1, -1), 1.5, 3, (0, 0, 0, -2, -2, -2, -1)),
        # -7 (any negative) counts as unlabeled, like -1
        (SEVEN, (0, -7, -7, -7, -7, -7, -7), 1.5, 3, (0, 0, 0, -2, -2, -2, -1)),
        # both labeled points non-core: class 0 grows first and takes the core point at 1
        ((0, 1, 2), (0, -1, 1), 1.5, 3, (0, 0, 1)),
        # distances of exactly eps count: the non-core point at 2.0 takes 1.0 and 0.2 first
        ((0, 0.2, 1.0, 2.0), (0, -1, -1, 1), 1.0, 3, (0, 1, 1, 1)),
        # no labeled point: plain density clustering
        (SEVEN, (-1,) * 7, 1.5, 3, (-2, -2, -2, -3, -3, -3, -1)),
        # min_samples of 1 or less: every point is core, no noise remains
        (SEVEN, (0, -1, -1, -1, -1, -1, -1), 1.5, 1, (0, 0, 0, -2, -2, -2, -3)),
        (SEVEN, (-1,) * 7, 1.5, 0, (-2, -2, -2, -3, -3, -3, -4)),
        (SEVEN, (-1,) * 7, 1.5, -5, (-2, -2, -2, -3, -3, -3, -4)),
        # labeled points of one class far apart grow separate clusters with that class
        ((0, 1, 2, 10, 11, 12), (3, -1, -1, -1, -1, 3), 1.5, 3, (3, 3, 3, 3, 3, 3)),
        # a labeled point is never taken by another class
        ((0, 1, 2, 3, 4), (0, -1, 1, -1, -1), 1.5, 2, (0, 0, 1, 1, 1)),
    ],
)
def test_worked_examples(xs, labels, eps, min_samples, expected):
    data, lab = line(*xs), i32(*labels)
    data_before, lab_before = data.copy(), lab.copy()
    out = ssd(data, eps, min_samples, lab, "minkowski", 2)
    assert out.dtype == np.int32 and out.shape == (len(xs),)
    assert out.tolist() == list(expected)
    # nothing passed in is changed
    assert np.array_equal(data, data_before) and np.array_equal(lab, lab_before)


def test_labels_longer_than_data_read_only_up_to_n():
    out = ssd(line(0, 1, 2), 1.5, 3, i32(0, -1, -1, 5, 5), "minkowski", 2)
    assert out.tolist() == [0, 0, 0]


def test_empty_data():
    out = ssd(np.empty((0, 2)), 1.0, 3, i32(), "minkowski", 2)
    assert out.dtype == np.int32 and out.shape == (0,)


# Three points on a diagonal: Euclidean neighbours (0.85 apart) but not Manhattan ones (1.2).
DIAG = np.array([[0, 0], [0.6, 0.6], [1.2, 1.2]], dtype=np.float64)


@pytest.mark.parametrize(
    "metric, p, expected",
    [
        ("minkowski", 2, [0, 0, 0]),
        ("euclidean", 2, [0, 0, 0]),
        ("euclidean", 1, [0, 0, 0]),  # p is ignored by a metric other than minkowski
        ("minkowski", 1, [0, -1, -1]),  # Manhattan neighbourhoods
        ("manhattan", 2, [0, -1, -1]),
        ("chebyshev", 1, [0, 0, 0]),
    ],
)
def test_metrics(metric, p, expected):
    assert ssd(DIAG, 1.0, 2, i32(0, -1, -1), metric, p).tolist() == expected


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("metric, p", [("minkowski", 2), ("euclidean", 2), ("minkowski", 1), ("chebyshev", 3)])
def test_matches_reference_on_random_data(seed, metric, p):
    data, labels = random_problem(seed)
    eps, min_samples = [(0.3, 4), (0.5, 6), (0.8, 10), (0.25, 1), (0.6, 3), (1.2, 25)][seed]
    expected = reference_ssd(data, eps, min_samples, labels, metric, p)
    assert ssd(data, eps, min_samples, labels, metric, p).tolist() == expected.tolist()


@pytest.mark.parametrize("eps, min_samples", [(0.3, 5), (0.5, 8), (0.2, 2)])
def test_without_labels_equals_dbscan(eps, min_samples):
    data, _ = random_problem(11, n=500)
    ours = ssd(data, eps, min_samples, np.full(500, -1, np.int32), "minkowski", 2)
    theirs = DBSCAN(eps=eps, min_samples=min_samples).fit(data).labels_
    expected = np.where(theirs >= 0, -2 - theirs, -1)
    assert ours.tolist() == expected.tolist()


def test_every_labeled_point_keeps_its_class():
    data, labels = random_problem(3, n=400, labeled_fraction=0.2)
    out = ssd(data, 0.7, 5, labels, "minkowski", 2)
    mask = labels >= 0
    assert np.array_equal(out[mask], labels[mask])


# ---------------------------------------------------------------------------
# semi_supervised_dbscan: names looked up in the module namespace

class ExpandSpy:
    def __init__(self, inner):
        self.inner = inner
        self.calls = []

    def __call__(self, *args, **kwargs):
        assert not kwargs
        self.calls.append(args)
        return self.inner(*args)


def test_spy_over_expand_cluster_sees_the_documented_calls(monkeypatch):
    spy = ExpandSpy(densegrow.expand_cluster)
    monkeypatch.setattr(densegrow, "expand_cluster", spy)
    data, labels = line(*SEVEN), i32(0, -1, -1, -1, -1, -1, -1)
    out = ssd(data, 1.5, 3, labels, "minkowski", 2)
    assert out.tolist() == [0, 0, 0, -2, -2, -2, -1]
    # pass 1 grows from point 0 (non-core, class 0); pass 3 marks 3 as noise, grows from 4, marks 6
    assert [(c[5], c[6]) for c in spy.calls] == [(0, 0), (4, -2)]
    for args in spy.calls:
        assert len(args) == 8
        d, ms, lab, cl, vis, i, cid, nb = args
        assert type(ms) is int and ms == 3 and type(i) is int and type(cid) is int
        assert type(nb) is list and len(nb) == 7 and sorted(nb[4]) == [3, 4, 5]
        assert np.shares_memory(np.asarray(d), data)
        assert np.shares_memory(np.asarray(lab), labels)
        assert np.shares_memory(np.asarray(cl), out)
        assert np.asarray(vis).itemsize == 1 and np.asarray(vis).shape == (7,)
    # both flag views (first pass and third pass) are over one array
    v1, v2 = (np.asarray(c[4]) for c in spy.calls)
    assert v1.__array_interface__["data"][0] == v2.__array_interface__["data"][0]


@pytest.mark.parametrize("seed", range(3))
def test_generic_path_equals_native_path(monkeypatch, seed):
    data, labels = random_problem(seed + 20, n=400)
    native = ssd(data, 0.5, 5, labels, "minkowski", 2)
    monkeypatch.setattr(densegrow, "expand_cluster", ExpandSpy(densegrow.expand_cluster))
    generic = ssd(data, 0.5, 5, labels, "minkowski", 2)
    assert generic.tolist() == native.tolist()


def grid_problem(scale, offset):
    # Points on a grid: many pairs lie at exactly eps (in floating point), so any difference in the
    # boundary test of the neighbourhood query shows up.
    axis = np.arange(14.0)
    data = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3) * scale + offset
    labels = np.full(len(data), -1, np.int32)
    labels[::97] = np.arange(len(labels[::97])) % 3
    return np.ascontiguousarray(data), labels


class PlainKDTree(scipy.spatial.KDTree):
    """A k-d tree that is not the module's own binding: the pair query is skipped and query_ball_tree runs."""


@pytest.mark.parametrize("scale, offset", [(1.0, 0.0), (0.1, 0.0), (0.3, 0.7)])
@pytest.mark.parametrize("radius", [1.0, np.sqrt(2), np.sqrt(3), 2.0])
def test_native_neighbourhoods_equal_query_ball_tree(monkeypatch, scale, offset, radius):
    data, labels = grid_problem(scale, offset)
    eps = radius * scale

    def run():
        called = set()
        sys.setprofile(lambda frame, event, arg: called.add(frame.f_code.co_name) if event == "call" else None)
        try:
            return ssd(data, eps, 7, labels, "minkowski", 2), called
        finally:
            sys.setprofile(None)

    native, native_calls = run()
    monkeypatch.setattr(densegrow, "KDTree", PlainKDTree)
    by_query_ball_tree, query_ball_tree_calls = run()
    # two different roads to the neighbourhoods, one result
    assert "query_ball_tree" in query_ball_tree_calls and "query_ball_tree" not in native_calls
    assert native.tolist() == by_query_ball_tree.tolist() == reference_ssd(data, eps, 7, labels, "minkowski", 2).tolist()


@pytest.mark.parametrize("replaced, expected_calls", [("query_ball_tree", ["query_ball_tree"]),
                                                     ("sparse_distance_matrix", [])])
def test_replaced_kd_tree_method_is_honoured(monkeypatch, replaced, expected_calls):
    # A method replaced on the k-d tree class itself: the pair query is skipped and query_ball_tree
    # answers (the replacement, when that is the method replaced; a replaced sparse_distance_matrix
    # is never called).
    calls = []
    real = getattr(scipy.spatial.KDTree, replaced)

    def method(self, *args, **kwargs):
        calls.append(replaced)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(scipy.spatial.KDTree, replaced, method)
    data, labels = random_problem(3, n=400)
    out = ssd(data, 0.5, 5, labels, "minkowski", 2)
    assert calls == expected_calls
    assert out.tolist() == reference_ssd(data, 0.5, 5, labels, "minkowski", 2).tolist()


@pytest.mark.parametrize("eps", [0.0, -1.0, np.inf, np.nan])
def test_radius_edge_values(monkeypatch, eps):
    data, labels = line(*SEVEN), i32(0, -1, -1, -1, -1, -1, -1)
    native = ssd(data, eps, 3, labels, "minkowski", 2)
    monkeypatch.setattr(densegrow, "expand_cluster", ExpandSpy(densegrow.expand_cluster))
    monkeypatch.setattr(densegrow, "KDTree", PlainKDTree)
    assert native.tolist() == ssd(data, eps, 3, labels, "minkowski", 2).tolist()


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("switched_meanwhile", [False, True])
@pytest.mark.parametrize("fails", [False, True])
@pytest.mark.parametrize("path", ["native", "generic"])
def test_collector_state_left_to_the_program(monkeypatch, enabled, switched_meanwhile, fails, path):
    # The collector's setting belongs to the program: the call never switches it, so the replaced
    # query_ball_tree (a Python call made in the middle of the k-d tree query) sees the caller's
    # setting, and a switch made meanwhile (as another thread would) is what the program has after.
    seen = []
    real = scipy.spatial.KDTree.query_ball_tree

    def query_ball_tree(self, other, **kwargs):
        seen.append(gc.isenabled())
        if switched_meanwhile:
            (gc.disable if enabled else gc.enable)()
        if fails:
            raise MemoryError("no room for the neighbourhoods")
        return real(self, other, **kwargs)

    monkeypatch.setattr(scipy.spatial.KDTree, "query_ball_tree", query_ball_tree)
    if path == "generic":
        monkeypatch.setattr(densegrow, "expand_cluster", ExpandSpy(densegrow.expand_cluster))
    data, labels = line(*SEVEN), i32(0, -1, -1, -1, -1, -1, -1)
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        if fails:
            with pytest.raises(MemoryError, match="no room for the neighbourhoods"):
                ssd(data, 1.5, 3, labels, "minkowski", 2)
        else:
            assert ssd(data, 1.5, 3, labels, "minkowski", 2).tolist() == [0, 0, 0, -2, -2, -2, -1]
        after = gc.isenabled()
    finally:
        (gc.enable if was else gc.disable)()
    assert seen == [enabled]
    assert after is (enabled != switched_meanwhile)


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_seen_by_every_python_call_of_the_native_query(enabled):
    # Nothing replaced: the tree's own Python-level methods run inside the native path's query, and
    # each of them finds the collector as the program set it.
    seen = []
    data, labels = random_problem(3, n=400)
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    sys.setprofile(lambda frame, event, arg: seen.append(gc.isenabled()) if event == "call" else None)
    try:
        out = ssd(data, 0.5, 5, labels, "minkowski", 2)
    finally:
        sys.setprofile(None)
        after = gc.isenabled()
        (gc.enable if was else gc.disable)()
    assert seen and set(seen) == {enabled} and after is enabled
    assert out.tolist() == reference_ssd(data, 0.5, 5, labels, "minkowski", 2).tolist()


INTERRUPTED = """
    import os, signal, sys, numpy as np, scipy.spatial
    from morvane_beta.algorithms.src.algorithm3.binaries import densegrow
    n = 30000
    everyone = [list(range(n))] * n  # every point is every point's neighbour (one shared list)
    labels, cl, vis = np.full(n, -1, np.int32), np.full(n, -1, np.int32), np.zeros(n, np.int8)
    X = np.zeros((n, 1))

    class Tree(scipy.spatial.KDTree):
        def query_ball_tree(self, other, **kwargs):
            return [tuple(everyone[0])] * n  # not lists: the passes go through expand_cluster

    densegrow.KDTree = Tree
    watched = {watched}
    held = sys.getrefcount(watched)
    print("ready", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", int((cl == -2).sum() > 0), int(vis.sum() > 0), int((labels == -1).all()), flush=True)
    else:
        print("finished", flush=True)
"""


@pytest.mark.parametrize(
    "call",
    [
        "densegrow.expand_cluster(None, 1, labels, cl, vis, 0, -2, everyone)",
        "cl = densegrow.semi_supervised_dbscan(X, 1.0, 1, labels, 'minkowski', 2)",
    ],
    ids=["expand_cluster", "semi_supervised_dbscan"],
)
def test_ctrl_c_stops_a_long_walk(call):
    # The walk alone takes many seconds; Ctrl-C (SIGINT) stops it with KeyboardInterrupt, and the
    # points taken before it stay written in the caller's arrays.
    watched = "labels" if call.startswith("densegrow.expand") else "X"
    code, out, err = interrupt_child(INTERRUPTED.replace("{call}", call).replace("{watched}", watched))
    expected = "interrupted 1 1 1\n" if call.startswith("densegrow.expand") else "interrupted 0 0 1\n"
    assert (out, code) == (expected, 0), err


@pytest.mark.parametrize("generic", [False, True])
def test_unaligned_labels(monkeypatch, generic):
    data, labels = random_problem(7, n=200, labeled_fraction=0.2)
    expected = reference_ssd(data, 0.5, 4, labels, "minkowski", 2)
    if generic:
        monkeypatch.setattr(densegrow, "expand_cluster", ExpandSpy(densegrow.expand_cluster))
    assert ssd(data, 0.5, 4, unaligned(labels, np.int32), "minkowski", 2).tolist() == expected.tolist()


def test_rebound_expand_cluster_runs_instead(monkeypatch):
    seen = []

    def do_nothing(*args):
        seen.append((args[5], args[6]))

    monkeypatch.setattr(densegrow, "expand_cluster", do_nothing)
    out = ssd(line(*SEVEN), 1.5, 3, i32(0, -1, -1, -1, -1, -1, -1), "minkowski", 2)
    # nothing is grown; the third pass still calls for every unvisited core point
    assert out.tolist() == [-1] * 7
    assert seen == [(0, 0), (1, -2), (4, -3)]


def test_exception_from_expand_cluster_propagates(monkeypatch):
    def boom(*args):
        raise KeyError("boom")

    monkeypatch.setattr(densegrow, "expand_cluster", boom)
    with pytest.raises(KeyError, match="boom"):
        ssd(line(*SEVEN), 1.5, 3, i32(*(-1,) * 7), "minkowski", 2)


def test_deleted_expand_cluster_fails_at_first_seed(monkeypatch):
    monkeypatch.delattr(densegrow, "expand_cluster")
    with pytest.raises(NameError, match="name 'expand_cluster' is not defined"):
        ssd(line(*SEVEN), 1.5, 3, i32(*(-1,) * 7), "minkowski", 2)
    # no seed at all: nothing is looked up
    out = ssd(line(0, 10, 20), 1.5, 3, i32(-1, -1, -1), "minkowski", 2)
    assert out.tolist() == [-1, -1, -1]


class TreeSpy:
    log = []

    def __init__(self, *args, **kwargs):
        TreeSpy.log.append(("init", args, kwargs))
        self.inner = self.real(*args, **kwargs)

    def query_ball_tree(self, other, **kwargs):
        TreeSpy.log.append(("query_ball_tree", other is self, kwargs))
        return self.inner.query_ball_tree(other.inner, **kwargs)

    def query_radius(self, X, **kwargs):
        TreeSpy.log.append(("query_radius", X, kwargs))
        return self.inner.query_radius(X, **kwargs)


@pytest.mark.parametrize(
    "metric, p, name, init_kwargs, query",
    [
        ("minkowski", 2, "KDTree", {}, ("query_ball_tree", True, {"r": 1.5})),
        ("minkowski", 1, "BallTree", {"metric": "minkowski", "p": 1}, "query_radius"),
        ("euclidean", 2, "BallTree", {"metric": "euclidean"}, "query_radius"),
        ("chebyshev", 7, "BallTree", {"metric": "chebyshev"}, "query_radius"),
    ],
)
def test_tree_calls(monkeypatch, metric, p, name, init_kwargs, query):
    real = getattr(densegrow, name)
    spy = type("Spy", (TreeSpy,), {"real": real})
    TreeSpy.log = []
    monkeypatch.setattr(densegrow, name, spy)
    data = line(*SEVEN)
    out = ssd(data, 1.5, 3, i32(0, -1, -1, -1, -1, -1, -1), metric, p)
    assert out.tolist() == [0, 0, 0, -2, -2, -2, -1]
    (kind, args, kwargs), second = TreeSpy.log
    assert kind == "init" and len(args) == 1 and np.shares_memory(np.asarray(args[0]), data)
    assert kwargs == init_kwargs
    if query == "query_radius":
        assert second[0] == "query_radius" and second[2] == {"r": 1.5}
        assert np.shares_memory(np.asarray(second[1]), data)
    else:
        assert second == query


@pytest.mark.parametrize("xs", [SEVEN, (0, 10, 20)])  # with seeds, and with none at all
def test_kd_tree_neighbourhoods_must_be_a_list(monkeypatch, xs):
    class TupleTree(TreeSpy):
        real = scipy.spatial.KDTree

        def query_ball_tree(self, other, **kwargs):
            return tuple(super().query_ball_tree(other, **kwargs))

    monkeypatch.setattr(densegrow, "KDTree", TupleTree)
    with pytest.raises(TypeError) as info:
        ssd(line(*xs), 1.5, 3, i32(*(-1,) * len(xs)), "minkowski", 2)
    assert str(info.value) == "Expected list, got tuple"


def test_np_looked_up_in_module_namespace(monkeypatch, numpy_proxy):
    proxy = numpy_proxy
    monkeypatch.setattr(densegrow, "np", proxy)
    out = ssd(line(0, 1, 2), 1.5, 3, i32(0, -1, 1), "minkowski", 2)
    assert out.tolist() == [0, 0, 1]
    assert {"full", "zeros"} <= set(proxy.used)


# ---------------------------------------------------------------------------
# semi_supervised_dbscan: entry tests and failures

X3 = line(0, 1, 2)
L3 = i32(0, -1, -1)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((X3, 1.5, 3, L3, "minkowski"), {}, TypeError,
         "semi_supervised_dbscan() takes exactly 6 positional arguments (5 given)"),
        ((X3, 1.5, 3, L3, "minkowski", 2, 0), {}, TypeError,
         "semi_supervised_dbscan() takes exactly 6 positional arguments (7 given)"),
        ((), dict(data=X3, eps=1.0, min_samples=1, labels=L3, p=2), TypeError,
         "semi_supervised_dbscan() takes exactly 6 positional arguments (4 given)"),
        ((X3, 1.5, 3, L3, "minkowski", 2), dict(q=1), TypeError,
         "semi_supervised_dbscan() got an unexpected keyword argument 'q'"),
        ((X3.astype(np.float32), "x", 1, L3, "m", 2), {}, ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ((X3, 1.0, 1, L3.astype(np.int64), MyStr("m"), 2), {}, ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ((np.asfortranarray(np.zeros((3, 2))), 1.0, 1, L3, "minkowski", 2), {}, ValueError,
         "ndarray is not C-contiguous"),
        ((np.zeros(3), 1.0, 1, L3, "minkowski", 2), {}, ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((X3, 1.0, 1, L3, MyStr("minkowski"), 2), {}, TypeError,
         "Argument 'metric' has incorrect type (expected str, got MyStr)"),
        ((X3, 1.0, 1, L3, b"minkowski", 2), {}, TypeError,
         "Argument 'metric' has incorrect type (expected str, got bytes)"),
        ((X3, "1.0", 1, L3, "minkowski", 2), {}, TypeError, "must be real number, not str"),
        ((X3, 1.0, 2**31, L3, "minkowski", 2), {}, OverflowError, "value too large to convert to int"),
        ((X3, 1.0, 1, L3, "minkowski", None), {}, TypeError, "an integer is required"),
        ((X3, 1.0, 1, [0, -1, -1], "minkowski", 2), {}, TypeError, "a bytes-like object is required, not 'list'"),
    ],
)
def test_entry_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        ssd(*args, **kwargs)
    assert str(info.value) == message


def test_read_only_arrays_are_refused():
    ro = X3.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="buffer source array is read-only"):
        ssd(ro, 1.0, 1, L3, "minkowski", 2)
    rl = L3.copy()
    rl.flags.writeable = False
    with pytest.raises(ValueError, match="buffer source array is read-only"):
        ssd(X3, 1.0, 1, rl, "minkowski", 2)


@pytest.mark.parametrize(
    "data, labels, exc",
    [
        (None, L3, TypeError),
        (X3, None, TypeError),
        (X3, i32(0, -1), ValueError),  # fewer labels than points
    ],
)
def test_missing_inputs_refused_before_any_work(monkeypatch, data, labels, exc):
    def started(*args, **kwargs):
        raise AssertionError("the work started")

    monkeypatch.setattr(densegrow, "KDTree", started)
    monkeypatch.setattr(densegrow, "np", None)
    with pytest.raises(exc):
        ssd(data, 1.5, 3, labels, "minkowski", 2)


@pytest.mark.parametrize("metric, p", [("no-such-metric", 2), ("minkowski", 0), (None, 2)])
def test_tree_library_errors_propagate(metric, p):
    with pytest.raises((ValueError, TypeError)):
        ssd(X3, 1.5, 3, L3, metric, p)


# ---------------------------------------------------------------------------
# expand_cluster

FOUR_NB = [[0, 1], [0, 1, 2], [1, 2, 3], [2, 3]]


def run_expand(labels, nb, seed=1, cluster_id=-2, min_samples=3, cl=None, visited=None):
    n = len(nb)
    labels = i32(*labels)
    cl = np.full(n, -1, np.int32) if cl is None else cl
    visited = np.zeros(n, np.int8) if visited is None else visited
    ret = densegrow.expand_cluster(np.zeros((n, 1)), min_samples, labels, cl, visited, seed, cluster_id, nb)
    assert ret is None
    return cl.tolist(), visited.tolist()


@pytest.mark.parametrize("container", [list, tuple, lambda x: np.array(x, dtype=np.int64), lambda x: np.array(x, dtype=np.int32)])
@pytest.mark.parametrize(
    "labels, expected_cl, expected_visited",
    [
        ((-1, -1, -1, -1), [-2, -2, -2, -2], [1, 1, 1, 1]),
        # the point labeled 5 is never queued, so 2 and 3 stay untouched
        ((-1, -1, 5, -1), [-2, -2, -1, -1], [1, 1, 0, 0]),
    ],
)
def test_expand_four_points(container, labels, expected_cl, expected_visited):
    nb = [container(x) for x in FOUR_NB]
    assert run_expand(labels, nb) == (expected_cl, expected_visited)


@pytest.mark.parametrize(
    "labels, nb, seed, cluster_id, cl0, vis0, expected_cl, expected_vis",
    [
        # seed already owned: nothing changes
        ((-1, -1, -1, -1), FOUR_NB, 1, -2, [-1, -5, -1, -1], [0, 1, 0, 0], [-1, -5, -1, -1], [0, 1, 0, 0]),
        # seed flagged but with cluster label -1 (noise so far): taken
        ((-1, -1, -1, -1), FOUR_NB, 1, -3, [-1, -1, -1, -1], [0, 1, 0, 0], [-3, -3, -3, -3], [1, 1, 1, 1]),
        # unlabeled non-core seed: only the seed
        ((-1, -1, -1, -1), FOUR_NB, 0, -2, None, None, [-2, -1, -1, -1], [1, 0, 0, 0]),
        # labeled seed alone in its neighbourhood: only the seed
        ((4, -1, -1, -1), [[0], [1], [2], [3]], 0, 4, None, None, [4, -1, -1, -1], [1, 0, 0, 0]),
        # labeled non-core seed (2 neighbours < 3) walks on all the same: takes unlabeled and
        # same-class neighbours (which walk on too), never class 5
        ((4, -1, 4, 5), [[1, 3], [1], [2], [3]], 0, 4, None, None, [4, 4, -1, -1], [1, 1, 0, 0]),
        ((4, -1, 4, 5), [[2, 3], [1], [2, 1], [3]], 0, 4, None, None, [4, 4, 4, -1], [1, 1, 1, 0]),
        # a point owned by another cluster is not taken over, and is not walked through
        ((-1, -1, -1, -1), FOUR_NB, 1, -3, [-1, -1, -2, -1], [0, 0, 1, 0], [-3, -3, -2, -1], [1, 1, 1, 0]),
        # point_idx -1 counts from the end
        ((-1, -1, -1, -1), [[0], [1], [2], [3]], -1, -2, None, None, [-1, -1, -1, -2], [0, 0, 0, 1]),
        # point_idx enters the queue through its low 32 bits
        ((-1, -1, -1, -1), [[0], [1], [2], [3]], 2**32 + 2, -2, None, None, [-1, -1, -2, -1], [0, 0, 1, 0]),
        # negative neighbour indices count from the end of each array
        ((-1, -1, -1, -1), [[0, -1, -2], [1], [2], [3]], 0, -2, None, None, [-2, -1, -2, -2], [1, 0, 1, 1]),
    ],
)
def test_expand_cases(labels, nb, seed, cluster_id, cl0, vis0, expected_cl, expected_vis):
    cl = None if cl0 is None else i32(*cl0)
    vis = None if vis0 is None else np.array(vis0, np.int8)
    assert run_expand(labels, nb, seed=seed, cluster_id=cluster_id, cl=cl, visited=vis) == (expected_cl, expected_vis)


def test_expand_unaligned_arrays():
    cl = unaligned([-1] * 4, np.int32)
    densegrow.expand_cluster(None, 3, unaligned([-1, -1, 5, -1], np.int32), cl, np.zeros(4, np.int8), 1, -2, FOUR_NB)
    assert cl.tolist() == [-2, -2, -1, -1]


def test_expand_accepts_other_one_byte_flags_and_any_data():
    for flags in (np.zeros(4, np.uint8), np.zeros(4, bool), bytearray(4)):
        cl = np.full(4, -1, np.int32)
        densegrow.expand_cluster(None, 3, i32(-1, -1, -1, -1), cl, flags, 1, -2, FOUR_NB)
        assert cl.tolist() == [-2] * 4 and np.frombuffer(flags, np.uint8).tolist() == [1] * 4
    cl = np.full(4, -1, np.int32)
    densegrow.expand_cluster(np.asfortranarray(np.zeros((4, 2))), 3, i32(-1, -1, -1, -1), cl, np.zeros(4, np.int8),
                             1, -2, FOUR_NB)
    assert cl.tolist() == [-2] * 4


def test_expand_neighbour_out_of_range_keeps_earlier_writes():
    cl, vis = np.full(3, -1, np.int32), np.zeros(3, np.int8)
    with pytest.raises(IndexError) as info:
        densegrow.expand_cluster(None, 1, i32(-1, -1, -1), cl, vis, 0, -2, [[0, 1], [1, 7], [2]])
    assert str(info.value) == OOB
    assert cl.tolist() == [-2, -2, -1] and vis.tolist() == [1, 1, 0]


def test_expand_short_cluster_labels_keeps_the_flag():
    cl, vis = np.full(1, -1, np.int32), np.zeros(3, np.int8)
    with pytest.raises(IndexError) as info:
        densegrow.expand_cluster(None, 1, i32(-1, -1, -1), cl, vis, 2, -2, [[0], [1], [2]])
    assert str(info.value) == OOB
    assert vis.tolist() == [0, 0, 1] and cl.tolist() == [-1]


def test_expand_none_arrays():
    # labels None: the seed is taken, then reading its label fails
    cl, vis = np.full(2, -1, np.int32), np.zeros(2, np.int8)
    with pytest.raises(IndexError, match=r"Out of bounds on buffer access \(axis 0\)"):
        densegrow.expand_cluster(None, 1, None, cl, vis, 0, -2, [[0], [1]])
    assert cl.tolist() == [-2, -1] and vis.tolist() == [1, 0]
    # visited None: the first access fails, nothing written
    cl = np.full(2, -1, np.int32)
    with pytest.raises(IndexError, match=r"Out of bounds on buffer access \(axis 0\)"):
        densegrow.expand_cluster(None, 1, i32(-1, -1), cl, None, 0, -2, [[0], [1]])
    assert cl.tolist() == [-1, -1]


def test_expand_none_neighbourhoods():
    cl, vis = np.full(2, -1, np.int32), np.zeros(2, np.int8)
    with pytest.raises(TypeError) as info:
        densegrow.expand_cluster(None, 1, i32(-1, -1), cl, vis, 0, -2, None)
    assert str(info.value) == "'NoneType' object is not subscriptable"
    assert cl.tolist() == [-2, -1] and vis.tolist() == [1, 0]
    # seed already owned: the list is never touched
    assert densegrow.expand_cluster(None, 1, i32(-1, -1), cl, vis, 0, -2, None) is None


@pytest.mark.parametrize(
    "nb, exc, message",
    [
        ([[0, "1"], [1]], TypeError, "an integer is required"),
        ([[0, 2**40], [1]], OverflowError, "value too large to convert to int"),
        ([5, [1]], TypeError, "object of type 'int' has no len()"),
        ([[0]], IndexError, "list index out of range"),  # point 1's neighbourhood is missing
    ],
)
def test_expand_bad_neighbourhoods(nb, exc, message):
    cl, vis = np.full(2, -1, np.int32), np.zeros(2, np.int8)
    seed = 1 if message == "list index out of range" else 0
    with pytest.raises(exc) as info:
        densegrow.expand_cluster(None, 1, i32(-1, -1), cl, vis, seed, -2, nb)
    assert str(info.value) == message


L4 = i32(-1, -1, -1, -1)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int8), 1, -2, tuple(FOUR_NB)), TypeError,
         "Argument 'tree_ball_proximity' has incorrect type (expected list, got tuple)"),
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int8), 1, -2, MyList(FOUR_NB)), TypeError,
         "Argument 'tree_ball_proximity' has incorrect type (expected list, got MyList)"),
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int16), 1, -2, FOUR_NB), ValueError,
         "Buffer dtype mismatch, expected 'char' but got 'short'"),
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int8), 1.0, -2, FOUR_NB), TypeError,
         "'float' object cannot be interpreted as an integer"),
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int8), None, -2, FOUR_NB), TypeError,
         "'NoneType' object cannot be interpreted as an integer"),
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int8), 2**63, -2, FOUR_NB), OverflowError,
         "Python int too large to convert to C ssize_t"),
        ((None, 3, L4, L4.copy(), np.zeros(4, np.int8), 1, -2, FOUR_NB, 0), TypeError,
         "expand_cluster() takes exactly 8 positional arguments (9 given)"),
        ((np.zeros(3), 3, L4, L4.copy(), np.zeros(4, np.int8), 1, -2, FOUR_NB), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ],
)
def test_expand_entry_errors(args, exc, message):
    with pytest.raises(exc) as info:
        densegrow.expand_cluster(*args)
    assert str(info.value) == message


def test_expand_refuses_cluster_id_minus_one_before_any_work():
    cl, vis = np.full(4, -1, np.int32), np.zeros(4, np.int8)
    with pytest.raises(ValueError):
        densegrow.expand_cluster(None, 3, L4, cl, vis, 1, -1, FOUR_NB)
    assert cl.tolist() == [-1] * 4 and vis.tolist() == [0] * 4


def test_expand_refuses_flags_inside_the_cluster_labels():
    # writing cluster id 0 would clear the flag of the point just taken: it would be taken forever
    store = np.full(4, -1, np.int32)
    with pytest.raises(ValueError, match="must not share memory"):
        densegrow.expand_cluster(None, 1, i32(0, -1, -1, -1), store, store.view(np.int8)[:4], 0, 0, FOUR_NB)
    assert store.tolist() == [-1] * 4


def test_expand_takes_each_point_once_in_a_dense_clique():
    n = 60
    nb = [list(range(n)) for _ in range(n)]
    cl, vis = np.full(n, -1, np.int32), np.zeros(n, np.int8)
    densegrow.expand_cluster(None, 2, np.full(n, -1, np.int32), cl, vis, 5, -9, nb)
    assert cl.tolist() == [-9] * n and vis.tolist() == [1] * n


def test_neighbourhood_arrays_of_a_subclass_are_read_through_their_own_len(monkeypatch, numpy_proxy):
    # A rebound KDTree may answer with arrays whose subclass changes len(): the passes read them as
    # expand_cluster does, through len() and indexing, on either path.
    class Short(np.ndarray):
        def __len__(self):
            return 1

    class Tree:
        def __init__(self, data):
            self.n = len(data)

        def query_ball_tree(self, other, r):
            return [np.arange(self.n).view(Short) for _ in range(self.n)]

    monkeypatch.setattr(densegrow, "KDTree", Tree)
    run = lambda: densegrow.semi_supervised_dbscan(np.zeros((4, 1)), 1.0, 3, i32(0, -1, -1, -1), "minkowski", 2)
    native = run().tolist()
    monkeypatch.setattr(densegrow, "np", numpy_proxy)
    assert native == run().tolist() == [0, -1, -1, -1]
