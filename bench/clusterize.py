"""Benchmark of the cut loop of the spanning-tree method (treecut.clusterize) on a large tree.

Fixed seed, n = 20000 points in 10 dimensions (overlapping Gaussian blobs, 10 classes); the tree is built with
treecut.prim_mst, then clusterize runs on fresh copies of it with 1% and with 10% of the points
labeled (their true class).  Prints, from one run, each as a ratio to the time of prim_mst itself:
  clusterize, 1% labeled    (goal: at most 0.15x)
  clusterize, 10% labeled   (goal: at most 0.25x)

Run: PYTHONPATH=src python bench/clusterize.py [n] [d]
"""

import sys
import time

import numpy as np
from sklearn.datasets import make_blobs

from morvane_beta.algorithms.src.algorithm1.binaries import treecut

REPEATS = 3
CASES = [(0.01, 0.15), (0.10, 0.25)]  # labeled fraction, goal


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def copy_pair(c, w):
    n = len(c.to_numpy_all())
    c2, w2 = treecut.GraphWrapper(n, 0, n), treecut.GraphWrapper(n, 1, n)
    for v, (ids, ws) in enumerate(zip(c.to_numpy_all(), w.to_numpy_all())):
        for u, x in zip(ids.tolist(), ws.tolist()):
            c2.append(v, u)
            w2.append(v, x)
    return c2, w2


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10 * n))  # label paths may be long chains
    X, truth = make_blobs(n_samples=n, n_features=d, centers=10, cluster_std=5.0, random_state=0)
    X = np.ascontiguousarray(X, dtype=np.float64)
    rng = np.random.default_rng(0)

    prim_times = []
    for _ in range(REPEATS):
        t, tree = timed(lambda: treecut.prim_mst(X))
        prim_times.append(t)
    t_prim = float(np.median(prim_times))
    print(f"n = {n}, d = {d}; prim_mst {t_prim * 1e3:9.1f} ms (median of {REPEATS})")

    for fraction, goal in CASES:
        labels = np.full(n, -1, dtype=np.int8)
        idx = rng.choice(n, size=int(round(fraction * n)), replace=False)
        labels[idx] = truth[idx]
        times = []
        for _ in range(REPEATS):
            c, w = copy_pair(*tree)
            t, (_, _, new_labels) = timed(lambda: treecut.clusterize(c, w, labels))
            times.append(t)
        t_clu = float(np.median(times))
        unl = labels < 0
        acc = (new_labels[unl] == truth[unl]).mean()
        print(f"clusterize, {fraction:4.0%} labeled ({len(idx):5d} labels) {t_clu * 1e3:9.1f} ms   "
              f"ratio to prim_mst {t_clu / t_prim:6.3f}x  (goal <= {goal}x)   accuracy {acc:.3f}")


if __name__ == "__main__":
    main()
