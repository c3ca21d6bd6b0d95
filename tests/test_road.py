"""The whole mutual-neighbour road: mutual_knn -> informative_edges -> find_connected_components
-> connect_unlabeled -> weighted_label_propagation."""
import numpy as np
import pytest

from morvane_beta.algorithms.src.algorithm2.binaries import pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp


def clusters(seed, n_clusters, per_cluster, dim, labeled_per_cluster):
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=100.0, size=(n_clusters, dim))
    points = np.concatenate([c + rng.normal(size=(per_cluster, dim)) for c in centers])
    truth = np.repeat(np.arange(n_clusters), per_cluster).astype(np.int32)
    order = rng.permutation(len(points))  # interleave clusters in vertex order
    points, truth = points[order], truth[order]
    labels = np.full(len(points), -1, dtype=np.int32)
    for c in range(n_clusters):
        members = np.flatnonzero(truth == c)
        labels[rng.choice(members, labeled_per_cluster, replace=False)] = c
    return np.ascontiguousarray(points), truth, labels


def road(X, points, labels, k):
    mutual_c, mutual_w, knn, knn_w = pairgraph.mutual_knn(points, k)
    conn, wts = pairgraph.informative_edges(X, k, mutual_c, mutual_w)
    components, flags = pairgraph_bfs.find_connected_components(X, conn)
    out_c, out_w = pairgraph_connect.connect_unlabeled(knn, knn_w, components, flags, conn, wts)
    assert out_c is conn and out_w is wts
    result = pairgraph_lp.weighted_label_propagation(conn, wts, labels)
    return result, components, conn, wts


@pytest.mark.parametrize(
    "seed, n_clusters, per_cluster, dim, labeled, k",
    [(0, 3, 80, 2, 2, 5), (1, 5, 150, 6, 3, 10), (2, 2, 400, 10, 4, 8)],
)
def test_every_point_labeled_with_its_cluster(make_input, seed, n_clusters, per_cluster, dim, labeled, k):
    np.random.seed(seed)  # informative_edges shuffles with NumPy's global generator
    points, truth, labels = clusters(seed, n_clusters, per_cluster, dim, labeled)
    given = labels.copy()
    result, components, conn, wts = road(make_input(points, labels), points, labels, k)
    assert np.shares_memory(result, labels)
    assert (result != -1).all()
    assert np.array_equal(result, truth)
    assert np.array_equal(result[given != -1], given[given != -1])
    # the joined pair stays symmetric with equal weights in both directions
    n = len(points)
    edges = {}
    for v in range(n):
        for u, x in zip(conn.to_numpy(v).tolist(), wts.to_numpy(v).tolist()):
            edges[(v, u)] = x
    assert all(edges.get((u, v)) == x for (v, u), x in edges.items())
    # no joining edge crosses clusters
    assert all(truth[v] == truth[u] for (v, u) in edges)
    # the component list covers every vertex exactly once
    assert sorted(v for nodes, _ in components for v in nodes) == list(range(n))
