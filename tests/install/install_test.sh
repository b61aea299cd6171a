#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds the example host against the installed tree
# the two ways a user would (a CMake project with find_package, and pkg-config), and runs both on a
# package the installed tool compiled.
#   install_test.sh <build dir> <source dir> [sanitizers the build used]
set -euo pipefail
build=$1 src=$2 sanitize=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libmorva_sse2_blend.so.*.*.*' | head -n 1)
[ -n "$lib" ] || { echo "install: no versioned shared library under $prefix"; exit 1; }
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libmorva_sse2_blend.so.6" ] || { echo "install: soname is '$soname'"; exit 1; }
for f in include/morva/morva.h bin/morva; do
  [ -e "$prefix/$f" ] || { echo "install: $f is missing"; exit 1; }
done

# A host built with the same sanitizers as the library, so their runtimes agree.
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"

"$prefix/bin/morva" build "$src/tests/tools/uniform_graph.json" -o "$work/g.mpk"

mkdir -p "$work/with_cmake"
cat > "$work/with_cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(Morva 6 REQUIRED)
add_executable(host "$src/examples/host/host.c")
set_target_properties(host PROPERTIES C_STANDARD 99)
target_link_libraries(host PRIVATE Morva::morva)
CMAKE
cmake -S "$work/with_cmake" -B "$work/with_cmake/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/with_cmake/build" >/dev/null
"$work/with_cmake/build/host" "$work/g.mpk" -o "$work/out_cmake" >/dev/null

pcdir=$(dirname "$(find "$prefix" -name morva.pc | head -n 1)")
pc_flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs morva)
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir morva)
cc -std=c99 $flags "$src/examples/host/host.c" -o "$work/host_pc" $pc_flags -Wl,-rpath,"$libdir"
"$work/host_pc" "$work/g.mpk" -o "$work/out_pc" >/dev/null

cmp "$work/out_cmake/3.raw" "$work/out_pc/3.raw"
echo "install: header, library ($soname), CMake package, pkg-config file and tool; the host builds and renders both ways"
