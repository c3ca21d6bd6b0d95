"""Python code that runs inside a call: overrides, number conversions, item and length lookups, patched
library functions and signal handlers.  Whatever such code frees, shrinks or replaces while a call
runs, the call goes on with what it holds, re-reads what may have changed, or raises a Python
exception; it never reads freed or resized memory.

Each case of the table sets up its own inputs, makes one call and asserts its own outcome (the
result that the same sequence of Python-level calls gives, or the exception raised).
"""
import numpy as np
import pytest

from morvane_beta.algorithms.src.algorithm1.binaries import treecut
from morvane_beta.algorithms.src.algorithm2.binaries import (
    pairgraph, pairgraph_bfs, pairgraph_connect, pairgraph_lp)
from morvane_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess


CASES = []


def case(fn):
    """Adds `fn` (no arguments; it asserts its own outcome) to the table, under its own name."""
    CASES.append(pytest.param(fn, id=fn.__name__))
    return fn


@pytest.mark.parametrize("run", CASES)
def test_python_code_inside_a_call(run):
    run()


# densegrow (the native-path check of the k-d tree's base class)

@case
def densegrow_kd_tree_base_freed_while_its_method_is_looked_up():
    # The native pair query rests on methods of the k-d tree's base class. Looking one up runs the
    # base's metaclass, which here puts the original base back (the lookup's own reference is then the
    # last) and has it collected before its __getattr__ runs; the call goes on with the tree query.
    import gc
    from scipy.spatial import KDTree

    original_bases = KDTree.__bases__
    fired = []

    class CollectOnClear(Exception):
        def __del__(self):
            gc.collect()

    def attribute_error(name):
        error = AttributeError(name)
        error.__context__ = CollectOnClear()
        return error

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "query_ball_tree" and KDTree.__bases__ != original_bases:
                KDTree.__bases__ = original_bases
                fired.append(name)
                del cls
                raise attribute_error(name)
            return super().__getattribute__(name)

        def __getattr__(cls, name):
            raise AttributeError(name)

    KDTree.__bases__ = (Meta("Base", original_bases, {"__slots__": ()}),)
    try:
        labels = np.array([0, -1, -1, 1], np.int32)
        result = densegrow.semi_supervised_dbscan(np.zeros((4, 2)), 1.0, 2, labels, "minkowski", 2)
    finally:
        KDTree.__bases__ = original_bases
    assert fired == ["query_ball_tree"]
    assert result.tolist() == [0, 0, 0, 1]
