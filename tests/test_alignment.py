"""Arrays that Python code hands back (a rebound module name, an overridden method) may be valid
but not aligned to their element size.  Every function reads and writes them as it does aligned
ones: same results, same writes.  Run under the sanitizer build, a typed load of such memory fails."""
import numpy as np
import pytest

from helpers import unaligned


# ---- treecut: prim_mst ------------------------------------------------------------------------
def _prim_tree(X):
    from morvane_beta.algorithms.src.algorithm1.binaries import treecut
    c, w = treecut.prim_mst(X)
    return [a.tolist() for a in c.to_numpy_all()], [a.tolist() for a in w.to_numpy_all()]


@pytest.mark.parametrize(
    "squareform_result, heappush",
    [
        (lambda D: unaligned(D, np.float64), None),  # native, over the returned matrix
        (lambda D: unaligned(D, np.float64).T, None),  # the same, column-major
        (lambda D: unaligned(D, np.float64), "spy"),  # the heap procedure through the module's names
    ],
    ids=["native", "native-transposed", "generic"],
)
def test_prim_mst_reads_a_misaligned_distance_matrix(squareform_result, heappush, monkeypatch):
    import heapq
    from scipy.spatial.distance import squareform
    from morvane_beta.algorithms.src.algorithm1.binaries import treecut
    X = np.random.default_rng(4).integers(0, 4, size=(40, 2)).astype(float)  # ties everywhere
    expect = _prim_tree(X)
    monkeypatch.setattr(treecut, "squareform", lambda d: squareform_result(squareform(d)))
    if heappush:
        monkeypatch.setattr(treecut, "heappush", lambda h, e: heapq.heappush(h, e))
    assert _prim_tree(X) == expect


def test_prim_mst_of_misaligned_points():
    X = np.random.default_rng(5).normal(size=(30, 3))
    assert _prim_tree(unaligned(X, np.float64)) == _prim_tree(X)


# ---- treecut: the graph searches and clusterize -----------------------------------------------
from morvane_beta.algorithms.src.algorithm1.binaries import treecut  # noqa: E402


class _MisalignedCopies(treecut.GraphWrapper):
    """A wrapper whose to_numpy hands back each non-empty list as a copy one byte off its element alignment."""

    def to_numpy(self, index):
        a = super().to_numpy(index)
        return unaligned(a, a.dtype) if a.size else a


def _tc_pair(cls):
    # the worked example of the path search: edges {0,1} {1,2} {2,3} {3,4} {2,5}
    rows = [[1], [0, 2], [1, 3, 5], [2, 4], [3], [2]]
    c, w = cls(6, 0, 6), cls(6, 1, 6)
    for v, row in enumerate(rows):
        for u in row:
            c.append(v, u)
            w.append(v, 1.0 + v + u)
    return c, w


def _tc_lists(g):
    return [a.tolist() for a in g.to_numpy_all()]


def _tc_labels():
    return np.array([0, -1, 1, -1, 0, 2], dtype=np.int8)


def _tc_make_labels(c, w):
    labels = np.full(6, -1, np.int8)
    visited = set()
    treecut.make_labels(c, 2, 7, visited, labels)
    return labels.tolist(), sorted(visited)


def _tc_clusterize(c, w):
    _, _, new_labels = treecut.clusterize(c, w, _tc_labels())
    return new_labels.tolist(), _tc_lists(c), _tc_lists(w)


@pytest.mark.parametrize(
    "call",
    [
        _tc_make_labels,
        lambda c, w: treecut.find_all_paths_with_labels(c, _tc_labels(), 2),
        lambda c, w: treecut.find_all_paths_with_labels(c, _tc_labels(), 1, path=[0]),
        lambda c, w: treecut.explore_graph_recursive(c, _tc_labels(), 0),
        lambda c, w: [_tc_lists(g) for g in treecut.find_subgraph_with_labels(c, w, _tc_labels())],
        _tc_clusterize,
    ],
    ids=["make_labels", "find_all_paths_with_labels", "find_all_paths_with_prefix", "explore_graph_recursive",
         "find_subgraph_with_labels", "clusterize"],
)
def test_treecut_searches_read_misaligned_lists_as_aligned_ones(call):
    assert call(*_tc_pair(_MisalignedCopies)) == call(*_tc_pair(treecut.GraphWrapper))


# ---- pairgraph --------------------------------------------------------------------------------
def _pairgraph_points():
    rng = np.random.default_rng(21)
    return rng.normal(size=(120, 3))


def _pairgraph_lists(wrapper):
    return [a.tolist() for a in wrapper.to_numpy_all()]


def _pg_mutual_knn(monkeypatch, misaligned):
    from scipy.spatial import KDTree
    from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph as pg

    class Tree:
        """A rebound tree whose query hands back its tables, misaligned or not."""

        def __init__(self, data):
            self.tree = KDTree(data)

        def query(self, data, k, workers):
            d, i = self.tree.query(data, k=k, workers=workers)
            if misaligned:
                return unaligned(d, np.float64), unaligned(i, np.int64)
            return d, i

    monkeypatch.setattr(pg, "KDTree", Tree)
    c, w, idx, wts = pg.mutual_knn(_pairgraph_points(), 6)
    return _pairgraph_lists(c), _pairgraph_lists(w), idx.tolist(), wts.tolist()


def _pairgraph_graph():
    from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph as pg

    points = _pairgraph_points()
    labels = np.full(len(points), -1)
    labels[::9] = 1
    return pg, points, labels, pg.mutual_knn(points, 6)[:2]


def _pg_informative_cdist(monkeypatch, misaligned):
    from scipy.spatial import distance
    from conftest import AlgorithmInput

    pg, points, labels, (c, w) = _pairgraph_graph()

    class Distance:
        """A rebound `distance` whose cdist hands back float32 results, misaligned or not."""

        @staticmethod
        def cdist(*args, **kwargs):
            d = distance.cdist(*args, **kwargs).astype(np.float32)
            return unaligned(d, np.float32) if misaligned else d

    monkeypatch.setattr(pg, "distance", Distance)
    ca, wa = pg.informative_edges(AlgorithmInput(points, labels), 6, c, w)
    return _pairgraph_lists(ca), _pairgraph_lists(wa)


def _pg_informative_to_numpy(monkeypatch, misaligned):
    from conftest import AlgorithmInput

    pg, points, labels, (c, w) = _pairgraph_graph()

    class Copies(pg.GraphWrapper):
        """to_numpy hands back copies of each vertex's entries, misaligned or not."""

        def to_numpy(self, index):
            a = super().to_numpy(index)
            return unaligned(a, a.dtype) if misaligned else a.copy()

    cc, ww = Copies(len(points), 0, 6), Copies(len(points), 1, 6)
    for i, (row, wrow) in enumerate(zip(_pairgraph_lists(c), _pairgraph_lists(w))):
        for v, x in zip(row, wrow):
            cc.append(i, v)
            ww.append(i, x)
    ca, wa = pg.informative_edges(AlgorithmInput(points, labels), 6, cc, ww)
    return _pairgraph_lists(ca), _pairgraph_lists(wa)


@pytest.mark.parametrize("run", [_pg_mutual_knn, _pg_informative_cdist, _pg_informative_to_numpy],
                         ids=["mutual_knn rebound KDTree", "informative_edges rebound cdist",
                              "informative_edges to_numpy override"])
def test_pairgraph_reads_misaligned_arrays(monkeypatch, run):
    assert run(monkeypatch, True) == run(monkeypatch, False)


# ---- pairgraph_bfs, pairgraph_connect, pairgraph_lp -------------------------------------------
from morvane_beta.algorithms.src.algorithm2.binaries import (  # noqa: E402
    pairgraph as _pg, pairgraph_bfs as _bfs, pairgraph_connect as _connect, pairgraph_lp as _lp)


class _UnalignedRows(_pg.GraphWrapper):
    """A wrapper whose to_numpy hands each row back one byte off its element alignment."""

    def to_numpy(self, index):
        row = super().to_numpy(index)
        return unaligned(row, row.dtype) if row.size else row


class _UnalignedZeros:
    """A stand-in for numpy whose zeros returns misaligned arrays."""

    def __getattr__(self, name):
        return getattr(np, name)

    def zeros(self, n, dtype=None):
        return unaligned(np.zeros(n, dtype), dtype)


def _road_pair(cls, n=40, seed=4):
    rng = np.random.default_rng(seed)
    c, w = cls(n, 0, 6, True), cls(n, 1, 6)
    for a in range(n):
        for b in rng.choice(n, 3, replace=False).tolist():
            if b != a and not c.contains(a, b):
                x = float(rng.random()) + 0.1
                c.append(a, b); w.append(a, x); c.append(b, a); w.append(b, x)
    labels = np.full(n, -1, np.int32)
    labels[rng.choice(n, 4, replace=False)] = [0, 1, 2, 1]
    return c, w, labels


class _Input:
    def __init__(self, n, labeled, labeled_indices):
        self.n, self.labeled_count, self.labeled_indices = n, len(labeled), labeled_indices


@pytest.mark.parametrize("case", ["rows", "labeled_indices"])
def test_pairgraph_bfs_unaligned(case):
    c, _, labels = _road_pair(_pg.GraphWrapper)
    labeled = np.flatnonzero(labels != -1).astype(np.int64)
    expected = _bfs.find_connected_components(_Input(40, labeled, labeled), c)
    graph = _road_pair(_UnalignedRows)[0] if case == "rows" else c
    indices = unaligned(labeled, np.int64) if case == "labeled_indices" else labeled
    comps, flags = _bfs.find_connected_components(_Input(40, labeled, indices), graph)
    assert comps == expected[0] and flags.tolist() == expected[1].tolist()


@pytest.mark.parametrize("case", ["rows", "labels", "zeros"])
def test_pairgraph_lp_unaligned(case, monkeypatch):
    c, w, labels = _road_pair(_pg.GraphWrapper)
    expected = _lp.weighted_label_propagation(c, w, labels.copy(), 100, 0.0).tolist()
    if case == "rows":
        c, w, _ = _road_pair(_UnalignedRows)
    if case == "zeros":  # the scores array made through a rebound np is misaligned
        monkeypatch.setattr(_lp, "np", _UnalignedZeros())
    start = unaligned(labels, np.int32) if case == "labels" else labels.copy()
    out = _lp.weighted_label_propagation(c, w, start, 100, 0.0)
    assert out.tolist() == start.tolist() == expected


class _Table(np.ndarray):
    """An ndarray subclass: rows fetched by indexing (views of the misaligned table)."""


@pytest.mark.parametrize("case", ["tables", "table rows", "object rows"])
def test_pairgraph_connect_unaligned(case):
    n, k = 12, 3
    rng = np.random.default_rng(9)
    knn = np.array([rng.permutation([v for v in range(n) if v != i])[:k] for i in range(n)], np.int64)
    knnw = rng.random((n, k)).astype(np.float32) + 0.1
    comps = [([0, 1, 2], 1), ([3, 4, 5, 6], 0), ([7, 8], 0), ([9, 10, 11], 0)]
    flags = np.array([1, 1, 1] + [0] * 9, np.uint8)

    def run(cls, a, b):
        c, w = cls(n, 0, 4, True), cls(n, 1, 4)
        try:
            _connect.connect_unlabeled(a, b, [(list(x), f) for x, f in comps], flags, c, w)
            error = None
        except SystemError as e:
            error = e.args
        return error, [r.tolist() for r in c.to_numpy_all()], [r.tolist() for r in w.to_numpy_all()]

    def object_rows(table, dtype):
        rows = np.empty(n, dtype=object)
        for i in range(n):
            rows[i] = unaligned(table[i], dtype)
        return rows

    expected = run(_pg.GraphWrapper, knn, knnw)
    a, b = unaligned(knn, np.int64), unaligned(knnw, np.float32)
    if case == "table rows":
        a, b = a.view(_Table), b.view(_Table)
    if case == "object rows":
        a, b = object_rows(knn, np.int64), object_rows(knnw, np.float32)
    assert run(_pg.GraphWrapper, a, b) == expected


# ---- densegrow, postprocess -------------------------------------------------------------------
import scipy.spatial  # noqa: E402
import sklearn.neighbors  # noqa: E402
from sklearn.metrics import DistanceMetric  # noqa: E402

from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess  # noqa: E402


def _density_problem():
    rng = np.random.default_rng(5)
    data = np.ascontiguousarray(np.concatenate([rng.normal(c, 0.4, size=(60, 2)) for c in (0, 3, 6)]))
    labels = np.full(len(data), -1, np.int32)
    labels[[0, 70, 130]] = [0, 1, 2]
    return data, labels


def _misaligned(result):
    result = np.asarray(result)
    return unaligned(result, result.dtype) if result.dtype.itemsize > 1 else result


class _MisalignedNumpy:
    """numpy, except that the named functions hand back misaligned copies of their results."""

    def __init__(self, *names):
        self.names = names

    def __getattr__(self, name):
        f = getattr(np, name)
        return (lambda *a, **k: _misaligned(f(*a, **k))) if name in self.names else f


class _MisalignedKDTree(scipy.spatial.KDTree):
    def query_ball_tree(self, other, **kwargs):
        return [_misaligned(np.array(nb, np.int64)) for nb in super().query_ball_tree(other, **kwargs)]


class _MisalignedBallTree(sklearn.neighbors.BallTree):
    def query_radius(self, X, **kwargs):
        return [_misaligned(nb) for nb in super().query_radius(X, **kwargs)]


class _MisalignedMetric:
    @staticmethod
    def get_metric(*args, **kwargs):
        inner = DistanceMetric.get_metric(*args, **kwargs)
        return type("M", (), {"pairwise": lambda self, X, Y: _misaligned(inner.pairwise(X, Y))})()


def _generic_expand(*args, _expand=densegrow.expand_cluster):
    return _expand(*args)


def _ssd(metric="minkowski", labels=None):
    def run():
        data, plain = _density_problem()
        return densegrow.semi_supervised_dbscan(data, 0.5, 4, plain if labels is None else labels(plain), metric, 2)
    return run


def _dpp(points=None, labels=None):
    def run():
        data, plain = _density_problem()
        clusters = densegrow.semi_supervised_dbscan(data, 0.5, 4, plain, "minkowski", 2)
        clusters[5:40] = -1  # noise to relabel
        clusters[100:110] = -7  # an unlabeled cluster to merge
        p = data if points is None else points(data)
        l = clusters if labels is None else labels(clusters)
        out = postprocess.densegrow_postprocess(p, l)
        assert out is l
        return np.array(out)
    return run


def _strided_misaligned(values):
    doubled = unaligned(np.repeat(values, 2), np.int32)
    return doubled[::2]


@pytest.mark.parametrize(
    "run, rebind",
    [
        (_ssd(labels=_misaligned), {}),
        (_ssd(labels=_misaligned), {(densegrow, "expand_cluster"): _generic_expand}),
        (_ssd(), {(densegrow, "np"): _MisalignedNumpy("full", "zeros", "asarray")}),
        (_ssd(), {(densegrow, "KDTree"): _MisalignedKDTree}),
        (_ssd(), {(densegrow, "KDTree"): _MisalignedKDTree, (densegrow, "expand_cluster"): _generic_expand}),
        (_ssd("euclidean"), {(densegrow, "BallTree"): _MisalignedBallTree}),
        (_ssd("euclidean"), {(densegrow, "BallTree"): _MisalignedBallTree, (densegrow, "expand_cluster"): _generic_expand}),
        (_dpp(points=_misaligned, labels=_misaligned), {}),
        (_dpp(labels=_strided_misaligned), {}),
        (_dpp(points=_misaligned, labels=_misaligned), {(postprocess, "np"): _MisalignedNumpy("unique", "array", "mean")}),
        (_dpp(labels=_misaligned), {(postprocess, "DistanceMetric"): _MisalignedMetric}),
    ],
    ids=["ssd-labels", "ssd-labels-generic", "ssd-np", "ssd-kdtree", "ssd-kdtree-generic", "ssd-balltree",
         "ssd-balltree-generic", "dpp-points-labels", "dpp-strided-labels", "dpp-np", "dpp-metric"],
)
def test_density_misaligned_arrays(monkeypatch, run, rebind):
    expected = run()
    for (module, name), value in rebind.items():
        monkeypatch.setattr(module, name, value)
    assert np.asarray(run()).tolist() == expected.tolist()


def test_density_expand_cluster_misaligned_arrays():
    labels = unaligned([-1, -1, 5, -1], np.int32)
    cl = unaligned([-1] * 4, np.int32)
    nb = [unaligned(x, np.int64) for x in ([0, 1], [0, 1, 2], [1, 2, 3], [2, 3])]
    densegrow.expand_cluster(None, 3, labels, cl, np.zeros(4, np.int8), 1, -2, nb)
    assert cl.tolist() == [-2, -2, -1, -1]
