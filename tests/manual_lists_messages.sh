#!/usr/bin/env bash
# Each manual page lists every message its program can report: the literal
# texts of the reports in the sources, each found in the page as man shows
# it (a "\-" of the page is a "-").
#   manual_lists_messages.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
failures=0

# messages FILE...: the texts reported in the files, one a line, each cut
# at its first printf conversion.
messages() {
  sed -n -E \
    -e 's/.*pm_(error|perror)\("([^"]+)".*/\2/p' \
    -e 's/.*pm_(message|errorabout)\([^,]+, "([^"]+)".*/\2/p' \
    -e 's/.*say\(p, [^"]*"([^"]+)".*/\1/p' \
    -e 's/.*pm_usageerror\("([^"]+)".*/\1/p' \
    -e 's/.*write_failed\("([^"]+)".*/\1/p' \
    -e 's/.*(fail_on\(|report\(nullptr), "([^"]+)".*/\2/p' \
    -e 's/.*snprintf\(message, sizeof message, "([^"%]+)%.*/\1/p' \
    "$@" | sed 's/%.*//' | sort -u
}

# The library's guards on what its callers pass, which neither program
# reaches: both write maxval 255 in the raw form, rows of 12-byte pixels,
# and escape texts of a header line at most.
guards=("maxval out of range" "negative row element size" "plain PPM is not supported" "text too long to escape")

# The batch program asks the reader to tell it of a built-in icon, which
# it skips, so the reader's refusal of one is brevlin's alone.
batch_unreached=("cannot convert builtin XV thumbnail pictures")

# check PAGE UNREACHED FILE...: every message of the files is in the page,
# but the guards and those named in the array UNREACHED.
check() {
  local page=$1 text message guard
  local -n unreached=$2
  shift 2
  text=$(sed 's/\\-/-/g' "$source_dir/man/$page")
  while IFS= read -r message; do
    for guard in "${guards[@]}" "${unreached[@]}"; do [ "$message" != "$guard" ] || continue 2; done
    case $text in
      *"$message"*) ;;
      *) echo "FAIL: man/$page does not list \"$message\""; failures=$((failures + 1)) ;;
    esac
  done < <(messages "$@")
}

# brevlin's: the converter, the library's reports, and its streams up to
# the storage that only the batch program uses; the batch program's: its
# own, the reader's, that storage and the library's files.
support=$source_dir/support
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed '/^void\* pm_reserve(/,$d' "$support/streams.cpp" | cat "$support/reports.cpp" - > "$scratch/for-brevlin.cpp"
sed -n '/^void\* pm_reserve(/,$p' "$support/streams.cpp" | cat - "$support/files.cpp" > "$scratch/for-batch.cpp"
for part in for-brevlin for-batch; do
  [ "$(messages "$scratch/$part.cpp" | wc -l)" -ge 4 ] || { echo "FAIL: no messages found in the library ($part)"; exit 1; }
done
none=()
check brevlin.1 none "$source_dir"/converter/*.cpp "$scratch/for-brevlin.cpp"
check xvpics-to-png.1 batch_unreached "$source_dir"/batch/*.cpp "$source_dir"/converter/xv_thumbnail.cpp "$scratch/for-batch.cpp"

[ "$failures" -eq 0 ] && echo "the manual pages list every message"
