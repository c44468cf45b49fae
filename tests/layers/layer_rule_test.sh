#!/usr/bin/env bash
# The layer rule of cmake/sonaveil.cmake on a generated two-folder tree, low/
# under high/: high may link and include low, and the configuration stops
# when low links high (directly, privately or through an alias) or includes
# one of its headers.
# Usage: layer_rule_test.sh SOURCE_DIR [CMAKE]
set -uo pipefail
src="$1"
cmake="${2:-cmake}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# make_tree DIR LOW-LINKS LOW-INCLUDE
make_tree() {
  local dir="$1" links="$2" include="$3"
  mkdir -p "$dir/low" "$dir/high"
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(LayerRule C)
include($src/cmake/sonaveil.cmake)
add_subdirectory(low)
add_subdirectory(high)
sonaveil_check_layers(low high)
CMAKE
  printf 'int low_value(void);\n' >"$dir/low/low.h"
  printf '%s\n#include "low/low.h"\nint low_value(void) { return 1; }\n' "$include" >"$dir/low/low.c"
  cat >"$dir/low/CMakeLists.txt" <<CMAKE
add_library(low STATIC low.c)
$links
CMAKE
  printf 'int high_value(void);\n' >"$dir/high/high.h"
  printf '#include "high/high.h"\n#include "low/low.h"\nint high_value(void) { return low_value(); }\n' >"$dir/high/high.c"
  cat >"$dir/high/CMakeLists.txt" <<CMAKE
add_library(high STATIC high.c)
add_library(layer::high ALIAS high)
target_link_libraries(high PUBLIC low)
CMAKE
}

# expect NAME WANT(pass|a text the refusal names) LOW-LINKS LOW-INCLUDE
expect() {
  local name="$1" want="$2"
  local dir="$work/$name"
  make_tree "$dir" "$3" "$4"
  local out rc
  out="$("$cmake" -S "$dir" -B "$dir/build" 2>&1)"
  rc=$?
  if [ "$want" = pass ]; then
    if [ $rc -ne 0 ]; then echo "FAIL $name: refused a tree that looks only down:"; echo "$out"; failed=1; else echo "ok   $name"; fi
  elif [ $rc -eq 0 ]; then
    echo "FAIL $name: configured a tree that breaks the layer rule"; failed=1
  elif ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL $name: the refusal does not name \"$want\":"; echo "$out"; failed=1
  else
    echo "ok   $name"
  fi
}

expect looks_down     pass                          ''                                                  ''
expect links_up       'low/: low links high of high/' 'target_link_libraries(low PUBLIC high)'           ''
expect links_up_privately 'low links high of high/' 'target_link_libraries(low PRIVATE high)'           ''
expect links_up_alias 'low links high of high/'     'target_link_libraries(low INTERFACE layer::high)'  ''
expect includes_up    'low/low.c includes high/'    ''                                                  '#include "high/high.h"'
exit $failed
