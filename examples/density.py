"""The seeded density method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed). The method runs
semi_supervised_dbscan (clusters grown from the labeled points first, then from unlabeled core
points) and then densegrow_postprocess (unlabeled clusters merged into the nearest labeled
cluster, noise given the nearest cluster's label). eps is the median distance of a point to its
MIN_SAMPLES-th nearest neighbour (itself included); choosing it is counted in the method's time.
Prints the accuracy on the unlabeled points and the time of both methods.
"""
import numpy as np

from common import compare, partly_labeled_digits
from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

MIN_SAMPLES = 5


def density_eps(points, min_samples):
    """The median distance of a point to its min_samples-th nearest neighbour (itself included)."""
    sq = np.einsum("ij,ij->i", points, points)
    d2 = np.maximum(sq[:, None] + sq[None, :] - 2.0 * points @ points.T, 0.0)
    return float(np.sqrt(np.median(np.partition(d2, min_samples - 1, axis=1)[:, min_samples - 1])))


def density_labels(points, labels, min_samples):
    """eps from the data, then the two steps of the density method; returns the int32 labels."""
    eps = density_eps(points, min_samples)
    clusters = densegrow.semi_supervised_dbscan(points, eps, min_samples, labels, "minkowski", 2)
    return postprocess.densegrow_postprocess(points, clusters)


def main():
    points, truth, labels = partly_labeled_digits(np.int32)
    compare("seeded density method", lambda: density_labels(points, labels, MIN_SAMPLES), points, truth, labels,
            f", min_samples={MIN_SAMPLES}, eps={density_eps(points, MIN_SAMPLES):.3f}")


if __name__ == "__main__":
    main()
