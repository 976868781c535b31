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

devserver_host=127.0.0.1
devserver_port=10080
# The page's addresses for an IPv4 server (see web/devserver/src/main.ts) and the devserver's own port.
ports="$devserver_port 10008 10002 10001"

port_open() { (exec 3<>"/dev/tcp/$devserver_host/$1") 2>/dev/null; }

for port in $ports; do
  if port_open "$port"; then
    echo "Port $port on $devserver_host is taken (another 'make run' may still be running); stop that first." >&2
    exit 1
  fi
done

echo "Starting the devserver (web/devserver)…"
(cd web && exec npm run --silent start -w devserver -- --port "$devserver_port" --derived-ports) &
devserver_pid=$!

# The ports were free, so the first answer on them is this devserver's.
for _ in $(seq 1 100); do
  if ! kill -0 "$devserver_pid" 2>/dev/null; then
    wait "$devserver_pid" || exit $?
    exit 1
  fi
  if port_open 10001; then break; fi
  sleep 0.1
done

echo
echo "Sign in: open http://$devserver_host:$devserver_port/phone in a browser, find the login with the"
echo "code shown under the program's QR code (newest first), pick a user and press Confirm."
echo

# A development setting: the program starts on the devserver's addresses instead of the built-in domain.
ZELQUIN_DEV_SERVER="$devserver_host" "$program" "$@"
