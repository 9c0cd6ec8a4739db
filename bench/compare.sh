#!/usr/bin/env bash
# Runs every benchmark and prints the ratios of each pair that measures the same work two ways.
# Usage: bench/compare.sh <build folder>
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# ratio <json> <our benchmark> <reference benchmark> <label>
ratio() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
# Names carry their settings ("Name/iterations:3/real_time"); the name is the part before them.
times = {b["name"].split("/")[0]: b["real_time"] for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
ours, ref, label = sys.argv[2], sys.argv[3], sys.argv[4]
if ours in times and ref in times and times[ref] > 0:
    print(f"{label}: {times[ours] / times[ref]:.2f}x the time of {ref}")
else:
    print(f"{label}: missing results")
PY
}

run() {
  local name=$1
  "$build/bench/bench_$name" --benchmark_out="$out/$name.json" --benchmark_out_format=json
}

run FindInBlock
ratio "$out/FindInBlock.json" FindInBlockForward Memmem "FindInBlock/memmem"

# Further benchmarks add their sections below.
for extra in "$here"/compare.d/*.sh; do
  [ -e "$extra" ] || continue
  # shellcheck source=/dev/null
  source "$extra"
done

run ContainerRead
ratio "$out/ContainerRead.json" ContainerRead Memcpy "Container read of 1 GiB in 1 MiB chunks/memcpy"
ratio "$out/ContainerRead.json" PartitionRead Memcpy "Partition read of 1 GiB in 1 MiB chunks/memcpy"

# The hex view's repaint.
run HexEditPaint

# The performance table: every path as users run it, each side 5 times interleaved.
"$build/bench/bench_PerfTable" --runs 5
