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
# (densegrow / postprocess cases)
