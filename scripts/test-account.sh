#!/usr/bin/env bash
# The local account the password-login tests sign in as, open only while a test run
# holds it. Run as root.
#
#   test-account.sh open PID    makes the account if missing; unless another live run
#                               holds it already, gives it a password made at random,
#                               kept in a file only root reads (the tests read it there)
#   test-account.sh close [PID] drops PID's hold; with no live hold left, locks the
#                               account's password and removes the file
#
# Runs side by side share the account and its password; a run that died without
# closing holds nothing (its PID is gone).
set -euo pipefail
ACCOUNT=palitest
STATE=/run/palisandrix-tests
PASSWORD_FILE=$STATE/$ACCOUNT.password
HOLDS=$STATE/holds

action=${1:?usage: test-account.sh open PID | close [PID]}
pid=${2:-}
[ "$(id -u)" = 0 ] || { echo "test-account.sh: needs root" >&2; exit 1; }

# Nothing to close where no run ever opened the account.
[ "$action" != close ] || [ -d "$STATE" ] || id "$ACCOUNT" >/dev/null 2>&1 || exit 0
mkdir -p -m 0700 "$STATE"
chmod 0700 "$STATE"
mkdir -p "$HOLDS"
exec 9>"$STATE/lock"
flock 9
for hold in "$HOLDS"/*; do
  [ -e "$hold" ] || continue
  kill -0 "${hold##*/}" 2>/dev/null || rm -f "$hold"
done
held() { [ -n "$(ls -A "$HOLDS")" ]; }

case "$action" in
  open)
    [ -n "$pid" ] || { echo "test-account.sh open: needs the run's PID" >&2; exit 2; }
    id "$ACCOUNT" >/dev/null 2>&1 || useradd -m -s /bin/sh "$ACCOUNT"
    if ! held || [ ! -s "$PASSWORD_FILE" ]; then
      password=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
      (umask 077 && printf '%s\n' "$password" >"$PASSWORD_FILE.new")
      printf '%s:%s\n' "$ACCOUNT" "$password" | chpasswd
      mv -f "$PASSWORD_FILE.new" "$PASSWORD_FILE"  # shown once it holds
    fi
    : >"$HOLDS/$pid"
    ;;
  close)
    [ -z "$pid" ] || rm -f "$HOLDS/$pid"
    if ! held; then
      rm -f "$PASSWORD_FILE"
      if id "$ACCOUNT" >/dev/null 2>&1; then passwd -l "$ACCOUNT" >/dev/null; fi
    fi
    ;;
  *) echo "test-account.sh: open or close, not $action" >&2; exit 2 ;;
esac
