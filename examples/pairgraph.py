"""The mutual-neighbour method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed). The method builds the mutual k-nearest-
neighbour graph (mutual_knn), keeps the edges that start each point's shortest routes to the labeled
points (informative_edges), finds the connected components (find_connected_components), joins the
unlabeled components to the labeled ones (connect_unlabeled) and propagates the labels along the
weighted edges (weighted_label_propagation). Prints the accuracy on the unlabeled points and the
time of both methods.
"""
import numpy as np

from common import SEED, AlgorithmInput, compare, partly_labeled_digits
from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp

K = 10


def mutual_neighbour_labels(points, labels, k):
    """Runs the whole road and returns the propagated int32 labels (-1 where none arrived)."""
    np.random.seed(SEED)  # informative_edges shuffles with NumPy's global generator
    X = AlgorithmInput(points, labels)
    mutual_c, mutual_w, knn, knn_w = pairgraph.mutual_knn(points, k)
    conn, wts = pairgraph.informative_edges(X, k, mutual_c, mutual_w)
    components, flags = pairgraph_bfs.find_connected_components(X, conn)
    pairgraph_connect.connect_unlabeled(knn, knn_w, components, flags, conn, wts)
    return pairgraph_lp.weighted_label_propagation(conn, wts, labels.copy())


def main():
    points, truth, labels = partly_labeled_digits(np.int32)
    compare("mutual-neighbour method", lambda: mutual_neighbour_labels(points, labels, K), points, truth, labels,
            f", k={K}")


if __name__ == "__main__":
    main()
