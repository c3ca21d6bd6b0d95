"""Runs every clustering method of the package on datasets that ship with scikit-learn and prints,
for each, its accuracy on the unlabeled points and its time next to scikit-learn's LabelSpreading."""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
METHODS = ["treecut", "pairgraph", "density"]


def main():
    sys.path.insert(0, str(HERE))
    ran = 0
    for name in METHODS:
        if not (HERE / f"{name}.py").exists():
            continue
        print(f"=== {name}")
        importlib.import_module(name).main()
        ran += 1
    if not ran:
        print("no method example found")


if __name__ == "__main__":
    main()
