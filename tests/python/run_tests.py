"""Runs the Python tests with pytest; exits 77 (skipped) with the reason when numpy, Dask distributed
or pytest is missing from this interpreter."""
import importlib.util
import sys


# Dask's worker processes start by importing this file again: only the first process runs pytest.
if __name__ == "__main__":
    missing = [m for m in ("numpy", "distributed", "pytest") if importlib.util.find_spec(m) is None]
    if missing:
        print(f"python tests skipped: {sys.executable} lacks {', '.join(missing)} "
              "(Debian: python3-numpy python3-distributed python3-pytest)")
        sys.exit(77)
    import pytest

    sys.exit(pytest.main(sys.argv[1:]))
