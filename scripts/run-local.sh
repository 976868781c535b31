#!/usr/bin/env bash
# Starts the local devserver and the program against it. `make run` builds first; the program's exit code
# is this script's.
set -euo pipefail
cd "$(dirname "$0")/.."

program=build/default/native/shell/zelquin
if [ ! -x "$program" ]; then
  echo "The program is not built yet: run 'make run' (or 'make build') first." >&2
  exit 1
fi

devserver_pid=""
stop_devserver() {
  if [ -n "$devserver_pid" ] && kill -0 "$devserver_pid" 2>/dev/null; then
    kill "$devserver_pid" 2>/dev/null || true
    wait "$devserver_pid" 2>/dev/null || true
  fi
}
trap stop_devserver EXIT

echo "Starting the devserver (web/devserver)…"
(cd web && exec npm run --silent start -w devserver -- --derived-ports) &
devserver_pid=$!

"$program" "$@"
