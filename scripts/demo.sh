#!/usr/bin/env bash
# Renders every example graph with the command-line tool into out/<name>/ and writes a contact sheet,
# out/index.html, showing what was made.
set -euo pipefail
build=${1:-build/release}
morva="$build/morva"
[ -x "$morva" ] || { echo "demo: $morva was not built"; exit 1; }
mkdir -p out
failed=0
rows=""
for graph in examples/*.json; do
  [ -e "$graph" ] || continue
  name=$(basename "$graph" .json)
  echo "== $name"
  if "$morva" render "$graph" -o "out/$name"; then
    cells=""
    for img in out/"$name"/*.png; do
      [ -e "$img" ] || continue
      file=${img#out/}
      cells+="<figure><img src=\"$file\" width=\"256\"><figcaption>$(basename "$img" .png)</figcaption></figure>"
    done
    rows+="<section><h2>$name</h2>$cells</section>"
  else
    echo "demo: $name failed"
    failed=1
  fi
done
# The live preview's page (morva serve) in headless Chromium, where a browser and the page's npm
# packages are installed; the demo goes on without it.
chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$chromium" ] && command -v node >/dev/null && [ -d web/node_modules/playwright-core ]; then
  if node tests/serve/browser_test.mjs "$morva" "$chromium" --screenshot out/serve.png --graph examples/bricks.json; then
    rows+="<section><h2>morva serve examples/bricks.json</h2><figure><img src=\"serve.png\" width=\"900\"><figcaption>the live preview page</figcaption></figure></section>"
  else
    echo "demo: the preview page screenshot failed"
  fi
fi
cat > out/index.html <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>Morva examples</title>
<style>body{font-family:sans-serif;background:#222;color:#eee}section{margin:1em 0}
figure{display:inline-block;margin:4px}img{image-rendering:pixelated;border:1px solid #444}
figcaption{font-size:12px;text-align:center}</style></head>
<body><h1>Morva examples</h1>$rows</body></html>
HTML
echo "demo: wrote out/index.html"
# The C host example loads a compiled package like any host would.
first=$(ls examples/*.json 2>/dev/null | head -n 1 || true)
if [ -n "$first" ] && [ -x "$build/morva_host_example" ]; then
  "$morva" build "$first" -o out/example.mpk
  "$build/morva_host_example" out/example.mpk
fi
exit $failed
