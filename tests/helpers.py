"""Small array builders shared by the tests."""
import numpy as np


def line(*xs):
    return np.array(xs, dtype=np.float64).reshape(-1, 1)


def i32(*values):
    return np.array(values, dtype=np.int32)


class MyStr(str):
    pass


def unaligned(values, dtype):
    """A writable C-contiguous copy of `values` placed one byte off its element alignment."""
    values = np.asarray(values, dtype=dtype)
    out = np.frombuffer(bytearray(values.nbytes + 1), dtype=dtype, offset=1, count=values.size)
    out = out.reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned
    return out
