#!/usr/bin/env bash
# Checks that each C++ source compiles on its own: the unity build compiles a
# target's files in batches, so a file that leans on an include of a file
# before it in its batch builds there and nowhere else. Configures a tree
# without batches (benchmarks and tests on, so their files are in its
# compile_commands.json) and compiles each .cpp alone with -fsyntax-only, as
# many at once as there are cores. Prints each file that fails with the
# compiler's message and exits 1 when there is one.
#
# Usage: bash scripts/check-sources.sh        every .cpp the tree compiles
#        bash scripts/check-sources.sh REV    only those changed since REV
#                                             (REV...HEAD and not committed)
# The tree goes to $BUILD_DIR (default build-sources/); $JOBS overrides the
# number of compilers run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

base="${1:-}"
build="${BUILD_DIR:-build-sources}"
jobs="${JOBS:-$(nproc)}"
start=$SECONDS

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DZR_UNITY_BUILD=OFF -DZR_CHECK_HEADERS=OFF -DZR_BUILD_TESTS=ON -DZR_BUILD_BENCHMARKS=ON >"$tmp/configure.log" 2>&1; then
  cat "$tmp/configure.log"
  echo "check-sources: configuring $build failed"
  exit 1
fi

# Sources that include generated headers (the benchmarks' protobuf
# messages) need those made first.
mapfile -t generated < <(ninja -C "$build" -t targets all |
  sed -n 's/^\([^/][^:]*\.\(h\|cc\|cpp\)\): CUSTOM_COMMAND$/\1/p')
if [ "${#generated[@]}" -gt 0 ] && ! ninja -C "$build" "${generated[@]}" >"$tmp/generate.log" 2>&1; then
  cat "$tmp/generate.log"
  echo "check-sources: generating ${generated[*]} failed"
  exit 1
fi

# One line per source: file, folder and compiler command, first entry of a
# file only (a file two targets compile is checked once).
python3 - "$build/compile_commands.json" >"$tmp/all.tsv" <<'EOF'
import json, sys
seen = set()
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith(".cpp") and entry["file"] not in seen:
        seen.add(entry["file"])
        print(entry["file"], entry["directory"], entry["command"], sep="\t")
EOF

if [ -z "$base" ]; then
  cp "$tmp/all.tsv" "$tmp/table.tsv"
else
  if git rev-parse --verify -q "$base^{commit}" >/dev/null; then
    changed() { git diff --name-only --diff-filter=d "$base...HEAD" -- '*.cpp'; }
  else
    # A shallow clone without the revision: the last commit's files.
    echo "check-sources: $base is not in this clone; checking the files of the last commit"
    changed() { git diff-tree --no-commit-id --name-only --diff-filter=d -r HEAD -- '*.cpp'; }
  fi
  mapfile -t files < <({
    changed
    git diff --name-only --diff-filter=d HEAD -- '*.cpp'
    git ls-files --others --exclude-standard -- '*.cpp'
  } | sort -u)
  : >"$tmp/table.tsv"
  for file in "${files[@]+"${files[@]}"}"; do
    line="$(awk -F '\t' -v f="$PWD/$file" '$1 == f' "$tmp/all.tsv")"
    if [ -n "$line" ]; then
      echo "$line" >>"$tmp/table.tsv"
    else
      echo "$file: not compiled in this configuration; skipped"
    fi
  done
fi

count=$(wc -l <"$tmp/table.tsv")
# Compiles line $1 of the table; keeps the compiler's output of a failure.
check_one() {
  local file dir command
  IFS=$'\t' read -r file dir command < <(sed -n "$1p" "$tmp/table.tsv")
  command="$(sed -E 's/ -o [^ ]+ / /' <<<"$command") -fsyntax-only"
  if ! (cd "$dir" && eval "$command") >"$tmp/$1.log" 2>&1; then
    touch "$tmp/$1.failed"
  fi
}
export -f check_one
export tmp
if [ "$count" -gt 0 ]; then
  seq 1 "$count" | xargs -P "$jobs" -I{} bash -c 'check_one {}'
fi

failed=0
for ((n = 1; n <= count; n++)); do
  [ -e "$tmp/$n.failed" ] || continue
  file="$(sed -n "${n}p" "$tmp/table.tsv" | cut -f1)"
  echo "${file#"$PWD"/}: does not compile on its own"
  cat "$tmp/$n.log"
  failed=$((failed + 1))
done
echo "check-sources: $count file(s) checked in $((SECONDS - start)) s, $failed failed"
[ "$failed" -eq 0 ]
