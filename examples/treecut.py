"""The spanning-tree method on scikit-learn's handwritten digits, next to LabelSpreading.

About 10% of the points keep their label (fixed seed). The method builds the minimum spanning tree
of all points (prim_mst), cuts it until no path joins two different labels, and spreads each label
over what stays connected to it (clusterize). Prints the accuracy on the unlabeled points and the
time of both methods.
"""
import sys

import numpy as np

from common import compare, partly_labeled_digits
from morvane_beta.algorithms.src.algorithm1.binaries import treecut


def spanning_tree_labels(points, labels):
    """Runs the method and returns the int8 labels (-1 where no label arrived)."""
    connections, weights = treecut.prim_mst(points)
    _, _, new_labels = treecut.clusterize(connections, weights, labels)
    return new_labels


def main():
    points, truth, labels = partly_labeled_digits(np.int8)
    # label paths may run through long chains of unlabeled points; each step is one nested call
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10 * len(points)))
    compare("spanning-tree method", lambda: spanning_tree_labels(points, labels), points, truth, labels)


if __name__ == "__main__":
    main()
