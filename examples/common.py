"""What the example runs share: the partly labeled digits data, the comparison with scikit-learn's
LabelSpreading, and `AlgorithmInput`, the one input object that the examples, the tests and the
benchmarks hand to the mutual-neighbour functions."""
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.semi_supervised import LabelSpreading

SEED = 0
LABELED_FRACTION = 0.10
NEIGHBOURS = 10  # LabelSpreading(kernel="knn", n_neighbors=10)


class AlgorithmInput:
    """The input object the mutual-neighbour functions read.

    `AlgorithmInput(points, labels)`: `points` one row a point, `labels` one integer per point with
    -1 for an unlabeled point. Exposes what `informative_edges`,
    `create_pairwise_distance_matrix` and `find_connected_components` read:
    `data` (the points as C-contiguous float32 rows), `n` (the number of points), `labeled_indices`
    (int64 indices of the points whose label is 0 or more, ascending), `labeled_count` (their number)
    and `get_labeled()` (the labeled rows of `data`, in the order of `labeled_indices`); also keeps
    `labels` as int64.
    """

    def __init__(self, points, labels):
        self.data = np.ascontiguousarray(points, dtype=np.float32)
        self.labels = np.asarray(labels, dtype=np.int64)
        self.n = int(self.data.shape[0])
        self.labeled_indices = np.flatnonzero(self.labels >= 0).astype(np.int64)
        self.labeled_count = int(self.labeled_indices.shape[0])

    def get_labeled(self):
        return self.data[self.labeled_indices]


def partly_labeled_digits(label_dtype):
    """scikit-learn's handwritten digits as float64 points, the true classes, and a label array of
    `label_dtype` in which a fixed 10% of the points keep their class and the rest hold -1."""
    digits = load_digits()
    points = np.ascontiguousarray(digits.data, dtype=np.float64)
    truth = digits.target.astype(label_dtype)
    rng = np.random.default_rng(SEED)
    labels = np.full(len(points), -1, dtype=label_dtype)
    chosen = rng.choice(len(points), int(round(LABELED_FRACTION * len(points))), replace=False)
    labels[chosen] = truth[chosen]
    return points, truth, labels


def best_time(fn, repeats=3):
    """The shortest of a few runs (the first pays for warm-up) and the last result."""
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def compare(name, method, points, truth, labels, details=""):
    """Times `method()` and LabelSpreading on the same data and prints both accuracies on the
    unlabeled points."""
    unlabeled = labels == -1
    t_ours, ours = best_time(method)
    t_theirs, theirs = best_time(
        lambda: LabelSpreading(kernel="knn", n_neighbors=NEIGHBOURS).fit(points, labels.astype(np.int32)).transduction_)
    print(f"digits: {len(points)} points, {points.shape[1]} features, "
          f"{int((~unlabeled).sum())} labeled (seed {SEED}){details}")
    for label, got, t in ((name, ours, t_ours), (f"LabelSpreading (knn, {NEIGHBOURS})", theirs, t_theirs)):
        print(f"{label:<25}: accuracy {np.mean(got[unlabeled] == truth[unlabeled]):.4f}  time {t:.3f} s")
