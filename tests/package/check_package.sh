#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as a user would
# meet it: the desktop entry and AppStream metadata validate, lintian finds no
# error, the package installs into a fresh root, its helper holds exactly
# cap_net_raw (and has it back when dpkg rolls back an upgrade, removal or
# deconfiguration) and answers an ordinary user's echo on loopback, the
# installed program starts, and a purge leaves nothing behind.
#
#   check_package.sh BUILD_DIR DESKTOP_FILE
set -euo pipefail

build=$(realpath "$1")
desktop=$2

skip() {
    echo "package check skipped: $*"
    [ "${CI:-}" != true ] || { echo "CI needs the package check" >&2; exit 1; }
    exit 0
}
fail() { echo "check_package: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg into a fresh root, setcap)"
for tool in cpack dpkg dpkg-deb lintian desktop-file-validate appstreamcli getcap setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

echo "== building the package"
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/hopscan_*.deb)

echo "== desktop entry and AppStream metadata"
desktop-file-validate "$desktop"
dpkg-deb -x "$deb" "$work/unpacked"
appstreamcli validate --no-net "$work"/unpacked/usr/share/metainfo/*.metainfo.xml

echo "== lintian"
lintian --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian.txt" || true
! grep -q '^E:' "$work/lintian.txt" || fail "lintian reports errors"

echo "== installing into a fresh root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
chmod -R a+rX "$root"
# The root holds no shell, so the maintainer scripts run here, told the root by DPKG_ROOT.
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
"${dpkg_root[@]}" -i "$deb"

helper=$root/usr/libexec/hopscan/hopscan-probe
caps=$(getcap "$helper")
[ "$caps" = "$helper cap_net_raw=ep" ] || fail "the helper's capabilities: '$caps', wanted cap_net_raw=ep"
for program in "$root/usr/bin/hopscan" "$root/usr/libexec/hopscan/hopscan-window"; do
    [ -z "$(getcap "$program")" ] || fail "$program holds a capability"
done

echo "== a rolled-back upgrade, removal or deconfiguration gives the helper its right back"
# The arguments dpkg gives prerm, then postinst when a later step fails.
version=$(dpkg-deb -f "$deb" Version)
for rollback in "upgrade $version|abort-upgrade $version" "remove|abort-remove" \
    "deconfigure in-favour other 1.0|abort-deconfigure in-favour other 1.0"; do
    IFS='|' read -r taken given <<<"$rollback"
    # shellcheck disable=SC2086 # each holds several arguments
    DPKG_ROOT=$root "$root/var/lib/dpkg/info/hopscan.prerm" $taken
    [ -z "$(getcap "$helper")" ] || fail "prerm $taken left the helper its capability"
    # shellcheck disable=SC2086
    DPKG_ROOT=$root "$root/var/lib/dpkg/info/hopscan.postinst" $given
    caps=$(getcap "$helper")
    [ "$caps" = "$helper cap_net_raw=ep" ] || fail "after postinst $given the helper holds '$caps', wanted cap_net_raw=ep"
done

echo "== the installed helper serves an ordinary user"
answer=$(echo 'echo 1 127.0.0.1 64 500 -' | setpriv --reuid=65534 --regid=65534 --clear-groups "$helper" | tail -n 1)
[[ $answer == "1 reply 127.0.0.1 "* ]] || fail "the helper answered '$answer'"

echo "== the installed program traces from its own directories, as an ordinary user"
trace=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$root/usr/bin/hopscan" --trace 127.0.0.1 -n) ||
    fail "the installed program's trace of 127.0.0.1 failed: $trace"
grep -q "^Done" <<<"$trace" || fail "the installed program's trace did not end Done: $trace"

echo "== the installed program starts (it becomes the window program, which keeps running)"
home=$work/home
mkdir -p "$home"
chown 65534:65534 "$home"
chmod 700 "$home"
status=0
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen \
    timeout 5 setpriv --reuid=65534 --regid=65534 --clear-groups "$root/usr/bin/hopscan" || status=$?
[ "$status" -eq 124 ] || fail "hopscan ended with status $status within 5 s instead of running"

echo "== purging"
"${dpkg_root[@]}" --purge hopscan
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left behind after purge: $left"
echo "== a file system without capabilities: the install warns and succeeds"
mkdir -p "$work/no-caps"
printf '#!/bin/sh\necho "Failed to set capabilities on file" >&2\nexit 1\n' >"$work/no-caps/setcap"
chmod +x "$work/no-caps/setcap"
PATH="$work/no-caps:$PATH" "${dpkg_root[@]}" -i "$deb" >"$work/no-caps.log" 2>&1 ||
    fail "the install failed where capabilities cannot be set: $(cat "$work/no-caps.log")"
grep -q "could not give .* the capability cap_net_raw" "$work/no-caps.log" || fail "no warning: $(cat "$work/no-caps.log")"
"${dpkg_root[@]}" --purge hopscan >/dev/null
echo "package check passed: $(basename "$deb")"
