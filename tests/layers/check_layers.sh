#!/usr/bin/env bash
# Fails when a file of the engine includes a header of a layer above its own, or when the package
# compiler or the tool reaches into engine internals. The layers, top-down, with their rank:
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
declare -A rank=(
  [interface]=11  # the exported functions and the version record
  [package]=10    # package acceptance, handle construction and release, cache transfer
  [render]=9      # command queue, render loop, control
  [graph]=8       # requests and batches, slot tables, the graph step, the result cache, output delivery
  [nodes]=7       # node types with their kernels, the kernel registry table
  [codecs]=6      # pixel layout and format conversion, block compression, JPEG, font checks
  [state]=5       # the context record and pool, the handle record, the package view, the node table
  [params]=4      # package code calls, the constant pool, node record decoding
  [engine]=3      # images and image memory, jobs, workers, registry lookup, resampling kernels
  [core]=2        # result codes, host callbacks and memory
  [format]=1      # what a package's writer must know: layout, call block, constant pool, tiled addressing
  [platform]=0    # threads, semaphores, executable pages, counters, processor features
)
status=0
layer_of() { local rel=${1#src/}; echo "${rel%%/*}"; }

while IFS= read -r file; do
  own=$(layer_of "${file#$root/}")
  [ -n "${rank[$own]+x}" ] || { echo "$file: folder '$own' is not in the layer table"; status=1; continue; }
  while IFS= read -r inc; do
    case "$inc" in morva/*) continue ;; esac
    dep=${inc%%/*}
    if [ -z "${rank[$dep]+x}" ]; then
      echo "${file#$root/}: includes \"$inc\", which is not in a known layer"; status=1
    elif [ "${rank[$dep]}" -gt "${rank[$own]}" ]; then
      echo "${file#$root/}: layer $own includes \"$inc\" of layer $dep above it"; status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -name '*.h' -o -name '*.cpp' | sort)

# The compiler reads only the writer-facing headers; the tool only the public header (and the compiler).
while IFS= read -r file; do
  while IFS= read -r inc; do
    case "$inc" in */*) ;; *) continue ;; esac   # its own headers by plain name
    case "$inc" in format/*|expr/*|nodes/*) ;; *)
      echo "${file#$root/}: the package compiler includes \"$inc\"; it may read src/format/ only"; status=1 ;;
    esac
    case "$inc" in nodes/*) [ -e "$root/authoring/$inc" ] || { echo "${file#$root/}: \"$inc\" is not a compiler header"; status=1; } ;; esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/authoring" -name '*.h' -o -name '*.cpp' | sort)
while IFS= read -r file; do
  while IFS= read -r inc; do
    case "$inc" in morva/morva.h|*.h) ;; esac
    case "$inc" in */*) ;; *) continue ;; esac
    case "$inc" in morva/morva.h|morva/morva_tool.h|expr/*) ;; *)
      [ -e "$root/authoring/$inc" ] && continue
      echo "${file#$root/}: the tool includes \"$inc\"; it uses the public header and the compiler only"; status=1 ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/tools" -name '*.h' -o -name '*.cpp' | sort)

[ $status -eq 0 ] && echo "layers: every include goes to its own layer or one below"
exit $status
