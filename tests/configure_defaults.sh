#!/usr/bin/env bash
# A plain configure gives an optimised program; a build type that is asked
# for, and a multi-config generator, are left as they are. Inside another
# project, brevlin sets no build type and brings no tests. From a source
# path that a shell would read as syntax, the program and its compressed
# manual page build, and the source tarball of a build tree inside the
# sources (named out/) holds no part of that tree.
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

odd="$work/src (1) \$HOME 'q' &/brevlin"
mkdir -p "$odd"
shopt -s nullglob  # an unpacked source tarball has no hidden files
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
  case ${entry##*/} in build* | .git | .ci | corpus-work) continue ;; esac
  cp -R "$entry" "$odd/"
done
golden=$source_dir/tests/golden/testcard.ppm
if ! (cd "$odd" && cmake -B out -DBUILD_TESTING=OFF && cmake --build out && cd out &&
  cpack --config CPackSourceConfig.cmake -G TGZ) >"$work/odd.log" 2>&1; then
  tail -5 "$work/odd.log"
  echo "FAIL: no build and source tarball from a source path of shell syntax"
  failures=$((failures + 1))
else
  "$odd/out/brevlin" "$source_dir/examples/testcard.xv" | cmp - "$golden" ||
    { echo "FAIL: that build does not convert the sample"; failures=$((failures + 1)); }
  gzip -dc "$odd/out/compressed/brevlin.1.gz" | cmp - "$source_dir/man/brevlin.1" ||
    { echo "FAIL: that build's compressed manual page is not the manual page"; failures=$((failures + 1)); }
  if tar tzf "$odd/out/"brevlin-*.tar.gz | grep '^[^/]*/out/'; then
    echo "FAIL: the source tarball holds the build tree out/"
    failures=$((failures + 1))
  fi
fi

[ "$failures" -eq 0 ] && echo "configure defaults: every check passed"
