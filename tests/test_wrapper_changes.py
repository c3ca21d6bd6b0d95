"""GraphWrapper pairs changed by Python code while a native loop runs over them.

A native loop that keeps state derived from a pair (positions in its lists, a forest, entry offsets)
across a signal poll or a call into Python refuses to go on once the pair changed there: RuntimeError
naming the public function, as Python refuses a dict that changes size during iteration. Loops that
derive nothing from the pair read it afresh and give the generic path's result.

The change comes from a signal handler that the loop's own poll runs. The native loops make no call
into Python that a test could use, so the handler is armed on a timer: each case is repeated, the
timer shortened, until the handler ran while the call ran (a call that raised, or one that returned
with the handler not run or run only after it), within a generous bound.
"""
import signal
import sys

import numpy as np
import pytest

from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph
from morvane_beta.algorithms.src.algorithm3.binaries import densegrow

TGW = treecut.GraphWrapper

DELAYS = [1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 1e-6]
ATTEMPTS = 120


@pytest.fixture
def deep_recursion():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)
    yield
    sys.setrecursionlimit(old)


def on_timer(case, returned=lambda value: None):
    """Runs the call of `case()` (which returns (call, change); `call(arm)` starts the timer by
    `arm()`) until `change` ran as a SIGALRM handler while the call ran, and returns the exception
    the call raised then.  A call that returns is handed to `returned`, then tried again."""
    previous = signal.getsignal(signal.SIGALRM)
    try:
        for attempt in range(ATTEMPTS):
            call, change = case()
            ran = []

            def handler(signum, frame):
                signal.setitimer(signal.ITIMER_REAL, 0)
                ran.append(True)
                change()

            signal.signal(signal.SIGALRM, handler)
            delay = DELAYS[attempt % len(DELAYS)]
            try:
                value = call(lambda: signal.setitimer(signal.ITIMER_REAL, delay))
            except Exception as e:  # noqa: BLE001 - the caller judges it
                assert ran, f"the call failed without a change: {e!r}"
                return e
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            returned(value)
        pytest.fail(f"no change landed inside the call in {ATTEMPTS} attempts")
    finally:
        signal.signal(signal.SIGALRM, previous)


def armed(f):
    """`f`'s call, with the timer started just before it."""
    def call(arm):
        arm()
        return f()
    return call


def random_tree(n, spread=50, seed=0):
    """A random tree over n vertices (each vertex's parent among the `spread` before it, integer weights)."""
    rng = np.random.default_rng(seed)
    c, w = TGW(n, 0, n), TGW(n, 1, n)
    for v in range(1, n):
        p = int(rng.integers(max(0, v - spread), v))
        x = float(rng.integers(1, 100))
        c.append(v, p)
        c.append(p, v)
        w.append(v, x)
        w.append(p, x)
    return c, w


def path_pair(n):
    """The path 0 - 1 - ... - n-1 with weight 1."""
    c, w = TGW(n, 0, n), TGW(n, 1, n)
    for v in range(1, n):
        c.append(v, v - 1)
        c.append(v - 1, v)
        w.append(v, 1.0)
        w.append(v - 1, 1.0)
    return c, w


def tree_case(n, unlabeled_change):
    """clusterize's cut loop on a 200,000-vertex forest with 2% labeled by 100 labels."""
    c, w = random_tree(n)
    rng = np.random.default_rng(1)
    labels = np.full(n, -1, np.int8)
    chosen = rng.choice(n, n // 50, replace=False)
    labels[chosen] = rng.integers(0, 100, len(chosen))
    unlabeled = np.flatnonzero(labels == -1)[:2000].tolist()

    def change():
        if unlabeled_change == "edge out of range":
            for v in unlabeled:
                c.append(v, n + 12345)
                w.append(v, 1.0)
        else:  # edges between unlabeled vertices: cycles in the forest
            for a, b in zip(unlabeled[0::2], unlabeled[1::2]):
                c.append(a, b)
                c.append(b, a)
                w.append(a, 1.0)
                w.append(b, 1.0)

    return armed(lambda: treecut.clusterize(c, w, labels)), change


def spread_case(n):
    """clusterize's spreading over a long path (one label: nothing to cut).  The timer starts in the
    label array's `copy`, the call clusterize makes between its cut loop and the spreading."""
    c, w = path_pair(n)
    arm_in_copy = []

    class Labels(np.ndarray):
        def copy(self):
            arm_in_copy[0]()
            return np.array(self)

    labels = np.full(n, -1, np.int8).view(Labels)
    labels[0] = 3

    def change():
        c.pop(n // 2, 0)

    def call(arm):
        arm_in_copy[:] = [arm]
        return treecut.clusterize(c, w, labels)

    return call, change


def path_search_case(name, n):
    """A search along a path with differently labeled ends: one nested call per vertex."""
    c, w = path_pair(n)
    labels = np.full(n, -1, np.int8)
    labels[0], labels[-1] = 0, 1
    calls = {
        "find_all_paths_with_labels": armed(lambda: treecut.find_all_paths_with_labels(c, labels, 0)),
        "explore_graph_recursive": armed(lambda: treecut.explore_graph_recursive(c, labels, 0)),
        "find_subgraph_with_labels": armed(lambda: treecut.find_subgraph_with_labels(c, w, labels)),
    }

    def change():
        c.append(n // 2, n + 7)

    return calls[name], change


def informative_case(make_input):
    n, k = 20000, 8
    rng = np.random.default_rng(2)
    points = rng.random((n, 3))
    labels = np.full(n, -1)
    labels[rng.choice(n, 200, replace=False)] = 0
    X = make_input(points, labels)
    c, w = pairgraph.mutual_knn(np.ascontiguousarray(points), k)[:2]

    def change():
        for v in range(0, n, 7):
            c.append(v, (v + 1) % n)
            w.append(v, 0.5)

    def call(arm):
        # The timer starts after the label columns are shuffled, the last Python call before the
        # selection loop.
        shuffle = np.random.shuffle

        def shuffle_then_arm(x):
            shuffle(x)
            arm()

        np.random.shuffle = shuffle_then_arm
        try:
            return pairgraph.informative_edges(X, k, c, w)
        finally:
            np.random.shuffle = shuffle

    return call, change


CASES = {
    "clusterize cut loop, edges out of range": lambda mi: tree_case(200_000, "edge out of range"),
    "clusterize cut loop, cycles": lambda mi: tree_case(200_000, "cycles"),
    "clusterize spreading": lambda mi: spread_case(400_000),
    "find_all_paths_with_labels": lambda mi: path_search_case("find_all_paths_with_labels", 200_000),
    "explore_graph_recursive": lambda mi: path_search_case("explore_graph_recursive", 200_000),
    "find_subgraph_with_labels": lambda mi: path_search_case("find_subgraph_with_labels", 200_000),
    "informative_edges": informative_case,
}
NAMES = {
    "clusterize cut loop, edges out of range": "clusterize",
    "clusterize cut loop, cycles": "clusterize",
    "clusterize spreading": "clusterize",
    "informative_edges": "informative_edges",
}


@pytest.mark.parametrize("case", list(CASES))
def test_change_during_native_loop_is_refused(case, deep_recursion, make_input, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)  # informative_edges may write its matrix file
    error = on_timer(lambda: CASES[case](make_input))
    assert type(error) is RuntimeError
    assert str(error) == f"GraphWrapper changed during {NAMES.get(case, case)}"


def colliding_member(change):
    """A set member that collides with vertex 10: the set's membership test of 10 calls its Python
    __eq__, which runs `change()` the first time.  Returns the member and the list of calls made."""
    changed = []

    class Collides:
        def __hash__(self):
            return hash(10)

        def __eq__(self, other):
            if not changed:
                changed.append(True)
                change()
            return False

    return Collides(), changed


def test_make_labels_refuses_a_change_made_by_the_visited_set():
    # The flood's membership tests call into Python when the visited set holds an object that
    # compares by a Python __eq__: that call changes the wrapper the flood walks.
    c, _ = path_pair(50)
    member, changed = colliding_member(lambda: c.pop(11, 0))
    labels = np.full(50, -1, np.int8)
    with pytest.raises(RuntimeError, match="^GraphWrapper changed during make_labels$"):
        treecut.make_labels(c, 0, 4, {member}, labels)
    assert changed


def test_make_labels_through_a_subclass_follows_the_change():
    # The generic road copies each list when it enters a vertex: a change is simply seen.
    class Sub(TGW):
        pass

    n = 50
    c = Sub(n, 0, n)
    for v in range(1, n):
        c.append(v, v - 1)
        c.append(v - 1, v)

    def cut_11_from_12():  # 11 no longer leads on to 12
        c.pop(11, 1)
        c.pop(12, 0)

    member, changed = colliding_member(cut_11_from_12)
    labels = np.full(n, -1, np.int8)
    treecut.make_labels(c, 0, 4, {member}, labels)
    assert changed
    assert labels.tolist() == [4] * 12 + [-1] * (n - 12)


def test_densegrow_neighbourhoods_shortened_during_compression(monkeypatch):
    # A rebound KDTree hands out a list that Python code keeps; a handler shortens it while the
    # neighbourhoods are copied.  Either the copy was complete by then (the result stands) or the
    # generic passes meet the short list (its IndexError); never a read past the list.
    n, eps = 100_000, 20
    points = np.arange(n, dtype=np.float64).reshape(-1, 1)
    labels = np.full(n, -1, np.int32)
    labels[::1000] = 1
    labels[500::1000] = 2
    lists = [list(range(max(0, i - eps), min(n, i + eps + 1))) for i in range(n)]
    handed_out = []

    class Tree:
        def __init__(self, data):
            pass

        def query_ball_tree(self, other, r):
            return handed_out[0]

    monkeypatch.setattr(densegrow, "KDTree", Tree)
    handed_out[:] = [list(lists)]
    expected = densegrow.semi_supervised_dbscan(points, float(eps), 30, labels, "minkowski", 2)

    def case():
        handed_out[:] = [list(lists)]

        def change():
            del handed_out[0][n // 3:]

        return armed(lambda: densegrow.semi_supervised_dbscan(points, float(eps), 30, labels, "minkowski", 2)), change

    def returned(value):
        assert np.array_equal(value, expected)

    error = on_timer(case, returned)
    assert type(error) is IndexError and str(error) == "list index out of range"
