"""Tests of the cluster merging and noise relabelling module `postprocess`."""

import numpy as np
import pytest
from sklearn.metrics import DistanceMetric
from helpers import MyStr, i32, line, unaligned

from morvane_beta.algorithms.src.algorithm3.binaries import postprocess

dpp = postprocess.densegrow_postprocess


def reference(points, labels, metric="minkowski", p=2):
    """Plain Python on a copy of `labels`: centroids, merges into the nearest labeled centroid,
    centroids again, then each noise point to its nearest centroid."""
    labels = labels.copy()
    dm = DistanceMetric.get_metric(metric, p=p) if metric == "minkowski" else DistanceMetric.get_metric(metric)

    def table():
        out = {}
        for value in np.unique(labels):
            if value != -1:
                out[int(value)] = np.mean(np.array(points)[labels == value], axis=0)
        return out

    first = table()
    for label, current in first.items():
        if label > -2:
            continue
        best, closest = float("inf"), -1
        for lbl, compared in first.items():
            if lbl < -1:
                continue
            dist = dm.pairwise([compared], [current])[0][0]
            if dist < best:
                best, closest = dist, lbl
        labels[labels == label] = closest
    second = table()
    for i in range(points.shape[0]):
        if labels[i] == -1:
            best, chosen = float("inf"), -1
            for lbl, centroid in second.items():
                dist = dm.pairwise([centroid], [points[i]])[0][0]
                if dist < best:
                    best, chosen = dist, lbl
            labels[i] = chosen
    return labels


def random_problem(seed, n=400, d=3):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n, d)) * rng.uniform(0.5, 5, size=d)
    labels = rng.choice([-1, -1, -2, -3, -4, -5, -9, 0, 1, 2, 7], size=n).astype(np.int32)
    return points, labels


# ---------------------------------------------------------------------------
# Module set-up

def test_module_bindings_and_function_object():
    names = [k for k in vars(postprocess) if not k.startswith("__")]
    assert names == ["np", "DistanceMetric", "densegrow_postprocess"]
    assert postprocess.np is np and postprocess.DistanceMetric is DistanceMetric
    assert dpp.__doc__ == "densegrow_postprocess(double[:, ::1] points, ndarray labels, str metric='minkowski', int p=2)"
    assert dpp.__defaults__ == ("minkowski", 2)


# ---------------------------------------------------------------------------
# Worked examples

@pytest.mark.parametrize(
    "xs, labels, expected",
    [
        # nothing below -1 and no noise: unchanged
        ((0, 1, 5, 6), (0, 0, 1, 1), (0, 0, 1, 1)),
        # cluster -2 at 2.0: 1.0 from label 3's centroid, 2.0 from label 0's: becomes 3
        ((0, 3, 2, 2), (0, 3, -2, -2), (0, 3, 3, 3)),
        # at equal distances the smaller label wins
        ((0, 3, 1.5), (0, 3, -2), (0, 3, 0)),
        # both nearest to 4, the second measured against label 4's centroid from the first table
        # (after merging -3, label 4's centroid would be -3 and cluster -2 would go to 7)
        ((0, 10, -4, -4, -4, 4.9), (4, 7, -3, -3, -3, -2), (4, 7, 4, 4, 4, 4)),
        # no labeled cluster: every unlabeled cluster becomes -1, and nothing can relabel noise
        ((0, 1, 2, 3), (-2, -3, -1, -3), (-1, -1, -1, -1)),
        # all noise: unchanged
        ((0, 1, 2), (-1, -1, -1), (-1, -1, -1)),
        # noise goes to the nearest centroid of the second table; ties to the smaller label
        ((0, 10, 4, 6, 5), (0, 1, -1, -1, -1), (0, 1, 0, 1, 0)),
        # the second table counts merged clusters: label 0's centroid moves to -3, so 3.6 goes to 1
        ((0, 10, -6, 3.6), (0, 1, -2, -1), (0, 1, 0, 1)),
        # points of a merged-away cluster that found no candidate are relabelled as noise
        ((0, 1), (-2, -1), (-1, -1)),
    ],
)
def test_worked_examples(xs, labels, expected):
    points, lab = line(*xs), i32(*labels)
    out = dpp(points, lab)
    assert out is lab
    assert lab.tolist() == list(expected)


# Euclidean picks label 0 (1.414 < 1.45), Manhattan picks label 1 (1.45 < 2).
METRIC_POINTS = np.array([[0, 0], [2.45, 1], [1, 1]], dtype=np.float64)


@pytest.mark.parametrize(
    "metric, p, expected",
    [
        ("minkowski", 2, [0, 1, 0]),
        ("euclidean", 2, [0, 1, 0]),
        ("euclidean", 1, [0, 1, 0]),  # p ignored
        ("minkowski", 1, [0, 1, 1]),  # Manhattan
        ("manhattan", 7, [0, 1, 1]),
    ],
)
def test_metrics(metric, p, expected):
    for labels in (i32(0, 1, -2), i32(0, 1, -1)):  # the merge and the noise pass alike
        assert dpp(METRIC_POINTS, labels, metric, p).tolist() == expected


def test_defaults_are_euclidean():
    assert dpp(METRIC_POINTS, i32(0, 1, -2)).tolist() == [0, 1, 0]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("metric, p", [("minkowski", 2), ("minkowski", 1), ("chebyshev", 2), ("minkowski", 3)])
def test_matches_reference_on_random_data(seed, metric, p):
    points, labels = random_problem(seed)
    expected = reference(points, labels, metric, p)
    out = dpp(points, labels, metric, p)
    assert out is labels and labels.tolist() == expected.tolist()
    assert labels.min() >= -1


@pytest.mark.parametrize("step, expected_store", [
    (2, [0, 99, 3, 99, 3, 99, 3, 99]),
    (-2, [99, 3, 99, 3, 99, 3, 99, 0]),
])
def test_strided_labels_written_in_place(step, expected_store):
    store = np.full(8, 99, np.int32)
    labels = store[::step]
    labels[:] = (0, 3, -2, -1)
    assert dpp(line(0, 3, 2, 2.9), labels) is labels
    assert store.tolist() == expected_store


def test_unaligned_points_and_labels():
    points, labels = random_problem(40, n=200)
    expected = reference(points, labels)
    out = dpp(unaligned(points, np.float64), unaligned(labels, np.int32))
    assert out.tolist() == expected.tolist()


def test_infinite_distance_is_never_taken():
    # coordinates whose squared differences overflow: every distance is infinite
    points = np.array([[1e300], [-1e300], [1e300]])
    assert dpp(points, i32(0, -2, -1)).tolist() == [0, -1, 0]


# ---------------------------------------------------------------------------
# Names looked up in the module namespace

class MetricSpy:
    """Stands in for DistanceMetric and records every call."""

    calls = []

    @classmethod
    def get_metric(cls, *args, **kwargs):
        cls.calls.append(("get_metric", args, kwargs))
        return PairwiseSpy(DistanceMetric.get_metric(*args, **kwargs), cls.calls)


class PairwiseSpy:
    def __init__(self, inner, calls, fail_at=None):
        self.inner, self.calls, self.fail_at = inner, calls, fail_at

    def pairwise(self, X, Y):
        self.calls.append(("pairwise", X, Y))
        if self.fail_at is not None and sum(c[0] == "pairwise" for c in self.calls) == self.fail_at:
            raise ArithmeticError("pairwise failed")
        return self.inner.pairwise(X, Y)


@pytest.mark.parametrize(
    "metric, p, expected_call",
    [
        ("minkowski", 2, ("get_metric", ("minkowski",), {"p": 2})),
        ("minkowski", 1, ("get_metric", ("minkowski",), {"p": 1})),
        ("euclidean", 5, ("get_metric", ("euclidean",), {})),
    ],
)
def test_spy_over_distance_metric(monkeypatch, metric, p, expected_call):
    MetricSpy.calls = []
    monkeypatch.setattr(postprocess, "DistanceMetric", MetricSpy)
    # labels 0 (x=0) and 2 (x=4); cluster -2 at 1; noise at 3
    out = dpp(line(0, 4, 1, 3), i32(0, 2, -2, -1), metric, p)
    assert out.tolist() == [0, 2, 0, 2]
    assert MetricSpy.calls[0] == expected_call
    pairs = [(c[1], c[2]) for c in MetricSpy.calls[1:]]
    assert all(c[0] == "pairwise" for c in MetricSpy.calls[1:])
    # one call per (unlabeled cluster, labeled cluster), then one per (noise point, label)
    assert len(pairs) == 4
    for X, Y in pairs:
        assert type(X) is list and type(Y) is list and len(X) == len(Y) == 1
    got = [(float(np.asarray(X[0])[0]), float(np.asarray(Y[0])[0])) for X, Y in pairs]
    # candidate's centroid first, the cluster's centroid (or the noise point's row) second;
    # the noise pass measures against the second table, where label 0's centroid is 0.5
    assert got == [(0.0, 1.0), (4.0, 1.0), (0.5, 3.0), (4.0, 3.0)]


@pytest.mark.parametrize("seed", range(3))
def test_generic_path_equals_native_path(monkeypatch, seed):
    points, labels = random_problem(seed + 30, n=300)
    native = dpp(points, labels.copy())
    MetricSpy.calls = []
    monkeypatch.setattr(postprocess, "DistanceMetric", MetricSpy)
    generic = dpp(points, labels.copy())
    assert generic.tolist() == native.tolist()
    assert len(MetricSpy.calls) > 1


def test_error_in_merging_keeps_earlier_merges(monkeypatch):
    class FailingMetric:
        calls = []

        @classmethod
        def get_metric(cls, *args, **kwargs):
            return PairwiseSpy(DistanceMetric.get_metric(*args, **kwargs), cls.calls, fail_at=3)

    monkeypatch.setattr(postprocess, "DistanceMetric", FailingMetric)
    labels = i32(0, 5, -3, -2, -1)
    # -3 (first in ascending order) is measured against 0 and 5 and merged; the third call fails
    with pytest.raises(ArithmeticError, match="pairwise failed"):
        dpp(line(0, 10, 1, 9, 3), labels)
    assert labels.tolist() == [0, 5, 0, -2, -1]


@pytest.mark.parametrize("spy", [False, True])
@pytest.mark.parametrize(
    "xs, labels, after",
    [
        # NaN centroid of cluster -2: -3 is merged first, then pairwise refuses the NaN input
        ((0, 10, 1, np.nan), (0, 7, -3, -2), [0, 7, 0, -2]),
        # NaN noise point: the merge is done, the noise pass stops at the NaN row
        ((0, 10, 1, np.nan, 9), (0, 5, -2, -1, -1), [0, 5, 0, -1, -1]),
    ],
)
def test_non_finite_input_fails_after_the_same_writes(monkeypatch, spy, xs, labels, after):
    if spy:
        MetricSpy.calls = []
        monkeypatch.setattr(postprocess, "DistanceMetric", MetricSpy)
    lab = i32(*labels)
    with pytest.raises(ValueError):
        dpp(line(*xs), lab)
    assert lab.tolist() == after


def test_np_looked_up_in_module_namespace(monkeypatch, numpy_proxy):
    proxy = numpy_proxy
    monkeypatch.setattr(postprocess, "np", proxy)
    labels = i32(0, 3, -2, -2)
    assert dpp(line(0, 3, 2, 2), labels).tolist() == [0, 3, 3, 3]
    assert {"unique", "array", "mean"} <= set(proxy.used)


class LoggingLabels(np.ndarray):
    """A label array subclass that records the comparisons and masked assignments made on it."""

    def __eq__(self, other):
        self.log.append(("==", int(other)))
        return super().__eq__(other)

    def __setitem__(self, key, value):
        self.log.append(("set", int(value)))
        super().__setitem__(key, value)


def test_label_subclass_sees_the_masked_assignments():
    labels = i32(0, 3, -2, -2, -1).view(LoggingLabels)
    labels.log = []
    assert dpp(line(0, 3, 2, 2, 1), labels) is labels
    assert np.asarray(labels).tolist() == [0, 3, 3, 3, 0]
    # first table (0, 3, -2), the merge of -2 into 3, second table (0, 3); the noise pass writes directly
    assert labels.log == [("==", -2), ("==", 0), ("==", 3), ("==", -2), ("set", 3), ("==", 0), ("==", 3)]


@pytest.mark.parametrize("spy", [False, True])
@pytest.mark.parametrize("labels", [(0, 1, -2, -3), (0, 1, -1, -1)])
def test_points_without_columns_fail_at_the_first_pair(monkeypatch, spy, labels):
    if spy:
        MetricSpy.calls = []
        monkeypatch.setattr(postprocess, "DistanceMetric", MetricSpy)
    lab = i32(*labels)
    with pytest.raises(ValueError, match=r"shape=\(1, 0\)"):
        dpp(np.zeros((4, 0)), lab)
    assert lab.tolist() == list(labels)


# ---------------------------------------------------------------------------
# Entry tests and failures

P3 = line(0, 1, 2)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((P3,), {}, TypeError, "densegrow_postprocess() takes at least 2 positional arguments (1 given)"),
        ((P3, i32(0, -1, -2), "minkowski", 2, 0), {}, TypeError,
         "densegrow_postprocess() takes at most 4 positional arguments (5 given)"),
        ((P3, i32(0, -1, -2)), dict(metrc="x"), TypeError,
         "densegrow_postprocess() got an unexpected keyword argument 'metrc'"),
        ((P3, np.zeros(3, np.int64), 1), {}, TypeError,
         "Argument 'metric' has incorrect type (expected str, got int)"),
        ((P3, i32(0, -1, -2), MyStr("minkowski")), {}, TypeError,
         "Argument 'metric' has incorrect type (expected str, got MyStr)"),
        ((P3, np.zeros(3, np.int64), "m", 2**40), {}, OverflowError, "value too large to convert to int"),
        ((P3, np.zeros(3, np.int64)), {}, ValueError, "Buffer dtype mismatch, expected 'int32_t' but got 'long'"),
        ((P3, np.zeros((3, 1), np.int32)), {}, ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ((P3, [0, -1, -2]), {}, TypeError,
         "Argument 'labels' has incorrect type (expected numpy.ndarray, got list)"),
        ((P3.astype(np.float32), i32(0, -1, -2)), {}, ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ((np.asfortranarray(np.zeros((3, 2))), i32(0, -1, -2)), {}, ValueError, "ndarray is not C-contiguous"),
    ],
)
def test_entry_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        dpp(*args, **kwargs)
    assert str(info.value) == message


def test_read_only_labels_refused():
    labels = i32(0, -1, -2)
    labels.flags.writeable = False
    with pytest.raises(ValueError, match="buffer source array is read-only"):
        dpp(P3, labels)


@pytest.mark.parametrize(
    "points, labels, metric, p, exc",
    [
        (None, i32(0, -1, -2), "minkowski", 2, TypeError),
        (P3, None, "minkowski", 2, TypeError),
        (P3, i32(0, -1, -2), "no-such-metric", 2, ValueError),
        (P3, i32(0, -1, -2), "minkowski", 0, ValueError),
        (P3, i32(0, -1, -2), None, 2, ValueError),
        # not one entry per point, and a value other than -1 present: NumPy's IndexError
        (P3, i32(0, -1, -2, -2), "minkowski", 2, IndexError),
        (P3, i32(0, -2), "minkowski", 2, IndexError),
    ],
)
def test_failures_leave_labels_unchanged(points, labels, metric, p, exc):
    before = None if labels is None else labels.copy()
    with pytest.raises(exc):
        dpp(points, labels, metric, p)
    if labels is not None:
        assert labels.tolist() == before.tolist()


@pytest.mark.parametrize("labels", [i32(-1, -1), i32(-1, -1, -1, -1)])
def test_all_noise_of_another_length_is_returned_unchanged(labels):
    before = labels.tolist()
    assert dpp(P3, labels) is labels and labels.tolist() == before
