#!/usr/bin/env bash
# Counts, per model back end, the spellings of a provider key that a refusal quotes and that still
# reach what the completion-model layer reports: kestrovan-llm-probe against a loopback stand-in
# of all six back ends that answers 401 with a body quoting the key in one spelling, in the back
# end's JSON error shape or in an HTML page. The spellings: the key cut at each length from 8 bytes
# and followed by text, without its first bytes, upper-cased, mixed case, base64 and URL-safe
# base64 of the key and of "user:key" at the three alignments, percent-encoded. A spelling leaks
# when any 8-byte run of the key reaches the output, whatever its case, or once the output's
# percent, HTML and base64 forms are decoded (bench/secret_leak_count.py).
#
# Usage: bench/secret_leak_count.sh BUILD_DIR [OTHER_BUILD_DIR...]
# With other build trees (of an older commit, say), their probes are counted first and the leaks are
# shown side by side; the goal row is BUILD_DIR's: no spelling leaks. Needs python3. One probe
# process per case: 924 per build tree, four at a time (SECRET_LEAK_WORKERS).
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [OTHER_BUILD_DIR...]" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 2; }
probes=()
for build_dir in "${@:2}" "$1"; do
  probe="$build_dir/kestrovan-llm-probe"
  [[ -x "$probe" ]] || { echo "no $probe; build the kestrovan-llm-probe target first" >&2; exit 2; }
  probes+=("$probe")
done

out=$(mktemp)
trap 'rm -f "$out"' EXIT
python3 "$(dirname "$0")/secret_leak_count.py" "${probes[@]}" | tee "$out"
leaking=$(sed -n 's/^leaking=\([0-9]*\) total=.*/\1/p' "$out")
total=$(sed -n 's/^leaking=[0-9]* total=\([0-9]*\)$/\1/p' "$out")

# shellcheck source=summary_row.bash
source "$(dirname "$0")/summary_row.bash"
summary_row "provider refusals that leak a quoted key / all" "$leaking" "$total" \
  "$(awk -v l="$leaking" -v t="$total" 'BEGIN { print l / t }')" "<=" 0
