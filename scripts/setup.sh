#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when they are missing.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang
  libstb-dev libxbyak-dev nlohmann-json3-dev libcli11-dev
  libpng-dev libopenexr-dev libjpeg62-turbo-dev libjpeg-turbo-progs
  googletest libgtest-dev libbenchmark-dev fonts-dejavu-core
  libcpp-httplib-dev nodejs chromium
  python3 python3-numpy python3-distributed python3-pytest python3-pip python3-venv
  python3-setuptools
)
# The preview page's npm packages (three.js, and playwright-core for its browser test) in web/node_modules,
# installed from web/package-lock.json when missing or older than it.
web_packages() {
  local web; web="$(dirname "$0")/../web"
  command -v npm >/dev/null || return 0
  if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in web/"
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error) || echo "setup: npm ci failed; the 3D view and the browser test need web/node_modules"
  fi
}
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { web_packages; exit 0; }
if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  web_packages
else
  echo "setup: missing packages; run:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
