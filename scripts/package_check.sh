#!/usr/bin/env bash
# package_check.sh: builds the board package (scripts/arm.sh package), holds
# it to lintian, then takes it through a Debian package's life in scratch
# roots and checks what each step leaves:
#   a board with systemd's helpers (dpkg --root, scripts run outside the
#   root with DPKG_ROOT set, as for a root file system being built):
#   install, upgrade to a rebuilt higher version, the administrator's
#   disable and mask kept across upgrades, remove, purge;
#   a BusyBox board without systemd (dpkg --root, scripts run chrooted in a
#   root that has BusyBox alone): install, remove, purge.
# Needs root (dpkg --root, chroot). Prints each step.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build's output only when it fails.
build_log=$(mktemp)
scripts/arm.sh package >"$build_log" 2>&1 || { cat "$build_log" >&2; rm -f "$build_log"; exit 1; }
rm -f "$build_log"
version=$(sed -n '1s/^gateway (\([^)]*\)).*/\1/p' packaging/changelog.in)
deb=build-arm/gateway_${version}_armhf.deb
[ -f "$deb" ] || { echo "no $deb" >&2; exit 1; }

echo "=== lintian $deb"
# Every override carries its reason on the line above it.
awk 'FNR == 1 { reason = 0 } /^#/ { reason = 1; next } NF { if (!reason) { print "override without a reason: " $0; bad = 1 } reason = 0 }
     END { exit bad }' packaging/lintian-overrides packaging/lintian-overrides-tls
# Every tag, down to pedantic, fails unless overridden with its reason.
lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb" 2> >(grep -v 'with root privileges' >&2)
echo "lintian: no tag left; overridden (with the reasons in packaging/lintian-overrides*):"
lintian -I --pedantic --show-overrides "$deb" 2>/dev/null | grep '^O:' || true

if [ "$(id -u)" -ne 0 ]; then
  echo "=== package life: skipped (needs root for dpkg --root and chroot)"
  exit 0
fi

scratch=$(mktemp -d /tmp/package-check-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Rebuilt packages with higher versions, from the same build.
for v in "$version+1" "$version+2"; do
  (cd build-arm && cpack -G DEB -D CPACK_PACKAGE_VERSION="$v" -B "$scratch/deb-$v" >/dev/null)
done
deb1="$scratch/deb-$version+1/gateway_${version}+1_armhf.deb"
deb2="$scratch/deb-$version+2/gateway_${version}+2_armhf.deb"

new_root() {
  local r=$1
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
  : >"$r/var/lib/dpkg/status"
  dpkg --root="$r" --add-architecture armhf
}

owned=(/usr/sbin/gateway /usr/lib/systemd/system/gateway.service /usr/share/man/man8/gateway.8.gz
  /usr/share/doc/gateway/copyright /usr/share/doc/gateway/changelog.gz /usr/share/lintian/overrides/gateway
  /usr/share/doc/gateway/{board,registers,console,tls,integrations}.md)
have_files() {
  for f in "${owned[@]}"; do [ -e "$1$f" ] || fail "missing $f"; done
}
no_files() {
  for f in "${owned[@]}"; do [ ! -e "$1$f" ] || fail "left behind: $f"; done
}
status_of() { dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Status} ${Version}' gateway 2>/dev/null || true; }

echo "=== package life on a board with systemd ($scratch/systemd)"
r=$scratch/systemd
new_root "$r"
pkg() { dpkg --root="$r" --force-script-chrootless "$@" >/dev/null; }
wants=$r/etc/systemd/system/multi-user.target.wants/gateway.service
state() { systemctl --root="$r" is-enabled gateway.service 2>/dev/null || true; }

step "install $version: files in place, service enabled, the link not the package's"
pkg -i "$deb"
have_files "$r"
# The binary embeds mbedTLS (lintian's embedded-library override), so the
# copyright file carries its licence.
grep -qx 'License: Apache-2.0' "$r/usr/share/doc/gateway/copyright" || fail "copyright: no licence for the embedded mbedTLS"
[ "$(status_of "$r")" = "install ok installed $version" ] || fail "status: $(status_of "$r")"
[ "$(readlink "$wants")" = /usr/lib/systemd/system/gateway.service ] || fail "not enabled"
[ "$(state)" = enabled ] || fail "is-enabled: $(state)"
dpkg --root="$r" -S /etc/systemd/system/multi-user.target.wants/gateway.service >/dev/null 2>&1 &&
  fail "the enabling link belongs to the package"

step "the installed unit is rated at most 3.0 by systemd-analyze security"
systemd-analyze security --offline=yes --root="$r" --threshold=30 --no-pager gateway.service >"$scratch/security" ||
  fail "$(tail -1 "$scratch/security")"
echo "    $(tail -1 "$scratch/security")"

step "upgrade to $version+1: new files, still enabled"
pkg -i "$deb1"
have_files "$r"
[ "$(status_of "$r")" = "install ok installed $version+1" ] || fail "status: $(status_of "$r")"
[ "$(state)" = enabled ] || fail "is-enabled after upgrade: $(state)"

step "administrator disables it; upgrade to $version+2 keeps it disabled"
systemctl --root="$r" disable gateway.service >/dev/null 2>&1
[ "$(state)" = disabled ] || fail "is-enabled after disable: $(state)"
pkg -i "$deb2"
[ "$(state)" = disabled ] || fail "disable undone by the upgrade: $(state)"
[ ! -e "$wants" ] || fail "enabling link back after the upgrade"

step "administrator masks it; reinstalling $version+2 keeps the mask"
systemctl --root="$r" mask gateway.service >/dev/null 2>&1
pkg -i "$deb2"
[ "$(state)" = masked ] || fail "mask undone: $(state)"
systemctl --root="$r" unmask gateway.service >/dev/null 2>&1
systemctl --root="$r" enable gateway.service >/dev/null 2>&1
[ "$(state)" = enabled ] || fail "enable again: $(state)"

step "remove: files gone, the administrator's state kept for a reinstall"
pkg -r gateway
no_files "$r"
[ "$(status_of "$r")" = "deinstall ok config-files $version+2" ] || fail "status: $(status_of "$r")"
[ -e "$r/var/lib/systemd/deb-systemd-helper-enabled/gateway.service.dsh-also" ] || fail "state lost on remove"

step "purge: nothing of the package left"
pkg -P gateway
no_files "$r"
[ -z "$(status_of "$r")" ] || [ "$(status_of "$r")" = "unknown ok not-installed " ] ||
  fail "status after purge: $(status_of "$r")"
left=$(find "$r/etc" "$r/var/lib/systemd" -name 'gateway*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"

echo "=== maintainer scripts with systemd running (a mount namespace of their own, recording stubs)"
# What each script asks of systemd and its helpers on a running board:
# "call" lines as the stubs record them.
stubs=$scratch/stubs
mkdir -p "$stubs"
dpkg-deb -e "$deb" "$scratch/control"
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/calls" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
calls_of() {
  : >"$scratch/calls"
  unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "$@"' \
    sh env PATH="$stubs:$PATH" sh "$scratch/control/$1" "${@:2}" >/dev/null
  tr '\n' ';' <"$scratch/calls"
}
expect_calls() {
  local want=$1; shift
  local got
  got=$(calls_of "$@")
  [ "$got" = "$want" ] || fail "$*: called '$got', expected '$want'"
  echo "    $*: $got"
}
enable="deb-systemd-helper unmask gateway.service;deb-systemd-helper --quiet was-enabled gateway.service;deb-systemd-helper enable gateway.service"
expect_calls "$enable;systemctl --system daemon-reload;deb-systemd-invoke start gateway.service;" postinst configure
expect_calls "$enable;systemctl --system daemon-reload;deb-systemd-invoke restart gateway.service;" postinst configure "$version"
expect_calls "deb-systemd-invoke stop gateway.service;" prerm remove
expect_calls "" prerm upgrade "$version+1"
expect_calls "systemctl --system daemon-reload;deb-systemd-helper mask gateway.service;" postrm remove
expect_calls "systemctl --system daemon-reload;deb-systemd-helper purge gateway.service;deb-systemd-helper unmask gateway.service;" postrm purge

echo "=== package life on a BusyBox board without systemd ($scratch/busybox)"
b=$scratch/busybox
new_root "$b"
mkdir -p "$b/bin" "$b/dev"
mknod -m 666 "$b/dev/null" c 1 3
cp /bin/busybox "$b/bin/busybox"
for tool in sh test [ rm; do ln -s busybox "$b/bin/$tool"; done
bb() { dpkg --root="$b" "$@" >/dev/null; }
step "install $version: files in place, nothing of systemd made"
bb -i "$deb"
have_files "$b"
[ "$(status_of "$b")" = "install ok installed $version" ] || fail "status: $(status_of "$b")"
[ ! -e "$b/etc/systemd" ] && [ ! -e "$b/var/lib/systemd" ] || fail "systemd state made without systemd"
step "upgrade, remove, purge"
bb -i "$deb1"
bb -r gateway
no_files "$b"
bb -P gateway
[ -z "$(status_of "$b")" ] || [ "$(status_of "$b")" = "unknown ok not-installed " ] ||
  fail "status after purge: $(status_of "$b")"

echo "=== package check passed"
