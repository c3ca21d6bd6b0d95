"""The mutual-neighbour method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed); the rest are labeled by the road
mutual_knn -> informative_edges -> find_connected_components -> connect_unlabeled ->
weighted_label_propagation. Prints the accuracy on the unlabeled points and the time of both.
"""
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.semi_supervised import LabelSpreading

from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp

SEED = 0
K = 10
LABELED_FRACTION = 0.10


class AlgorithmInput:
    """The input object the method reads: points as float32, the labeled rows and their indices."""

    def __init__(self, points, labels):
        self.data = np.ascontiguousarray(points, dtype=np.float32)
        self.n = len(points)
        self.labeled_indices = np.flatnonzero(labels != -1).astype(np.int64)
        self.labeled_count = len(self.labeled_indices)

    def get_labeled(self):
        return self.data[self.labeled_indices]


def mutual_neighbour_labels(points, labels, k):
    """Runs the whole road and returns the propagated int32 labels (-1 where none arrived)."""
    X = AlgorithmInput(points, labels)
    mutual_c, mutual_w, knn, knn_w = pairgraph.mutual_knn(points, k)
    conn, wts = pairgraph.informative_edges(X, k, mutual_c, mutual_w)
    components, flags = pairgraph_bfs.find_connected_components(X, conn)
    pairgraph_connect.connect_unlabeled(knn, knn_w, components, flags, conn, wts)
    return pairgraph_lp.weighted_label_propagation(conn, wts, labels.copy())


def main():
    digits = load_digits()
    points = np.ascontiguousarray(digits.data, dtype=np.float64)
    truth = digits.target.astype(np.int32)
    rng = np.random.default_rng(SEED)
    labels = np.full(len(points), -1, dtype=np.int32)
    chosen = rng.choice(len(points), int(round(LABELED_FRACTION * len(points))), replace=False)
    labels[chosen] = truth[chosen]
    unlabeled = labels == -1
    np.random.seed(SEED)  # informative_edges shuffles with NumPy's global generator

    t0 = time.perf_counter()
    ours = mutual_neighbour_labels(points, labels, K)
    t_ours = time.perf_counter() - t0

    t0 = time.perf_counter()
    model = LabelSpreading(kernel="knn", n_neighbors=K).fit(points, labels)
    t_theirs = time.perf_counter() - t0
    theirs = model.transduction_

    print(f"digits: {len(points)} points, {points.shape[1]} features, "
          f"{int((~unlabeled).sum())} labeled (seed {SEED}), k={K}")
    print(f"mutual-neighbour method : accuracy {np.mean(ours[unlabeled] == truth[unlabeled]):.4f}  "
          f"time {t_ours:.3f} s")
    print(f"LabelSpreading (knn, {K}): accuracy {np.mean(theirs[unlabeled] == truth[unlabeled]):.4f}  "
          f"time {t_theirs:.3f} s")


if __name__ == "__main__":
    main()
