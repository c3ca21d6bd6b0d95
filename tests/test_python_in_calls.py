"""Python code that runs inside a call: overrides, number conversions, item and length lookups, patched
library functions and signal handlers.  Whatever such code frees, shrinks or replaces while a call
runs, the call goes on with what it holds, re-reads what may have changed, or raises a Python
exception; it never reads freed or resized memory.

Each case of the table sets up its own inputs, makes one call and asserts its own outcome (the
result that the same sequence of Python-level calls gives, or the exception raised).
"""
import gc
import os
import tempfile
from unittest import mock

import numpy as np
import pytest
from scipy.spatial import distance as scipy_distance

from helpers import unaligned

from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_connect, pairgraph_lp
from morvane_beta.algorithms.src.algorithm3.binaries import densegrow


CASES = []


def case(fn):
    """Adds `fn` (no arguments; it asserts its own outcome) to the table, under its own name."""
    CASES.append(pytest.param(fn, id=fn.__name__))
    return fn


@pytest.mark.parametrize("run", CASES)
def test_python_code_inside_a_call(run):
    run()


# ---- pairgraph_connect, pairgraph_lp: rows that Python code frees between fetching and reading them

RESIZE_REFUSED = "cannot resize an array that references or is referenced"


@case
def connect_knn_row_resized_while_the_weight_row_is_fetched():
    # Table subclasses: each row is fetched by indexing.  The weight table's indexing resizes the id
    # row fetched just before (held only by the call), which the call then scans.
    fetched = []

    class Ids(np.ndarray):
        def __getitem__(self, i):
            row = np.asarray(self)[i].copy()
            fetched.append(row)
            return row

    class Weights(np.ndarray):
        def __getitem__(self, i):
            np.ndarray.resize(fetched.pop(), 0)
            return np.asarray(self)[i].copy()

    knn = np.array([[1, 2, 3, 0], [0, 2, 3, 1], [3, 0, 1, 2], [2, 0, 1, 3]], dtype=np.int64)
    knnw = np.arange(16, dtype=np.float32).reshape(4, 4)
    c, w = pairgraph.GraphWrapper(4, 0, 4), pairgraph.GraphWrapper(4, 1, 4)
    flags = np.array([1, 1, 0, 0], dtype=np.uint8)
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        pairgraph_connect.connect_unlabeled(knn.view(Ids), knnw.view(Weights), [([0, 1], 1), ([2, 3], 0)], flags,
                                            c, w)
    assert [len(c.to_numpy(i)) for i in range(4)] == [0, 0, 0, 0]


@case
def lp_neighbour_row_resized_by_the_weights_to_numpy():
    # The generic path fetches a vertex's neighbour row, then its weight row; this weights.to_numpy
    # resizes the neighbour row (held only by the call) before the votes read it.
    fetched = []

    class Connections:
        def to_numpy(self, i):
            row = np.array([[1], [0, 2], [1]][i], dtype=np.int64)
            fetched.append(row)
            return row

    class Weights:
        def to_numpy(self, i):
            np.ndarray.resize(fetched.pop(), 0)
            return np.array([[1.0], [1.0, 2.0], [2.0]][i], dtype=np.float32)

    labels = np.array([7, -1, -1], dtype=np.int32)
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        pairgraph_lp.weighted_label_propagation(Connections(), Weights(), labels)
    assert labels.tolist() == [7, -1, -1]


# ---- densegrow: the native-path check of the k-d tree's base class


@case
def densegrow_kd_tree_base_freed_while_its_method_is_looked_up():
    # The native pair query rests on methods of the k-d tree's base class. Looking one up runs the
    # base's metaclass, which here puts the original base back (the lookup's own reference is then the
    # last) and has it collected before its __getattr__ runs; the call goes on with the tree query.
    from scipy.spatial import KDTree

    original_bases = KDTree.__bases__
    fired = []

    class CollectOnClear(Exception):
        def __del__(self):
            gc.collect()

    def attribute_error(name):
        error = AttributeError(name)
        error.__context__ = CollectOnClear()
        return error

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "query_ball_tree" and KDTree.__bases__ != original_bases:
                KDTree.__bases__ = original_bases
                fired.append(name)
                del cls
                raise attribute_error(name)
            return super().__getattribute__(name)

        def __getattr__(cls, name):
            raise AttributeError(name)

    KDTree.__bases__ = (Meta("Base", original_bases, {"__slots__": ()}),)
    try:
        labels = np.array([0, -1, -1, 1], np.int32)
        result = densegrow.semi_supervised_dbscan(np.zeros((4, 2)), 1.0, 2, labels, "minkowski", 2)
    finally:
        KDTree.__bases__ = original_bases
    assert fired == ["query_ball_tree"]
    assert result.tolist() == [0, 0, 0, 1]


# ---- treecut, and the GraphWrapper type of treecut and pairgraph


@case
def treecut_explore_path_emptied_by_its_end():
    # explore_graph_recursive's generic path reads path[-1], then path[-2]; the end's __int__ empties
    # the path in between, so path[-2] raises as it does in Python.
    class EmptiesPath:
        def __init__(self, path):
            self.path = path

        def __int__(self):
            self.path.clear()
            return 2

    kept = []

    def find_all(connections_sparse, labels, start, bomb_node=-1, path=None):
        if start != 0:
            return []
        p = [0, 1, None]
        p[2] = EmptiesPath(p)
        kept.append(p)
        return [p]

    conn = treecut.GraphWrapper(3, 0, 3)
    labels = np.array([0, -1, 1], dtype=np.int8)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(treecut, "find_all_paths_with_labels", find_all)
        with pytest.raises(IndexError, match="^list index out of range$"):
            treecut.explore_graph_recursive(conn, labels, 0)


@case
def treecut_subgraph_path_dropped_by_its_len():
    # find_subgraph_with_labels's generic path walks each path found; a path's __len__ empties the
    # list of paths that holds it (its only holder), and the call goes on with the path it took.

    class DropsHolders(list):
        def __len__(self):
            for holder in gc.get_referrers(self):
                if type(holder) is list:
                    holder.clear()
            return list.__len__(self)

    conn, wts = treecut.GraphWrapper(2, 0, 2), treecut.GraphWrapper(2, 1, 2)
    for v, u in ((0, 1), (1, 0)):
        conn.append(v, u)
        wts.append(v, 2.5)
    labels = np.array([0, 1], dtype=np.int8)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(treecut, "explore_graph_recursive", lambda c, l, s: [DropsHolders([0, 1])])
        sub_c, sub_w = treecut.find_subgraph_with_labels(conn, wts, labels)
    assert [a.tolist() for a in sub_c.to_numpy_all()] == [[1], [0]]
    assert [a.tolist() for a in sub_w.to_numpy_all()] == [[2.5], [2.5]]


@case
def treecut_prefix_changed_by_a_finalizer():
    # find_all_paths_with_labels puts the caller's path in front of every path found, as it was when
    # the call began; a collection while the result's lists are made runs Python code (here a gc
    # callback, emptying and refilling the caller's list in turn).  With no garbage left and the free
    # list of lists drained, each new list is an allocation that collects.

    conn = treecut.GraphWrapper(10, 0, 10)
    for k in range(1, 7):
        conn.append(0, k)
        conn.append(k, 0)
    labels = np.array([-1, 1, 1, 1, 1, 1, 1, 0, -1, -1], dtype=np.int8)
    path = [7, 8, 9]
    armed = {"on": False}

    def toggle(phase, info):
        if armed["on"] and phase == "start":
            if path:
                path.clear()
            else:
                path.extend([7, 8, 9])

    threshold = gc.get_threshold()
    gc.callbacks.append(toggle)
    try:
        gc.collect()
        drained = [[] for _ in range(200)]
        gc.set_threshold(1)
        armed["on"] = True
        got = treecut.find_all_paths_with_labels(conn, labels, 0, path=path)
    finally:
        armed["on"] = False
        gc.set_threshold(*threshold)
        gc.callbacks.remove(toggle)
    del drained
    assert got == [[7, 8, 9, 0, k] for k in range(1, 7)]


@case
def graph_wrapper_append_value_fills_the_vertex():
    # append tests the vertex's capacity, then converts the value; the conversion fills the vertex, so
    # the append is refused as one on a full vertex (both element kinds, both modules' types).
    for wrapper_type, dtype, conversion, value in ((treecut.GraphWrapper, 0, "__int__", 5),
                                                   (pairgraph.GraphWrapper, 1, "__float__", 5.0)):
        w = wrapper_type(1, dtype, 1)

        def fill(self, value=value):
            for _ in range(3):
                w.append(0, 7)
            return value

        fills = type("Fills", (), {conversion: fill})
        with pytest.raises(OverflowError, match="^Array has reached its maximum size$"):
            w.append(0, fills())
        assert w.to_numpy(0).tolist() == [7, 7, 7]


@case
def graph_wrapper_keywords_dropped_by_a_conversion():
    # GraphWrapper(**kwargs): the count's __int__ empties the keyword dict the constructor reads (its
    # only holder of the other values), and construction goes on with the arguments passed.

    class EmptiesHolders:
        def __int__(self):
            for holder in gc.get_referrers(self):
                if type(holder) is dict:
                    holder.clear()
            return 2

    class Zero:
        def __int__(self):
            return 0

    w = treecut.GraphWrapper(**{"count": EmptiesHolders(), "dtype": Zero(), "max_size": 5})
    w.append(1, 3)
    assert [a.tolist() for a in w.to_numpy_all()] == [[], [3]]


# ---- pairgraph: the distance-matrix writer, informative_edges and _find_idx_set

_SCIPY_CDIST = scipy_distance.cdist


def _doubled_cdist(*args, **kwargs):
    return 2 * _SCIPY_CDIST(*args, **kwargs)


class _Source:
    """What the distance-matrix writer reads of X: n, labeled_count, data and get_labeled()."""

    def __init__(self, data, labeled):
        self.data, self._labeled, self.n = data, labeled, len(data)

    @property
    def labeled_count(self):
        return len(self._labeled)

    def get_labeled(self):
        return self._labeled


class _RebindsCdist(np.ndarray):
    """Points whose row slicing (once per block) first makes `scipy.spatial.distance.cdist` the next
    function of `schedule` (SciPy's own once it runs out), as another thread wrapping cdist might."""

    def __getitem__(self, key):
        scipy_distance.cdist = self.schedule.pop(0) if self.schedule else _SCIPY_CDIST
        return np.asarray(super().__getitem__(key))


def _rebinding_points(points, schedule):
    data = points.view(_RebindsCdist)
    data.schedule = list(schedule)
    return data


def _matrix_by_blocks(points, labeled, rows, schedule):
    """`matrix[i:i + rows, :] = cdist(points[i:i + rows], labeled, "euclidean")` block by block, each
    block with the cdist that `schedule` gives it (SciPy's after the last)."""
    starts = range(0, len(points), rows)
    cdists = list(schedule) + [_SCIPY_CDIST] * (len(starts) - len(schedule))
    blocks = [cdist(points[i:i + rows], labeled, "euclidean") for i, cdist in zip(starts, cdists)]
    return np.vstack(blocks).astype(np.float32)


@case
def distance_file_blocks_meet_another_cdist():
    # With 2000 labeled points SciPy's cdist computes a block of 150 rows in pieces of 131; a block
    # that meets another cdist takes its 150 rows whole, before or after such pieces.
    rng = np.random.default_rng(5)
    points = rng.normal(size=(450, 3)).astype(np.float32)
    labeled = rng.normal(size=(2000, 3)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.dat")
        for schedule in ([_SCIPY_CDIST, _doubled_cdist, _SCIPY_CDIST], [_doubled_cdist, _SCIPY_CDIST, _doubled_cdist]):
            try:
                pairgraph.create_pairwise_distance_matrix(_Source(_rebinding_points(points, schedule), labeled), path, 150)
            finally:
                scipy_distance.cdist = _SCIPY_CDIST
            with open(path, "rb") as f:
                assert f.read() == _matrix_by_blocks(points, labeled, 150, schedule).astype("<f4").tobytes()


@case
def informative_edges_matrix_blocks_meet_another_cdist():
    # Above 30000 points the matrix goes through tmp.dat in blocks of 5000 rows, computed by SciPy's
    # cdist in pieces of 4369 rows for 60 labeled points; the second block meets another cdist.
    n = 30001
    rng = np.random.default_rng(6)
    points = rng.normal(size=(n, 2)).astype(np.float32)
    labeled = rng.normal(size=(60, 2)).astype(np.float32)
    schedule = [_SCIPY_CDIST, _doubled_cdist]
    connections, weights = pairgraph.GraphWrapper(n, 0, 2), pairgraph.GraphWrapper(n, 1, 2)
    connections.append(0, 1)
    weights.append(0, 0.5)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            c, w = pairgraph.informative_edges(_Source(_rebinding_points(points, schedule), labeled), 2, connections, weights)
            with open("tmp.dat", "rb") as f:
                assert f.read() == _matrix_by_blocks(points, labeled, 5000, schedule).astype("<f4").tobytes()
        finally:
            scipy_distance.cdist = _SCIPY_CDIST
            os.chdir(here)
    assert [c.to_numpy(i).tolist() for i in range(3)] == [[1], [0], []]
    assert [w.to_numpy(i).tolist() for i in range(3)] == [[0.5], [0.5], []]


@case
def informative_edges_matrix_file_cut_before_it_is_read():
    # X.labeled_count, read once more after the matrix is written, cuts every file of the working
    # directory to nothing: the map of the short file is refused, as NumPy's map of tmp.dat refuses it.
    n = 30001

    class Cuts(_Source):
        reads = 0

        @property
        def labeled_count(self):
            self.reads += 1
            if self.reads == 3:
                for name in os.listdir("."):
                    os.truncate(name, 0)
            return len(self._labeled)

    points = np.zeros((n, 1), dtype=np.float32)
    X = Cuts(points, points[:2])
    connections, weights = pairgraph.GraphWrapper(n, 0, 1), pairgraph.GraphWrapper(n, 1, 1)
    connections.append(n - 1, 0)
    weights.append(n - 1, 0.5)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            with pytest.raises(ValueError, match="mmap length is greater than file size"):
                pairgraph.informative_edges(X, 1, connections, weights)
        finally:
            os.chdir(here)
    assert X.reads == 3


@case
def informative_edges_column_indices_written_by_to_numpy():
    # The column indices (an unaligned array from a replaced np.arange) are written by an override of
    # to_numpy before vertex 1 is selected: its selection reads them as the selection call would and
    # refuses the new column, and the write stays.
    columns = []

    class Numpy:
        def __getattr__(self, name):
            return getattr(np, name)

        def arange(self, *args, **kwargs):
            columns.append(unaligned(np.arange(*args, **kwargs), np.int64))
            return columns[-1]

    class Writes(pairgraph.GraphWrapper):
        def to_numpy(self, index):
            if index == 1:
                columns[0][:] = 7
            return super().to_numpy(index)

    points = np.arange(4, dtype=np.float32).reshape(-1, 1)
    connections, weights = Writes(4, 0, 2), pairgraph.GraphWrapper(4, 1, 2)
    for i, j in ((0, 1), (1, 0), (1, 2)):
        connections.append(i, j)
        weights.append(i, 1.0)
    with mock.patch.object(pairgraph, "np", Numpy()):
        with pytest.raises(IndexError, match=r"axis 1\)"):
            pairgraph.informative_edges(_Source(points, points[[0, 3]]), 2, connections, weights)
    assert columns[0].tolist() == [7, 7]


@case
def find_idx_set_labels_written_by_a_finalizer():
    # A garbage collection that starts when the result set is made runs a finalizer that writes the
    # labels (unaligned, so the selection reads a copy of them): the write stays.
    labels = unaligned([0, 1], np.int64)

    class Writes:
        def __del__(self):
            labels[:] = 1

    garbage = Writes()
    garbage.cycle = garbage
    del garbage
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        chosen = pairgraph._find_idx_set(np.ones((3, 2), np.float32), labels, np.array([1, 2]), np.ones(2, np.float32))
    finally:
        gc.set_threshold(*threshold)
    assert chosen == {0}
    assert labels.tolist() == [1, 1]
