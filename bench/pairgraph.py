"""Benchmark of pairgraph against the SciPy building blocks it wraps.

Prints, for one fixed-seed data set (n = 100000, d = 10, k = 10, 1% labeled):
  - mutual_knn against the k-d tree build and query alone,
  - informative_edges against cdist to the labeled points alone,
  - the distance-matrix file path at n = 40000 with its peak NumPy memory.

Run: PYTHONPATH=src python bench/pairgraph.py [--repeat R]
"""
import argparse
import os
import statistics
import tempfile
import time
import tracemalloc

import numpy as np
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist

from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph


class Input:
    """The attributes of the input object that pairgraph reads."""

    def __init__(self, points, labeled):
        self.data = points.astype(np.float32)
        self.n = points.shape[0]
        self.labeled_indices = np.asarray(labeled, dtype=np.int64)
        self.labeled_count = len(labeled)

    def get_labeled(self):
        return self.data[self.labeled_indices]


def median_times(ours, base, repeat):
    """Medians of alternating runs, so that drift in the machine's load hits both alike."""
    times = ([], [])
    for _ in range(repeat):
        for fn, out in ((ours, times[0]), (base, times[1])):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(times[0]), statistics.median(times[1])


def report(label, ours, base, goal):
    ratio = ours / base
    print(f"  {label:<46s} ours {ours * 1e3:9.1f} ms   baseline {base * 1e3:9.1f} ms   "
          f"ratio {ratio:5.2f}x (goal <= {goal}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--file-n", type=int, default=40000)
    args = ap.parse_args()

    rng = np.random.default_rng(12345)
    n, d, k = args.n, 10, 10
    X = rng.normal(size=(n, d))
    labeled = np.sort(rng.choice(n, n // 100, replace=False))
    inp = Input(X, labeled)
    print(f"n={n} d={d} k={k} labeled={len(labeled)} repeat={args.repeat}")

    # mutual_knn against the tree build and one batched query
    ours, base = median_times(lambda: pairgraph.mutual_knn(X, k),
                              lambda: KDTree(X).query(X, k=k + 1, workers=-1), args.repeat)
    report("mutual_knn vs KDTree build + query", ours, base, 1.3)

    c, w, _, _ = pairgraph.mutual_knn(X, k)
    old_cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            path = "file" if n > 30000 else "memory"
            ours, base = median_times(lambda: pairgraph.informative_edges(inp, k, c, w),
                                      lambda: cdist(inp.data, inp.get_labeled(), "euclidean"), args.repeat)
            report(f"informative_edges ({path}) vs cdist alone", ours, base, 1.5)

            # the file path at a smaller size, with its peak traced NumPy memory
            m = args.file_n
            Xm = X[:m].copy()
            inp_m = Input(Xm, labeled[labeled < m])
            cm, wm, _, _ = pairgraph.mutual_knn(Xm, k)
            tracemalloc.start()
            t0 = time.perf_counter()
            pairgraph.informative_edges(inp_m, k, cm, wm)
            elapsed = time.perf_counter() - t0
            _, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            matrix = m * inp_m.labeled_count * 4
            block = 5000 * inp_m.labeled_count * 8
            print(f"  file path n={m} labeled={inp_m.labeled_count}: {elapsed * 1e3:.1f} ms, "
                  f"peak traced {peak / 2**20:.1f} MiB, one block {block / 2**20:.1f} MiB, "
                  f"whole matrix {matrix / 2**20:.1f} MiB (goal: bounded by the block)")
        finally:
            os.chdir(old_cwd)


if __name__ == "__main__":
    main()
