"""Benchmark of the seeded density method (densegrow, postprocess).

Fixed seed, n = 100000 points in 3 dimensions (Gaussian blobs), about 1% labeled, eps at a small
quantile of the pairwise distances. Prints, from one run:
  semi_supervised_dbscan  against  KDTree.query_ball_tree alone        (goal: at most 1.3x)
  semi_supervised_dbscan  against  sklearn DBSCAN, same eps/min_samples (goal: faster)
  densegrow_postprocess   against  semi_supervised_dbscan               (goal: at most 1x)

Run: PYTHONPATH=src python bench/density.py [n]
"""

import sys
import time

import numpy as np
from scipy.spatial import KDTree
from scipy.spatial.distance import pdist
from sklearn.cluster import DBSCAN
from sklearn.datasets import make_blobs

from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

REPEATS = 5


def median_time(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def make_problem(n, seed=0):
    rng = np.random.default_rng(seed)
    data, truth = make_blobs(n_samples=n, n_features=3, centers=8, cluster_std=1.2, random_state=seed)
    data = np.ascontiguousarray(data, dtype=np.float64)
    labels = np.full(n, -1, dtype=np.int32)
    chosen = rng.choice(n, size=n // 100, replace=False)
    labels[chosen] = truth[chosen]
    sample = data[rng.choice(n, size=3000, replace=False)]
    eps = float(np.quantile(pdist(sample), 0.0005))
    return data, labels, truth, eps


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    min_samples = 10
    data, labels, truth, eps = make_problem(n)

    clusters = densegrow.semi_supervised_dbscan(data, eps, min_samples, labels, "minkowski", 2)
    tree = KDTree(data)
    sizes = np.array([len(nb) for nb in tree.query_ball_tree(tree, r=eps)])
    del tree
    print(f"n = {n}, d = {data.shape[1]}, labeled = {(labels >= 0).sum()}, eps = {eps:.4f}, "
          f"min_samples = {min_samples}, mean neighbourhood = {sizes.mean():.1f}")
    print(f"clusters: labeled points {int((clusters >= 0).sum())}, unlabeled clusters "
          f"{len(np.unique(clusters[clusters <= -2]))}, noise {int((clusters == -1).sum())}")

    def ours():
        densegrow.semi_supervised_dbscan(data, eps, min_samples, labels, "minkowski", 2)

    def query_ball_tree_alone():
        t = KDTree(data)
        t.query_ball_tree(t, r=eps)

    def sklearn_dbscan():
        DBSCAN(eps=eps, min_samples=min_samples).fit(data)

    def post():
        postprocess.densegrow_postprocess(data, clusters.copy())

    t_ours = median_time(ours)
    t_qbt = median_time(query_ball_tree_alone)
    t_db = median_time(sklearn_dbscan)
    t_post = median_time(post)

    final = postprocess.densegrow_postprocess(data, clusters.copy())
    unlabeled = labels < 0
    accuracy = float((final[unlabeled] == truth[unlabeled]).mean())

    print(f"{'what':<48}{'median s':>10}{'ratio':>9}  goal")
    print(f"{'semi_supervised_dbscan':<48}{t_ours:>10.4f}")
    print(f"{'  vs KDTree build + query_ball_tree alone':<48}{t_qbt:>10.4f}{t_ours / t_qbt:>9.2f}  <= 1.3")
    print(f"{'  vs sklearn DBSCAN (same eps, min_samples)':<48}{t_db:>10.4f}{t_ours / t_db:>9.2f}  < 1")
    print(f"{'densegrow_postprocess vs semi_supervised_dbscan':<48}{t_post:>10.4f}{t_post / t_ours:>9.2f}  <= 1")
    print(f"accuracy of the density method on the unlabeled points: {accuracy:.4f}")


if __name__ == "__main__":
    main()
