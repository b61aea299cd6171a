#!/bin/sh
# Installs python/ with pip into a fresh virtual environment that sees the system's packages (numpy,
# Dask), then renders with the installed package and its morva-batch script from outside the source tree.
# Arguments: interpreter, package folder, environment folder. Exits 77 (skipped) without venv or pip.
set -eu
python=$1 package=$2 venv=$3
"$python" -c "import ensurepip, venv, numpy" 2>/dev/null || { echo "skipped: $python lacks venv, ensurepip or numpy"; exit 77; }
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/src"   # pip builds in the copy; the source tree stays clean
"$venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/src"
cd "$work"
unset PYTHONPATH
"$venv/bin/python" -c "
import morva, sys
pkg = morva.Package.compile('$(dirname "$package")/tests/python/formats_graph.json')
with morva.Renderer(pkg, threads=1) as r:
    a = r.render('ramp_1')['ramp_1']
    assert a.shape == (32, 64, 4), a.shape
assert morva.__file__.startswith('$venv'), morva.__file__
"
# without the variables the libraries are found beside the package
site=$("$venv/bin/python" -c "import morva, os; print(os.path.dirname(morva.__file__))")
cp "$MORVA_LIBRARY" "$site/libmorva_sse2_blend.so.6"
cp "$MORVA_TOOL_LIBRARY" "$site/libmorva_tool.so.6"
unset MORVA_LIBRARY MORVA_TOOL_LIBRARY
printf '{"name": "one", "inputs": {"gain": 2}}\n' > m.jsonl
"$venv/bin/morva-batch" m.jsonl "$(dirname "$package")/tests/python/formats_graph.json" --out out --workers 1 --threads 1 --no-progress
test -s out/one/ramp_1.png
