"""Benchmark of pairgraph against the SciPy building blocks it wraps.

Each row is a ratio measured in one run, ours over the baseline on the same data, with its goal:
  - mutual_knn, d = 3, k = 10, n = 10^5 and 10^6, over the k-d tree build plus one batched
    query(k = 11, workers = -1);
  - informative_edges, n = 3 x 10^5, d = 3, 3000 labeled points (the distance-matrix file path),
    over cdist to the labeled points in blocks of 5000 rows, each cast to float32;
  - the peak memory of that file path (NumPy and Python allocations, traced), next to the size of
    one block and of the whole matrix.

informative_edges writes tmp.dat into the working directory; the benchmark runs it in a temporary
directory so that the file does not stay around.

Run: PYTHONPATH=src python bench/pairgraph.py [--repeat R] [--only mutual|informative]
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time
import tracemalloc

import numpy as np
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist

from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from common import AlgorithmInput  # noqa: E402  (the input object pairgraph reads)

BLOCK = 5000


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
    verdict = "ok" if ratio <= goal else "MISSED"
    print(f"  {label:<52s} ours {ours * 1e3:9.1f} ms   baseline {base * 1e3:9.1f} ms   "
          f"ratio {ratio:5.2f}x (goal <= {goal}x) {verdict}", flush=True)


def partly_labeled(rng, n, d, n_labeled):
    points = rng.normal(size=(n, d))
    labels = np.full(n, -1, dtype=np.int64)
    labels[rng.choice(n, n_labeled, replace=False)] = 0
    return points, labels


def bench_mutual(rng, repeat):
    k = 10
    for n, goal in ((10**5, 1.2), (10**6, 1.3)):
        X = rng.normal(size=(n, 3))
        ours, base = median_times(lambda: pairgraph.mutual_knn(X, k),
                                  lambda: KDTree(X).query(X, k=k + 1, workers=-1), repeat)
        report(f"mutual_knn n={n} d=3 k={k} / KDTree build + query", ours, base, goal)


def blocked_cdist(inp):
    data, labeled = inp.data, inp.get_labeled()
    for i in range(0, inp.n, BLOCK):
        cdist(data[i:i + BLOCK], labeled, "euclidean").astype(np.float32)


def bench_informative(rng, repeat):
    n, d, k, n_labeled = 3 * 10**5, 3, 10, 3000
    points, labels = partly_labeled(rng, n, d, n_labeled)
    inp = AlgorithmInput(points, labels)
    c, w, _, _ = pairgraph.mutual_knn(points, k)
    old_cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            ours, base = median_times(lambda: pairgraph.informative_edges(inp, k, c, w),
                                      lambda: blocked_cdist(inp), repeat)
            report(f"informative_edges n={n} d={d} L={n_labeled} / blocked cdist", ours, base, 2.0)
            tracemalloc.start()
            pairgraph.informative_edges(inp, k, c, w)
            _, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
        finally:
            os.chdir(old_cwd)
    block = BLOCK * n_labeled * 8
    matrix = n * n_labeled * 4
    print(f"  file path peak traced memory {peak / 2**20:.1f} MiB; one float64 block {block / 2**20:.1f} MiB, "
          f"whole matrix {matrix / 2**20:.1f} MiB (goal: bounded by a few blocks)", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=["mutual", "informative"])
    args = ap.parse_args()
    rng = np.random.default_rng(12345)
    print(f"repeat={args.repeat}")
    if args.only != "informative":
        bench_mutual(rng, args.repeat)
    if args.only != "mutual":
        bench_informative(rng, args.repeat)


if __name__ == "__main__":
    main()
