"""Arrays that Python code hands back (a rebound module name, an overridden method) may be valid
but not aligned to their element size.  Every function reads and writes them as it does aligned
ones: same results, same writes.  Run under the sanitizer build, a typed load of such memory fails."""
import numpy as np
import pytest

from helpers import unaligned


# ---- treecut: prim_mst ------------------------------------------------------------------------
# (prim_mst cases)


# ---- treecut: the graph searches and clusterize -----------------------------------------------
# (treecut search cases)


# ---- pairgraph --------------------------------------------------------------------------------
# (pairgraph cases)


# ---- pairgraph_bfs, pairgraph_connect, pairgraph_lp -------------------------------------------
# (pairgraph_bfs / pairgraph_connect / pairgraph_lp cases)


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
