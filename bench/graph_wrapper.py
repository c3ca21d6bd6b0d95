"""GraphWrapper: 10^6 appends and the matching to_numpy calls, against a plain Python/NumPy container
doing the same (a list of lists, converted row by row with np.array); then the memory taken by a
GraphWrapper(20000, 0, 20000) holding 2 entries per vertex."""
import statistics
import time

import numpy as np

from morvane_beta.algorithms.src.algorithm1.binaries.treecut import GraphWrapper

N_VERTICES = 100_000
PER_VERTEX = 10  # 10^6 appends in all
REPEAT = 5


def ours(idx, vals):
    g = GraphWrapper(N_VERTICES, 0, PER_VERTEX)
    append = g.append
    for i, v in zip(idx, vals):
        append(i, v)
    to_numpy = g.to_numpy
    return [to_numpy(i) for i in range(N_VERTICES)]


def baseline(idx, vals):
    lists = [[] for _ in range(N_VERTICES)]
    for i, v in zip(idx, vals):
        lists[i].append(v)
    return [np.array(lst, dtype=np.int64) for lst in lists]


def timed(fn, *args):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    rng = np.random.default_rng(0)
    idx = np.repeat(np.arange(N_VERTICES), PER_VERTEX)
    rng.shuffle(idx)
    idx = idx.tolist()
    vals = rng.integers(0, N_VERTICES, size=len(idx)).tolist()
    a = ours(idx, vals)
    b = baseline(idx, vals)
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    t_ours, t_base = timed(ours, idx, vals), timed(baseline, idx, vals)
    print(f"appends: {len(idx)}, to_numpy calls: {N_VERTICES}")
    print(f"GraphWrapper      median {t_ours * 1e3:8.1f} ms")
    print(f"list + np.array   median {t_base * 1e3:8.1f} ms")
    print(f"ratio ours/baseline: {t_ours / t_base:.2f}")

    before = rss_kib()
    g = GraphWrapper(20000, 0, 20000)
    for i in range(20000):
        g.append(i, (i + 1) % 20000)
        g.append(i, (i + 2) % 20000)
    after = rss_kib()
    print(f"GraphWrapper(20000, 0, 20000) with 2 entries per vertex: {(after - before) / 1024:.1f} MiB "
          f"(reserving the whole capacity would take {24 * 20000**2 / 2**30:.1f} GiB)")


if __name__ == "__main__":
    main()
