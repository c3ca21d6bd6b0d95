"""Runs every clustering method of the package.

Without options: on datasets that ship with scikit-learn, printing for each method its accuracy on
the unlabeled points and its time next to scikit-learn's LabelSpreading (examples/treecut.py,
examples/pairgraph.py and examples/density.py, one after another).

With --size N: on N synthetic points (Gaussian blobs, a fixed share of them labeled), printing the
time of each step of each method as soon as the step finishes, so that you see where the time goes.
The functions themselves print nothing while they work. Above 30000 points the mutual-neighbour
method writes its distance matrix to tmp.dat in the working directory; this script runs that method
from a new temporary directory (under --workdir) and removes it afterwards.

    python3 examples/run_all.py
    python3 examples/run_all.py --size 100000
    python3 examples/run_all.py --size 1000000 --methods pairgraph density
"""
import argparse
import importlib
import os
import pathlib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
METHODS = ["treecut", "pairgraph", "density"]

FEATURES = 8
CENTERS = 10
K = 10  # neighbours of the mutual-neighbour graph
MIN_SAMPLES = 5
TREE_BYTES_PER_SQUARED_POINT = 4.5  # measured peak of the spanning-tree method: about 4.5 n^2 bytes


def run_dataset_examples():
    for name in METHODS:
        print(f"=== {name}", flush=True)
        importlib.import_module(name).main()


class Steps:
    """Times the steps of one method and prints each as soon as it finishes."""

    def __init__(self, method):
        self.method = method
        self.total = 0.0
        print(f"=== {method}", flush=True)

    def __call__(self, name, fn, *args, **kwargs):
        t0 = time.perf_counter()
        result = fn(*args, **kwargs)
        elapsed = time.perf_counter() - t0
        self.total += elapsed
        print(f"  {name:<28} {elapsed:9.3f} s", flush=True)
        return result

    def done(self, truth, labels, result):
        unlabeled = labels < 0
        accuracy = float((result[unlabeled] == truth[unlabeled]).mean()) if unlabeled.any() else 1.0
        print(f"  {'total':<28} {self.total:9.3f} s   accuracy on the unlabeled points {accuracy:.4f}"
              f", left unlabeled {float((result < 0).mean()):.2%}", flush=True)


def synthetic(size, labeled, seed):
    """`size` float64 points in CENTERS Gaussian blobs, their blob ids, and the ids of `labeled`
    randomly chosen points (the others unlabeled)."""
    import numpy as np
    from sklearn.datasets import make_blobs

    points, truth = make_blobs(n_samples=size, n_features=FEATURES, centers=CENTERS, random_state=seed)
    points = np.ascontiguousarray(points, dtype=np.float64)
    chosen = np.random.default_rng(seed).choice(size, labeled, replace=False)
    return points, truth, chosen


def labels_of(truth, chosen, dtype):
    import numpy as np

    labels = np.full(len(truth), -1, dtype=dtype)
    labels[chosen] = truth[chosen]
    return labels


def available_memory():
    """Bytes of memory available now (Linux), else the physical memory, else None."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return None


def run_treecut(points, truth, chosen):
    import numpy as np

    from morvane_beta.algorithms.src.algorithm1.binaries import treecut

    n = len(points)
    steps = Steps("spanning-tree method (treecut)")
    need, have = TREE_BYTES_PER_SQUARED_POINT * n * n, available_memory()
    if have is not None and need > have:
        print(f"  not run: its pairwise distances need about {need / 2**30:.1f} GiB at {n} points, "
              f"{have / 2**30:.1f} GiB are available", flush=True)
        return
    labels = labels_of(truth, chosen, np.int8)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10 * n))  # label paths recurse once per point
    connections, weights = steps("prim_mst", treecut.prim_mst, points)
    _, _, result = steps("clusterize", treecut.clusterize, connections, weights, labels)
    steps.done(truth, labels, result)


def run_pairgraph(points, truth, chosen, workdir, seed):
    import numpy as np

    from common import AlgorithmInput
    from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp

    steps = Steps(f"mutual-neighbour method (pairgraph, k={K})")
    labels = labels_of(truth, chosen, np.int32)
    np.random.seed(seed)  # informative_edges shuffles with NumPy's global generator
    X = AlgorithmInput(points, labels)
    here = os.getcwd()
    with tempfile.TemporaryDirectory(dir=os.path.abspath(workdir)) as scratch:
        os.chdir(scratch)  # informative_edges writes tmp.dat here above 30000 points
        try:
            mutual_c, mutual_w, knn, knn_w = steps("mutual_knn", pairgraph.mutual_knn, points, K)
            conn, wts = steps("informative_edges", pairgraph.informative_edges, X, K, mutual_c, mutual_w)
            if os.path.exists("tmp.dat"):
                print(f"  (tmp.dat: {os.path.getsize('tmp.dat') / 2**30:.2f} GiB, removed with {scratch})", flush=True)
        finally:
            os.chdir(here)
    components, flags = steps("find_connected_components", pairgraph_bfs.find_connected_components, X, conn)
    steps("connect_unlabeled", pairgraph_connect.connect_unlabeled, knn, knn_w, components, flags, conn, wts)
    result = steps("weighted_label_propagation", pairgraph_lp.weighted_label_propagation, conn, wts, labels.copy())
    steps.done(truth, labels, result)


def run_density(points, truth, chosen):
    import numpy as np

    from density import density_eps, shares
    from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess

    steps = Steps(f"seeded density method (densegrow, postprocess, min_samples={MIN_SAMPLES})")
    labels = labels_of(truth, chosen, np.int32)
    eps = steps("choose eps (k-d tree query)", density_eps, points, MIN_SAMPLES)
    clusters = steps("semi_supervised_dbscan", densegrow.semi_supervised_dbscan, points, eps, MIN_SAMPLES, labels,
                     "minkowski", 2)
    noise, largest = shares(clusters)
    print(f"  (eps {eps:.3f}: {noise:.1%} noise, largest cluster {largest:.1%})", flush=True)
    result = steps("densegrow_postprocess", postprocess.densegrow_postprocess, points, clusters)
    steps.done(truth, labels, result)


def run_synthetic(args):
    size = args.size
    labeled = args.labeled if args.labeled is not None else max(CENTERS, min(1000, size // 100))
    if not 0 < labeled <= size:
        sys.exit(f"--labeled must lie in 1..{size}")
    t0 = time.perf_counter()
    points, truth, chosen = synthetic(size, labeled, args.seed)
    print(f"{size} points, {FEATURES} features, {CENTERS} blobs, {labeled} labeled (seed {args.seed}); "
          f"made in {time.perf_counter() - t0:.3f} s", flush=True)
    for method in args.methods:
        if method == "treecut":
            run_treecut(points, truth, chosen)
        elif method == "pairgraph":
            run_pairgraph(points, truth, chosen, args.workdir, args.seed)
        else:
            run_density(points, truth, chosen)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, help="run on this many synthetic points and time each step")
    parser.add_argument("--labeled", type=int,
                        help="labeled points of the synthetic set (default: 1%% of them, at least 10, at most 1000)")
    parser.add_argument("--methods", nargs="+", choices=METHODS, default=METHODS,
                        help="methods to run on the synthetic set (default: all three)")
    parser.add_argument("--workdir", default=".",
                        help="where the mutual-neighbour method's temporary directory goes (default: here)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    sys.path.insert(0, str(HERE))
    if args.size is None:
        run_dataset_examples()
    elif args.size < 100:
        parser.error("--size must be at least 100")
    else:
        run_synthetic(args)


if __name__ == "__main__":
    main()
