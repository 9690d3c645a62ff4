#!/usr/bin/env bash
# Installs the packages only the tests need (the OpenSSH server binary the suite runs
# on a port of its own, socat, Xvfb, the WebDriver, Python modules). Debian starts a
# packaged service on install: policy-rc.d forbids that for the install, so the
# openssh-server package opens no port 22 here, and a system SSH server that still came
# up, having not run before, is stopped and left disabled as it was.
# Run as root on Debian 12, after scripts/install-deps.sh. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
TEST_PKGS=(openssh-server openssh-client socat rsync sshpass xvfb xauth dbus dbus-x11
  xdotool xclip webkit2gtk-driver python3 python3-cryptography python3-argon2
  python3-zstandard procps util-linux x11-utils desktop-file-utils appstream
  # A second SSH server met in the field; the suite runs it under tcpserver.
  tinysshd ucspi-tcp)

missing=()
for p in "${TEST_PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

with_systemd() { [ -d /run/systemd/system ]; }
ssh_running() {
  if with_systemd; then
    systemctl is-active --quiet ssh.service
  else
    [ -s /run/sshd.pid ] && kill -0 "$(cat /run/sshd.pid)" 2>/dev/null
  fi
}
ssh_was_running=no
ssh_running && ssh_was_running=yes
ssh_was_installed=no
dpkg -s openssh-server >/dev/null 2>&1 && ssh_was_installed=yes
tinysshd_was_installed=no
dpkg -s tinysshd >/dev/null 2>&1 && tinysshd_was_installed=yes

# A policy of the machine's own (a container's, say) stays as it is.
POLICY=/usr/sbin/policy-rc.d
own_policy=no
if [ ! -e "$POLICY" ]; then
  own_policy=yes
  trap 'rm -f "$POLICY"' EXIT
  printf '#!/bin/sh\nexit 101\n' >"$POLICY"
  chmod 0755 "$POLICY"
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ "$own_policy" = yes ]; then
  rm -f "$POLICY"
  trap - EXIT
fi

if [ "$ssh_was_running" = no ] && ssh_running; then
  echo "Stopping the system SSH server that the test packages started"
  if with_systemd; then
    systemctl stop ssh.service
  elif command -v service >/dev/null 2>&1; then
    service ssh stop
  else
    kill "$(cat /run/sshd.pid)"
  fi
fi
# Installed here, the server is not started at boot either.
if [ "$ssh_was_installed" = no ] && with_systemd; then
  systemctl disable --quiet ssh.service 2>/dev/null || true
fi
# tinysshd's package listens on port 22 through a systemd socket: never on a machine
# of ours, where the suite starts it itself.
if [ "$tinysshd_was_installed" = no ] && with_systemd; then
  systemctl disable --now --quiet tinysshd.socket 2>/dev/null || true
fi
