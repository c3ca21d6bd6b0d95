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
# (treecut search cases)


# ---- pairgraph --------------------------------------------------------------------------------
# (pairgraph cases)


# ---- pairgraph_bfs, pairgraph_connect, pairgraph_lp -------------------------------------------
# (pairgraph_bfs / pairgraph_connect / pairgraph_lp cases)


# ---- densegrow, postprocess -------------------------------------------------------------------
# (densegrow / postprocess cases)
