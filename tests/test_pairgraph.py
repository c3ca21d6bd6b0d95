"""Mutual k-nearest-neighbour graph, distance matrices and informative edges (pairgraph)."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest
import scipy.spatial
from scipy.spatial import distance as scipy_distance

import morvane_beta
from conftest import NumpyProxy
from helpers import interrupt_child
from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph as pg

PGW = "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph.GraphWrapper"
TGW = "morvane_beta.algorithms.src.algorithm1.binaries.treecut.GraphWrapper"


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------

class Inp:
    """Input object with the attributes pairgraph reads; records every read."""

    def __init__(self, data, labeled, n=None, labeled_count=None):
        self.log = []
        self._data = data
        self._labeled = np.asarray(labeled, dtype=np.int64)
        self._n = data.shape[0] if n is None else n
        self._count = len(self._labeled) if labeled_count is None else labeled_count

    @property
    def n(self):
        self.log.append("n")
        return self._n

    @property
    def labeled_count(self):
        self.log.append("labeled_count")
        return self._count

    @property
    def data(self):
        self.log.append("data")
        return self._data

    def get_labeled(self):
        self.log.append("get_labeled")
        return self._data[self._labeled]


def lists_of(wrapper):
    return [a.tolist() for a in wrapper.to_numpy_all()]


def make_pair(n, conn_lists, weight_lists, k, cls=None):
    cls = cls or pg.GraphWrapper
    c, w = cls(n, 0, k), cls(n, 1, k)
    for i in range(n):
        for v, x in zip(conn_lists[i], weight_lists[i]):
            c.append(i, v)
            w.append(i, x)
    return c, w


def ref_mutual(idx, wts):
    """The mutual test written out literally over the trimmed tables."""
    n, k = idx.shape
    conns = [[] for _ in range(n)]
    ws = [[] for _ in range(n)]
    for i in range(n):
        for j in range(k):
            m = int(idx[i, j])
            for l in range(k):
                if idx[m, l] == i:
                    conns[i].append(m)
                    ws[i].append(float(wts[i, j]))
    return conns, ws


def ref_find_idx(dm, labels, conns, ws):
    """Label-major search with float32 sums and strict comparison."""
    out = set()
    prev = -1
    min_index = -1
    for lab in labels:
        best = np.float32(np.inf)
        for p in range(len(conns)):
            v = np.float32(dm[int(conns[p]), int(lab)]) + np.float32(ws[p])
            if v < best:
                best, min_index = v, p
        if min_index != prev:
            out.add(min_index)
        prev = min_index
    out.discard(-1)
    return out


def ref_informative(dm, conn_lists, weight_lists, n):
    """The selection of informative_edges, visiting each vertex's kept positions in ascending order."""
    L = dm.shape[1]
    c_out = [[] for _ in range(n)]
    w_out = [[] for _ in range(n)]
    sets = [set() for _ in range(n)]
    for i in range(n):
        if not conn_lists[i]:
            continue
        for p in sorted(ref_find_idx(dm, range(L), conn_lists[i], weight_lists[i])):
            v, x = conn_lists[i][p], float(np.float32(weight_lists[i][p]))
            if v not in sets[i]:
                sets[i].add(v)
                c_out[i].append(v)
                w_out[i].append(x)
            if i not in sets[v]:
                sets[v].add(i)
                c_out[v].append(i)
                w_out[v].append(x)
    return c_out, w_out


@pytest.fixture
def points():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 3))
    X[10] = X[11] = X[12]  # a few exact duplicates
    return X


# ---------------------------------------------------------------------------
# module bindings
# ---------------------------------------------------------------------------

def test_module_bindings():
    names = [k for k in vars(pg) if not k.startswith("__")]
    assert names == ["GraphWrapper", "distance", "np", "KDTree", "mutual_knn", "_find_idx_set",
                     "create_pairwise_distance_matrix", "informative_edges"]
    assert pg.np is np and pg.distance is scipy_distance and pg.KDTree is scipy.spatial.KDTree
    assert pg.mutual_knn.__defaults__ == (2,)
    assert pg.create_pairwise_distance_matrix.__defaults__ == (5000,)
    assert pg._find_idx_set.__defaults__ is None and pg.informative_edges.__defaults__ is None
    assert pg.informative_edges.__annotations__ == {"connections": "GraphWrapper", "weights": "GraphWrapper"}
    first = {f: getattr(pg, f).__doc__.split("\n")[0] for f in
             ("mutual_knn", "_find_idx_set", "create_pairwise_distance_matrix", "informative_edges")}
    assert first == {
        "mutual_knn": "mutual_knn(double[:, ::1] X, int k, int p=2) -> tuple",
        "_find_idx_set": "_find_idx_set(const DTYPE32_t[:, :] distances, ITYPE_t[::1] labels, "
                         "ndarray connections, float32_t[::1] weights) -> unordered_set[int]",
        "create_pairwise_distance_matrix": "create_pairwise_distance_matrix(X, filename, chunk_size=5000)",
        "informative_edges": "informative_edges(X, int k, GraphWrapper connections: GraphWrapper, "
                             "GraphWrapper weights: GraphWrapper)",
    }


def test_own_wrapper_type_whatever_the_attribute(points, monkeypatch):
    own = pg.GraphWrapper
    monkeypatch.setattr(pg, "GraphWrapper", treecut.GraphWrapper)
    c, w, _, _ = pg.mutual_knn(points[:50], 3)
    assert type(c) is own and type(w) is own
    inp = Inp(points[:50].astype(np.float32), [0, 1])
    ca, wa = pg.informative_edges(inp, 3, c, w)
    assert type(ca) is own and type(wa) is own


# ---------------------------------------------------------------------------
# mutual_knn
# ---------------------------------------------------------------------------

def test_mutual_pairs_k1_and_point_nobody_lists_back():
    X = np.array([[0.0], [1.0], [2.5], [10.0], [10.5]])
    c, w, idx, wts = pg.mutual_knn(X, 1)
    # 0<->1 and 3<->4 are mutual; 2's nearest is 1 but 1's nearest is 0
    assert lists_of(c) == [[1], [0], [], [4], [3]]
    assert lists_of(w) == [[1.0], [1.0], [], [0.5], [0.5]]
    assert type(c) is pg.GraphWrapper and type(w) is pg.GraphWrapper
    assert idx.tolist() == [[1], [0], [1], [4], [3]]
    assert wts.dtype == np.float32 and wts[:, 0].tolist() == [1.0, 1.0, 1.5, 0.5, 0.5]
    # no lookup sets and capacity 3 x k
    for _ in range(3):
        c.append(2, 0)
    with pytest.raises(OverflowError, match="maximum size"):
        c.append(2, 0)


def test_mutual_pairs_grow_after_the_call():
    # vertices filled by mutual_knn take further entries up to the capacity, their neighbours' entries untouched
    X = np.array([[0.0], [1.0], [2.5], [10.0], [10.5]])
    c, w, _, _ = pg.mutual_knn(X, 1)
    c.append(0, 7)
    w.append(0, 2.5)
    c.append(1, 8)
    c.append(0, 9)
    assert lists_of(c) == [[1, 7, 9], [0, 8], [], [4], [3]]
    assert lists_of(w) == [[1.0, 2.5], [1.0], [], [0.5], [0.5]]
    with pytest.raises(OverflowError, match="maximum size"):
        c.append(0, 3)


class SpyKDTree(scipy.spatial.KDTree):
    """A rebound KDTree: records the construction and query arguments."""
    calls = []

    def __init__(self, *args, **kwargs):
        SpyKDTree.calls.append(("init", len(args), sorted(kwargs)))
        super().__init__(*args, **kwargs)

    def query(self, *args, **kwargs):
        SpyKDTree.calls.append(("query", len(args), kwargs))
        return super().query(*args, **kwargs)


@pytest.mark.parametrize("k", [1, 2, 4, 5, 12, 16, 17, 63, 64, 65])
@pytest.mark.parametrize("path", ["native", "generic"])
def test_mutual_knn_matches_literal_algorithm(points, k, path, monkeypatch, numpy_proxy):
    if path == "generic":
        SpyKDTree.calls = []
        monkeypatch.setattr(pg, "KDTree", SpyKDTree)
        monkeypatch.setattr(pg, "np", numpy_proxy)
    c, w, idx, wts = pg.mutual_knn(points, k)
    _, full = scipy.spatial.KDTree(points).query(points, k=k + 1, workers=-1)
    np.testing.assert_array_equal(idx, full[:, 1:])
    conns, ws = ref_mutual(idx, wts)
    assert lists_of(c) == conns and lists_of(w) == ws
    # the duplicated points 10, 11, 12 give self-edges of weight 0
    selfs = [(i, ws[i][row.index(i)]) for i, row in enumerate(conns) if i in row]
    assert selfs and {i for i, _ in selfs} <= {10, 11, 12} and all(x == 0.0 for _, x in selfs)
    # symmetric for distinct endpoints; at most k entries each
    for i, row in enumerate(conns):
        assert len(row) <= k
        for v in row:
            assert v == i or i in conns[v]
    if path == "generic":
        assert SpyKDTree.calls == [("init", 1, []), ("query", 1, {"k": k + 1, "workers": -1})]


def tree_answering(dist, idx):
    """A stand-in for KDTree whose query returns the given tables."""

    class Tree:
        def __init__(self, data):
            pass

        def query(self, data, k, workers):
            return dist, idx

    return Tree


def test_duplicates_give_self_edge(monkeypatch):
    # the query lists another point first for row 0, so row 0 keeps 0 itself later
    X = np.zeros((3, 2))
    idx = np.array([[1, 0, 2], [1, 0, 2], [2, 0, 1]], dtype=np.int64)
    dist = np.array([[0.0, 0.0, 0.0]] * 3)

    monkeypatch.setattr(pg, "KDTree", tree_answering(dist, idx))
    c, w, _, _ = pg.mutual_knn(X, 2)
    assert 0 in lists_of(c)[0]
    assert lists_of(c)[0] == [0, 2] and lists_of(w)[0] == [0.0, 0.0]


def test_query_tables_of_different_shapes_are_refused(monkeypatch):
    # a rebound KDTree whose distance table is narrower than its index table
    idx = np.array([[0, 1, 2], [1, 0, 2], [2, 1, 0]], dtype=np.int64)
    dist = np.zeros((3, 2))

    monkeypatch.setattr(pg, "KDTree", tree_answering(dist, idx))
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 1\)$"):
        pg.mutual_knn(np.zeros((3, 1)), 2)


@pytest.mark.parametrize("p", [1, 3, 100])
def test_p_has_no_effect(points, p):
    base = pg.mutual_knn(points, 4)
    other = pg.mutual_knn(points, 4, p)
    assert lists_of(other[0]) == lists_of(base[0]) and lists_of(other[1]) == lists_of(base[1])
    np.testing.assert_array_equal(other[2], base[2])
    np.testing.assert_array_equal(other[3], base[3])


def test_tables_view_and_copy(points):
    k = 4
    _, _, idx, wts = pg.mutual_knn(points, k)
    assert idx.dtype == np.int64 and idx.shape == (len(points), k)
    assert not idx.flags.c_contiguous and not idx.flags.owndata
    assert idx.strides == (8 * (k + 1), 8)  # each row contiguous, rows k + 1 elements apart
    assert all(idx[i].flags.c_contiguous for i in range(3))
    assert wts.dtype == np.float32 and wts.flags.c_contiguous and wts.flags.owndata
    full_d, full_i = scipy.spatial.KDTree(points).query(points, k=k + 1)
    np.testing.assert_array_equal(wts, full_d[:, 1:].astype(np.float32))
    np.testing.assert_array_equal(idx, full_i[:, 1:])


def _read_only(X):
    ro = X.copy()
    ro.flags.writeable = False
    return ro


def _tree_refusal_of_none():
    try:
        scipy.spatial.KDTree(None)
    except Exception as e:  # the tree's own refusal propagates unchanged
        return type(e)
    raise AssertionError("KDTree(None) was accepted")


@pytest.mark.parametrize("make_args, exc, msg", [
    (lambda X: (X, 0), ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
    (lambda X: (X, 6), IndexError, r"^index 6 is out of bounds for axis 0 with size 6$"),
    (lambda X: (X, 100), IndexError, r"^index 6 is out of bounds for axis 0 with size 6$"),
    (lambda X: (X, -3), ValueError, None),  # the query's own refusal
    (lambda X: (None, 1), _tree_refusal_of_none(), None),
    (lambda X: (X.astype(np.float32), 1), ValueError, "^Buffer dtype mismatch, expected 'double' but got 'float'$"),
    (lambda X: (np.asfortranarray(X), 1), ValueError, "^ndarray is not C-contiguous$"),
    (lambda X: (X[::2], 1), ValueError, "^ndarray is not C-contiguous$"),
    (lambda X: (X.ravel(), 1), ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
    (lambda X: (X.tolist(), 1), TypeError, "^a bytes-like object is required, not 'list'$"),
    (lambda X: (_read_only(X), 1), ValueError, "^buffer source array is read-only$"),
    (lambda X: (X,), TypeError, r"^mutual_knn\(\) takes at least 2 positional arguments \(1 given\)$"),
    (lambda X: (X, None), TypeError, "^an integer is required$"),
    (lambda X: (X, 1, 2**31), OverflowError, "^value too large to convert to int$"),
], ids=["k0", "k=n", "k>n", "k<0", "None", "float32", "fortran", "strided", "1d", "list", "read-only",
        "missing k", "k None", "p too big"])
def test_mutual_knn_errors(points, make_args, exc, msg):
    with pytest.raises(exc, match=msg):
        pg.mutual_knn(*make_args(points[:6].copy()))


def test_mutual_knn_point_count_beyond_32_bits(monkeypatch):
    # 2**31 rows of no columns take no memory; a rebound tree answers for a few of them
    X = np.empty((2**31, 0))
    idx = np.array([[0, 1], [1, 0]], dtype=np.int64)

    class Few:
        def __init__(self, data):
            pass

        def query(self, data, k, workers):
            return np.zeros((2, 2)), idx

    monkeypatch.setattr(pg, "KDTree", Few)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        pg.mutual_knn(X, 1)


def test_mutual_knn_looks_up_np_and_kdtree(points, monkeypatch):
    class Boom:
        def __init__(self, data):
            raise RuntimeError("tree from the module namespace")

    monkeypatch.setattr(pg, "KDTree", Boom)
    with pytest.raises(RuntimeError, match="tree from the module namespace"):
        pg.mutual_knn(points, 2)
    monkeypatch.setattr(pg, "KDTree", scipy.spatial.KDTree)

    class NoFloat32(NumpyProxy):
        @property
        def float32(self):
            raise LookupError("np read from the module namespace")

    monkeypatch.setattr(pg, "np", NoFloat32())
    with pytest.raises(LookupError, match="np read from the module namespace"):
        pg.mutual_knn(points, 2)


def test_mutual_knn_narrows_through_a_replaced_numpy_float32(monkeypatch):
    # `np` is still NumPy, but its float32 is not the one seen at import: the distances go through
    # astype with the replacement, whose float64 table the float32 check then refuses.
    points = np.random.default_rng(5).normal(size=(30, 2))
    monkeypatch.setattr(np, "float32", np.float64)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'$"):
        pg.mutual_knn(points, 3)


# ---------------------------------------------------------------------------
# create_pairwise_distance_matrix
# ---------------------------------------------------------------------------

@pytest.fixture
def small_input():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(23, 4)).astype(np.float32)
    return Inp(data, [5, 0, 17, 9])


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The test's own temporary directory, also made the working directory while it runs."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def expected_matrix(inp):
    with np.errstate(all="ignore"):
        return scipy_distance.cdist(inp._data[: inp._n].astype(np.float64),
                                    inp._data[inp._labeled].astype(np.float64)).astype(np.float32)


def test_distance_file_format_and_any_chunk_size(small_input, workdir):
    want = expected_matrix(small_input).astype("<f4").tobytes()
    for chunk in (1, 3, 5000, 24):
        f = workdir / f"m{chunk}.dat"
        assert pg.create_pairwise_distance_matrix(small_input, str(f), chunk) is None
        assert f.read_bytes() == want
    small_input.log.clear()
    pg.create_pairwise_distance_matrix(small_input, str(workdir / "d.dat"))
    assert (workdir / "d.dat").read_bytes() == want
    assert small_input.log == ["n", "labeled_count", "data", "get_labeled"]


@pytest.mark.parametrize("chunk", [5000, 300, 1])
def test_distance_file_many_labels(workdir, chunk):
    # a block of many labeled points is computed in several pieces; the bytes are the same
    rng = np.random.default_rng(4)
    data = rng.normal(size=(700, 3)).astype(np.float32)
    inp = Inp(data, rng.permutation(700)[:600])
    pg.create_pairwise_distance_matrix(inp, "m.dat", chunk)
    assert (workdir / "m.dat").read_bytes() == expected_matrix(inp).tobytes()


def test_distance_file_blocks_and_lookups(small_input, workdir, monkeypatch, numpy_proxy):
    calls = []

    class SpyDistance:
        @staticmethod
        def cdist(*args, **kwargs):
            calls.append((args[0].shape[0], args[2:], kwargs))
            return scipy_distance.cdist(*args, **kwargs)

    monkeypatch.setattr(pg, "distance", SpyDistance)
    monkeypatch.setattr(pg, "np", numpy_proxy)
    pg.create_pairwise_distance_matrix(small_input, str(workdir / "m.dat"), 10)
    assert calls == [(10, ("euclidean",), {}), (10, ("euclidean",), {}), (3, ("euclidean",), {})]
    assert (workdir / "m.dat").read_bytes() == expected_matrix(small_input).tobytes()


def test_distance_file_calls_a_replaced_cdist_as_documented(small_input, workdir, monkeypatch):
    # `distance` is still the module bound at import, but its cdist is not SciPy's own
    calls = []
    real = scipy_distance.cdist

    def spy(*args, **kwargs):
        calls.append((args[0].shape[0], args[2:], kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(scipy_distance, "cdist", spy)
    pg.create_pairwise_distance_matrix(small_input, str(workdir / "m.dat"), 10)
    assert calls == [(10, ("euclidean",), {}), (10, ("euclidean",), {}), (3, ("euclidean",), {})]
    assert (workdir / "m.dat").read_bytes() == expected_matrix(small_input).tobytes()


def test_distance_file_truncates_and_ignores_extra_rows(small_input, workdir):
    f = workdir / "m.dat"
    f.write_bytes(b"\x01" * 10000)
    small_input._n = 20  # rows beyond n are not read
    pg.create_pairwise_distance_matrix(small_input, str(f), 7)
    assert f.stat().st_size == 20 * 4 * 4
    assert f.read_bytes() == expected_matrix(small_input).tobytes()


def test_distance_file_chunk_size_edge_cases(small_input, workdir):
    f = workdir / "neg.dat"
    assert pg.create_pairwise_distance_matrix(small_input, str(f), -5) is None
    assert f.read_bytes() == bytes(23 * 4 * 4)  # full size, all zeros
    f = workdir / "zero.dat"
    with pytest.raises(ValueError, match=r"^range\(\) arg 3 must not be zero$"):
        pg.create_pairwise_distance_matrix(small_input, str(f), 0)
    assert f.read_bytes() == bytes(23 * 4 * 4)
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        pg.create_pairwise_distance_matrix(small_input, str(workdir / "float.dat"), 2.5)


@pytest.mark.parametrize("bad, exc, msg", [
    ("float64", ValueError, "^Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'$"),
    ("1d", ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
    ("list", TypeError, "^Cannot convert list to numpy.ndarray$"),
    ("n_str", TypeError, "^an integer is required$"),
    ("n_big", OverflowError, "^value too large to convert to int$"),
    ("count_big", OverflowError, "^value too large to convert to int$"),
    ("labeled64", ValueError, "^Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'$"),
])
def test_distance_file_checks_before_touching_file(small_input, workdir, bad, exc, msg):
    inp = small_input
    if bad == "float64":
        inp._data = inp._data.astype(np.float64)
    elif bad == "1d":
        inp._data = inp._data.ravel()
    elif bad == "list":
        inp._data = inp._data.tolist()
    elif bad == "n_str":
        inp._n = "23"
    elif bad == "n_big":
        inp._n = 2**31
    elif bad == "count_big":
        inp._count = -2**31 - 1
    elif bad == "labeled64":
        inp.get_labeled = lambda: inp._data[inp._labeled].astype(np.float64)
    fresh = workdir / "fresh.dat"
    with pytest.raises(exc, match=msg):
        pg.create_pairwise_distance_matrix(inp, str(fresh))
    assert not fresh.exists()
    old = workdir / "old.dat"
    old.write_bytes(b"keep")
    with pytest.raises(exc, match=msg):
        pg.create_pairwise_distance_matrix(inp, str(old))
    assert old.read_bytes() == b"keep"


def test_distance_file_argument_counts():
    with pytest.raises(TypeError, match=r"^create_pairwise_distance_matrix\(\) takes at least 2 positional "
                                        r"arguments \(1 given\)$"):
        pg.create_pairwise_distance_matrix(1)
    with pytest.raises(TypeError, match=r"takes at most 3 positional arguments \(4 given\)$"):
        pg.create_pairwise_distance_matrix(1, 2, 3, 4)


# ---------------------------------------------------------------------------
# _find_idx_set
# ---------------------------------------------------------------------------

def fis(dm, labels, conns, ws):
    return pg._find_idx_set(np.asarray(dm, dtype=np.float32), np.asarray(labels, dtype=np.int64),
                            np.asarray(conns, dtype=np.int64), np.asarray(ws, dtype=np.float32))


@pytest.mark.parametrize("dm, labels, conns, ws, want", [
    ([[0.0, 3.0], [2.0, 0.0]], [0, 1], [0, 1], [1.0, 0.5], {0, 1}),   # worked example
    ([[0.0, 3.0], [2.0, 0.0]], [1, 0], [0, 1], [1.0, 0.5], {0, 1}),   # label order does not matter
    ([[1.0, 1.0], [1.0, 1.0]], [0, 1], [0, 1], [0.5, 0.5], {0}),      # ties: first position wins
    ([[1.0, 1.0], [1.0, 1.0]], [0, 1], [1, 1, 0], [0.5, 0.5, 0.5], {0}),
    ([[np.nan, 5.0], [4.0, np.inf]], [0, 1], [0, 1], [0.0, 0.0], {0, 1}),  # NaN / inf never chosen
    ([[np.nan], [np.inf]], [0], [0, 1], [0.0, 0.0], set()),                 # no candidate at all
    ([[np.inf, 2.0]], [0, 1], [0], [0.0], {0}),                             # first label without candidate
    ([[0.0, 3.0], [2.0, 0.0]], [], [0, 1], [1.0, 0.5], set()),             # no labels
    ([[0.0, 3.0], [2.0, 0.0]], [0, 1], [], [1.0], set()),                  # no neighbours
])
def test_find_idx_set_cases(dm, labels, conns, ws, want):
    got = fis(dm, labels, conns, ws)
    assert type(got) is set and got == want
    assert all(type(x) is int for x in got)
    assert got == ref_find_idx(np.asarray(dm, dtype=np.float32), labels, conns, ws)


def test_find_idx_set_random_against_reference():
    rng = np.random.default_rng(11)
    dm = rng.random((40, 9)).astype(np.float32)
    dm[3, 4] = np.nan
    for trial in range(30):
        conns = rng.integers(0, 40, size=rng.integers(1, 8))
        ws = rng.random(len(conns)).astype(np.float32)
        labels = rng.permutation(9)[: rng.integers(1, 10)]
        got = fis(dm, labels, conns, ws)
        assert got == ref_find_idx(dm, labels, conns, ws)
        assert len(got) <= min(len(conns), len(labels))
    # strided views are read through their strides
    big = rng.random((80, 18)).astype(np.float32)
    view = big[::2, ::2]
    conns = np.arange(40)[::-2]  # a negative-stride connections array
    ws = np.zeros(len(conns), dtype=np.float32)
    assert pg._find_idx_set(view, np.arange(9), conns, ws) == ref_find_idx(view, range(9), conns, ws)


def test_find_idx_set_reads_unaligned_arrays():
    from helpers import unaligned

    rng = np.random.default_rng(5)
    dm = rng.random((30, 6)).astype(np.float32)
    labels = rng.permutation(6)[:4]
    conns = rng.integers(0, 30, size=7)
    ws = rng.random(7).astype(np.float32)
    want = ref_find_idx(dm, labels, conns, ws)
    got = pg._find_idx_set(unaligned(dm, np.float32), unaligned(labels, np.int64), unaligned(conns, np.int64),
                           unaligned(ws, np.float32))
    assert got == want


def test_find_idx_set_argument_checks():
    D32 = np.zeros((2, 2), np.float32)
    I64 = np.arange(2)
    W = np.zeros(2, np.float32)
    ro = D32.copy()
    ro.flags.writeable = False
    assert pg._find_idx_set(ro, I64, I64, W) == {0}  # read-only distances are fine
    cases = [
        ((D32.astype(np.float64), I64, I64, W), ValueError, "Buffer dtype mismatch, expected 'const DTYPE32_t' but got 'double'"),
        ((D32, I64.astype(np.int32), I64, W), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
        ((D32, I64, I64, W.astype(np.float64)), ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        ((D32, I64, I64.astype(np.int32), D32), ValueError, r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
        ((D32, I64, [0, 1], W), TypeError, r"Argument 'connections' has incorrect type \(expected numpy.ndarray, got list\)"),
        ((D32, I64[::-1], I64, W), ValueError, "ndarray is not C-contiguous"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc, match=f"^{msg}$"):
            pg._find_idx_set(*args)
    with pytest.raises(ValueError):
        pg._find_idx_set(D32, I64, I64.astype(np.int32), W)
    with pytest.raises(TypeError, match=r"^_find_idx_set\(\) takes exactly 4 positional arguments \(3 given\)$"):
        pg._find_idx_set(D32, I64, I64)


@pytest.mark.parametrize("labels, conns, ws", [
    ([0, 2], [0, 1], [0.0, 0.0]),      # column out of range
    ([0, 1], [0, 5], [0.0, 0.0]),      # row out of range
    ([0, 1], [-1, 0], [0.0, 0.0]),     # negative row
    ([0, 1], [0, 1], [0.0]),           # weights shorter than connections
])
def test_find_idx_set_out_of_range_is_an_error(labels, conns, ws):
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis [01]\)$"):
        fis([[0.0, 1.0], [1.0, 0.0]], labels, conns, ws)


# ---------------------------------------------------------------------------
# informative_edges
# ---------------------------------------------------------------------------

def graph_input(n, d, n_labeled, k, seed):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n, d))
    inp = Inp(data.astype(np.float32), np.sort(rng.choice(n, n_labeled, replace=False)))
    c, w, _, _ = pg.mutual_knn(data, k)
    return inp, c, w


def check_symmetric(c, w):
    cl, wl = lists_of(c), lists_of(w)
    for i, (row, wrow) in enumerate(zip(cl, wl)):
        assert len(set(row)) == len(row)
        for v, x in zip(row, wrow):
            assert wl[v][cl[v].index(i)] == x


class Reversed(pg.GraphWrapper):
    """A subclass whose to_numpy lists each vertex's entries backwards."""

    def to_numpy(self, index):
        return super().to_numpy(index)[::-1].copy()


@pytest.mark.parametrize("path", ["native", "generic-np", "generic-subclass", "override"])
def test_informative_edges_against_reference(path, monkeypatch, numpy_proxy):
    inp, c, w = graph_input(400, 3, 12, 6, seed=5)
    before = (lists_of(c), lists_of(w))
    seen = before
    if path == "generic-np":
        monkeypatch.setattr(pg, "np", numpy_proxy)
    elif path == "generic-subclass":
        class Sub(pg.GraphWrapper):
            pass
        c, w = make_pair(400, before[0], before[1], 6, Sub)
    elif path == "override":  # the selection reads the wrappers through their to_numpy
        c, w = make_pair(400, before[0], before[1], 6, Reversed)
        seen = ([r[::-1] for r in before[0]], [r[::-1] for r in before[1]])
    ca, wa = pg.informative_edges(inp, 6, c, w)
    assert type(ca) is pg.GraphWrapper and type(wa) is pg.GraphWrapper
    want = ref_informative(expected_matrix(inp), seen[0], seen[1], 400)
    assert (lists_of(ca), lists_of(wa)) == want
    assert ([a.tolist() for a in pg.GraphWrapper.to_numpy_all(c)],
            [a.tolist() for a in pg.GraphWrapper.to_numpy_all(w)]) == seen  # input untouched
    check_symmetric(ca, wa)
    # every kept entry was an input entry; the result has lookup sets
    for i, row in enumerate(lists_of(ca)):
        assert set(row) <= set(before[0][i])
        for v in row:
            assert ca.contains(i, v)
    assert inp.log[:2] == ["n", "labeled_count"]


def test_informative_edges_small_graph_by_hand():
    # path 0 - 1 - 2 - 3, labeled points 0 and 3, unit weights along the line
    data = np.array([[0.0], [1.0], [2.0], [3.0]], dtype=np.float32)
    inp = Inp(data, [0, 3])
    c, w = make_pair(4, [[1], [0, 2], [1, 3], [2]], [[1.0], [1.0, 1.0], [1.0, 1.0], [1.0]], 2)
    c.append(3, 3)  # a self-loop is stored once
    w.append(3, 0.0)
    ca, wa = pg.informative_edges(inp, 2, c, w)
    assert lists_of(ca) == [[1], [0, 2], [1, 3], [2, 3]]
    assert lists_of(wa) == [[1.0], [1.0, 1.0], [1.0, 1.0], [1.0, 0.0]]


def test_informative_edges_shuffle_draws_once_from_global_generator():
    inp, c, w = graph_input(120, 2, 9, 4, seed=1)
    np.random.seed(123)
    first = lists_of(pg.informative_edges(inp, 4, c, w)[0])
    after_call = np.random.random()
    np.random.seed(123)
    np.random.shuffle(np.arange(9))
    assert after_call == np.random.random()
    np.random.seed(999)
    assert lists_of(pg.informative_edges(inp, 4, c, w)[0]) == first  # same graph whatever the draw


def test_informative_edges_calls_in_order(monkeypatch):
    inp, c, w = graph_input(50, 2, 4, 3, seed=2)
    calls = []

    class SpyNp(NumpyProxy):
        def arange(self, *a, **kw):
            calls.append(("arange", a, kw))
            return np.arange(*a, **kw)

        @property
        def random(self):

            class R:
                def shuffle(self, x):
                    calls.append(("shuffle", x.dtype, len(x)))
                    np.random.shuffle(x)
            return R()

    class SpyDistance:
        @staticmethod
        def cdist(*a, **kw):
            calls.append(("cdist", a[0].dtype, a[1].shape))
            return scipy_distance.cdist(*a, **kw)

    monkeypatch.setattr(pg, "np", SpyNp())
    monkeypatch.setattr(pg, "distance", SpyDistance)
    pg.informative_edges(inp, 3, c, w)
    assert [x[0] for x in calls] == ["arange", "cdist", "shuffle"]
    assert calls[2][1:] == (np.int64, 4)
    assert inp.log == ["n", "labeled_count", "data", "get_labeled"]


def test_informative_edges_no_labeled_points():
    inp, c, w = graph_input(60, 2, 0, 3, seed=4)
    ca, wa = pg.informative_edges(inp, 3, c, w)
    assert lists_of(ca) == [[]] * 60 and lists_of(wa) == [[]] * 60


def test_informative_edges_30000_in_memory_30001_through_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for n, on_disk in ((30000, False), (30001, True)):
        inp, c, w = graph_input(n, 2, 3, 3, seed=n)
        ca, wa = pg.informative_edges(inp, 3, c, w)
        assert (tmp_path / "tmp.dat").exists() == on_disk
        assert sorted(os.listdir(tmp_path)) == (["tmp.dat"] if on_disk else [])
        reads = ["n", "labeled_count", "data", "get_labeled"]
        assert inp.log == ["n", "labeled_count"] + (reads + ["labeled_count"] if on_disk else reads[2:])
        if on_disk:
            dm = expected_matrix(inp)
            assert (tmp_path / "tmp.dat").read_bytes() == dm.tobytes()
        check_symmetric(ca, wa)
    # the file path goes through the module attribute and reads back what it wrote
    calls = []
    real = pg.create_pairwise_distance_matrix

    def spy(*a, **kw):
        calls.append((a[1:], kw))
        return real(*a, **kw)

    monkeypatch.setattr(pg, "create_pairwise_distance_matrix", spy)
    inp, c, w = graph_input(30001, 2, 3, 3, seed=8)
    got = pg.informative_edges(inp, 3, c, w)
    assert calls == [(("tmp.dat",), {})]
    want = ref_informative(expected_matrix(inp), lists_of(c), lists_of(w), 30001)
    assert (lists_of(got[0]), lists_of(got[1])) == want


def test_informative_edges_file_path_refuses_float64_data(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    inp, c, w = graph_input(30001, 2, 3, 3, seed=9)
    inp._data = inp._data.astype(np.float64)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'$"):
        pg.informative_edges(inp, 3, c, w)
    assert list(tmp_path.iterdir()) == []


def test_informative_edges_failing_write_leaves_no_old_or_partial_matrix(tmp_path, monkeypatch):
    # the previous tmp.dat goes when writing starts, as a truncation would; a failed write leaves nothing behind
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tmp.dat").write_bytes(b"previous matrix")
    inp, c, w = graph_input(30001, 2, 3, 3, seed=10)
    blocks = []

    def failing_cdist(*a, **kw):
        blocks.append(len(a[0]))
        if len(blocks) == 2:
            raise ArithmeticError("second block")
        return scipy_distance.cdist(*a, **kw)

    monkeypatch.setattr(pg.distance, "cdist", failing_cdist)
    with pytest.raises(ArithmeticError, match="second block"):
        pg.informative_edges(inp, 3, c, w)
    assert blocks == [5000, 5000] and list(tmp_path.iterdir()) == []


def test_informative_edges_argument_errors():
    inp, c, w = graph_input(20, 2, 3, 3, seed=6)
    tg = treecut.GraphWrapper(20, 0, 3)
    for args, name, got in [((inp, 3, tg, w), "connections", TGW), ((inp, 3, c, None), "weights", "NoneType"),
                            ((inp, 3, None, w), "connections", "NoneType")]:
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {PGW}, got {got}\)$"):
            pg.informative_edges(*args)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        pg.informative_edges(inp, 2**31, c, w)
    with pytest.raises(TypeError, match=r"^informative_edges\(\) takes exactly 4 positional arguments \(3 given\)$"):
        pg.informative_edges(inp, 3, c)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'float32_t' but got 'long'$"):
        pg.informative_edges(inp, 3, w, c)  # swapped pair
    # a pair with fewer vertices than X.n is refused instead of read past its end
    small_c, small_w = pg.GraphWrapper(5, 0, 3), pg.GraphWrapper(5, 1, 3)
    with pytest.raises(IndexError, match="^Invalid array index$"):
        pg.informative_edges(inp, 3, small_c, small_w)
    # a neighbour id outside the graph
    bad_c, bad_w = make_pair(20, [[25]] + [[]] * 19, [[1.0]] + [[]] * 19, 3)
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"):
        pg.informative_edges(inp, 3, bad_c, bad_w)
    # capacity 3 x k is enforced through append
    full_c, full_w = make_pair(20, [list(range(1, 8))] + [[]] * 19, [[0.0] * 7] + [[]] * 19, 3)
    inp2 = Inp(np.zeros((20, 1), np.float32) + np.arange(20, dtype=np.float32)[:, None], list(range(1, 8)))
    with pytest.raises(OverflowError, match="^Array has reached its maximum size$"):
        pg.informative_edges(inp2, 2, full_c, full_w)


# ---------------------------------------------------------------------------
# NumPy's floating-point report of the float64 -> float32 narrowing
# ---------------------------------------------------------------------------

FLT_MAX = float(np.finfo(np.float32).max)
FLT_MIN = float(np.finfo(np.float32).tiny)
SNAN = np.array([0x7FF0000000000001], dtype=np.uint64).view(np.float64)[0]
ERRSTATES = ["warn", "raise", "ignore", "warn-as-error"]


def outcome(call, errstate):
    """The result or exception of `call` under np.errstate(all=...), and every warning on the way."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error" if errstate == "warn-as-error" else "always")
        with np.errstate(all="warn" if errstate == "warn-as-error" else errstate):
            try:
                result, error = call(), None
            except Exception as e:  # any exception: compared between the two paths
                result, error = None, (type(e), str(e))
    return result, error, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


def on_both_paths(monkeypatch, numpy_proxy, run):
    """run() on the native path, then with `np` rebound (NumPy's own casts and assignments)."""
    native = run()
    with monkeypatch.context() as m:
        m.setattr(pg, "np", numpy_proxy)
        generic = run()
    return native, generic


def tables(result):
    c, w, idx, wts = result
    return lists_of(c), lists_of(w), idx.tolist(), wts.tobytes()


@pytest.mark.parametrize("errstate", ERRSTATES)
@pytest.mark.parametrize("X, reports", [
    (np.array([[0.0, 0], [1e39, 0], [3e39, 0], [7e39, 0]]), ["overflow"]),   # distances beyond float32
    (np.array([[0.0, 0], [1e-40, 0], [3e-40, 0], [1e-39, 0]]), ["underflow"]),  # subnormal distances
    (np.array([[0.0, 0], [1.0, 0], [2.5, 0], [4.0, 0]]), []),
], ids=["overflow", "underflow", "plain"])
def test_mutual_knn_reports_the_narrowing_as_numpy_does(X, reports, errstate, monkeypatch, numpy_proxy):
    def run():
        result, error, caught = outcome(lambda: pg.mutual_knn(X, 1), errstate)
        return (result and tables(result)), error, caught

    native, generic = on_both_paths(monkeypatch, numpy_proxy, run)
    assert native == generic
    _, error, caught = native
    if not reports or errstate == "ignore":
        assert error is None and caught == []
    elif errstate == "warn":
        assert [(c, m) for c, m, _, _ in caught] == [(RuntimeWarning, f"{r} encountered in cast") for r in reports]
    else:
        want = FloatingPointError if errstate == "raise" else RuntimeWarning
        assert error == (want, f"{reports[0]} encountered in cast") and caught == []


def craft_input():
    """1100 points, 1000 of them labeled: a block of 600 rows is narrowed in three pieces.  Row 10 lies
    1.4e-40 from the labeled point at the origin (underflow, first piece), rows 400 and 900 far from
    every labeled point (overflow, in the second piece of block 0 and in block 1)."""
    rng = np.random.default_rng(21)
    data = rng.normal(size=(1100, 2)).astype(np.float32)
    data[100] = 0
    data[10] = (1e-40, 1e-40)
    data[400] = data[900] = (3e38, 3e38)
    return Inp(data, np.setdiff1d(np.arange(1100), [10, 400, 900])[:1000])


@pytest.mark.parametrize("errstate", ERRSTATES)
def test_distance_file_reports_each_block_as_numpy_does(workdir, errstate, monkeypatch, numpy_proxy):
    inp = craft_input()

    def run():
        f = workdir / "m.dat"
        got = outcome(lambda: pg.create_pairwise_distance_matrix(inp, str(f), 600), errstate)
        return got, f.read_bytes()

    native, generic = on_both_paths(monkeypatch, numpy_proxy, run)
    assert native == generic
    (_, error, caught), data = native
    want = expected_matrix(inp)
    if errstate in ("warn", "ignore"):
        assert error is None and data == want.tobytes()
        # one report per block, each kind once, in NumPy's order
        assert [m for _, m, _, _ in caught] == ([] if errstate == "ignore" else [
            "overflow encountered in cast", "underflow encountered in cast", "overflow encountered in cast"])
    else:
        # the first block is in the file when its report raises; the second is not
        assert error[1] == "overflow encountered in cast" and caught == []
        assert data == want[:600].tobytes() + bytes(500 * 1000 * 4)


@pytest.mark.parametrize("errstate", ERRSTATES)
@pytest.mark.parametrize("values", [
    [FLT_MAX * 1.5, 1.0],                          # overflow
    [FLT_MAX + 2.0**103, 2.0],                     # halfway past the largest float32: rounds to inf
    [FLT_MAX + 2.0**102, -FLT_MAX * 1.0000001],    # round to the largest float32; the negative overflows
    [1e-40, 0.0],                                  # underflow to a subnormal
    [1e-50, -1e-300],                              # underflow to zero
    [2.0**-149, 2.0**-130, 0.0, -0.0],             # subnormal float32 values, exact: nothing
    [FLT_MIN * (1 - 2.0**-25), FLT_MIN * (1 - 2.0**-26)],  # round up to the smallest normal float32
    [SNAN, 1.0],                                   # invalid
    [np.nan, np.inf, -np.inf, 1.0],                # nothing
    [SNAN, 1e-40, -FLT_MAX * 3, np.nan],           # all three kinds in one array
], ids=["overflow", "halfway-overflow", "round-to-max", "subnormal", "to-zero", "exact-subnormal",
        "round-to-smallest-normal", "signalling-nan", "quiet-nan-inf", "all-kinds"])
def test_distance_file_reports_any_values_as_numpy_does(small_input, workdir, values, errstate, monkeypatch,
                                                        numpy_proxy):
    # a replaced cdist hands its own float64 rows to the narrowing (`distance` itself is still SciPy's);
    # rows of 5 put the values at every offset of the narrowing's groups of four
    inp = Inp(small_input._data, [5, 0, 17, 9, 3])
    row = np.array(values + [1.0] * (5 - len(values)))
    monkeypatch.setattr(scipy_distance, "cdist", lambda a, b, metric: np.tile(row, (len(a), 1)))

    def run():
        f = workdir / "m.dat"
        return outcome(lambda: pg.create_pairwise_distance_matrix(inp, str(f), 10), errstate), f.read_bytes()

    native, generic = on_both_paths(monkeypatch, numpy_proxy, run)
    assert native == generic
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with np.errstate(all="warn"):
            np.tile(row, (23, 1)).astype(np.float32)
    reports = [str(w.message) for w in caught]
    (_, error, got), _ = native
    if errstate == "warn":
        assert [m for _, m, _, _ in got] == reports * 3  # three blocks
    elif errstate != "ignore" and reports:
        assert error[1] == reports[0]
    else:
        assert error is None and got == []


@pytest.mark.parametrize("errstate", ERRSTATES)
def test_informative_edges_file_path_reports_as_numpy_does(workdir, errstate, monkeypatch, numpy_proxy):
    inp, c, w = graph_input(30001, 2, 3, 3, seed=11)
    inp._data[7] = (3e38, 3e38)  # beyond float32 from every labeled point

    def run():
        result, error, caught = outcome(lambda: pg.informative_edges(inp, 3, c, w), errstate)
        files = {p.name: p.read_bytes() for p in workdir.iterdir()}
        for p in workdir.iterdir():
            p.unlink()
        return (result and (lists_of(result[0]), lists_of(result[1]))), error, caught, files

    native, generic = on_both_paths(monkeypatch, numpy_proxy, run)
    assert native[:3] == generic[:3]
    result, error, caught, files = native
    if errstate in ("warn", "ignore"):
        assert files == generic[3] == {"tmp.dat": expected_matrix(inp).tobytes()}
        assert [m for _, m, _, _ in caught] == (["overflow encountered in cast"] if errstate == "warn" else [])
    else:
        # the native path leaves no partial matrix behind, as for any failed write; NumPy's map of
        # tmp.dat keeps the first block
        assert error[1] == "overflow encountered in cast" and files == {}
        assert generic[3]["tmp.dat"][: 5000 * 3 * 4] == expected_matrix(inp)[:5000].tobytes()


# ---------------------------------------------------------------------------
# the distance-matrix file: concurrent calls, a full disk; Ctrl-C in the long loops
# ---------------------------------------------------------------------------

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(morvane_beta.__file__)))


def file_case(seed):
    """Just past the in-memory limit, so the matrix goes through tmp.dat; few labels keep it small."""
    return graph_input(30001 + seed, 2, 5, 3, seed=seed)


def digest(pair):
    return hashlib.sha256(repr((lists_of(pair[0]), lists_of(pair[1]))).encode()).hexdigest()


def run_python(code, cwd, env=(), **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC_DIR, TESTS_DIR]), **dict(env))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def test_informative_edges_concurrent_threads(workdir):
    cases = [file_case(seed) for seed in (1, 2)]
    alone = [digest(pg.informative_edges(inp, 3, c, w)) for inp, c, w in cases]
    got = [[], []]

    def work(t):
        inp, c, w = cases[t]
        for _ in range(3):
            got[t].append(digest(pg.informative_edges(inp, 3, c, w)))

    threads = [threading.Thread(target=work, args=(t,)) for t in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [[alone[0]] * 3, [alone[1]] * 3]
    assert sorted(os.listdir(workdir)) == ["tmp.dat"]
    assert (workdir / "tmp.dat").read_bytes() in {expected_matrix(inp).tobytes() for inp, _, _ in cases}


def test_informative_edges_concurrent_processes(workdir):
    worker = """
        import hashlib, sys
        from test_pairgraph import digest, file_case, pg
        inp, c, w = file_case(int(sys.argv[1]))
        for _ in range(4):
            print(digest(pg.informative_edges(inp, 3, c, w)), flush=True)
    """
    cases = {seed: file_case(seed) for seed in (3, 4)}
    alone = {seed: digest(pg.informative_edges(inp, 3, c, w)) for seed, (inp, c, w) in cases.items()}
    (workdir / "tmp.dat").unlink()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC_DIR, TESTS_DIR]))
    procs = {seed: subprocess.Popen([sys.executable, "-c", textwrap.dedent(worker), str(seed)], cwd=workdir,
                                    env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for seed in cases}
    for seed, proc in procs.items():
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        assert out.split() == [alone[seed]] * 4
    assert sorted(os.listdir(workdir)) == ["tmp.dat"]
    assert (workdir / "tmp.dat").read_bytes() in {expected_matrix(inp).tobytes() for inp, _, _ in cases.values()}


@pytest.fixture
def small_disk(tmp_path):
    """An 8 MB file system mounted for the test, or a skip saying why it cannot be."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mnt)], capture_output=True,
                           text=True)
    except OSError as e:
        pytest.skip(f"cannot run mount: {e}")
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs: {r.stderr.strip()}")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], capture_output=True)


def test_distance_file_on_a_full_disk(small_disk):
    # a 40000 x 60 matrix is 9.6 MB: it cannot fit.  A crash here would kill the runner, so the calls
    # run in a child process.
    code = """
        import errno, json, os
        import numpy as np
        from test_pairgraph import Inp, pg
        rng = np.random.default_rng(0)
        data = rng.normal(size=(40000, 2))
        inp = Inp(data.astype(np.float32), np.arange(60))
        c, w, _, _ = pg.mutual_knn(data, 3)
        out = {}
        for name, call in [("informative_edges", lambda: pg.informative_edges(inp, 3, c, w)),
                           ("create", lambda: pg.create_pairwise_distance_matrix(inp, "m.dat"))]:
            try:
                call()
                out[name] = "returned"
            except OSError as e:
                out[name] = errno.errorcode.get(e.errno, str(e.errno))
            out[name + " leaves"] = sorted(os.listdir("."))
        print(json.dumps(out))
    """
    proc = run_python(code, small_disk)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert json.loads(out) == {"informative_edges": "ENOSPC", "informative_edges leaves": [],
                               "create": "ENOSPC", "create leaves": ["m.dat"]}


@pytest.mark.parametrize("setup, call", [
    # the mutual test with many neighbours (the query, SciPy's time, comes first)
    ("X = watched = np.random.default_rng(0).normal(size=(10000, 3))", "pg.mutual_knn(X, 2000)"),
    # the selection over a dense graph and many labels
    ("""
     rng = np.random.default_rng(0)
     data = rng.normal(size=(20000, 2))
     inp = watched = Inp(data.astype(np.float32), np.arange(0, 20000, 5))
     c, w, _, _ = pg.mutual_knn(data, 500)
     """, "pg.informative_edges(inp, 500, c, w)"),
], ids=["mutual_knn", "informative_edges"])
def test_ctrl_c_stops_the_long_loops(tmp_path, setup, call):
    # Alone, either call runs for many seconds; Ctrl-C stops it with KeyboardInterrupt from the call's
    # own loops.
    code, out, err = interrupt_child(f"""
        import numpy as np
        from test_pairgraph import Inp, pg
{textwrap.indent(textwrap.dedent(setup), " " * 8)}
        held = sys.getrefcount(watched)
        print("ready", flush=True)
        try:
            {call}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """, cwd=tmp_path)
    assert code == 0, err
    assert out.split() == ["interrupted"]


@pytest.mark.skipif(sys.platform == "win32", reason="signal.pthread_kill")
@pytest.mark.parametrize("then", [
    # the last worker ends with what it reads still there; the next call lets go of what was kept
    """
    while workers[-1] in threading.enumerate():  # is_alive() says False since the Ctrl-C
        time.sleep(0.01)
    pg.mutual_knn(X[:100], 3)
    print("released" if sys.getrefcount(X) == held else "kept")
    """,
    # the interpreter exits while the last worker still runs
    "",
], ids=["goes_on", "exits"])
def test_ctrl_c_leaves_the_query_while_its_last_worker_runs(tmp_path, then):
    # SciPy joins the query's workers from Python code; a Ctrl-C there leaves the query at once, and on
    # CPython 3.11 also marks the worker being joined as stopped while it still runs.  That worker reads
    # the k-d tree, X and the result arrays until it ends, so they must outlive it, whatever the program
    # does after catching the KeyboardInterrupt.  Here the last worker's share, one point repeated, is
    # by far the slowest, and the Ctrl-C comes while SciPy joins it (all the others have ended).  glibc
    # overwrites freed memory, so that a read of it shows.
    proc = run_python(f"""
        import os, signal, sys, threading, time
        import numpy as np
        from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph as pg

        os.cpu_count = lambda: 8  # SciPy's workers=-1: eight workers on any machine
        main, joining, caught, workers = threading.main_thread().ident, threading.Event(), threading.Event(), []
        n = 240000
        X = np.random.default_rng(0).normal(size=(n, 3))
        X[-n // 8:] = 0.5
        held = sys.getrefcount(X)

        def on_ctrl_c(signum, frame):  # the first Ctrl-C raises KeyboardInterrupt, any other is dropped
            if not caught.is_set():
                caught.set()
                raise KeyboardInterrupt

        def join(thread, timeout=None, join=threading.Thread.join):  # SciPy's, of each worker in turn
            workers.append(thread)
            if len(workers) == 8:
                joining.set()
            return join(thread, timeout)

        # Ctrl-C for the main thread while it waits in SciPy's join of the last worker: this thread runs
        # once the main thread lets go of the interpreter lock, as it does to wait; again and again, as
        # the first can come just before the wait begins.
        def interrupt_the_last_join():
            joining.wait()
            while not caught.is_set():
                signal.pthread_kill(main, signal.SIGINT)
                time.sleep(0.005)

        signal.signal(signal.SIGINT, on_ctrl_c)
        threading.Thread.join = join
        threading.Thread(target=interrupt_the_last_join, daemon=True).start()
        try:
            pg.mutual_knn(X, 10)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
{textwrap.indent(textwrap.dedent(then), " " * 8)}
    """, tmp_path, env={"MALLOC_PERTURB_": "165"})
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, err
    assert out.split() == ["interrupted"] + (["released"] if then else [])


def test_interrupt_inside_the_start_of_a_query_worker(tmp_path):
    # An interrupt inside Thread.start() after the thread is registered and before it is started (as
    # made here) leaves a thread that never starts: the call raises at once, and the next one works.
    proc = run_python("""
        import os, threading
        import numpy as np
        from test_pairgraph import lists_of, pg

        os.cpu_count = lambda: 8
        X = np.random.default_rng(0).normal(size=(20000, 3))
        expected = [lists_of(w) for w in pg.mutual_knn(X, 5)[:2]]
        start_new_thread, starts = threading._start_new_thread, []

        def interrupted_third_start(function, args):
            starts.append(function)
            if len(starts) == 3:
                raise KeyboardInterrupt
            return start_new_thread(function, args)

        threading._start_new_thread = interrupted_third_start
        try:
            pg.mutual_knn(X, 5)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        threading._start_new_thread = start_new_thread
        print([lists_of(w) for w in pg.mutual_knn(X, 5)[:2]] == expected)
    """, tmp_path)
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, err
    assert out.split() == ["interrupted", "True"]
