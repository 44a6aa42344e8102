#!/usr/bin/env bash
# Builds and runs a headless client keeping FOLDER in sync, and the test
# service it syncs through when none is running yet: nimbulark-service in
# its default data folder (as scripts/run-service.sh runs it) and
# nimbulark-headless logged in as the service's test user, until Ctrl-C or
# SIGTERM, which stops what this script started cleanly. Installs what is
# needed and builds both programs alone in build-service/ (or $BUILD_DIR);
# build output goes to standard error.
#
# FOLDER defaults to "Nimbulark" in the XDG Documents folder (the home
# folder when there is none). Run it again with another folder, in another
# terminal, and that is a second computer of the same user: it uses the
# service already running, a data folder of its own, and joins the root
# folder the first computer made, so the two folders are kept identical.
#
# The test user's password is printed once, at the service's first start;
# this script keeps it for the clients in a file of its own, mode 0600,
# in $XDG_DATA_HOME/nimbulark-headless (or ~/.local/share/...), with the id
# of the shared root ("root.id") and a data folder per synced folder
# ("computers/"). When the service was first started without this script,
# write that password into the file yourself.
# Usage: bash scripts/run.sh [FOLDER]
set -euo pipefail
# A relative FOLDER is the caller's, not the source tree's.
folder_given="${1:+$(realpath -m -- "$1")}"
cd "$(dirname "$0")/.."

# With $SERVICE_BIN and $HEADLESS_BIN (the programs, already built) nothing
# is installed or built: the integration test runs the script so.
if [ -z "${SERVICE_BIN:-}" ] || [ -z "${HEADLESS_BIN:-}" ]; then
  bash scripts/install-deps.sh >&2
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=true
  BUILD_DIR="${BUILD_DIR:-build-service}"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZR_BUILD_TESTS=OFF -DZR_BUILD_BENCHMARKS=OFF >&2
  cmake --build "$BUILD_DIR" --target nimbulark-service nimbulark-headless >&2
  SERVICE_BIN="$BUILD_DIR/app/service/nimbulark-service"
  HEADLESS_BIN="$BUILD_DIR/app/headless/nimbulark-headless"
fi

# The XDG Documents folder, as user-dirs.dirs names it (a path relative to
# the home folder, "$HOME/..." or absolute); the home folder without one.
documents_folder() {
  local dirs="${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs" value=""
  if [ -r "$dirs" ]; then
    value=$(sed -n 's/^XDG_DOCUMENTS_DIR="\(.*\)"$/\1/p' "$dirs" | tail -n 1)
    value="${value/#\$HOME/$HOME}"
    [ -z "$value" ] || [ "${value:0:1}" = "/" ] || value="$HOME/$value"
  fi
  if [ -n "$value" ] && [ -d "$value" ]; then echo "$value"; else echo "$HOME"; fi
}

FOLDER=$(realpath -m "${folder_given:-$(documents_folder)/Nimbulark}")
DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}"
CLIENTS="$DATA_HOME/nimbulark-headless"
PASSWORD_FILE="$CLIENTS/test-user.password"
ROOT_FILE="$CLIENTS/root.id"
SERVICE_DATA="$DATA_HOME/nimbulark-service"
SERVICE_LOCK="$SERVICE_DATA/nimbulark-service.lock"
SERVICE_READY="$SERVICE_DATA/nimbulark-service.ready"
# One data folder (one computer) per synced folder.
CLIENT_DATA="$CLIENTS/computers/$(printf '%s' "$FOLDER" | sha256sum | cut -c1-12)"
(umask 077 && mkdir -p "$CLIENTS" "$CLIENT_DATA")
chmod 700 "$CLIENTS"
mkdir -p "$FOLDER"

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

service_running() {
  [ -e "$SERVICE_LOCK" ] && [ -s "$SERVICE_READY" ] && ! flock -n "$SERVICE_LOCK" true
}

if service_running; then
  echo "run.sh: using the service already running ($SERVICE_DATA)" >&2
  ready=$(head -n 1 "$SERVICE_READY")
else
  # The service's lines go to standard output as they come.
  service_args=()
  # $SERVICE_PORT: the service's TLS port for this run (0: any free one).
  [ -z "${SERVICE_PORT:-}" ] || service_args=(--port "$SERVICE_PORT")
  "$SERVICE_BIN" "${service_args[@]+"${service_args[@]}"}" > >(tee "$RUN_DIR/service.out") &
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
    # A new service knows no root of an earlier one.
    rm -f "$ROOT_FILE"
  fi
fi
if [ ! -s "$PASSWORD_FILE" ]; then
  echo "run.sh: no password for the test user in $PASSWORD_FILE: write the one the service's first start printed there (mode 0600)" >&2
  exit 1
fi
port=$(sed -n 's/.* tls_port=\([0-9]*\).*/\1/p' <<<"$ready")
ca=$(sed -n 's/.* ca=\(\S*\).*/\1/p' <<<"$ready")

# The first computer makes the root; every later one joins it.
folder_arg="$FOLDER"
[ -s "$ROOT_FILE" ] && folder_arg="$FOLDER@$(head -n 1 "$ROOT_FILE")"

# The client's lines go to standard output as they come; its ready line
# only once the root it names is kept for the computers that follow.
pass_client_lines() {
  local line root
  while IFS= read -r line; do
    if [[ "$line" == "nimbulark-headless ready "* ]] && [ ! -s "$ROOT_FILE" ]; then
      root=$(sed -n 's/.* roots=\(\S*\).*/\1/p' <<<"$line")
      [ -z "$root" ] || (umask 077 && printf '%s\n' "$root" > "$ROOT_FILE")
    fi
    printf '%s\n' "$line"
  done
}
"$HEADLESS_BIN" --data "$CLIENT_DATA" --port "$port" --ca "$ca" \
  --user test@nimbulark.test --password-file "$PASSWORD_FILE" --folder "$folder_arg" \
  --computer "$(hostname)-$(basename "$FOLDER")" > >(pass_client_lines) &
client_pid=$!
status=0
wait "$client_pid" || status=$?
client_pid=""
exit "$status"
