#!/usr/bin/env bash
# Runs the client from a build folder against the demo image server, which it
# starts on a free loopback port first and stops when the dialog closes. The
# client's receiver is on (127.0.0.1, AE title LOOKUP_DESK) and in the demo
# server's destination table, so Retrieve and Move Study to LOOKUP_DESK put
# the study's files in $LOOKUP_DESK_RECEIVED (default: <build>/received).
# Without a display the dialog runs on a virtual one: a picture of it after a
# demo search and retrieve is saved first, since nobody can see it there.
# Options after the build folder go to the client (e.g. --demo-move); the
# receiver's port is the first free one from $LOOKUP_DESK_RECEIVER_PORT
# (default 11112).
set -euo pipefail
build=${1:-build}
shift || true
server="$build/apps/demo_server/demo_server"
client="$build/apps/lookup_desk/lookup_desk"
ae=DEMO_QR
received=${LOOKUP_DESK_RECEIVED:-"$(cd "$build" && pwd)/received"}
[[ "$received" == /* ]] || received="$PWD/$received"

# The receiver's port: the first from there that nothing listens on.
receiver_port=${LOOKUP_DESK_RECEIVER_PORT:-11112}
while (exec 3<>"/dev/tcp/127.0.0.1/$receiver_port") 2>/dev/null; do
  receiver_port=$((receiver_port + 1))
done

log="$build/demo-server.log"
"$server" --ae "$ae" --dest "LOOKUP_DESK=127.0.0.1:$receiver_port" >"$log" 2>&1 &
server_pid=$!
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# The server's first line names its port.
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^demo_server listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log")
  [[ -n "$port" ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo server did not start:" >&2; cat "$log" >&2; exit 1
  fi
  sleep 0.1
done
[[ -n "$port" ]] || { echo "demo server gave no port" >&2; exit 1; }
echo "== demo image server on 127.0.0.1:$port, AE title $ae ($(sed -n '1s/.*(\(.*\))$/\1/p' "$log")); its log: $log"

echo "== the client's receiver: LOOKUP_DESK on 127.0.0.1:$receiver_port; retrieved studies go to $received/<Patient ID>/<Study Instance UID>/"

args=(--host 127.0.0.1 --port "$port" --called-ae "$ae" --calling-ae LOOKUP_DESK
      --move-destination LOOKUP_DESK
      --receiver --receiver-port "$receiver_port" --receiver-folder "$received" "$@")

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  picture="$build/lookup_desk-demo.png"
  if command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x900x24" "$client" "${args[@]}" --demo-retrieve --screenshot "$picture"
    echo "== no display: a picture of the dialog after a demo search and retrieve is in $picture"
    echo "== the dialog now runs on a virtual display; Ctrl-C ends it"
    xvfb-run -a "$client" "${args[@]}"
  else
    QT_QPA_PLATFORM=offscreen "$client" "${args[@]}" --demo-retrieve --screenshot "$picture"
    echo "== no display and no xvfb-run: a picture of the dialog after a demo search and retrieve is in $picture"
  fi
else
  "$client" "${args[@]}"
fi
