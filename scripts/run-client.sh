#!/usr/bin/env bash
# Runs the client from a build folder; starts a virtual display when there is none.
set -euo pipefail
build=${1:-build}
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${QT_QPA_PLATFORM:-}" == "" ]]; then
  if command -v xvfb-run >/dev/null; then
    exec xvfb-run -a "$build/apps/lookup_desk/lookup_desk"
  fi
  export QT_QPA_PLATFORM=offscreen
fi
exec "$build/apps/lookup_desk/lookup_desk"
