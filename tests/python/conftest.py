import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))


def example(name):
    return os.path.join(ROOT, "examples", name)


def fixture(name):
    return os.path.join(HERE, name)


@pytest.fixture(scope="session")
def cli():
    """Runs the morva tool of the same build (MORVA_CLI) with an argument list."""
    path = os.environ.get("MORVA_CLI")
    if not path:
        pytest.skip("MORVA_CLI is not set (ctest sets it to the build's morva tool)")

    def run(*args):
        done = subprocess.run([path, *map(str, args)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return done
    return run


def same_files(a, b):
    """Names in folder a, each with the same bytes in folder b."""
    names = sorted(os.listdir(a))
    assert names, a
    assert names == sorted(n for n in os.listdir(b) if not n.startswith(".")), (a, b)
    for n in names:
        with open(os.path.join(a, n), "rb") as x, open(os.path.join(b, n), "rb") as y:
            assert x.read() == y.read(), n
    return names
