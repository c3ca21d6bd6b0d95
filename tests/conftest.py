"""Shared fixtures: a small stand-in for the outside input object that the graph functions read."""
import numpy as np
import pytest


class AlgorithmInput:
    """Stand-in for the package's outside input object.

    Holds the points as float32 rows and the labels (-1 for unlabeled); exposes what the graph
    functions read: `n`, `labeled_count`, `labeled_indices` (int64), `data` (float32, 2-D) and
    `get_labeled()` (the labeled rows, in the order of `labeled_indices`).
    """

    def __init__(self, points, labels):
        self.data = np.ascontiguousarray(points, dtype=np.float32)
        self.labels = np.asarray(labels, dtype=np.int64)
        self.n = self.data.shape[0]
        self.labeled_indices = np.flatnonzero(self.labels >= 0).astype(np.int64)
        self.labeled_count = int(self.labeled_indices.shape[0])

    def get_labeled(self):
        return self.data[self.labeled_indices]


@pytest.fixture
def make_input():
    return AlgorithmInput


class NumpyProxy:
    """Stands in for the module `numpy` and records which of its names were used."""

    def __init__(self):
        self.used = []

    def __getattr__(self, name):
        self.used.append(name)
        return getattr(np, name)


@pytest.fixture
def numpy_proxy():
    return NumpyProxy()
