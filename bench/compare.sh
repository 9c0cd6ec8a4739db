#!/usr/bin/env bash
# Runs every benchmark and prints the ratios of each pair that measures the same work two ways.
# The table programs (bench_PerfTable and those named by table) print each row with min/median/max
# of runs taken in turns and its goal; the script exits non-zero, naming them, when any of them
# reports a row that missed its goal or whose two sides' results differ. Each table and each of its
# rows prints the machine's load average before and after it: a verdict reached on a busy machine
# says so.
# Usage: bench/compare.sh <build folder>     (RUNS=N: runs of each side of a row, 9 at least;
# RUN_SECONDS=S: a row runs more often, up to six times as often, until each side's runs add up to
# S seconds, 4 by default)
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
runs=${RUNS:-9}
seconds=${RUN_SECONDS:-4}
failed=()

# table <program> [arguments]: a program printing rows of the performance table.
table() {
  local name=$1
  shift
  echo "== table $name, $runs runs per side or more; before: $(load)"
  if ! "$build/bench/bench_$name" --runs "$runs" --seconds "$seconds" "$@"; then
    failed+=("$name")
  fi
  echo "== table $name; after: $(load)"
}

# The load averages over 1, 5 and 15 minutes and the processors.
load() {
  local one five fifteen rest
  read -r one five fifteen rest < /proc/loadavg
  echo "load average $one $five $fifteen on $(nproc) processors"
}

# unlike <json> <ours> <other> <label>: two benchmarks of work that is not the same, both times
# printed and no ratio.
unlike() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
times = {b["name"].split("/")[0]: (b["real_time"], b["time_unit"]) for b in data["benchmarks"]
         if b.get("run_type", "iteration") == "iteration"}
ours, other, label = sys.argv[2], sys.argv[3], sys.argv[4]
if ours in times and other in times:
    print(f"{label}: {times[ours][0]:.2f} {times[ours][1]} against {times[other][0]:.2f} {times[other][1]} "
          "(not the same work: no ratio)")
else:
    print(f"{label}: missing results")
PY
}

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

# vs_lua <json> <title> <Lua programs in bench/lua>... -- <benchmark>=<label>...
# Our time per run of each benchmark against the same program in Lua 5.4; each Lua program prints
# "<benchmark> <seconds per run> ...".
vs_lua() {
  local json=$1 title=$2
  shift 2
  if ! command -v lua5.4 > /dev/null; then
    echo "$title: lua5.4 is not installed"
    return
  fi
  local lua_out
  lua_out=$(mktemp -p "$out")
  while [ "$1" != "--" ]; do
    lua5.4 "$here/lua/$1" >> "$lua_out"
    shift
  done
  shift
  python3 - "$json" "$lua_out" "$title" "$@" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration":
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        ours[b["name"].split("/")[0]] = b["cpu_time"] * unit
lua = {}
for line in open(sys.argv[2]):
    fields = line.split()
    lua[fields[0]] = float(fields[1])
def text(seconds):
    for factor, unit in ((1, "s"), (1e3, "ms"), (1e6, "us")):
        if seconds * factor >= 1:
            return f"{seconds * factor:.3g} {unit}"
    return f"{seconds * 1e9:.0f} ns"
title = sys.argv[3]
for pair in sys.argv[4:]:
    name, label = pair.split("=", 1)
    if name in ours and name in lua and lua[name] > 0:
        print(f"{title}, {label}: {text(ours[name])} vs {text(lua[name])} = {ours[name] / lua[name]:.2f}x the time of Lua")
    else:
        print(f"{title}, {label}: missing results")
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

# The performance table: every path as users run it, each side run in turn with the other.
table PerfTable

if [ ${#failed[@]} -gt 0 ]; then
  echo "make bench: rows missed their goals or their sides' results differ in: ${failed[*]} (see \"missed:\" above)"
  exit 1
fi
echo "make bench: every row with a goal met it"
