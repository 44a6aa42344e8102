#!/usr/bin/env bash
# Times nimbulark-service from its start to its ready line: a first start on
# an empty data folder (certificates, password, new volume) and a later start
# on the folder that start left, RUNS times each, each run stopped with
# SIGTERM before the next. Prints every run and the medians in
# milliseconds. The target is under 1000 ms for the first start.
# Usage: bash benchmarks/service-start.sh [BINARY] [RUNS]
#   BINARY defaults to build-service/app/service/nimbulark-service, built
#   with scripts/run-service.sh --help if it is missing; RUNS to 7.
set -euo pipefail
cd "$(dirname "$0")/.."

binary="${1:-build-service/app/service/nimbulark-service}"
runs="${2:-7}"
if [ ! -x "$binary" ]; then
  bash scripts/run-service.sh --help >/dev/null
fi

work="$(mktemp -d /tmp/nimbulark-service-start.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# One start: the milliseconds from exec to the ready line on standard output.
start_ms() {
  local data="$1" fifo="$work/out" begin end line pid
  rm -f "$fifo"
  mkfifo "$fifo"
  begin=$(date +%s%N)
  "$binary" --data "$data" --port 0 >"$fifo" 2>/dev/null &
  pid=$!
  exec 3<"$fifo"
  while IFS= read -r line <&3; do
    if [[ "$line" == "nimbulark-service ready "* ]]; then break; fi
  done
  end=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || { echo "service exited with status $?" >&2; exit 1; }
  exec 3<&-
  echo $(((end - begin) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

first=()
later=()
for ((i = 0; i < runs; i++)); do
  data="$work/data-$i"
  first+=("$(start_ms "$data")")
  later+=("$(start_ms "$data")")
done
echo "first start (empty data folder), ms: ${first[*]}"
echo "later start (existing data folder), ms: ${later[*]}"
echo "median first start: $(printf '%s\n' "${first[@]}" | median) ms"
echo "median later start: $(printf '%s\n' "${later[@]}" | median) ms"
