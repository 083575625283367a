#!/usr/bin/env bash
# The editor's peak resident memory during a scene writer task of a live agent run whose provider
# streams a 0.25 GiB writer reply, beside the same task with a normal 20 KB scene for a reply; each
# in a process of its own, so that each peak (ru_maxrss) is that run's alone. Goal: the large
# reply's peak at most 1.5 times the normal one's. bench/writer_reply_memory.sh BUILD_DIR
# (BENCH_QUICK changes nothing: each side runs once).
set -euo pipefail
tool="${1:?usage: $0 BUILD_DIR}/bench/tools/writer_reply_memory"
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }

read -r normal_peak normal_before normal_sent normal_outcome <<<"$("$tool" normal)"
read -r large_peak large_before large_sent large_outcome <<<"$("$tool" large)"
if [[ "$normal_outcome" != ready ]]; then
  echo "the normal reply did not end ready: $normal_outcome" >&2
  exit 1
fi

awk -v np="$normal_peak" -v nb="$normal_before" -v ns="$normal_sent" \
    -v lp="$large_peak" -v lb="$large_before" -v ls="$large_sent" -v lo="$large_outcome" 'BEGIN {
  printf "writer task of a live run, its reply streamed by a loopback chat-completions provider\n"
  printf "  %-34s %9s %9s %12s\n", "", "peak MB", "added MB", "text sent MB"
  printf "  %-34s %9.1f %9.1f %12.2f\n", "normal reply (20 KB scene)", np * 1024 / 1e6, (np - nb) * 1024 / 1e6, ns / 1e6
  printf "  %-34s %9.1f %9.1f %12.2f\n", "0.25 GiB reply", lp * 1024 / 1e6, (lp - lb) * 1024 / 1e6, ls / 1e6
  printf "  the large reply ended: %s\n", lo
  printf "  peak large/normal %.2f (goal <= 1.50): %s\n", lp / np, (lp <= 1.5 * np ? "met" : "NOT met")
}'
