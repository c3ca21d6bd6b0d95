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
# (pairgraph_bfs / pairgraph_connect / pairgraph_lp cases)


# ---- densegrow, postprocess -------------------------------------------------------------------
# (densegrow / postprocess cases)
