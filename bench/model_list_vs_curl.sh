#!/usr/bin/env bash
# list_ai_models of 3,000-model lists through the dispatcher against curl downloading the same
# bodies from the same loopback server. bench/model_list_vs_curl.sh BUILD_DIR [--runs N]
set -euo pipefail
tool="$1/bench/tools/model_list"
shift
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }
command -v curl >/dev/null || { echo "the curl program is missing (scripts/install-deps)" >&2; exit 1; }
"$tool" "$@"
