#!/usr/bin/env bash
# Checks that each C++ source and each header compiles on its own: the unity
# build compiles a target's files in batches, so a file that leans on an
# include of a file before it in its batch builds there and nowhere else; a
# header that does not include what it uses builds only where its includers
# happen to include that first. Configures a tree without batches
# (benchmarks and tests on, so their files are in its compile_commands.json)
# and compiles with -fsyntax-only each .cpp alone, and each .h as the one
# include of a generated source given the flags of the source nearest to it
# in the folder tree; as many at once as there are cores. Prints each file
# that fails with the compiler's message and exits 1 when there is one.
#
# Usage: bash scripts/check-sources.sh        every .cpp the tree compiles
#                                             and every header
#        bash scripts/check-sources.sh REV    the .cpp and .h files changed
#                                             since REV (REV...HEAD and not
#                                             committed), and the headers
#                                             that include a changed header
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
  -DZR_UNITY_BUILD=OFF -DZR_BUILD_TESTS=ON -DZR_BUILD_BENCHMARKS=ON >"$tmp/configure.log" 2>&1; then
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

# One line per file that can be checked: file, folder and compiler command.
# A source has its own command (a file two targets compile is checked
# once). A header is checked through a generated source that includes only
# it, with the command of the source sharing the most leading folders with
# it (at least its library's or program's own two, as lib/datastore).
mkdir -p "$tmp/headers"
python3 - "$build/compile_commands.json" "$PWD" "$tmp/headers" >"$tmp/all.tsv" <<'PY'
import json, os, subprocess, sys
commands, root, stubs = sys.argv[1:4]
sources = {}
for entry in json.load(open(commands)):
    if entry["file"].endswith(".cpp") and entry["file"] not in sources:
        sources[entry["file"]] = entry
        print(entry["file"], entry["directory"], entry["command"], sep="\t")

def shared_folders(a, b):
    n = 0
    for x, y in zip(a.split("/")[:-1], b.split("/")[:-1]):
        if x != y:
            break
        n += 1
    return n

headers = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", "*.h"],
                         cwd=root, capture_output=True, text=True, check=True).stdout.split()
least = len(root.split("/")) + 2
for number, header in enumerate(headers):
    path = os.path.join(root, header)
    nearest = max(sources, key=lambda source: shared_folders(source, path), default=None)
    if nearest is None or shared_folders(nearest, path) < min(least, len(path.split("/")) - 1):
        continue
    stub = os.path.join(stubs, "%d.cpp" % number)
    with open(stub, "w") as out:
        out.write('#include "%s"\n' % path)
    entry = sources[nearest]
    print(path, entry["directory"], entry["command"].replace(entry["file"], stub), sep="\t")
PY

if [ -z "$base" ]; then
  cp "$tmp/all.tsv" "$tmp/table.tsv"
else
  if git rev-parse --verify -q "$base^{commit}" >/dev/null; then
    # A file only moved (renamed without a change) compiled on its own
    # before; the build's own include paths check it where it is now.
    changed() {
      git diff --name-status -M --diff-filter=d "$base...HEAD" -- '*.cpp' '*.h' |
        awk -F '\t' '$1 != "R100" { print $NF }'
    }
  else
    # A shallow clone without the revision: the last commit's files.
    echo "check-sources: $base is not in this clone; checking the files of the last commit"
    changed() { git diff-tree --no-commit-id --name-only --diff-filter=d -r HEAD -- '*.cpp' '*.h'; }
  fi
  {
    changed
    git diff --name-status -M --diff-filter=d HEAD -- '*.cpp' '*.h' | awk -F '\t' '$1 != "R100" { print $NF }'
    git ls-files --others --exclude-standard -- '*.cpp' '*.h'
  } | sort -u >"$tmp/changed.txt"
  # A header that includes a changed header may have leaned on what that one
  # included before: those includers are checked again.
  python3 - "$tmp/changed.txt" >"$tmp/includers.txt" <<'PY'
import re, subprocess, sys
changed = [line.strip() for line in open(sys.argv[1]) if line.strip().endswith(".h")]
headers = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", "*.h"],
                         capture_output=True, text=True, check=True).stdout.split()
include = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
for header in headers:
    with open(header, errors="replace") as f:
        names = include.findall(f.read())
    if any(c == name or c.endswith("/" + name) for name in names for c in changed):
        print(header)
PY
  mapfile -t files < <(sort -u "$tmp/changed.txt" "$tmp/includers.txt")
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
