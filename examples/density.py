"""The seeded density method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed). The method runs
semi_supervised_dbscan (clusters grown from the labeled points first, then from unlabeled core
points) and then densegrow_postprocess (unlabeled clusters merged into the nearest labeled
cluster, noise given the nearest cluster's label). eps is the median distance of a point to its
MIN_SAMPLES-th nearest neighbour (itself included); choosing it is counted in the method's time.
Prints the accuracy on the unlabeled points and the time of both methods (best of three runs).
"""
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.semi_supervised import LabelSpreading

from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

SEED = 0
MIN_SAMPLES = 5
LABELED_FRACTION = 0.10


def density_labels(points, labels, min_samples):
    """eps from the data, then the two steps of the density method; returns the int32 labels."""
    sq = np.einsum("ij,ij->i", points, points)
    d2 = np.maximum(sq[:, None] + sq[None, :] - 2.0 * points @ points.T, 0.0)
    eps = float(np.sqrt(np.median(np.partition(d2, min_samples - 1, axis=1)[:, min_samples - 1])))
    clusters = densegrow.semi_supervised_dbscan(points, eps, min_samples, labels, "minkowski", 2)
    return postprocess.densegrow_postprocess(points, clusters), eps


def best_time(fn, repeats=3):
    """The shortest of a few runs (the first pays for warm-up) and the last result."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    digits = load_digits()
    points = np.ascontiguousarray(digits.data, dtype=np.float64)
    truth = digits.target.astype(np.int32)
    rng = np.random.default_rng(SEED)
    labels = np.full(len(points), -1, dtype=np.int32)
    chosen = rng.choice(len(points), int(round(LABELED_FRACTION * len(points))), replace=False)
    labels[chosen] = truth[chosen]
    unlabeled = labels == -1

    t_ours, (ours, eps) = best_time(lambda: density_labels(points, labels, MIN_SAMPLES))
    t_theirs, theirs = best_time(
        lambda: LabelSpreading(kernel="knn", n_neighbors=10).fit(points, labels).transduction_)

    print(f"digits: {len(points)} points, {points.shape[1]} features, "
          f"{int((~unlabeled).sum())} labeled (seed {SEED}), min_samples={MIN_SAMPLES}, eps={eps:.3f}")
    print(f"seeded density method    : accuracy {np.mean(ours[unlabeled] == truth[unlabeled]):.4f}  "
          f"time {t_ours:.3f} s")
    print(f"LabelSpreading (knn, 10) : accuracy {np.mean(theirs[unlabeled] == truth[unlabeled]):.4f}  "
          f"time {t_theirs:.3f} s")


if __name__ == "__main__":
    main()
