"""Connected components of the informative-edge graph (pairgraph_bfs)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import interrupt_child
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs

fcc = pairgraph_bfs.find_connected_components


class ListGraph:
    """Adjacency lists behind a `to_numpy` method; records every call."""

    def __init__(self, lists, dtype=np.int64):
        self.lists = [list(x) for x in lists]
        self.dtype = dtype
        self.calls = []

    def to_numpy(self, index):
        self.calls.append(index)
        return np.array(self.lists[index], dtype=self.dtype)


class Inp:
    """Minimal input object: the three attributes the search reads, with a read log."""

    def __init__(self, n, labeled, labeled_count=None):
        self.log = []
        self._n = n
        self._idx = np.asarray(labeled, dtype=np.int64) if isinstance(labeled, list) else labeled
        self._count = len(labeled) if labeled_count is None else labeled_count

    @property
    def n(self):
        self.log.append("n")
        return self._n

    @property
    def labeled_indices(self):
        self.log.append("labeled_indices")
        return self._idx

    @property
    def labeled_count(self):
        self.log.append("labeled_count")
        return self._count


def undirected(n, edges):
    lists = [[] for _ in range(n)]
    for a, b in edges:
        lists[a].append(b)
        lists[b].append(a)
    return lists


def test_five_vertex_example():
    g = ListGraph(undirected(5, [(0, 2), (2, 4), (1, 3)]))
    X = Inp(5, [3])
    comps, flags = fcc(X, g)
    assert comps == [([0, 2, 4], 0), ([1, 3], 1)]
    assert flags.dtype == np.uint8 and flags.ndim == 1
    assert flags.tolist() == [0, 1, 0, 1, 0]
    # flags are ints, not bools; nodes are Python ints in a list
    for nodes, flag in comps:
        assert type(flag) is int and type(nodes) is list
        assert all(type(v) is int for v in nodes)
    # X's attributes are read once each, n first; to_numpy is called once per vertex with a Python int
    assert X.log == ["n", "labeled_indices", "labeled_count"]
    assert sorted(g.calls) == [0, 1, 2, 3, 4]
    assert all(type(i) is int for i in g.calls)


def test_neighbour_order_sets_breadth_first_order():
    # 0: [3, 1]; 3 leads to 2, 1 leads to 4
    g = ListGraph([[3, 1], [0, 4], [3], [0, 2], [1]])
    comps, flags = fcc(Inp(5, [4]), g)
    assert comps == [([0, 3, 1, 2, 4], 1)]
    assert flags.tolist() == [1] * 5
    assert g.calls == [0, 3, 1, 2, 4]


@pytest.mark.parametrize(
    "lists, labeled, count, expected",
    [
        # isolated vertices, flagged exactly when labeled
        ([[], [], []], [1], None, [([0], 0), ([1], 1), ([2], 0)]),
        # a self-loop and a repeated neighbour are listed once
        ([[0, 1, 1], [0, 0, 1]], [], None, [([0, 1], 0)]),
        # labeled_count 0 flags nothing, even with entries present
        ([[1], [0]], [0, 1], 0, [([0, 1], 0)]),
        # negative labeled_count marks nothing
        ([[1], [0]], [0], -3, [([0, 1], 0)]),
        # only the first labeled_count entries are used; duplicates change nothing
        ([[], [], []], [2, 2, 0], 2, [([0], 0), ([1], 0), ([2], 1)]),
        # stored direction only: 2 reaches 1, but 1 was visited from 0 already
        ([[1], [], [1]], [2], None, [([0, 1], 0), ([2], 1)]),
        # a neighbour id is used through its low 32 bits: 2**32 + 1 is vertex 1
        ([[2**32 + 1], [0]], [1], None, [([0, 1], 1)]),
    ],
)
def test_component_table(lists, labeled, count, expected):
    comps, flags = fcc(Inp(len(lists), labeled, count), ListGraph(lists))
    assert comps == expected
    per_vertex = [0] * len(lists)
    for nodes, flag in expected:
        for v in nodes:
            per_vertex[v] = flag
    assert flags.tolist() == per_vertex


def test_empty_graph():
    comps, flags = fcc(Inp(0, []), ListGraph([]))
    assert comps == []
    assert flags.dtype == np.uint8 and flags.shape == (0,)


def test_strided_neighbour_arrays_and_keywords():
    class Strided(ListGraph):
        def to_numpy(self, index):
            a = np.zeros(2 * len(self.lists[index]), dtype=np.int64)
            a[::2] = self.lists[index]
            return a[::2]

    comps, _ = fcc(X=Inp(3, [0]), connections=Strided([[2], [], [0]]))
    assert comps == [([0, 2], 1), ([1], 0)]


def test_graph_and_input_left_unchanged():
    g = ListGraph(undirected(4, [(0, 1), (2, 3)]))
    before = [list(x) for x in g.lists]
    idx = np.array([2], dtype=np.int64)
    fcc(Inp(4, idx), g)
    assert g.lists == before and idx.tolist() == [2]


def test_with_pairgraph_wrapper():
    c = pairgraph.GraphWrapper(4, 0, 2, True)
    for a, b in [(0, 3), (1, 2)]:
        c.append(a, b)
        c.append(b, a)
    comps, flags = fcc(Inp(4, [2]), c)
    assert comps == [([0, 3], 0), ([1, 2], 1)]
    assert flags.tolist() == [0, 1, 1, 0]


def test_module_surface():
    public = sorted(k for k in vars(pairgraph_bfs) if not k.startswith("__"))
    assert public == ["find_connected_components", "np"]
    assert pairgraph_bfs.np is np
    assert fcc.__doc__.splitlines()[0] == "find_connected_components(X, connections) -> tuple"
    assert fcc.__defaults__ is None


def test_np_is_looked_up_at_each_call(monkeypatch, numpy_proxy):
    calls = numpy_proxy.used
    monkeypatch.setattr(pairgraph_bfs, "np", numpy_proxy)
    comps, _ = fcc(Inp(2, [0]), ListGraph([[1], [0]]))
    assert comps == [([0, 1], 1)]
    assert "zeros" in calls


class BadTo:
    def __init__(self, result):
        self.result = result

    def to_numpy(self, index):
        return self.result


class Boom:
    def to_numpy(self, index):
        raise KeyError(index)


@pytest.mark.parametrize(
    "X, graph, exc, match",
    [
        (Inp("x", []), ListGraph([]), TypeError, None),
        (Inp(2**31, []), ListGraph([]), OverflowError, None),
        (Inp(-1, []), ListGraph([]), ValueError, None),
        (Inp(1, [0], 2**31), ListGraph([[]]), OverflowError, None),
        (Inp(1, np.array([0], dtype=np.int32)), ListGraph([[]]), ValueError, "Buffer dtype mismatch"),
        (Inp(1, np.zeros((1, 1), dtype=np.int64)), ListGraph([[]]), ValueError, "wrong number of dimensions"),
        (Inp(1, np.zeros(4, dtype=np.int64)[::2]), ListGraph([[]]), ValueError, "contiguous"),
        (Inp(1, [0]), BadTo([1]), TypeError, None),
        (Inp(1, [0]), BadTo(np.array([0.0])), ValueError, "Buffer dtype mismatch"),
        (Inp(1, [0]), BadTo(np.zeros((1, 1), dtype=np.int64)), ValueError, "wrong number of dimensions"),
        (Inp(1, [0]), Boom(), KeyError, None),
        (Inp(1, [0]), object(), AttributeError, "to_numpy"),
        # ids outside the vertex range are refused instead of being read
        (Inp(3, [0]), ListGraph([[1], [0, 3], []]), IndexError, "out of range"),
        (Inp(3, [0]), ListGraph([[-1], [], []]), IndexError, "out of range"),
        (Inp(3, [3]), ListGraph([[], [], []]), IndexError, "out of range"),
        (Inp(3, [-1]), ListGraph([[], [], []]), IndexError, "out of range"),
        (Inp(3, [0], 2), ListGraph([[], [], []]), IndexError, "labeled_count"),
    ],
)
def test_errors(X, graph, exc, match):
    with pytest.raises(exc, match=match):
        fcc(X, graph)


def test_labeled_indices_none_is_refused():
    with pytest.raises(TypeError):
        fcc(Inp(1, None, 0), ListGraph([[]]))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "find_connected_components() takes exactly 2 positional arguments (0 given)"),
        ((1, 2, 3), {}, "find_connected_components() takes exactly 2 positional arguments (3 given)"),
        ((1,), {"X": 1}, "find_connected_components() got multiple values for keyword argument 'X'"),
        ((1, 2), {"foo": 1}, "find_connected_components() got an unexpected keyword argument 'foo'"),
    ],
)
def test_argument_binding(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        fcc(*args, **kwargs)
    assert str(e.value) == message


def test_unaligned_labeled_indices():
    raw = bytearray(8 * 2 + 3)
    idx = np.frombuffer(raw, dtype=np.int64, count=2, offset=3)
    idx[:] = [2, 0]
    comps, _ = fcc(Inp(3, idx, 2), ListGraph([[], [], []]))
    assert comps == [([0], 1), ([1], 0), ([2], 1)]


def test_visited_flags_cleared_during_the_search_fill_the_queue(monkeypatch):
    # a rebound np.zeros hands out the flag arrays, and to_numpy clears the visited flags each time:
    # the same vertices keep entering the queue, which must stop at its n slots instead of overrunning
    made = []

    class Np:
        def __getattr__(self, name):
            return getattr(np, name)

        def zeros(self, *args, **kwargs):
            made.append(np.zeros(*args, **kwargs))
            return made[-1]

    class Clearing(ListGraph):
        def to_numpy(self, index):
            made[0][:] = 0
            return super().to_numpy(index)

    monkeypatch.setattr(pairgraph_bfs, "np", Np())
    with pytest.raises(RuntimeError, match="queue"):
        fcc(Inp(2, [0]), Clearing([[1], [0]]))


# ---- a negative vertex count -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "np_binding",
    [
        "",  # NumPy's zeros refuses the count
        "bfs.np = numpy_proxy",  # the same through a rebound np
        # a rebound zeros that accepts it: the count is refused right after that call
        "bfs.np = types.SimpleNamespace(uint8=np.uint8, zeros=lambda n, dtype=None: np.zeros(max(n, 0), dtype))",
    ],
)
def test_negative_vertex_count_is_refused_on_every_path(np_binding):
    # run apart: a fault here used to end the process
    code = f"""
        import types, numpy as np
        from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph as pg, pairgraph_bfs as bfs
        numpy_proxy = types.SimpleNamespace(uint8=np.uint8, zeros=np.zeros)
        {np_binding}
        class X:
            n = -1
            labeled_count = 0
            @property
            def labeled_indices(self):
                print("labeled_indices read")
                return np.zeros(0, np.int64)
        try:
            bfs.find_connected_components(X(), pg.GraphWrapper(0, 0, 1))
        except ValueError as e:
            print("ValueError", e)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ValueError negative dimensions are not allowed\n", "")


# ---- pairgraph's own wrapper: storage read directly, the same as through to_numpy -----------------

class SubWrapper(pairgraph.GraphWrapper):
    """Not the exact type: every row is fetched by a to_numpy call."""


def wrapper(cls, lists, count=None):
    g = cls(len(lists) if count is None else count, 0, 8, True)
    for i, row in enumerate(lists[:len(lists) if count is None else count]):
        for v in row:
            g.append(i, v)
    return g


def components_of(X, graph):
    try:
        comps, flags = fcc(X, graph)
        return comps, flags.dtype, flags.tolist()
    except Exception as e:
        return type(e), str(e)


def test_storage_path_matches_the_generic_path(monkeypatch, numpy_proxy):
    # random directed graphs with repeated and self entries, ids with high bits set, a few ids out of
    # range and wrappers holding fewer vertices than X.n
    rng = np.random.default_rng(3)
    for _ in range(150):
        n = int(rng.integers(0, 30))
        lists = [[int(v) + (2**32 if rng.random() < 0.1 else 0) for v in rng.integers(0, n, rng.integers(0, 5))]
                 for _ in range(n)]
        if n and rng.random() < 0.1:
            lists[int(rng.integers(n))].append(n + int(rng.integers(0, 3)))
        count = n - 1 if n and rng.random() < 0.1 else None
        labeled = sorted(set(rng.integers(0, max(n, 1), int(rng.integers(0, 4))).tolist())) if n else []
        X = Inp(n, labeled)
        direct = components_of(X, wrapper(pairgraph.GraphWrapper, lists, count))
        by_call = components_of(X, wrapper(SubWrapper, lists, count))
        with monkeypatch.context() as m:  # pairgraph's np rebound: its to_numpy goes through Python
            m.setattr(pairgraph, "np", numpy_proxy)
            rebound = components_of(X, wrapper(pairgraph.GraphWrapper, lists, count))
        assert direct == by_call == rebound
    assert "empty" in numpy_proxy.used


@pytest.mark.parametrize("cls", [pairgraph.GraphWrapper, SubWrapper])
def test_wrapper_failures(cls):
    with pytest.raises(IndexError, match="^Invalid array index$"):
        fcc(Inp(3, [0]), wrapper(cls, [[1], [0]]))
    with pytest.raises(IndexError, match="neighbour id 4 of vertex 1 is out of range for 3 vertices"):
        fcc(Inp(3, [0]), wrapper(cls, [[1], [4], []]))
    weights = cls(2, 1, 1)  # a float32 wrapper's rows are refused as int64 neighbour ids
    weights.append(0, 1.0)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        fcc(Inp(2, [0]), weights)


TREE_CHILD = r"""
import numpy as np
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs


class X:
    n = 300000
    labeled_indices = np.array([7], np.int64)
    labeled_count = 1


# one component of all n vertices: vertex v's row lists its children v * 1000 + 1 .. v * 1000 + 1000
g = pairgraph.GraphWrapper(X.n, 0, 1000)
for v in range(1, X.n):
    g.append((v - 1) // 1000, v)
before = [r.tolist() for r in g.to_numpy_all()]
watched = X
held = sys.getrefcount(watched)
outcome = "finished"
print("ready", flush=True)
try:
    for _ in range(200):  # until a Ctrl-C lands, however the machine schedules the sender
        pairgraph_bfs.find_connected_components(X, g)
except KeyboardInterrupt:
    outcome = "interrupted"
unchanged = [r.tolist() for r in g.to_numpy_all()] == before and X.labeled_indices.tolist() == [7]
comps, flags = pairgraph_bfs.find_connected_components(X, g)
print(outcome, unchanged, len(comps) == 1 and comps[0][0][:3] == [0, 1, 2] and int(flags.min()) == 1)
"""


def test_ctrl_c_stops_the_search_of_a_large_component():
    code, out, err = interrupt_child(TREE_CHILD)
    assert code == 0, err
    # KeyboardInterrupt out of the search (or its node lists); the graph and X untouched; the module
    # still works
    assert out.split() == ["interrupted", "True", "True"]
