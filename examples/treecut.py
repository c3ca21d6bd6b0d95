"""The spanning-tree method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed); the rest are labeled by
prim_mst (minimum spanning tree of the points) -> clusterize (cut the heaviest edges between
differently labeled points, then spread each label over what stays connected to it).
Prints the accuracy on the unlabeled points and the time of both.
"""
import sys
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.semi_supervised import LabelSpreading

from morvane_beta.algorithms.src.algorithm1.binaries import treecut

SEED = 0
LABELED_FRACTION = 0.10
K = 10  # neighbours of LabelSpreading's knn kernel


def spanning_tree_labels(points, labels):
    """Runs the method and returns the int8 labels (-1 where no label arrived)."""
    connections, weights = treecut.prim_mst(points)
    _, _, new_labels = treecut.clusterize(connections, weights, labels)
    return new_labels


def main():
    digits = load_digits()
    points = np.ascontiguousarray(digits.data, dtype=np.float64)
    truth = digits.target.astype(np.int8)
    rng = np.random.default_rng(SEED)
    labels = np.full(len(points), -1, dtype=np.int8)
    chosen = rng.choice(len(points), int(round(LABELED_FRACTION * len(points))), replace=False)
    labels[chosen] = truth[chosen]
    unlabeled = labels == -1
    # label paths may run through long chains of unlabeled points; each step is one nested call
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10 * len(points)))

    t0 = time.perf_counter()
    ours = spanning_tree_labels(points, labels)
    t_ours = time.perf_counter() - t0

    t0 = time.perf_counter()
    model = LabelSpreading(kernel="knn", n_neighbors=K).fit(points, labels.astype(np.int32))
    t_theirs = time.perf_counter() - t0
    theirs = model.transduction_

    print(f"digits: {len(points)} points, {points.shape[1]} features, "
          f"{int((~unlabeled).sum())} labeled (seed {SEED})")
    print(f"spanning-tree method     : accuracy {np.mean(ours[unlabeled] == truth[unlabeled]):.4f}  "
          f"time {t_ours:.3f} s")
    print(f"LabelSpreading (knn, {K}): accuracy {np.mean(theirs[unlabeled] == truth[unlabeled]):.4f}  "
          f"time {t_theirs:.3f} s")


if __name__ == "__main__":
    main()
