#!/usr/bin/env bash
# The Debian package: built from this build, unpacked into a scratch root,
# its program run from there, and lintian finding no error in it.
#   package_test.sh BUILD_DIR VERSION DEMO_SERVER
set -euo pipefail
build=$1 version=$2 demo=$3
work=$build/tests/cli/package
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/lookup-desk_"$version"_*.deb) || fail "no package named lookup-desk_${version}_*.deb"

# Qt comes from Debian: the libraries the program links, and the platform
# plugins it loads at run time.
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(tr ',' '\n' <<<"$depends" | awk '{print $1}' | tr '\n' ' ')"
for p in libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins libc6; do
  [[ "$names" == *" $p "* ]] || fail "Depends lacks $p: $depends"
done

root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/lookup_desk usr/share/applications/lookup_desk.desktop \
         usr/share/icons/hicolor/scalable/apps/lookup_desk.svg usr/share/man/man1/lookup_desk.1.gz \
         usr/share/doc/lookup-desk/copyright usr/share/doc/lookup-desk/changelog.gz; do
  [[ -f "$root/$f" ]] || fail "package lacks /$f"
done
got=$("$root/usr/bin/lookup_desk" --version)
[[ "$got" == "lookup_desk $version" ]] || fail "--version printed '$got'"
# The manual page renders without complaints from man.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/lookup_desk.1.gz" 2>&1 >/dev/null || true)
[[ -z "$warnings" ]] || fail "man page: $warnings"

# The unpacked program reaches the demo server.
log=$work/demo.log
"$demo" --ae DEMO_QR >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/^demo_server listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log")
  [[ -n "$port" ]] && break
  kill -0 $pid 2>/dev/null || { cat "$log"; fail "demo server ended"; }
  sleep 0.1
done
[[ -n "$port" ]] || fail "demo server gave no port"
"$root/usr/bin/lookup_desk" echo --host 127.0.0.1 --port "$port" --called DEMO_QR --quiet ||
  fail "echo from the unpacked program: exit $?"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>/dev/null || true
  cat "$work/lintian.log"
  if grep -q '^E:' "$work/lintian.log"; then fail "lintian errors"; fi
else
  echo "lintian is not installed: scripts/packages.txt lists it" >&2; exit 1
fi
echo "package $(basename "$deb") passed"
