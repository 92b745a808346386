# Sourced by each CI step: strict mode, the project's root as the working
# directory, the step's log in build-ci/STEP.log (and on the terminal), as
# many build and test jobs as there are processors, and a scratch
# directory $work removed when the step ends.
set -euo pipefail
step=$(basename "$0")
cd "$(dirname "$0")/../.."
root=$PWD
ci=$root/build-ci
mkdir -p "$ci"
exec > >(tee "$ci/$step.log") 2>&1
tee_pid=$!
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
version=$(sed -n 's/^project(brevlin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
# At the end the log is complete before the step's status is seen.
trap 'rm -rf "$work"; exec >&- 2>&-; wait "$tee_pid" || true' EXIT

# A pipeline fails if any of its commands does (pipefail), so a grep that
# stops reading at its first match could fail the command that feeds it
# (SIGPIPE): the steps let grep read all, with its output to /dev/null.
# A check for what must be absent never reads a pipe: a tool that fails
# would give no lines, which would read as "nothing found". The tool's
# output goes to a file first, under errexit, and holds_no reads that.

# fresh PRESET...: the presets' trees start empty, so that a step's result
# never rests on an earlier run's.
fresh() {
  local preset
  for preset; do rm -rf "$ci/$preset"; done
}

# golden PROGRAM...: each converts the bundled test card to the golden PPM.
golden() {
  local program
  for program; do
    "$program" examples/testcard.xv | cmp - tests/golden/testcard.ppm
  done
}

# batch_golden PROGRAM: the xvpics-to-png PROGRAM converts a folder of the
# test card, each PNG decoding (by Pillow) to the golden PPM's pixels, and
# reports a cut thumbnail by name with status 1.
batch_golden() {
  local program=$1 tree=$work/batch-golden
  rm -rf "$tree" "$tree out"
  mkdir -p "$tree/.xvpics"
  for name in a.jpg b.png "c d.gif"; do cp examples/testcard.xv "$tree/.xvpics/$name"; done
  "$program" "$tree/.xvpics" "$tree out"
  /usr/bin/python3 - "$tree out" tests/golden/testcard.ppm <<'END'
import os, sys
from PIL import Image
out, golden = sys.argv[1:]
with open(golden, "rb") as f:
    pixels = f.read().split(b"\n", 3)[3]
names = sorted(n for n in os.listdir(out) if n.endswith(".png"))
assert names == ["a.jpg.png", "b.png.png", "c d.gif.png"], names
assert sorted(os.listdir(out)) == [".xvpics-to-png-catalogue"] + names, os.listdir(out)
for name in names:
    with Image.open(os.path.join(out, name)) as image:
        assert image.convert("RGB").tobytes() == pixels, name
END
  head -c 100 examples/testcard.xv > "$tree/.xvpics/cut"
  local status=0
  "$program" "$tree/.xvpics" "$tree out" 2> "$work/batch-golden.err" || status=$?
  [ "$status" = 1 ] && grep -F "/.xvpics/cut': unexpected EOF" "$work/batch-golden.err" >/dev/null ||
    fail "$program: a cut thumbnail gave status $status and $(cat "$work/batch-golden.err")"
}

# fail MESSAGE: ends the step.
fail() {
  echo "$step: $*"
  exit 1
}

# hardened PROGRAM MESSAGE: ends the step with MESSAGE unless each of
# hardening-check's first five checks says yes of PROGRAM. (Its exit status
# also counts checks beyond these five, such as stack clash protection,
# which Debian 12's own flags do not ask for either.)
hardened() {
  local report
  report=$(hardening-check "$1" | sed -n '2,6p' || true)
  echo "$report"
  [ "$(echo "$report" | grep -c ': yes')" = 5 ] || fail "$2"
}

# holds_no PATTERN FILE MESSAGE: ends the step with MESSAGE where a line of
# FILE matches the extended PATTERN (the lines are shown), and also where
# grep cannot read FILE, which "no match" must not hide.
holds_no() {
  local status=0
  grep -E -- "$1" "$2" || status=$?
  [ "$status" -eq 1 ] || fail "$3"
}
