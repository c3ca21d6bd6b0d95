"""Benchmark: the whole mutual-neighbour road against scikit-learn's LabelSpreading.

Fixed seed, n = 100000 points in d = 10 dimensions (Gaussian blobs), k = 10, 1% labeled.
Times each step of the road (mutual_knn, informative_edges, find_connected_components,
connect_unlabeled, weighted_label_propagation) and the whole road against
LabelSpreading(kernel="knn", n_neighbors=10).fit on the same data, in the same process,
and prints medians, the ratio and both accuracies on the unlabeled points.

informative_edges writes its distance matrix to tmp.dat in the working directory above
30000 points; the benchmark runs in a temporary directory so that file does not stay around.

Usage: python bench/road.py [--n N] [--d D] [--k K] [--labeled FRACTION] [--repeat R]
"""
import argparse
import os
import pathlib
import sys
import statistics
import tempfile
import time

import numpy as np
from sklearn.datasets import make_blobs
from sklearn.semi_supervised import LabelSpreading

from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from common import AlgorithmInput  # noqa: E402  (the input object the road reads)

STEPS = ["mutual_knn", "informative_edges", "find_connected_components", "connect_unlabeled",
         "weighted_label_propagation"]


def make_data(n, d, labeled_fraction, seed):
    points, truth = make_blobs(n_samples=n, n_features=d, centers=10, cluster_std=2.0, random_state=seed)
    rng = np.random.default_rng(seed)
    labels = np.full(n, -1, dtype=np.int32)
    chosen = rng.choice(n, max(1, int(round(n * labeled_fraction))), replace=False)
    labels[chosen] = truth[chosen]
    return np.ascontiguousarray(points, dtype=np.float64), truth.astype(np.int32), labels


def run_road(points, labels, k, seed):
    np.random.seed(seed)  # informative_edges shuffles with NumPy's global generator
    times = {}
    X = AlgorithmInput(points, labels)
    t0 = time.perf_counter()
    mutual_c, mutual_w, knn, knn_w = pairgraph.mutual_knn(points, k)
    t1 = time.perf_counter()
    conn, wts = pairgraph.informative_edges(X, k, mutual_c, mutual_w)
    t2 = time.perf_counter()
    components, flags = pairgraph_bfs.find_connected_components(X, conn)
    t3 = time.perf_counter()
    pairgraph_connect.connect_unlabeled(knn, knn_w, components, flags, conn, wts)
    t4 = time.perf_counter()
    result = pairgraph_lp.weighted_label_propagation(conn, wts, labels.copy())
    t5 = time.perf_counter()
    for name, a, b in zip(STEPS, (t0, t1, t2, t3, t4), (t1, t2, t3, t4, t5)):
        times[name] = b - a
    times["road"] = t5 - t0
    return result, times, len(components)


def run_sklearn(points, labels):
    model = LabelSpreading(kernel="knn", n_neighbors=10)
    t0 = time.perf_counter()
    model.fit(points, labels)
    return model.transduction_.astype(np.int32), time.perf_counter() - t0


def accuracy(predicted, truth, labels):
    unlabeled = labels == -1
    return float(np.mean(predicted[unlabeled] == truth[unlabeled]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--d", type=int, default=10)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--labeled", type=float, default=0.01)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    points, truth, labels = make_data(args.n, args.d, args.labeled, args.seed)
    n_labeled = int((labels != -1).sum())
    print(f"data: n={args.n} d={args.d} k={args.k} labeled={n_labeled} ({args.labeled:.1%}) "
          f"classes={len(np.unique(truth))} seed={args.seed} repeat={args.repeat}")

    here = os.getcwd()
    step_times = {name: [] for name in STEPS + ["road"]}
    sk_times = []
    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)
        try:
            for _ in range(args.repeat):
                ours, times, n_components = run_road(points, labels, args.k, args.seed)
                for name, value in times.items():
                    step_times[name].append(value)
                theirs, t = run_sklearn(points, labels)
                sk_times.append(t)
        finally:
            os.chdir(here)

    print(f"components after informative_edges: {n_components}")
    for name in STEPS:
        print(f"  {name:28s} median {statistics.median(step_times[name]):8.3f} s")
    road_med = statistics.median(step_times["road"])
    sk_med = statistics.median(sk_times)
    print(f"whole road                     median {road_med:8.3f} s")
    print(f"LabelSpreading(knn, 10).fit    median {sk_med:8.3f} s")
    print(f"ratio road / LabelSpreading    {road_med / sk_med:8.3f}  (goal <= 0.5)")
    print(f"accuracy on unlabeled points: road {accuracy(ours, truth, labels):.4f}  "
          f"LabelSpreading {accuracy(theirs, truth, labels):.4f}  "
          f"(road left {int((ours == -1).sum())} points unlabeled)")


if __name__ == "__main__":
    main()
