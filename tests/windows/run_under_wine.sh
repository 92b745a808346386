#!/usr/bin/env bash
# Cross-builds brevlin.exe with MinGW-w64 and runs it under Wine: the bytes
# must be those of the Linux build, with no text-mode translation of 0x0A,
# 0x0D or 0x1A, and wildcard patterns must be expanded before the argument
# count is taken.
# The cases are those of the end-to-end table marked for Windows, written
# by write_cases.
#   run_under_wine.sh SOURCE_DIR LINUX_BREVLIN WRITE_CASES WORK_DIR
# Without the cross compiler or Wine it fails, naming the packages.
set -euo pipefail
source_dir=$1 linux=$2 write_cases=$3 work=$4

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if ! command -v x86_64-w64-mingw32-g++ >/dev/null || [ -z "$wine" ]; then
  echo "FAIL: needs the MinGW-w64 cross compiler (g++-mingw-w64-x86-64) and Wine (wine64)"
  exit 1
fi

# The host's compiler and linker flags (a distribution's, say) are for the
# host's ELF programs, not for a Windows one: MinGW-w64's linker has no -z.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
mkdir -p "$work"
cmake -S "$source_dir" -B "$work/build-win" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$work/build-win" >/dev/null
exe=$work/build-win/brevlin.exe

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Linked statically: the program needs no DLL but the system's own.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | sort | tr '\n' ' ')
[ "$dlls" = "kernel32.dll msvcrt.dll " ] || fail "brevlin.exe needs DLLs beyond the system's: $dlls"

# Wine's own scratch files go into the work directory too, not the user's TMPDIR.
mkdir -p "$work/tmp"
export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR=$work/tmp
"$wine" "$exe" --version >/dev/null 2>&1 || true  # the first start sets up the prefix
# ... and goes on setting it up after that start has ended: the first case
# ran into it on a loaded machine (no output, status 1). Its server is
# waited for until the set-up is done.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
[ ! -x "$wineserver" ] || "$wineserver" -w

cases=$work/cases
rm -rf "$cases"
mkdir -p "$cases/one" "$cases/two"
"$write_cases" "$cases" > "$work/windows.list"
# Patterns that match one file and two, for the expansion of wildcards.
cp "$cases/text_mode_bytes_pass_untranslated.xv" "$cases/one/a.xv"
cp "$cases/text_mode_bytes_pass_untranslated.xv" "$cases/two/a.xv"
cp "$cases/testcard_to_golden.xv" "$cases/two/b.xv"

# compare NAME DIR STDIN ARGS...: the Windows and the Linux build, run on
# the same input in DIR, give the same bytes, message and status. With
# expand=1 the Linux build gets ARGS expanded by this shell, as a Unix
# user's shell would.
compare() {
  local name=$1 dir=$2 input=$3
  shift 3
  local got=$work/got expected=$work/expected got_status=0 expected_status=0
  (cd "$dir" && "$wine" "$exe" "$@" <"$input" >"$got.out" 2>"$got.err") || got_status=$?
  if [ "${expand:-0}" = 1 ]; then
    # shellcheck disable=SC2048,SC2086
    (cd "$dir" && "$linux" $* <"$input" >"$expected.out" 2>"$expected.err") || expected_status=$?
  else
    (cd "$dir" && "$linux" "$@" <"$input" >"$expected.out" 2>"$expected.err") || expected_status=$?
  fi
  cmp -s "$got.out" "$expected.out" || fail "$name: standard output differs ($(wc -c <"$got.out") bytes, not $(wc -c <"$expected.out"))"
  cmp -s "$got.err" "$expected.err" || fail "$name: message '$(cat "$got.err")', not '$(cat "$expected.err")'"
  [ "$got_status" = "$expected_status" ] || fail "$name: status $got_status, not $expected_status"
}

compared=0
while read -r name mode; do
  if [ "$mode" = file ]; then
    compare "$name" "$cases" /dev/null "$name.xv"
  else
    compare "$name" "$cases" "$cases/$name.xv"
  fi
  compared=$((compared + 1))
done < "$work/windows.list"
[ "$compared" -ge 5 ] || fail "only $compared cases marked for Windows"
expand=1 compare "pattern matching two files" "$cases/two" /dev/null '*.xv'
expand=1 compare "pattern matching one file" "$cases/one" /dev/null '*.xv'
[ "$(cd "$cases/two" && "$linux" ./*.xv 2>&1 >/dev/null)" = "usage: brevlin [xvminipic]" ] ||
  fail "two/ does not hold two pictures"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "brevlin.exe under Wine: every check passed"
