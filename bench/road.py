"""Benchmark: the mutual-neighbour road against its baselines, each row a ratio measured in one run.

Rows (fixed seed, Gaussian blobs with 10 centres, k = 10):
  road d=3   the whole road, n = 100000, 1% labeled, over LabelSpreading(kernel="knn", n_neighbors=10).fit
  road d=10  the same in 10 dimensions
  wlp        weighted_label_propagation on the road's joined pair, n = 1000000, d = 3, 0.1% labeled,
             over a single-thread KDTree query of k = 11 neighbours of every point
  chain      connect_unlabeled on m single-vertex unlabeled components, vertex i's only neighbour i - 1
             and vertex 0 labeled (every component joins in the first pass of phase 2), at two sizes
  fan        connect_unlabeled on one unlabeled component of m vertices whose rows all point to vertex 1,
             itself joined to the labeled vertex 0 in phase 1 (one vertex of the component joins per
             pass), at two sizes

Each row alternates our run and the baseline's on the same data in the same process, prints the
medians, the ratio and its goal; the road rows also print the time of each step and both accuracies
on the unlabeled points (goal: within 0.01 of LabelSpreading's).  The chain and fan rows time
connect_unlabeled into pairgraph's own wrappers at m and 4 m and print the ratio of the medians
(goal: at most 5, time about linear in m).

informative_edges writes its distance matrix to tmp.dat in the working directory above 30000 points
(4 GB for the wlp row); the benchmark runs in a temporary directory so that file does not stay around.

Usage: python bench/road.py [--rows road3,road10,wlp,chain,fan] [--repeat R] [--seed S]
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import KDTree
from sklearn.datasets import make_blobs
from sklearn.semi_supervised import LabelSpreading

from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from common import AlgorithmInput  # noqa: E402  (the input object the road reads)

K = 10
STEPS = ["mutual_knn", "informative_edges", "find_connected_components", "connect_unlabeled",
         "weighted_label_propagation"]


def make_data(n, d, labeled_fraction, seed):
    points, truth = make_blobs(n_samples=n, n_features=d, centers=10, cluster_std=2.0, random_state=seed)
    rng = np.random.default_rng(seed)
    labels = np.full(n, -1, dtype=np.int32)
    chosen = rng.choice(n, max(1, int(round(n * labeled_fraction))), replace=False)
    labels[chosen] = truth[chosen]
    return np.ascontiguousarray(points, dtype=np.float64), truth.astype(np.int32), labels


def join(points, labels, seed, times):
    """The road up to the joined pair, each step timed into `times`."""
    np.random.seed(seed)  # informative_edges shuffles with NumPy's global generator
    X = AlgorithmInput(points, labels)
    t0 = time.perf_counter()
    mutual_c, mutual_w, knn, knn_w = pairgraph.mutual_knn(points, K)
    t1 = time.perf_counter()
    conn, wts = pairgraph.informative_edges(X, K, mutual_c, mutual_w)
    t2 = time.perf_counter()
    components, flags = pairgraph_bfs.find_connected_components(X, conn)
    t3 = time.perf_counter()
    pairgraph_connect.connect_unlabeled(knn, knn_w, components, flags, conn, wts)
    t4 = time.perf_counter()
    for name, a, b in zip(STEPS, (t0, t1, t2, t3), (t1, t2, t3, t4)):
        times.setdefault(name, []).append(b - a)
    return conn, wts


def run_road(points, labels, seed, times):
    t0 = time.perf_counter()
    conn, wts = join(points, labels, seed, times)
    t1 = time.perf_counter()
    result = pairgraph_lp.weighted_label_propagation(conn, wts, labels.copy())
    t2 = time.perf_counter()
    times.setdefault("weighted_label_propagation", []).append(t2 - t1)
    times.setdefault("road", []).append(t2 - t0)
    return result


def run_label_spreading(points, labels):
    model = LabelSpreading(kernel="knn", n_neighbors=10)
    t0 = time.perf_counter()
    model.fit(points, labels)
    return model.transduction_.astype(np.int32), time.perf_counter() - t0


def accuracy(predicted, truth, labels):
    unlabeled = labels == -1
    return float(np.mean(predicted[unlabeled] == truth[unlabeled]))


def verdict(ratio, goal):
    return "meets" if ratio <= goal else "MISSES"


def road_row(d, goal, repeat, seed):
    n, fraction = 100000, 0.01
    points, truth, labels = make_data(n, d, fraction, seed)
    times, baseline = {}, []
    for _ in range(repeat):
        ours = run_road(points, labels, seed, times)
        theirs, t = run_label_spreading(points, labels)
        baseline.append(t)
    print(f"road d={d}: n={n} labeled={int((labels != -1).sum())} ({fraction:.1%}) k={K} repeat={repeat}")
    for name in STEPS:
        print(f"    {name:28s} median {statistics.median(times[name]) * 1e3:9.1f} ms")
    ours_med, base_med = statistics.median(times["road"]), statistics.median(baseline)
    ratio = ours_med / base_med
    acc_ours, acc_theirs = accuracy(ours, truth, labels), accuracy(theirs, truth, labels)
    print(f"  road {ours_med:8.3f} s   LabelSpreading(knn, 10).fit {base_med:8.3f} s   "
          f"ratio {ratio:6.3f}  (goal <= {goal})  {verdict(ratio, goal)}")
    gap = abs(acc_ours - acc_theirs)
    print(f"  accuracy on unlabeled points: road {acc_ours:.4f}  LabelSpreading {acc_theirs:.4f}  "
          f"gap {gap:.4f}  (goal <= 0.01)  {verdict(gap, 0.01)}  (road left {int((ours == -1).sum())} unlabeled)")


def wlp_row(goal, repeat, seed):
    n, d, fraction = 1000000, 3, 0.001
    points, truth, labels = make_data(n, d, fraction, seed)
    steps = {}
    conn, wts = join(points, labels, seed, steps)
    tree = KDTree(points)
    ours, baseline = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        tree.query(points, k=11, workers=1)
        baseline.append(time.perf_counter() - t0)
        start = labels.copy()
        t0 = time.perf_counter()
        result = pairgraph_lp.weighted_label_propagation(conn, wts, start)
        ours.append(time.perf_counter() - t0)
    print(f"wlp: n={n} d={d} labeled={int((labels != -1).sum())} ({fraction:.1%}) on the road's joined pair "
          f"(find_connected_components {steps['find_connected_components'][0] * 1e3:.1f} ms, "
          f"connect_unlabeled {steps['connect_unlabeled'][0] * 1e3:.1f} ms) repeat={repeat}")
    ours_med, base_med = statistics.median(ours), statistics.median(baseline)
    ratio = ours_med / base_med
    print(f"  weighted_label_propagation {ours_med * 1e3:8.1f} ms   KDTree query k=11 workers=1 {base_med:8.3f} s   "
          f"ratio {ratio:6.3f}  (goal <= {goal})  {verdict(ratio, goal)}  "
          f"(accuracy {accuracy(result, truth, labels):.4f})")


def connect_shape(shape, m):
    """connect_unlabeled's arguments for the chain or fan shape with m unlabeled vertices."""
    n = m + 1 if shape == "chain" else m + 2
    knn = np.zeros((n, 1), dtype=np.int64)
    if shape == "chain":
        knn[1:, 0] = np.arange(m)
        components = [([0], 1)] + [([i], 0) for i in range(1, n)]
    else:
        knn[2:, 0] = 1
        components = [([0], 1), ([1], 0), (list(range(2, n)), 0)]
    flags = np.zeros(n, dtype=np.uint8)
    flags[0] = 1
    return knn, np.ones((n, 1), dtype=np.float32), components, flags


def connect_time(shape, m, kept):
    """One timed call into a new pair of pairgraph's wrappers, kept in `kept`: freeing a filled pair
    just before the next call would charge that call with the allocator's clean-up."""
    knn, knnw, components, flags = connect_shape(shape, m)
    n = len(flags)
    conn, wts = pairgraph.GraphWrapper(n, 0, m, True), pairgraph.GraphWrapper(n, 1, m)
    kept.append((conn, wts))
    t0 = time.perf_counter()
    pairgraph_connect.connect_unlabeled(knn, knnw, components, flags, conn, wts)
    return time.perf_counter() - t0


def connect_row(shape, m, repeat):
    kept = []
    small = statistics.median(connect_time(shape, m, kept) for _ in range(repeat))
    large = statistics.median(connect_time(shape, 4 * m, kept) for _ in range(repeat))
    ratio = large / small
    print(f"{shape}: connect_unlabeled  m={m} {small * 1e3:9.1f} ms   m={4 * m} {large * 1e3:9.1f} ms   "
          f"ratio {ratio:6.2f}  (goal <= 5)  {verdict(ratio, 5.0)}  repeat={repeat}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="road3,road10,wlp,chain,fan")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rows = args.rows.split(",")

    here = os.getcwd()
    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)
        try:
            if "road3" in rows:
                road_row(3, 2.0, args.repeat, args.seed)
            if "road10" in rows:
                road_row(10, 0.25, args.repeat, args.seed)
            if "wlp" in rows:
                wlp_row(0.05, args.repeat, args.seed)
            if "chain" in rows:
                connect_row("chain", 100000, args.repeat)
            if "fan" in rows:
                connect_row("fan", 25000, args.repeat)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
