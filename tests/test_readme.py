"""Every python block of README.md runs as it stands in a fresh interpreter and prints a result."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import morvane_beta

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)


def python_blocks():
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in BLOCK.finditer(text)]


def test_readme_has_a_block_per_method():
    code = "\n".join(block for _, block in python_blocks())
    for name in ("prim_mst", "clusterize", "mutual_knn", "informative_edges", "find_connected_components",
                 "connect_unlabeled", "weighted_label_propagation", "semi_supervised_dbscan",
                 "densegrow_postprocess"):
        assert f".{name}(" in code, name


@pytest.mark.parametrize("line, code", [pytest.param(line, code, id=f"line{line}") for line, code in python_blocks()])
def test_readme_block_runs(line, code, tmp_path):
    # The block must import the package the tests use, wherever the working directory is.
    package_root = str(pathlib.Path(morvane_beta.__file__).resolve().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([package_root] + [os.path.abspath(p) for p in
                                                          env.get("PYTHONPATH", "").split(os.pathsep) if p])
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, f"README.md block at line {line} failed:\n{done.stderr}"
    assert done.stdout.strip(), f"README.md block at line {line} printed nothing"
    assert list(tmp_path.iterdir()) == [], "README.md block left files in its working directory"
