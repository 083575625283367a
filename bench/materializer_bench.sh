#!/usr/bin/env bash
# Races one 3D materialization round trip (process start to parsed envelope) through the editor's
# worker mode against Node evaluating the same assembled script, in the same run: median of 20 each,
# interleaved. The solver is the default code of a new 3D scene. Goal: the worker beats Node.
# Usage: bench/materializer_bench.sh BUILD_DIR   (a Release build with benchmarks enabled); BENCH_QUICK=1
# takes the median of 8 each instead of 20.
set -euo pipefail

build_dir=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
editor="$build_dir/kestrovan"
tool="$build_dir/bench/tools/materializer_round_trip"
[[ -x "$editor" ]] || { echo "no $editor; build the kestrovan target first" >&2; exit 2; }
[[ -x "$tool" ]] || { echo "no $tool; build the materializer_round_trip target first" >&2; exit 2; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 2; }

"$tool" "$editor" "$here/node_solver_runner.mjs" "$here/fixtures/default_three_scene_code.js" \
  "$here/fixtures/three_scene.json" "$([[ -n "${BENCH_QUICK:-}" ]] && echo 8 || echo 20)"
