"""Weighted label propagation over the graph pair (pairgraph_lp)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import interrupt_child
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_lp

wlp = pairgraph_lp.weighted_label_propagation


class Lists:
    """Per-vertex arrays behind `to_numpy`; counts the calls per vertex."""

    def __init__(self, lists, dtype):
        self.lists = lists
        self.dtype = dtype
        self.calls = []

    def to_numpy(self, index):
        self.calls.append(index)
        return np.array(self.lists[index], dtype=self.dtype)


def graph(n, edges):
    """A symmetric pair from (a, b, weight) triples."""
    nbrs = [[] for _ in range(n)]
    wts = [[] for _ in range(n)]
    for a, b, w in edges:
        nbrs[a].append(b)
        wts[a].append(w)
        nbrs[b].append(a)
        wts[b].append(w)
    return Lists(nbrs, np.int64), Lists(wts, np.float32)


def labels(*values):
    return np.array(values, dtype=np.int32)


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)


PATH = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)]


@pytest.mark.parametrize(
    "start, max_iterations, expected, visits",
    [
        # labeled at the low end: one sweep labels everything, the second visits nothing
        (labels(7, -1, -1, -1), 100, [7, 7, 7, 7], [1, 2, 3]),
        (labels(7, -1, -1, -1), 1, [7, 7, 7, 7], [1, 2, 3]),
        # labeled at the high end: one hop per sweep towards lower numbers, three sweeps
        (labels(-1, -1, -1, 7), 100, [7, 7, 7, 7], [0, 1, 2, 0, 1, 0]),
        (labels(-1, -1, -1, 7), 2, [-1, 7, 7, 7], [0, 1, 2, 0, 1]),
        (labels(-1, -1, -1, 7), 0, [-1, -1, -1, 7], []),
    ],
)
def test_path_sweeps(start, max_iterations, expected, visits):
    c, w = graph(4, PATH)
    out = wlp(c, w, start, max_iterations)
    assert out.tolist() == expected
    assert c.calls == visits and w.calls == visits


def test_stop_rule_on_the_largest_change():
    # first sweep: changes 1.0 (no labeled neighbour yet) and 1.0 (total of vertex 2) -> below 1.5
    c, w = graph(4, PATH)
    assert wlp(c, w, labels(-1, -1, -1, 7), tolerance=1.5).tolist() == [-1, -1, 7, 7]
    # a vertex labeled at a later visit changes by 1.0 plus its total: vertex 1 by 1 + 1 = 2
    edges = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 0.5)]
    c, w = graph(4, edges)
    assert wlp(c, w, labels(-1, -1, -1, 7), tolerance=1.5).tolist() == [7, 7, 7, 7]
    c, w = graph(4, edges)
    assert wlp(c, w, labels(-1, -1, -1, 7), tolerance=2.5).tolist() == [-1, 7, 7, 7]


@pytest.mark.parametrize(
    "edges, start, expected",
    [
        # equal totals: the label of the earliest neighbour wins
        ([(0, 1, 1.0), (0, 2, 1.0)], labels(-1, 5, 2), 5),
        ([(0, 2, 1.0), (0, 1, 1.0)], labels(-1, 5, 2), 2),
        # 1/0.5^2 = 4 against three votes of 1
        ([(0, 1, 1.0), (0, 2, 1.0), (0, 3, 1.0), (0, 4, 0.5)], labels(-1, 1, 1, 1, 4), 4),
        # weight 0: infinite vote; an earlier infinite total keeps the tie
        ([(0, 1, 1.0), (0, 2, 0.0)], labels(-1, 1, 2), 2),
        ([(0, 1, 0.0), (0, 2, 0.0)], labels(-1, 1, 2), 1),
        # NaN never wins
        ([(0, 1, np.nan), (0, 2, 1.0)], labels(-1, 1, 2), 2),
        ([(0, 1, np.nan)], labels(-1, 1), -1),
        # every value but -1 is a label and votes, negative ones included
        ([(0, 1, 1.0)], labels(-1, -3), -3),
    ],
)
def test_vote_table(edges, start, expected):
    c, w = graph(len(start), edges)
    out = wlp(c, w, start)
    assert out[0] == expected
    assert out[1:].tolist() == start[1:].tolist()


def test_tolerance_zero_or_nan_runs_every_sweep():
    # vertex 2 is unreachable: it is visited once per sweep
    for tol, iters, sweeps in [(0.0, 7, 7), (0.0, 100, 100), (float("nan"), 5, 5), (-1.0, 3, 3)]:
        c, w = graph(3, [(0, 1, 1.0)])
        out = wlp(c, w, labels(4, -1, -1), iters, tol)
        assert out.tolist() == [4, 4, -1]
        assert c.calls.count(2) == sweeps


def test_defaults_stop_one_sweep_after_the_last_label():
    c, w = graph(3, [(0, 1, 1.0)])
    assert wlp(c, w, labels(4, -1, -1)).tolist() == [4, 4, -1]
    assert c.calls == [1, 2, 2]
    # nothing labeled: two sweeps, nothing changes
    c, w = graph(3, PATH[:2])
    assert wlp(c, w, labels(-1, -1, -1)).tolist() == [-1, -1, -1]
    assert c.calls == [0, 1, 2, 0, 1, 2]
    # everything labeled: one sweep that visits nothing
    c, w = graph(2, [(0, 1, 1.0)])
    assert wlp(c, w, labels(0, 1)).tolist() == [0, 1]
    assert c.calls == []


def test_neighbour_id_uses_low_32_bits():
    c = Lists([[2**32 + 5], [], [], [], [], []], np.int64)
    w = Lists([[1.0]] + [[] for _ in range(5)], np.float32)
    assert wlp(c, w, labels(-1, -1, -1, -1, -1, 9))[0] == 9


def test_result_shares_the_callers_memory():
    c, w = graph(4, PATH)
    start = labels(7, -1, -1, -1)
    out = wlp(c, w, start)
    assert out is not start and type(out) is np.ndarray and out.dtype == np.int32
    assert np.shares_memory(out, start) and start.tolist() == [7, 7, 7, 7]
    out[1] = 11
    assert start[1] == 11
    start[2] = 12
    assert out[2] == 12
    # no sweep at all still returns a new array over the same memory
    out0 = wlp(c, w, start, 0)
    assert out0 is not start and np.shares_memory(out0, start)


def test_labels_written_before_a_failure_stay():
    class Failing(Lists):
        def to_numpy(self, index):
            if index == 2:
                raise KeyError(index)
            return super().to_numpy(index)

    c, w = graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    c = Failing(c.lists, np.int64)
    start = labels(4, -1, -1)
    with pytest.raises(KeyError):
        wlp(c, w, start)
    assert start.tolist() == [4, 4, -1]


def test_strided_arrays_and_pairgraph_wrappers():
    class Strided(Lists):
        def to_numpy(self, index):
            return np.repeat(np.array(self.lists[index], dtype=self.dtype), 2)[::2]

    c, w = graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    assert wlp(Strided(c.lists, np.int64), Strided(w.lists, np.float32), labels(-1, -1, 6)).tolist() == [6, 6, 6]

    gc = pairgraph.GraphWrapper(3, 0, 2, True)
    gw = pairgraph.GraphWrapper(3, 1, 2)
    for a, b, x in [(0, 1, 1.0), (1, 2, 1.0)]:
        gc.append(a, b); gw.append(a, x); gc.append(b, a); gw.append(b, x)
    assert wlp(gc, gw, labels(-1, -1, 6)).tolist() == [6, 6, 6]


def test_module_surface():
    public = sorted(k for k in vars(pairgraph_lp) if not k.startswith("__"))
    assert public == ["np", "weighted_label_propagation"]
    assert wlp.__defaults__ == (100, 0.0001)
    assert wlp.__doc__.splitlines()[0] == (
        "weighted_label_propagation(connections, weights, int[::1] initial_labels, "
        "size_t max_iterations=100, double tolerance=1e-4) -> ndarray")


def test_np_is_looked_up_at_each_call(monkeypatch, numpy_proxy):
    calls = numpy_proxy.used
    monkeypatch.setattr(pairgraph_lp, "np", numpy_proxy)
    c, w = graph(2, [(0, 1, 1.0)])
    assert wlp(c, w, labels(1, -1)).tolist() == [1, 1]
    assert "zeros" in calls and "asarray" in calls


class Returns:
    def __init__(self, value):
        self.value = value

    def to_numpy(self, index):
        return self.value


C1, W1 = graph(2, [(0, 1, 1.0)])
L2 = labels(3, -1)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((C1, W1, None), {}, TypeError, None),
        ((C1, W1, [3, -1]), {}, TypeError, "a bytes-like object is required, not 'list'"),
        ((C1, W1, L2.astype(np.int64)), {}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ((C1, W1, L2.reshape(1, 2)), {}, ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ((C1, W1, labels(3, 0, -1, 0)[::2]), {}, ValueError, "ndarray is not C-contiguous"),
        ((C1, W1, L2, -1), {}, OverflowError, "can't convert negative value to size_t"),
        ((C1, W1, L2, None), {}, TypeError, "an integer is required"),
        ((C1, W1, L2, 1, "x"), {}, TypeError, "must be real number, not str"),
        ((C1, W1, L2, 1, 1e-4, 1), {}, TypeError,
         "weighted_label_propagation() takes at most 5 positional arguments (6 given)"),
        ((), {"connections": 1, "weights": 2}, TypeError,
         "weighted_label_propagation() takes at least 3 positional arguments (2 given)"),
        ((Returns([1]), W1, labels(3, -1)), {}, TypeError, None),
        ((Returns(np.array([1.0])), W1, labels(3, -1)), {}, ValueError, None),
        ((C1, Returns(np.array([1.0])), labels(3, -1)), {}, ValueError, None),
        ((C1, Returns(np.zeros((1, 1), np.float32)), labels(3, -1)), {}, ValueError, None),
        ((object(), W1, labels(3, -1)), {}, AttributeError, None),
        # ids outside the label array and missing weights are refused instead of being read
        ((Returns(np.array([2], np.int64)), W1, labels(3, -1)), {}, IndexError, "out of range"),
        ((Returns(np.array([-1], np.int64)), W1, labels(3, -1)), {}, IndexError, "out of range"),
        ((C1, Returns(np.zeros(0, np.float32)), labels(3, -1)), {}, IndexError, "weights"),
    ],
)
def test_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        wlp(*args, **kwargs)
    if message is not None:
        assert message in str(e.value)


def test_readonly_labels_are_refused_untouched():
    start = labels(3, -1)
    start.setflags(write=False)
    with pytest.raises(ValueError, match="buffer source array is read-only"):
        wlp(C1, W1, start)
    assert start.tolist() == [3, -1]


def test_unaligned_label_memory():
    raw = bytearray(4 * 4 + 1)
    start = np.frombuffer(raw, dtype=np.int32, count=4, offset=1)
    start[:] = [-1, -1, -1, 7]
    c, w = graph(4, PATH)
    out = wlp(c, w, start)
    assert out.tolist() == [7, 7, 7, 7] and np.shares_memory(out, start)


def test_nothing_to_visit_ends_the_run_whatever_the_limit():
    # with every vertex labeled no sweep can change anything: the largest limit returns at once
    c, w = graph(3, [(0, 1, 1.0)])
    assert wlp(c, w, labels(1, 2, 3), 2**64 - 1, 0.0).tolist() == [1, 2, 3]
    assert c.calls == []


# ---- pairgraph's own wrappers: storage read directly, the same as through to_numpy ----------------


class SubWrapper(pairgraph.GraphWrapper):
    """Not the exact type: every row is fetched by a to_numpy call."""


def wrapper_pair(cls, nbrs, wts, counts=None):
    n_c, n_w = counts or (len(nbrs), len(wts))
    c = cls(n_c, 0, 8, True)
    w = cls(n_w, 1, 8)
    for i, row in enumerate(nbrs[:n_c]):
        for v in row:
            c.append(i, v)
    for i, row in enumerate(wts[:n_w]):
        for x in row:
            w.append(i, x)
    return c, w


def random_case(rng):
    """A random graph (directed, repeated and self entries, ids with high bits set), weights with zeros
    and NaN, and labels where -1 is unlabeled and every other value votes."""
    n = int(rng.integers(1, 40))
    nbrs, wts = [], []
    for i in range(n):
        row = rng.integers(0, n, int(rng.integers(0, 6))).tolist()
        row = [v + 2**32 if rng.random() < 0.1 else v for v in row]
        nbrs.append(row)
        wts.append(rng.choice([0.5, 1.0, 2.0, 3.0, 0.0, np.nan], len(row), p=[.3, .3, .2, .1, .05, .05]).tolist())
    labels = np.where(rng.random(n) < 0.15, rng.choice([0, 1, 2, -3], n), -1).astype(np.int32)
    return nbrs, wts, labels


def outcome(c, w, labels, *args):
    start = labels.copy()
    try:
        out = wlp(c, w, start, *args)
        assert np.shares_memory(out, start)
        return None, start.tolist()
    except Exception as e:  # the same exception, with the same labels written before it
        return (type(e), str(e)), start.tolist()


@pytest.mark.parametrize("args", [(), (1,), (3, 0.0), (100, 2.5), (7, float("nan"))])
def test_storage_path_matches_the_generic_path(args, monkeypatch, numpy_proxy):
    rng = np.random.default_rng(len(args) * 11 + 5)
    for _ in range(60):
        nbrs, wts, labels = random_case(rng)
        direct = outcome(*wrapper_pair(pairgraph.GraphWrapper, nbrs, wts), labels, *args)
        by_call = outcome(*wrapper_pair(SubWrapper, nbrs, wts), labels, *args)
        with monkeypatch.context() as m:  # pairgraph's np rebound: its to_numpy goes through Python
            m.setattr(pairgraph, "np", numpy_proxy)
            rebound = outcome(*wrapper_pair(pairgraph.GraphWrapper, nbrs, wts), labels, *args)
        assert direct == by_call == rebound
    assert "empty" in numpy_proxy.used


@pytest.mark.parametrize(
    "counts, cut_weights, message",
    [
        ((3, 4), False, "Invalid array index"),  # the connection wrapper holds fewer vertices
        ((4, 2), False, "Invalid array index"),  # the weight wrapper holds fewer vertices
        ((4, 4), True, "weights of vertex 3"),  # a labeled neighbour without a weight
    ],
)
def test_storage_path_failures_match(counts, cut_weights, message):
    nbrs = [[1], [0, 2], [1, 3], [2, 0]]
    wts = [[1.0], [1.0, 1.0], [1.0, 1.0], [1.0] if cut_weights else [1.0, 1.0]]
    labels = np.array([5, -1, -1, -1], np.int32)
    direct = outcome(*wrapper_pair(pairgraph.GraphWrapper, nbrs, wts, counts), labels)
    by_call = outcome(*wrapper_pair(SubWrapper, nbrs, wts, counts), labels)
    assert direct == by_call
    assert message in direct[0][1] and direct[0][0] is IndexError
    assert direct[1][:2] == [5, 5]  # labels written before the failure stay


def test_wrappers_of_another_element_kind_take_the_generic_path():
    c, w = wrapper_pair(pairgraph.GraphWrapper, [[1], [0]], [[1.0], [1.0]])
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        wlp(w, c, labels(1, -1))
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        wlp(c, c, labels(1, -1))


def test_ctrl_c_stops_endless_sweeps():
    # no sweep ever reaches vertex 2 and the tolerance never stops the run: only the signal poll of the
    # sweep loop can end it (the wrappers run no Python code of their own)
    done = interrupt_child("""
        import numpy as np
        from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_lp
        class Sub(pairgraph.GraphWrapper):
            pass
        c, w = Sub(3, 0, 1), Sub(3, 1, 1)
        c.append(0, 1); c.append(1, 0); w.append(0, 1.0); w.append(1, 1.0)
        labels = watched = np.array([1, -1, -1], np.int32)
        held = sys.getrefcount(watched)
        endless = 2**64 - 1
        print("ready", flush=True)
        try:
            pairgraph_lp.weighted_label_propagation(c, w, labels, endless, 0.0)
        except KeyboardInterrupt:
            print("interrupted", labels.tolist())
    """)
    assert done == (0, "interrupted [1, 1, -1]\n", "")


@pytest.mark.parametrize(
    "disturb",
    [
        "pairgraph.GraphWrapper = type('Sub', (pairgraph.GraphWrapper,), {})",
        "pairgraph.GraphWrapper = None",
        "del pairgraph.GraphWrapper",
        "del sys.modules[pairgraph.__name__]",
    ],
)
def test_finding_pairgraphs_type_survives_a_disturbed_module(disturb):
    # run apart, so that the first use of the wrappers' type happens while pairgraph's module
    # attribute (or its entry in sys.modules) does not lead to it: the call still gives the same
    # labels, and once the module is restored the type is found
    code = f"""
        import sys, numpy as np
        from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_lp
        c, w = pairgraph.GraphWrapper(4, 0, 2, True), pairgraph.GraphWrapper(4, 1, 2)
        for a, b in [(0, 1), (1, 2), (2, 3)]:
            c.append(a, b); c.append(b, a); w.append(a, 1.0); w.append(b, 1.0)
        saved, entry = pairgraph.GraphWrapper, sys.modules[pairgraph.__name__]
        {disturb}
        first = pairgraph_lp.weighted_label_propagation(c, w, np.array([-1, -1, -1, 7], np.int32)).tolist()
        pairgraph.GraphWrapper, sys.modules[pairgraph.__name__] = saved, entry
        again = pairgraph_lp.weighted_label_propagation(c, w, np.array([-1, -1, -1, 7], np.int32)).tolist()
        print(first, again)
    """
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[7, 7, 7, 7] [7, 7, 7, 7]\n", "")
