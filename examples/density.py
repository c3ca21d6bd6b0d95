"""The seeded density method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed). The method runs
semi_supervised_dbscan (clusters grown from the labeled points first, then from unlabeled core
points) and then densegrow_postprocess (unlabeled clusters merged into the nearest labeled
cluster, noise given the nearest cluster's label). eps is chosen from a nearest-neighbour query
(see density_eps); choosing it is counted in the method's time. Prints the share of points left as
noise and the share of the largest cluster before post-processing (the signs of a bad eps), then
the accuracy on the unlabeled points and the time of both methods.
"""
import numpy as np
from scipy.spatial import KDTree

from common import compare, partly_labeled_digits
from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

MIN_SAMPLES = 5


def density_eps(points, min_samples):
    """The median distance of a point to its min_samples-th nearest neighbour (itself included).

    One k-d tree query of min_samples neighbours per point: memory grows with n x min_samples, not
    with n x n.

    A rule of thumb, not a guarantee. The density method's accuracy falls off a cliff when eps grows
    past the gap between the classes: one labeled cluster then swallows the points of other classes.
    On scikit-learn's breast_cancer (features standardised, 10% labeled drawn with
    np.random.default_rng(0), min_samples 5) this rule gives eps 2.55 and lands on the wrong side:
    the cluster of class 0 (37% of the data) grows over 63% of the points and the accuracy on the
    unlabeled points is 46%. Half that eps leaves 88%
    of the points as noise, which densegrow_postprocess gives the nearest cluster's label, and the
    accuracy is 94%. Look at the two shares this example prints: a largest cluster bigger than any
    class you expect means eps is too large; try half of it.
    """
    distances, _ = KDTree(points).query(points, k=min_samples, workers=-1)
    return float(np.median(distances[:, min_samples - 1]))


def shares(clusters):
    """The share of points left as noise (-1) and the share of the largest cluster (noise apart)."""
    noise = float(np.mean(clusters == -1))
    _, counts = np.unique(clusters[clusters != -1], return_counts=True)
    largest = counts.max() / len(clusters) if len(counts) else 0.0
    return noise, float(largest)


def density_labels(points, labels, min_samples, eps=None):
    """eps from the data unless given, then the two steps of the density method; returns the int32
    labels."""
    if eps is None:
        eps = density_eps(points, min_samples)
    clusters = densegrow.semi_supervised_dbscan(points, eps, min_samples, labels, "minkowski", 2)
    return postprocess.densegrow_postprocess(points, clusters)


def main():
    points, truth, labels = partly_labeled_digits(np.int32)
    eps = density_eps(points, MIN_SAMPLES)
    noise, largest = shares(densegrow.semi_supervised_dbscan(points, eps, MIN_SAMPLES, labels, "minkowski", 2))
    print(f"before post-processing: {noise:.1%} of the points are noise, the largest cluster holds {largest:.1%}")
    compare("seeded density method", lambda: density_labels(points, labels, MIN_SAMPLES), points, truth, labels,
            f", min_samples={MIN_SAMPLES}, eps={eps:.3f}")


if __name__ == "__main__":
    main()
