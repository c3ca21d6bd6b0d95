"""Benchmark of the spanning-tree method (treecut).

Fixed seeds.  Prints, from one run:
  prim_mst at n_prim = 20000 points in 10 dimensions (standard normal):
    time        against  pdist alone                                   (goal: at most 1.6x)
    peak memory against  pdist's own peak (resident set above the interpreter, its imports and the
                         points, each measured in a fresh process)     (goal: at most 1.15x)
  n = 5000 points in 8 dimensions (Gaussian blobs), 50 labeled points in 10 classes:
    prim_mst    against  SciPy's minimum_spanning_tree on the square matrix
    clusterize  against  prim_mst                                      (goal: at most 1x)

Run: PYTHONPATH=src python bench/treecut.py [n] [n_prim]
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


PRIM_D = 10


def prim_points(n, d=PRIM_D, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


MEMORY_CHILD = r"""
import resource, sys
import numpy as np
from scipy.spatial.distance import pdist
from morvane_beta.algorithms.src.algorithm1.binaries import treecut
n, d, what = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
X = np.random.default_rng(0).normal(size=(n, d))
if what == "ours":
    result = treecut.prim_mst(X)
elif what == "baseline":
    result = pdist(X)
try:  # VmHWM starts afresh at exec, unlike ru_maxrss, which keeps the parent's peak
    with open("/proc/self/status") as f:
        print(next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024.0)
except OSError:
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def peak_mb(n, what, d=PRIM_D):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n), str(d), what], capture_output=True, text=True,
                         env=env, check=True)
    return float(out.stdout.strip())


def prim_rows(n):
    """prim_mst against pdist alone: time, then peak memory, on the same points."""
    X = prim_points(n)
    treecut.prim_mst(X), pdist(X)  # the first large allocations of a process cost more: not counted
    ours, base = [], []
    for _ in range(REPEATS):  # alternated, so that load from elsewhere hits both alike
        ours.append(median_time(lambda: treecut.prim_mst(X), repeats=1))
        base.append(median_time(lambda: pdist(X), repeats=1))
    t_ours, t_pdist = float(np.median(ours)), float(np.median(base))
    print(f"prim_mst at n = {n}, d = {X.shape[1]}")
    print(f"  time:        prim_mst {t_ours * 1e3:8.1f} ms, pdist alone {t_pdist * 1e3:8.1f} ms (medians of {REPEATS}),"
          f" ratio {t_ours / t_pdist:5.2f}x  (goal <= 1.6x)")
    idle = peak_mb(n, "none")  # interpreter, imports and the points
    ours, base = peak_mb(n, "ours") - idle, peak_mb(n, "baseline") - idle
    print(f"  peak memory: prim_mst {ours:8.0f} MB, pdist alone {base:8.0f} MB (above {idle:.0f} MB of imports and"
          f" points), ratio {ours / base:5.2f}x  (goal <= 1.15x)")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n_prim = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    prim_rows(n_prim)
    print()
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10 * n))  # label paths may be long chains
    X, labels, truth = make_problem(n)
    print(f"n = {n}, d = {X.shape[1]}, labeled = {(labels >= 0).sum()} in {len(set(labels[labels >= 0]))} classes")

    t_ours = median_time(lambda: treecut.prim_mst(X))
    t_dist = median_time(lambda: squareform(pdist(X)))
    D = squareform(pdist(X))
    t_scipy = median_time(lambda: minimum_spanning_tree(D))
    t_clu = median_time(lambda c, w: treecut.clusterize(c, w, labels), setup=lambda: treecut.prim_mst(X))

    print(f"prim_mst                      {t_ours * 1e3:9.1f} ms (median of {REPEATS})")
    print(f"pdist + squareform alone      {t_dist * 1e3:9.1f} ms   ratio {t_ours / t_dist:5.2f}x")
    print(f"minimum_spanning_tree(square) {t_scipy * 1e3:9.1f} ms   ratio {t_ours / t_scipy:5.2f}x"
          f"  (with pdist + squareform: {t_ours / (t_scipy + t_dist):5.2f}x)")
    print(f"clusterize                    {t_clu * 1e3:9.1f} ms   ratio to prim_mst {t_clu / t_ours:5.2f}x  (goal <= 1x)")

    c, w = treecut.prim_mst(X)
    _, _, new_labels = treecut.clusterize(c, w, labels)
    unl = labels < 0
    print(f"accuracy on the unlabeled points: {(new_labels[unl] == truth[unl]).mean():.3f}")



if __name__ == "__main__":
    main()
