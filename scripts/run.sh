#!/usr/bin/env bash
# Builds and runs the service and one headless client syncing a folder:
# nimbulark-service in its default data folder (as scripts/run-service.sh
# runs it) and nimbulark-headless logged in as its test user, keeping FOLDER
# (default ~/Nimbulark) in sync with the user's store, until Ctrl-C or
# SIGTERM, which stops both cleanly. Installs what is needed and builds both
# programs alone in build-service/ (or $BUILD_DIR); build output goes to
# standard error.
#
# The test user's password is printed once, at the service's first start;
# this script keeps it for the client in a file of its own, mode 0600, in
# the client's data folder ($XDG_DATA_HOME/nimbulark-headless, or
# ~/.local/share/nimbulark-headless). When the service was first started
# without this script, write that password into the file yourself.
# Usage: bash scripts/run.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build-service}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZR_BUILD_TESTS=OFF -DZR_BUILD_BENCHMARKS=OFF >&2
cmake --build "$BUILD_DIR" --target nimbulark-service nimbulark-headless >&2

FOLDER=$(realpath -m "${1:-$HOME/Nimbulark}")
DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}"
CLIENT_DATA="$DATA_HOME/nimbulark-headless"
PASSWORD_FILE="$CLIENT_DATA/test-user.password"
mkdir -p "$CLIENT_DATA" "$FOLDER"
chmod 700 "$CLIENT_DATA"

RUN_DIR=$(mktemp -d)
service_pid=""
client_pid=""
stop_all() {
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null && wait "$client_pid" || true
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" || true
  rm -rf "$RUN_DIR"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# The service's lines go to standard output as they come.
"$BUILD_DIR/app/service/nimbulark-service" > >(tee "$RUN_DIR/service.out") &
service_pid=$!
for _ in $(seq 600); do
  grep -q '^nimbulark-service ready' "$RUN_DIR/service.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "run.sh: the service did not start" >&2; exit 1; }
  sleep 0.1
done
ready=$(grep '^nimbulark-service ready' "$RUN_DIR/service.out")
password=$(sed -n 's/^nimbulark-service test user: .* password: \(\S*\)$/\1/p' "$RUN_DIR/service.out")
if [ -n "$password" ]; then
  (umask 077 && printf '%s\n' "$password" > "$PASSWORD_FILE")
fi
if [ ! -s "$PASSWORD_FILE" ]; then
  echo "run.sh: no password for the test user in $PASSWORD_FILE: write the one the service's first start printed there (mode 0600)" >&2
  exit 1
fi
port=$(sed -n 's/.* tls_port=\([0-9]*\).*/\1/p' <<<"$ready")
ca=$(sed -n 's/.* ca=\(\S*\).*/\1/p' <<<"$ready")

"$BUILD_DIR/app/headless/nimbulark-headless" --data "$CLIENT_DATA" --port "$port" --ca "$ca" \
  --user test@nimbulark.test --password-file "$PASSWORD_FILE" --folder "$FOLDER" &
client_pid=$!
wait "$client_pid"
