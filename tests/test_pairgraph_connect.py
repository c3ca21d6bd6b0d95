"""Joining unlabeled components to the labeled part of the graph (pairgraph_connect)."""
import copy

import numpy as np
import pytest

from helpers import interrupt_child
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_connect

connect = pairgraph_connect.connect_unlabeled
NO_PROGRESS = "NO PROGRESS :)"


class Pair:
    """A graph pair of plain lists; every `contains`/`append` call goes into one shared log."""

    def __init__(self, n, edges=(), capacity=None):
        self.log = []
        self.conn = Conn(self, n, capacity)
        self.wts = Wts(self, n, capacity)
        for a, b, w in edges:
            self.conn.lists[a].append(b)
            self.wts.lists[a].append(w)
            if a != b:
                self.conn.lists[b].append(a)
                self.wts.lists[b].append(w)


class _Side:
    def __init__(self, pair, n, capacity):
        self.pair = pair
        self.lists = [[] for _ in range(n)]
        self.capacity = capacity

    def append(self, index, value):
        self.pair.log.append((self.tag, index, value))
        if self.capacity is not None and len(self.lists[index]) >= self.capacity:
            raise OverflowError("Array has reached its maximum size")
        self.lists[index].append(value)


class Conn(_Side):
    tag = "c+"

    def contains(self, index, value):
        self.pair.log.append(("has", index, value))
        return value in self.lists[index]


class Wts(_Side):
    tag = "w+"


def tables(rows, n=None):
    """Nearest-neighbour tables from {vertex: row}; weight at (i, j) is i + (j + 1) / 4."""
    n = n if n is not None else max(rows) + 1
    k = len(next(iter(rows.values())))
    knn = np.zeros((n, k), dtype=np.int64)
    knnw = np.zeros((n, k), dtype=np.float32)
    for i, row in rows.items():
        knn[i] = row
        knnw[i] = [i + (j + 1) / 4 for j in range(k)]
    return knn, knnw


def added(a, b, w):
    """The calls of one edge insertion when the edge is absent in both directions."""
    return [("has", a, b), ("c+", a, b), ("w+", a, w), ("has", b, a), ("c+", b, a), ("w+", b, w)]


def rows(table):
    return [np.asarray(r).tolist() for r in table]


def run(knn, knnw, comps, flags, pair):
    """Calls connect_unlabeled and checks that the caller's tables, list and flags stay as they were."""
    comps_before = copy.deepcopy(comps)
    flags_before = flags.copy()
    knn_before, knnw_before = rows(knn), rows(knnw)
    try:
        return connect(knn, knnw, comps, flags, pair.conn, pair.wts)
    finally:
        assert comps == comps_before
        assert np.array_equal(flags, flags_before)
        assert rows(knn) == knn_before and rows(knnw) == knnw_before


def test_phase_one_joins_whole_component():
    knn, knnw = tables({0: [1, 2], 1: [0, 3], 2: [3, 0], 3: [2, 1]})
    pair = Pair(4, [(0, 1, 9.0), (2, 3, 9.0)])
    comps = [([0, 1], 1), ([2, 3], 0)]
    flags = np.array([1, 1, 0, 0], dtype=np.uint8)
    result = run(knn, knnw, comps, flags, pair)
    assert type(result) is tuple and result[0] is pair.conn and result[1] is pair.wts
    assert pair.log == added(2, 0, 2.5)
    assert type(pair.log[2][2]) is float
    assert pair.conn.lists == [[1, 2], [0], [3, 0], [2]]
    assert pair.wts.lists == [[9.0, 2.5], [9.0], [9.0, 2.5], [9.0]]


def test_six_vertex_example_pass_by_pass():
    knn, knnw = tables({0: [5, 1], 1: [2, 5], 2: [1, 5], 3: [4, 2], 4: [3, 5], 5: [0, 4]})
    pair = Pair(6, [(1, 2, 7.0), (3, 4, 7.0)])
    comps = [([0], 1), ([1, 2], 0), ([3, 4], 0), ([5], 0)]
    flags = np.array([1, 0, 0, 0, 0, 0], dtype=np.uint8)
    run(knn, knnw, comps, flags, pair)
    expected = (
        added(5, 0, 5.25)  # phase 1: only [5] reaches a vertex labeled on entry
        + added(1, 5, 1.5)  # pass 1: 1 joins 5; component [3, 4] tries vertex 3 only
        + [("has", 2, 1), ("has", 1, 2)]  # pass 2: 2 joins 1 through the existing edge
        + added(3, 2, 3.5)  # pass 2: 3 joins 2, joined earlier in the same pass
        + [("has", 4, 3), ("has", 3, 4)]  # pass 3: 4 joins 3 through the existing edge
    )
    assert pair.log == expected
    assert pair.conn.lists == [[5], [2, 5], [1, 3], [4, 2], [3], [0, 1]]
    assert pair.wts.lists == [[5.25], [7.0, 1.5], [7.0, 3.5], [7.0, 3.5], [7.0], [5.25, 1.5]]


def test_phase_one_ignores_components_joined_in_the_same_pass():
    # [2] reaches only 1, which phase 1 joins just before; 2 joins in phase 2
    knn, knnw = tables({0: [1], 1: [0], 2: [1]})
    pair = Pair(3)
    run(knn, knnw, [([0], 1), ([1], 0), ([2], 0)], np.array([1, 0, 0], np.uint8), pair)
    assert pair.log == added(1, 0, 1.25) + added(2, 1, 2.25)


def test_phase_two_marks_only_the_joined_vertex():
    # component [1, 2, 3]: no row reaches the labeled vertex 0 except 3's, so phase 1 joins via 3
    # and marks all three; component [4, 5] then joins one vertex per pass, nearest joined first
    knn, knnw = tables({0: [1, 2], 1: [2, 3], 2: [1, 3], 3: [0, 1], 4: [5, 3], 5: [4, 2]})
    pair = Pair(6)
    comps = [([0], 1), ([1, 2, 3], 0), ([4, 5], 0)]
    run(knn, knnw, comps, np.array([1, 0, 0, 0, 0, 0], np.uint8), pair)
    assert pair.log == added(3, 0, 3.25) + added(4, 3, 4.5) + added(5, 4, 5.25)


def test_edge_in_one_direction_is_completed():
    knn, knnw = tables({0: [1], 1: [0]})
    pair = Pair(2)
    pair.conn.lists[1].append(0)
    pair.wts.lists[1].append(3.0)
    run(knn, knnw, [([0], 1), ([1], 0)], np.array([1, 0], np.uint8), pair)
    assert pair.log == [("has", 1, 0), ("has", 0, 1), ("c+", 0, 1), ("w+", 0, 1.25)]


@pytest.mark.parametrize(
    "comps, flags",
    [
        ([], []),  # nothing at all
        ([([0, 1], 1), ([2], True)], [1, 1, 1]),  # every component labeled
    ],
)
def test_returns_without_touching_the_pair(comps, flags):
    knn, knnw = tables({i: [0] for i in range(max(len(flags), 1))})
    pair = Pair(len(flags))
    result = run(knn, knnw, comps, np.array(flags, np.uint8), pair)
    assert result == (pair.conn, pair.wts)
    assert pair.log == []


@pytest.mark.parametrize(
    "comps, flags, calls",
    [
        ([], [1, 0], []),  # a zero flag and no components
        ([([0, 1], 0), ([2], 0)], [0, 0, 0], []),  # nothing labeled on entry
        ([([0, 1], 1)], [1, 0], []),  # the unjoined vertex only sits in a labeled component
        ([([0], 1), ([1], 0)], [1, 0, 0], added(1, 0, 1.25)),  # vertex 2 is in no node list
    ],
)
def test_no_progress(comps, flags, calls):
    knn, knnw = tables({0: [1], 1: [0], 2: [1]})
    pair = Pair(3)
    with pytest.raises(SystemError) as e:
        run(knn, knnw, comps, np.array(flags, np.uint8), pair)
    assert e.value.args == (NO_PROGRESS,)
    assert pair.log == calls


def test_full_vertex_raises_and_keeps_earlier_edges():
    # vertex 0 has room for one entry: the first join fills it, the second overflows
    knn, knnw = tables({0: [1], 1: [0], 2: [0]})
    pair = Pair(3, capacity=1)
    with pytest.raises(OverflowError, match="Array has reached its maximum size"):
        run(knn, knnw, [([0], 1), ([1], 0), ([2], 0)], np.array([1, 0, 0], np.uint8), pair)
    assert pair.conn.lists == [[1], [0], [0]]
    assert pair.wts.lists == [[1.25], [1.25], [2.25]]


def test_pairgraph_wrappers():
    knn, knnw = tables({0: [1, 2], 1: [0, 3], 2: [3, 0], 3: [2, 1]})
    c = pairgraph.GraphWrapper(4, 0, 1, True)
    w = pairgraph.GraphWrapper(4, 1, 1)
    for a, b in [(0, 1), (1, 0), (2, 3), (3, 2)]:
        c.append(a, b)
        w.append(a, 1.0)
    out = connect(knn, knnw, [([0, 1], 1), ([2, 3], 0)], np.array([1, 1, 0, 0], np.uint8), c, w)
    assert out[0] is c and out[1] is w
    assert [a.tolist() for a in c.to_numpy_all()] == [[1, 2], [0], [3, 0], [2]]
    assert [a.tolist() for a in w.to_numpy_all()] == [[1.0, 2.5], [1.0], [1.0, 2.5], [1.0]]


def test_pairgraph_wrapper_overflow_keeps_earlier_edges():
    # capacity 3 per vertex: the fourth edge into vertex 0 overflows
    knn, knnw = tables({i: [0] for i in range(5)})
    c = pairgraph.GraphWrapper(5, 0, 1, True)
    w = pairgraph.GraphWrapper(5, 1, 1)
    comps = [([0], 1)] + [([i], 0) for i in range(1, 5)]
    with pytest.raises(OverflowError, match="Array has reached its maximum size"):
        connect(knn, knnw, comps, np.array([1, 0, 0, 0, 0], np.uint8), c, w)
    assert c.to_numpy(0).tolist() == [1, 2, 3]
    assert w.to_numpy(0).tolist() == [1.25, 2.25, 3.25]
    assert c.to_numpy(4).tolist() == [0] and w.to_numpy(4).tolist() == [4.25]


def test_flag_views_and_readonly_inputs():
    knn, knnw = tables({0: [1], 1: [0]})
    knn.setflags(write=False)
    knnw.setflags(write=False)
    wide = np.array([1, 9, 0, 9], dtype=np.uint8)
    wide.setflags(write=False)
    pair = Pair(2)
    connect(knn, knnw, [([0], 1), ([1], 0)], wide[::2], pair.conn, pair.wts)
    assert pair.conn.lists == [[1], [0]]
    pair = Pair(2)
    connect(knn, knnw, [([0], np.bool_(True)), ([1], 0)], np.array([True, False]), pair.conn, pair.wts)
    assert pair.conn.lists == [[1], [0]]


def test_node_ids_use_python_ints_and_strided_rows():
    base = np.zeros((3, 4), dtype=np.int64)
    base[:, ::2] = [[1, 2], [0, 2], [0, 1]]
    knn = base[:, ::2]  # rows are strided
    knnw = np.ones((3, 2), dtype=np.float32)
    pair = Pair(3)
    connect(knn, knnw, [([0], 1), ([np.int64(1), 2.0], 0)], np.array([1, 0, 0], np.uint8),
            pair.conn, pair.wts)
    assert pair.log[:1] == [("has", 1, 0)]
    assert all(type(e[1]) is int for e in pair.log)
    assert all(type(e[2]) is (float if e[0] == "w+" else int) for e in pair.log)


def test_ragged_rows_and_array_subclasses():
    # tables indexed by vertex id whose rows differ in length: object arrays of int64 / float32 rows
    knn = np.empty(3, dtype=object)
    knnw = np.empty(3, dtype=object)
    for i, row in enumerate([[1], [2, 0], [0]]):
        knn[i] = np.array(row, dtype=np.int64)
        knnw[i] = np.array([i + (j + 1) / 4 for j in range(len(row))], dtype=np.float32)

    class Table(np.ndarray):
        pass

    for table, weights in [(knn, knnw), (knn.view(Table), knnw.view(Table))]:
        pair = Pair(3)
        run(table, weights, [([0], 1), ([1, 2], 0)], np.array([1, 0, 0], np.uint8), pair)
        assert pair.log == added(1, 0, 1.5)
    short = knnw.copy()
    short[1] = np.zeros(1, dtype=np.float32)
    with pytest.raises(IndexError, match="knn_weights"):
        run(knn, short, [([0], 1), ([1, 2], 0)], np.array([1, 0, 0], np.uint8), Pair(3))


def test_wrapper_without_lookup_sets_is_refused():
    knn, knnw = tables({0: [1], 1: [0]})
    c = pairgraph.GraphWrapper(2, 0, 1)
    w = pairgraph.GraphWrapper(2, 1, 1)
    with pytest.raises(TypeError, match="lookup"):
        connect(knn, knnw, [([0], 1), ([1], 0)], np.array([1, 0], np.uint8), c, w)
    assert c.to_numpy(1).size == 0


def test_module_surface():
    public = sorted(k for k in vars(pairgraph_connect) if not k.startswith("__"))
    assert public == ["connect_unlabeled", "np"]
    assert connect.__doc__.splitlines()[0] == (
        "connect_unlabeled(ndarray knn_connections, ndarray knn_weights, list components, "
        "ndarray vertix_component_label, connections, weights) -> tuple")


KNN, KNNW = tables({0: [1], 1: [0], 2: [0]})
FLAGS = np.array([1, 0, 0], np.uint8)


@pytest.mark.parametrize(
    "args, exc, match",
    [
        ((KNN, KNNW, (), FLAGS), TypeError,
         r"^Argument 'components' has incorrect type \(expected list, got tuple\)$"),
        (([[1]], KNNW, [], FLAGS), TypeError,
         r"^Argument 'knn_connections' has incorrect type \(expected numpy.ndarray, got list\)$"),
        ((KNN, KNNW, [], FLAGS.astype(np.int8)), ValueError,
         r"^Buffer dtype mismatch, expected 'uint8_t' but got 'signed char'$"),
        ((KNN, KNNW, [], FLAGS.reshape(1, 3)), ValueError, "wrong number of dimensions"),
        ((KNN, KNNW, None, FLAGS), TypeError, None),
        ((KNN, KNNW, [], None), AttributeError, None),
        ((None, KNNW, [([0], 1), ([1], 0)], FLAGS), TypeError, None),
        ((KNN, KNNW, [([0], 1), ((1,), 0)], FLAGS), TypeError, "list"),
        ((KNN, KNNW, [([0], 1), (None, 0)], FLAGS), TypeError, None),
        ((KNN, KNNW, [([0], 1), ([1],)], FLAGS), IndexError, None),
        ((KNN.astype(np.float64), KNNW, [([0], 1), ([1], 0)], FLAGS), ValueError, "Buffer dtype mismatch"),
        ((KNN, KNNW.astype(np.float64), [([0], 1), ([1], 0)], FLAGS), ValueError, "Buffer dtype mismatch"),
        ((KNN, KNNW, [([0], 1), ([2**31], 0)], FLAGS), OverflowError, None),
        # ids outside 0..n-1 and short weight rows are refused instead of being read
        ((KNN, KNNW, [([0], 1), ([3], 0)], FLAGS), IndexError, "out of range"),
        ((KNN, KNNW, [([0], 1), ([-1], 0)], FLAGS), IndexError, "out of range"),
        ((np.array([[1], [5], [0]]), KNNW, [([0], 1), ([1], 0)], FLAGS), IndexError, "out of range"),
        ((KNN, KNNW[:, :0], [([0], 1), ([1], 0)], FLAGS), IndexError, "knn_weights"),
    ],
)
def test_errors(args, exc, match):
    pair = Pair(3)
    with pytest.raises(exc, match=match):
        connect(*args, pair.conn, pair.wts)
    assert pair.log == []


def test_argument_count():
    with pytest.raises(TypeError) as e:
        connect()
    assert str(e.value) == "connect_unlabeled() takes exactly 6 positional arguments (0 given)"


class _Table(np.ndarray):
    """An ndarray subclass: its rows are fetched by indexing instead of being read in place."""



def random_components(rng, n):
    """A random split of n vertices into components, about 30% flagged, and the per-vertex flags."""
    order = rng.permutation(n).tolist()
    cuts = sorted(set(rng.integers(1, n + 1, 3).tolist()) | {n})
    comps, start = [], 0
    for end in cuts:
        comps.append((order[start:end], int(rng.random() < 0.3)))
        start = end
    flags = np.zeros(n, np.uint8)
    for nodes, flag in comps:
        flags[nodes] = flag
    return comps, flags

@pytest.mark.parametrize(
    "layout",
    [
        lambda a: a,
        lambda a: a[::-1][::-1],
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a[:, ::-1][:, ::-1],
    ],
)
def test_tables_read_in_place_agree_with_indexed_rows(layout):
    # random tables and components: plain arrays (read in place) and a subclass (indexed row by row)
    # give the same calls on the pair, the same edges and the same outcome
    rng = np.random.default_rng(7)
    for _ in range(40):
        n, k = int(rng.integers(1, 12)), int(rng.integers(1, 4))
        knn = layout(rng.integers(0, n, (n, k)).astype(np.int64))
        knnw = layout(rng.random((n, k)).astype(np.float32))
        comps, flags = random_components(rng, n)
        seen = []
        for a, w in [(knn, knnw), (knn.view(_Table), knnw.view(_Table))]:
            pair = Pair(n)
            try:
                run(a, w, copy.deepcopy(comps), flags, pair)
                outcome = None
            except SystemError as e:
                outcome = e.args
            seen.append((outcome, pair.log, pair.conn.lists, pair.wts.lists))
        assert seen[0] == seen[1]


# ---- pairgraph's own wrappers: edges added in their storage, the same as through the methods --------

class SubWrapper(pairgraph.GraphWrapper):
    """Not the exact type: every contains and append is a method call."""


def wrapper_pair(cls, n, edges, max_size=3, lookup=True, count=None):
    c = cls(n if count is None else count, 0, max_size, lookup)
    w = cls(n, 1, max_size)
    for a, b, x in edges:
        if a < (n if count is None else count):
            c.append(a, b)
        w.append(a, x)
    return c, w


def joined(cls, knn, knnw, comps, flags, n, edges, **kw):
    c, w = wrapper_pair(cls, n, edges, **kw)
    try:
        connect(knn, knnw, copy.deepcopy(comps), flags, c, w)
        error = None
    except Exception as e:  # the same exception, with the same edges added before it
        error = (type(e), str(e))
    return error, [a.tolist() for a in c.to_numpy_all()], [a.tolist() for a in w.to_numpy_all()]


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"max_size": 1},  # vertices run full
        {"lookup": False},  # no lookup sets to answer contains
        {"count": 0},  # the connection wrapper holds no vertex
    ],
)
def test_storage_path_matches_the_method_calls(kw):
    rng = np.random.default_rng(len(kw) * 7 + kw.get("max_size", 3))
    for _ in range(40):
        n, k = int(rng.integers(1, 12)), int(rng.integers(1, 4))
        knn = rng.integers(0, n, (n, k)).astype(np.int64)
        knnw = rng.random((n, k)).astype(np.float32)
        comps, flags = random_components(rng, n)
        edges = [(int(a), int(b), float(x)) for a, b, x in zip(rng.integers(0, n, n), rng.integers(0, n, n),
                                                                rng.random(n))]
        edges = [e for e in edges if e[0] != e[1]][:n // 2]
        direct = joined(pairgraph.GraphWrapper, knn, knnw, comps, flags, n, edges, **kw)
        by_call = joined(SubWrapper, knn, knnw, comps, flags, n, edges, **kw)
        assert direct == by_call


# ---- the two shapes that once took quadratic time, and a plain model of the joining ----------------

def chain(m):
    """m single-vertex unlabeled components; vertex i's only neighbour is i - 1, and vertex 0 is labeled:
    every component joins in the first pass of phase 2, each to the one joined just before."""
    knn, knnw = tables({i: [max(i - 1, 0)] for i in range(m + 1)})
    return knn, knnw, [([0], 1)] + [([i], 0) for i in range(1, m + 1)]


def fan(m):
    """One unlabeled component of m vertices (listed in a shuffled order) whose rows all point to vertex 1,
    which phase 1 joins to the labeled vertex 0: the component joins one vertex per pass."""
    knn, knnw = tables({0: [0], 1: [0], **{i: [1] for i in range(2, m + 2)}})
    nodes = np.random.default_rng(m).permutation(np.arange(2, m + 2)).tolist()
    return knn, knnw, [([0], 1), ([1], 0), (nodes, 0)]


def model(knn, knnw, comps, flags, pair):
    """The joining in plain Python, every node list read from its start in every pass; the same calls on
    `pair` as connect_unlabeled makes."""
    success = [int(f != 0) for f in flags]
    on_entry = list(success)

    def add(a, b, w):
        if not pair.conn.contains(a, b):
            pair.conn.append(a, b)
            pair.wts.append(a, w)

    def join(node, marks):
        for pos, v in enumerate(knn[node].tolist()):
            if marks[v]:
                add(node, v, float(knnw[node][pos]))
                add(v, node, float(knnw[node][pos]))
                return True
        return False

    for nodes, flag in comps:
        if not flag and any(join(v, on_entry) for v in nodes):
            for v in nodes:
                success[v] = 1
    while not all(success):
        progress = False
        for nodes, flag in comps:
            for v in [] if flag else nodes:
                if success[v]:
                    continue
                if join(v, success):
                    success[v] = progress = 1
                    break
                if progress:
                    break
        if not progress:
            raise SystemError(NO_PROGRESS)


def outcome_of(call, *args):
    try:
        call(*args)
    except SystemError as e:
        return e.args
    return None


@pytest.mark.parametrize("shape", [chain, fan])
def test_chain_and_fan_shapes_agree_on_every_path(shape):
    knn, knnw, comps = shape(60)
    flags = np.zeros(len(knn), np.uint8)
    flags[0] = 1
    expected = Pair(len(knn))
    model(knn, knnw, comps, flags, expected)
    joins = [(a, b) for tag, a, b in expected.log if tag == "c+"]
    if shape is chain:
        assert joins[::2] == [(i, i - 1) for i in range(1, 61)]
    else:
        assert joins[::2] == [(1, 0)] + [(b, 1) for b in comps[2][0]]
    for a, w in [(knn, knnw), (knn.view(_Table), knnw.view(_Table))]:
        pair = Pair(len(knn))
        run(a, w, comps, flags, pair)
        assert pair.log == expected.log
    direct = joined(pairgraph.GraphWrapper, knn, knnw, comps, flags, len(knn), [], max_size=30)
    by_call = joined(SubWrapper, knn, knnw, comps, flags, len(knn), [], max_size=30)
    assert direct == by_call
    assert direct[0] is None and direct[1] == expected.conn.lists and direct[2] == expected.wts.lists


def test_random_joins_follow_the_plain_model():
    # several passes with early leaves, components joined in phase 1 still listed unflagged, vertices
    # joined out of list order: the same calls, in the same order, and the same outcome as the model
    rng = np.random.default_rng(21)
    for _ in range(150):
        n, k = int(rng.integers(1, 25)), int(rng.integers(1, 4))
        knn = rng.integers(0, n, (n, k)).astype(np.int64)
        knnw = rng.random((n, k)).astype(np.float32)
        comps, flags = random_components(rng, n)
        expected, pair = Pair(n), Pair(n)
        assert outcome_of(model, knn, knnw, comps, flags, expected) == outcome_of(run, knn, knnw, comps, flags, pair)
        assert pair.log == expected.log


FAN_CHILD = r"""
import copy
import numpy as np
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_connect

# the fan shape: one component of m vertices, one of them joined per pass of phase 2
m = 200000
n = m + 2
knn = np.zeros((n, 1), np.int64)
knn[2:, 0] = 1
knnw = np.random.default_rng(0).random((n, 1)).astype(np.float32)
comps = [([0], 1), ([1], 0), (np.random.default_rng(1).permutation(np.arange(2, n)).tolist(), 0)]
flags = np.zeros(n, np.uint8)
flags[0] = 1
before = [knn.copy(), knnw.copy(), copy.deepcopy(comps), flags.copy()]


def pair():
    return pairgraph.GraphWrapper(n, 0, m, True), pairgraph.GraphWrapper(n, 1, m)


def rows(g):
    return [r.tolist() for r in g.to_numpy_all()]


c, w = pair()
watched = comps
held = sys.getrefcount(watched)
outcome = "finished"
print("ready", flush=True)
try:
    for _ in range(200):  # until a Ctrl-C lands, however the machine schedules the sender
        pairgraph_connect.connect_unlabeled(knn, knnw, comps, flags, c, w)
        c, w = pair()
except KeyboardInterrupt:
    outcome = "interrupted"
full_c, full_w = pair()
pairgraph_connect.connect_unlabeled(knn, knnw, comps, flags, full_c, full_w)
unchanged = all(np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b
                for a, b in zip(before, [knn, knnw, comps, flags]))
# the edges added before the interruption: whole edges, each vertex's rows a prefix of a full run's
part_c, part_w, all_c, all_w = rows(c), rows(w), rows(full_c), rows(full_w)
prefix = all(len(a) == len(b) and a == x[:len(a)] and b == y[:len(b)]
             for a, b, x, y in zip(part_c, part_w, all_c, all_w))
print(outcome, unchanged, prefix)
"""


def test_ctrl_c_stops_a_long_join():
    code, out, err = interrupt_child(FAN_CHILD)
    assert code == 0, err
    # KeyboardInterrupt out of the call; the tables, components and flags untouched; the pair holds
    # whole edges, the first ones of an uninterrupted run
    assert out.split() == ["interrupted", "True", "True"]
