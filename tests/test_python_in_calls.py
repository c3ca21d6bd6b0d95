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
