#!/usr/bin/env bash
# Runs the client from a build folder against the demo image server, which it
# starts on a free loopback port first and stops when the dialog closes.
# Without a display the dialog runs on a virtual one: a picture of it after a
# demo search is saved first, since nobody can see it there.
set -euo pipefail
build=${1:-build}
server="$build/apps/demo_server/demo_server"
client="$build/apps/lookup_desk/lookup_desk"
ae=DEMO_QR

log="$build/demo-server.log"
"$server" --ae "$ae" >"$log" 2>&1 &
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

args=(--host 127.0.0.1 --port "$port" --called-ae "$ae" --calling-ae LOOKUP_DESK
      --move-destination DEMO_DEST)

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  picture="$build/lookup_desk-demo.png"
  if command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x900x24" "$client" "${args[@]}" --demo --screenshot "$picture"
    echo "== no display: a picture of the dialog after a demo search is in $picture"
    echo "== the dialog now runs on a virtual display; Ctrl-C ends it"
    xvfb-run -a "$client" "${args[@]}"
  else
    QT_QPA_PLATFORM=offscreen "$client" "${args[@]}" --demo --screenshot "$picture"
    echo "== no display and no xvfb-run: a picture of the dialog after a demo search is in $picture"
  fi
else
  "$client" "${args[@]}"
fi
