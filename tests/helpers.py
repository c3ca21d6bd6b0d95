"""Small array builders shared by the tests, and a runner for the Ctrl-C tests."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest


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


# Put before the code of a child run by interrupt_child.  Before its long call the child sets
# `watched = <an argument of the call>` and then `held = sys.getrefcount(watched)`, and prints "ready".
# A Ctrl-C counts only when the long call's own code checks for it: no Python frame runs above the
# child's top one, and the call holds the watched argument (the caller's stack keeps it until the call
# returns).  The first such Ctrl-C raises KeyboardInterrupt (through the default handler); any other,
# before the call, inside Python code it calls or after it, is dropped, so the child ends the same
# however often and whenever the parent signals.  The child installs this itself, whatever SIGINT
# handling it inherits.  At exit SIGINT goes to "ignore", which the interpreter keeps while it shuts
# down (a Python handler gives way to the default action there, which would kill the child).
CTRL_C_PRELUDE = """\
import atexit, signal, sys
top, watched, held = sys._getframe(), None, 0


def on_ctrl_c(signum, frame):
    global watched
    if frame is top and watched is not None and sys.getrefcount(watched) > held:
        watched = None
        signal.default_int_handler(signum, frame)


signal.signal(signal.SIGINT, on_ctrl_c)
atexit.register(signal.signal, signal.SIGINT, signal.SIG_IGN)
"""


def interrupt_child(code, *argv, cwd=None, every=0.05, timeout=600):
    """Runs `code`, with CTRL_C_PRELUDE before it, in a new Python with this one's import path (and
    `argv` as sys.argv[1:]); once it prints "ready", sends it Ctrl-C (SIGINT) every `every` seconds
    until it ends.  Returns its exit code, the output after "ready" and its error output.  The child's
    work must alone run far longer than `every`; `timeout` only guards against a child that never ends."""
    if sys.platform == "win32":
        pytest.skip("Ctrl-C is sent as SIGINT with os.kill")
    code = CTRL_C_PRELUDE + textwrap.dedent(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", code, *argv], cwd=cwd, env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    expired = []
    watchdog = threading.Timer(timeout, lambda: (expired.append(True), child.kill()))
    watchdog.start()
    try:
        ready = child.stdout.readline()
        while ready == "ready\n" and child.poll() is None:  # Ctrl-C, again and again, until the child is done
            child.send_signal(signal.SIGINT)
            time.sleep(every)
        out, err = child.communicate()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert not expired, f"the child still ran after {timeout} s: {ready!r} {err}"
    assert ready == "ready\n", err
    return child.returncode, out, err
