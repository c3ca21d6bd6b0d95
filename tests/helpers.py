"""Small array builders shared by the density tests."""
import numpy as np


def line(*xs):
    return np.array(xs, dtype=np.float64).reshape(-1, 1)


def i32(*values):
    return np.array(values, dtype=np.int32)


class MyStr(str):
    pass
