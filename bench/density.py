"""Benchmark of the seeded density method (densegrow, postprocess).

Fixed seed, Gaussian blobs in 3 dimensions, about 1% labeled, eps chosen so that a point has about
25 neighbours. Prints, from one run, each row as a ratio against a baseline timed in the same run:
  semi_supervised_dbscan, n = 10**6   against  KDTree build + query_ball_tree       (goal: <= 0.9x)
  semi_supervised_dbscan, n = 10**5   against  sklearn DBSCAN(n_jobs=-1)            (goal: <= 1.0x)
  densegrow_postprocess,  n = 10**5   against  semi_supervised_dbscan               (goal: <= 1.0x)

Run: PYTHONPATH=src python bench/density.py [small_n [large_n]]
"""

import sys
import time

import numpy as np
from scipy.spatial import KDTree
from sklearn.cluster import DBSCAN
from sklearn.datasets import make_blobs

from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

NEIGHBOURS = 25
MIN_SAMPLES = 10


def median_time(fn, repeats):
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
    # eps: the median distance from a sample of points to its NEIGHBOURS-th nearest point.
    sample = data[rng.choice(n, size=min(n, 2000), replace=False)]
    dist, _ = KDTree(data).query(sample, k=NEIGHBOURS)
    eps = float(np.median(dist[:, -1]))
    return data, labels, truth, eps


def describe(data, labels, eps, clusters):
    n = len(data)
    tree = KDTree(data)
    sample = data[:: max(1, n // 20000)]
    sizes = np.array([len(nb) for nb in tree.query_ball_point(sample, r=eps)])
    print(f"  n = {n}, d = {data.shape[1]}, labeled = {(labels >= 0).sum()}, eps = {eps:.4f}, "
          f"min_samples = {MIN_SAMPLES}, mean neighbourhood = {sizes.mean():.1f}; labeled points "
          f"{int((clusters >= 0).sum())}, unlabeled clusters {len(np.unique(clusters[clusters <= -2]))}, "
          f"noise {int((clusters == -1).sum())}")


def row(what, t_ours, t_base, goal):
    print(f"{what:<62}{t_ours:>9.3f}{t_base:>9.3f}{t_ours / t_base:>8.2f}  <= {goal}")


def main():
    small = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    large = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000

    data, labels, truth, eps = make_problem(large)
    clusters = densegrow.semi_supervised_dbscan(data, eps, MIN_SAMPLES, labels, "minkowski", 2)
    print("large problem:")
    describe(data, labels, eps, clusters)
    del clusters

    def ours_large():
        densegrow.semi_supervised_dbscan(data, eps, MIN_SAMPLES, labels, "minkowski", 2)

    def query_ball_tree_alone():
        t = KDTree(data)
        t.query_ball_tree(t, r=eps)

    # Interleaved, so that load from elsewhere falls on both sides alike.
    t_large, t_qbt = [], []
    for _ in range(3):
        t_large.append(median_time(ours_large, 1))
        t_qbt.append(median_time(query_ball_tree_alone, 1))
    t_large, t_qbt = float(np.median(t_large)), float(np.median(t_qbt))
    del data, labels, truth

    data, labels, truth, eps = make_problem(small)
    clusters = densegrow.semi_supervised_dbscan(data, eps, MIN_SAMPLES, labels, "minkowski", 2)
    print("small problem:")
    describe(data, labels, eps, clusters)

    def ours_small():
        densegrow.semi_supervised_dbscan(data, eps, MIN_SAMPLES, labels, "minkowski", 2)

    def sklearn_dbscan():
        DBSCAN(eps=eps, min_samples=MIN_SAMPLES, n_jobs=-1).fit(data)

    def post():
        postprocess.densegrow_postprocess(data, clusters.copy())

    t_small, t_db = [], []
    for _ in range(5):
        t_small.append(median_time(ours_small, 1))
        t_db.append(median_time(sklearn_dbscan, 1))
    t_small, t_db = float(np.median(t_small)), float(np.median(t_db))
    t_post = median_time(post, 5)

    final = postprocess.densegrow_postprocess(data, clusters.copy())
    unlabeled = labels < 0
    accuracy = float((final[unlabeled] == truth[unlabeled]).mean())

    print(f"{'what':<62}{'ours s':>9}{'base s':>9}{'ratio':>8}  goal")
    row(f"semi_supervised_dbscan n={large} / KDTree + query_ball_tree", t_large, t_qbt, 0.9)
    row(f"semi_supervised_dbscan n={small} / DBSCAN(n_jobs=-1)", t_small, t_db, 1.0)
    row(f"densegrow_postprocess n={small} / semi_supervised_dbscan", t_post, t_small, 1.0)
    print(f"accuracy of the density method on the unlabeled points (n={small}): {accuracy:.4f}")


if __name__ == "__main__":
    main()
