#!/usr/bin/env bash
# A plain configure gives an optimised program; a build type that is asked
# for, and a multi-config generator, are left as they are. Inside another
# project, brevlin sets no build type and brings no tests. The source
# tarball holds the project's files and no build tree, whatever stands in
# the source tree; unpacked at a path that a shell would read as syntax, and
# at one with a "#" (which CMake refuses in a rule's output), the program
# and its compressed manual page build, and its own tarball, beside two
# build trees inside it, holds the same files.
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
else
  echo "FAIL: the multi-config check needs ninja (Debian: ninja-build)"
  failures=$((failures + 1))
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

# Each manual page is installed with its program: a build without
# xvpics-to-png installs no page of it.
cmake -S "$source_dir" -B "$work/no-batch" -DBUILD_TESTING=OFF -DBREVLIN_BATCH=OFF >/dev/null
cmake --build "$work/no-batch" >/dev/null
DESTDIR=$work/no-batch-root cmake --install "$work/no-batch" --prefix /usr >/dev/null
installed=$(cd "$work/no-batch-root" && find . -type f | sort)
if [ "$installed" != "$(printf '%s\n' ./usr/bin/brevlin ./usr/share/doc/brevlin/changelog.gz ./usr/share/doc/brevlin/copyright \
    ./usr/share/man/man1/brevlin.1.gz)" ]; then
  echo "FAIL: a build without xvpics-to-png installs:" $installed
  failures=$((failures + 1))
fi

# The project's files, as the source tarball of a fresh configure holds
# them: whatever else stands in the source tree (this suite's own build
# tree among it, by any name) is no part of it.
cmake -S "$source_dir" -B "$work/pack" -DBUILD_TESTING=OFF >/dev/null
(cd "$work/pack" && cpack --config CPackSourceConfig.cmake -G TGZ >/dev/null)
listing=$(tar tzf "$work/pack/brevlin-"*.tar.gz)
case $listing in
  *CMakeCache.txt*) echo "FAIL: the source tarball holds a build tree"; failures=$((failures + 1)) ;;
esac

# Unpacked where a shell would read the path as syntax, and where it holds
# a "#" (make takes the two together for neither, so they are apart).
golden=$source_dir/tests/golden/testcard.ppm
for odd in "$work/src (1) \$HOME 'q' &/brevlin" "$work/src#1/brevlin"; do
  mkdir -p "$odd"
  tar xzf "$work/pack/brevlin-"*.tar.gz -C "$odd" --strip-components=1
  if ! (cd "$odd" && cmake -B out -DBUILD_TESTING=OFF && cmake --build out && cmake -B 'obj-x86_64-linux-gnu #2' -DBUILD_TESTING=OFF &&
    cd out && cpack --config CPackSourceConfig.cmake -G TGZ) >"$work/odd.log" 2>&1; then
    tail -5 "$work/odd.log"
    echo "FAIL: no build and source tarball from $odd"
    failures=$((failures + 1))
    continue
  fi
  "$odd/out/brevlin" "$source_dir/examples/testcard.xv" | cmp - "$golden" ||
    { echo "FAIL: the build in $odd does not convert the sample"; failures=$((failures + 1)); }
  gzip -dc "$odd/out/man/compressed/brevlin.1.gz" | cmp - "$source_dir/man/brevlin.1" ||
    { echo "FAIL: the compressed manual page in $odd is not the manual page"; failures=$((failures + 1)); }
  odd_listing=$(tar tzf "$odd/out/"brevlin-*.tar.gz)
  if [ "$(echo "$odd_listing" | sort)" != "$(echo "$listing" | sort)" ]; then
    echo "FAIL: in $odd, beside two build trees, the source tarball differs from the project's files:"
    diff <(echo "$listing" | sort) <(echo "$odd_listing" | sort) || true
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] && echo "configure defaults: every check passed"
