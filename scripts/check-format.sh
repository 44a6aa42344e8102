#!/usr/bin/env bash
# Checks that the C++ sources are laid out as .clang-format says. Prints each
# file that clang-format would change and exits 1 when there is one.
#
# Usage: bash scripts/check-format.sh           every tracked .h and .cpp
#        bash scripts/check-format.sh REV       only those changed since REV
#        bash scripts/check-format.sh --fix     lay out every file in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
base=""
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) base="$1" ;;
esac

if [ -n "$base" ] && ! git rev-parse --verify -q "$base^{commit}" >/dev/null; then
  # A shallow clone without the revision: the last commit's files.
  echo "check-format: $base is not in this clone; checking the files of the last commit"
  mapfile -t files < <(git diff-tree --no-commit-id --name-only --diff-filter=d -r HEAD -- '*.h' '*.cpp')
elif [ -n "$base" ]; then
  # A file only moved (renamed without a change) keeps the layout it had.
  mapfile -t files < <(git diff --name-status -M --diff-filter=d "$base" -- '*.h' '*.cpp' |
    awk -F '\t' '$1 != "R100" { print $NF }')
else
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
fi

[ "${#files[@]}" -gt 0 ] || exit 0
if [ "$fix" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format -i
  exit 0
fi
# clang-format names each file it would change in a warning of its own.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  { xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run 2>&1 || true; } |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
for file in "${unformatted[@]+"${unformatted[@]}"}"; do
  echo "$file: not laid out as .clang-format says (fix: clang-format -i $file)"
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "${#unformatted[@]} file(s) to lay out"
  exit 1
fi
