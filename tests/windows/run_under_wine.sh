#!/usr/bin/env bash
# Cross-builds brevlin.exe with MinGW-w64 and runs it under Wine: the bytes
# must be those of the Linux build, with no text-mode translation of 0x0A,
# 0x0D or 0x1A, and wildcard patterns must be expanded before the argument
# count is taken.
#   run_under_wine.sh SOURCE_DIR LINUX_BREVLIN WORK_DIR
# Exit status 77 (skipped) when the cross compiler or Wine is missing.
set -euo pipefail
source_dir=$1 linux=$2 work=$3

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if ! command -v x86_64-w64-mingw32-g++ >/dev/null || [ -z "$wine" ]; then
  echo "skipped: needs the MinGW-w64 cross compiler (g++-mingw-w64-x86-64) and Wine (wine64)"
  exit 77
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

cases=$work/cases
rm -rf "$cases"
mkdir -p "$cases/one" "$cases/two"
cp "$source_dir/examples/testcard.xv" "$cases/testcard.xv"
# Pixel bytes a text-mode stream would change, behind a header with CR LF.
printf 'P7 332\r\n#END_OF_COMMENTS\r\n3 2 255\r\n\n\r\032\032\r\n' > "$cases/binary.xv"
# The test card cut inside its eleventh row.
header_size=$(head -c 200 "$cases/testcard.xv" | grep -a -b -o '80 60 255' | cut -d: -f1)
head -c $((header_size + 10 + 80 * 10 + 5)) "$cases/testcard.xv" > "$cases/cut.xv"
cp "$cases/binary.xv" "$cases/one/a.xv"
cp "$cases/binary.xv" "$cases/two/a.xv"
cp "$cases/testcard.xv" "$cases/two/b.xv"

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

compare "test card from a file" "$cases" /dev/null testcard.xv
compare "test card on standard input" "$cases" "$cases/testcard.xv"
compare "0A 0D 1A and CR LF from a file" "$cases" /dev/null binary.xv
compare "0A 0D 1A and CR LF on standard input" "$cases" "$cases/binary.xv"
compare "cut picture on standard input" "$cases" "$cases/cut.xv"
expand=1 compare "pattern matching two files" "$cases/two" /dev/null '*.xv'
expand=1 compare "pattern matching one file" "$cases/one" /dev/null '*.xv'

# The Linux build's own results, checked elsewhere byte for byte, are what
# the comparisons above stand on; these pin the cases themselves.
cmp -s <("$linux" "$cases/testcard.xv") "$source_dir/tests/golden/testcard.ppm" || fail "Linux build differs from the golden test card"
[ "$(cd "$cases/two" && "$linux" ./*.xv 2>&1 >/dev/null)" = "usage: brevlin [xvminipic]" ] ||
  fail "two/ does not hold two pictures"
[ "$("$linux" "$cases/binary.xv" | wc -c)" = $((11 + 18)) ] || fail "binary.xv is not a 3 x 2 picture"
[ "$("$linux" <"$cases/cut.xv" 2>/dev/null | wc -c)" = $((13 + 80 * 3 * 10)) ] || fail "cut.xv does not end in row 11"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "brevlin.exe under Wine: every check passed"
