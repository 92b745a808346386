#!/usr/bin/env bash
# The README's command that converts a whole .xvpics directory to PNG, run
# as it stands there on a directory of its own: every picture becomes a PNG
# with brevlin's pixels, and the built-in icon and the cut picture among
# them are each reported once, by name, without stopping the rest.
#   xvpics_to_png.sh SOURCE_DIR BREVLIN WORK_DIR
# Exit status 77 (skipped) without GraphicsMagick.
set -euo pipefail
source_dir=$1 brevlin=$2 work=$3
if ! command -v gm >/dev/null; then
  echo "skipped: needs GraphicsMagick's gm (Debian: graphicsmagick)"
  exit 77
fi

# The indented lines of the README that start with "mkdir -p thumbs".
command=$(awk '/^    mkdir -p thumbs$/ { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' "$source_dir/README.md")
[ -n "$command" ] || { echo "FAIL: no .xvpics command in README.md"; exit 1; }

rm -rf "$work"
pics=$work/home/.xvpics
mkdir -p "$pics" "$work/run"
cp "$source_dir/examples/testcard.xv" "$pics/testcard.jpg"
printf 'P7 332\n#IMGINFO:2x1\n#END_OF_COMMENTS\n2 1 255\n\340\003' > "$pics/two pixels.gif"
printf 'P7 332\n#END_OF_COMMENTS\n1 3 255\n\034\377\222' > "$pics/column.png"
printf 'P7 332\n#BUILTIN:UNKNOWN\n#END_OF_COMMENTS\n3 3 255\n' > "$pics/icon"
printf 'P7 332\n#END_OF_COMMENTS\n2 2 255\n\340\003\034' > "$pics/cut.jpg"

status=0
(cd "$work/run" && HOME=$work/home PATH="$(dirname "$brevlin"):$PATH" bash -c "$command") 2>"$work/stderr" || status=$?

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expected="brevlin: '$pics/cut.jpg': unexpected EOF
brevlin: '$pics/icon': cannot convert builtin XV thumbnail pictures"
[ "$(sort "$work/stderr")" = "$expected" ] || fail "messages: '$(cat "$work/stderr")'"
[ "$status" -eq 123 ] || fail "status $status, not 123 (some picture failed, the rest went on)"
for name in testcard.jpg "two pixels.gif" column.png; do
  png=$work/run/thumbs/$name.png
  if [ ! -f "$png" ]; then
    fail "no $name.png"
    continue
  fi
  # A PPM header from brevlin is three lines; the rest is the pixels.
  cmp -s <(gm convert "$png" rgb:-) <("$brevlin" "$pics/$name" | tail -n +4) || fail "$name.png holds other pixels"
done
[ ! -e "$work/run/thumbs/icon.png" ] || fail "a PNG was made of the built-in icon"
[ ! -e "$work/run/thumbs/cut.jpg.png" ] || fail "a PNG was made of the cut picture"
[ "$(find "$work/run/thumbs" -type f | wc -l)" -eq 3 ] || fail "thumbs/ holds other than three files"

[ "$failures" -eq 0 ] || exit 1
echo ".xvpics to PNG: every check passed"
