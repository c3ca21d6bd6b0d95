"""Arrays that Python code hands back (a rebound module name, an overridden method) may be valid
but not aligned to their element size.  Every function reads and writes them as it does aligned
ones: same results, same writes.  Run under the sanitizer build, a typed load of such memory fails."""
import numpy as np
import pytest

from helpers import unaligned


# ---- treecut: prim_mst ------------------------------------------------------------------------
# (prim_mst cases)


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
# (pairgraph cases)


# ---- pairgraph_bfs, pairgraph_connect, pairgraph_lp -------------------------------------------
# (pairgraph_bfs / pairgraph_connect / pairgraph_lp cases)


# ---- densegrow, postprocess -------------------------------------------------------------------
# (densegrow / postprocess cases)
