"""Shared fixtures: the input object the graph functions read, and a NumPy stand-in that records use."""
import importlib.util
import pathlib

import numpy as np
import pytest


def _examples_common():
    # The examples' own module, loaded from its file under a name of its own, so that the examples
    # directory (which holds modules named like ours) never goes onto sys.path.
    path = pathlib.Path(__file__).resolve().parents[1] / "examples" / "common.py"
    spec = importlib.util.spec_from_file_location("morvane_examples_common", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# One stand-in for the package's outside input object, shared by tests, examples and benchmarks:
# points as float32 rows, labels with -1 for unlabeled; `n`, `labeled_count`, `labeled_indices`
# (int64), `data` and `get_labeled()` (the labeled rows, in the order of `labeled_indices`).
AlgorithmInput = _examples_common().AlgorithmInput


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
