#!/usr/bin/env bash
# A plain configure gives an optimised program; a build type that is asked
# for, and a multi-config generator, are left as they are. Inside another
# project, brevlin sets no build type and brings no tests.
#   configure_defaults.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work"

build_type() {  # the build type a configure with these arguments leaves in the cache
  local dir=$work/$1
  shift
  cmake -S "$source_dir" -B "$dir" -DBUILD_TESTING=OFF "$@" >/dev/null
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt"
}

failures=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: build type '$2', not '$3'"
    failures=$((failures + 1))
  fi
}

expect "no build type" "$(build_type plain)" Release
expect "Debug asked for" "$(build_type debug -DCMAKE_BUILD_TYPE=Debug)" Debug
if command -v ninja >/dev/null; then
  expect "Ninja Multi-Config" "$(build_type multi -G 'Ninja Multi-Config')" ""
fi
mkdir -p "$work/parent"
cat > "$work/parent/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.24)
project(parent LANGUAGES CXX)
include(CTest)
add_subdirectory("$source_dir" brevlin)
END
cmake -S "$work/parent" -B "$work/parent/build" >/dev/null
expect "inside another project" "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/parent/build/CMakeCache.txt")" ""
tests=$(ctest --test-dir "$work/parent/build" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || { echo "FAIL: inside another project, $tests tests of brevlin's"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "configure defaults: every check passed"
