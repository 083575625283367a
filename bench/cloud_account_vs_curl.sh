#!/usr/bin/env bash
# cloud_get_account through the headless application against curl fetching the same loopback
# account endpoint with the same headers, a new connection each time. bench/cloud_account_vs_curl.sh BUILD_DIR
set -euo pipefail
"$1/bench/tools/cloud_account_bench" --calls 1000 --runs 3
