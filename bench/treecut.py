"""Benchmark of the spanning-tree method (treecut).

Fixed seed, n = 5000 points in 8 dimensions (Gaussian blobs), 50 labeled points in 10 classes.
Prints, from one run:
  prim_mst    against  pdist + squareform alone                        (goal: at most 1.5x)
  prim_mst    against  SciPy's minimum_spanning_tree on the square matrix
  clusterize  against  prim_mst                                        (goal: at most 1x)
and the peak memory (resident set, measured in fresh processes) of prim_mst at n = 20000 next to that
of pdist + squareform alone.

Run: PYTHONPATH=src python bench/treecut.py [n] [n_memory]
"""

import os
import subprocess
import sys
import time

import numpy as np
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import pdist, squareform
from sklearn.datasets import make_blobs

from morvane_beta.algorithms.src.algorithm1.binaries import treecut

REPEATS = 5


def median_time(fn, repeats=REPEATS, setup=None):
    times = []
    for _ in range(repeats):
        args = setup() if setup else ()
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def make_problem(n, d=8, labeled=50, classes=10, seed=0):
    rng = np.random.default_rng(seed)
    X, truth = make_blobs(n_samples=n, n_features=d, centers=classes, cluster_std=2.0, random_state=seed)
    X = np.ascontiguousarray(X, dtype=np.float64)
    labels = np.full(n, -1, dtype=np.int8)
    # five points of each class, so that every class is known
    for c in range(classes):
        members = np.flatnonzero(truth == c)
        labels[rng.choice(members, size=labeled // classes, replace=False)] = c
    return X, labels, truth


MEMORY_CHILD = r"""
import resource, sys
import numpy as np
from scipy.spatial.distance import pdist, squareform
from morvane_beta.algorithms.src.algorithm1.binaries import treecut
n, what = int(sys.argv[1]), sys.argv[2]
X = np.random.default_rng(0).normal(size=(n, 8))
if what == "ours":
    result = treecut.prim_mst(X)
elif what == "baseline":
    result = squareform(pdist(X))
try:  # VmHWM starts afresh at exec, unlike ru_maxrss, which keeps the parent's peak
    with open("/proc/self/status") as f:
        print(next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024.0)
except OSError:
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def peak_mb(n, what):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n), what], capture_output=True, text=True, env=env,
                         check=True)
    return float(out.stdout.strip())


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n_mem = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10 * n))  # label paths may be long chains
    X, labels, truth = make_problem(n)
    print(f"n = {n}, d = {X.shape[1]}, labeled = {(labels >= 0).sum()} in {len(set(labels[labels >= 0]))} classes")

    t_ours = median_time(lambda: treecut.prim_mst(X))
    t_dist = median_time(lambda: squareform(pdist(X)))
    D = squareform(pdist(X))
    t_scipy = median_time(lambda: minimum_spanning_tree(D))
    t_clu = median_time(lambda c, w: treecut.clusterize(c, w, labels), setup=lambda: treecut.prim_mst(X))

    print(f"prim_mst                      {t_ours * 1e3:9.1f} ms (median of {REPEATS})")
    print(f"pdist + squareform alone      {t_dist * 1e3:9.1f} ms   ratio {t_ours / t_dist:5.2f}x  (goal <= 1.5x)")
    print(f"minimum_spanning_tree(square) {t_scipy * 1e3:9.1f} ms   ratio {t_ours / t_scipy:5.2f}x"
          f"  (with pdist + squareform: {t_ours / (t_scipy + t_dist):5.2f}x)")
    print(f"clusterize                    {t_clu * 1e3:9.1f} ms   ratio to prim_mst {t_clu / t_ours:5.2f}x  (goal <= 1x)")

    c, w = treecut.prim_mst(X)
    _, _, new_labels = treecut.clusterize(c, w, labels)
    unl = labels < 0
    print(f"accuracy on the unlabeled points: {(new_labels[unl] == truth[unl]).mean():.3f}")

    idle = peak_mb(n_mem, "none")  # interpreter, imports and the points
    ours, base = peak_mb(n_mem, "ours") - idle, peak_mb(n_mem, "baseline") - idle
    print(f"peak memory at n = {n_mem} (above {idle:.0f} MB of imports and points): prim_mst {ours:8.0f} MB,"
          f" pdist + squareform alone {base:8.0f} MB, ratio {ours / base:4.2f}x")


if __name__ == "__main__":
    main()
