#!/usr/bin/env bash
# Runs one of the README's set-up paths on a fresh Debian 12 root made with debootstrap,
# holding only what a new machine has before the project installs anything, so that the
# project's own scripts are shown to install everything each path needs.
#   scripts/fresh_root.sh run    scripts/run.sh must build the service and serve /health
#   scripts/fresh_root.sh test   scripts/test.sh must pass
#   scripts/fresh_root.sh unit   the README's service install, booted for real: the root (with
#                                systemd added) builds the service preset, runs
#                                `cmake --install build` and `systemctl enable tarvelo-driver`
#                                with MCF_MOCK=1 and DRIVER_PORT=38999 in
#                                /etc/tarvelo-driver/driver.env, boots under systemd-nspawn
#                                (sharing this machine's network), and /health and one bill
#                                must answer from the unit; then it shows the unit's user and
#                                groups, `systemd-analyze security`, and the end of its journal.
# For `unit`: FRESH_UNIT_ENV='KEY=v\nKEY2=v' adds lines to driver.env; FRESH_UNIT_CHECK='...'
# is a command run on this machine while the unit is up (port 38999 is the unit's API), whose
# failure fails the run.
# Needs root (it mounts /proc, /sys and /dev into the copy), debootstrap and, for `unit`,
# systemd-nspawn (both installed with apt-get when missing), and the Debian mirror named in
# /etc/apt/sources.list.d/debian.sources. The copy gets a clone of the committed state of the
# checkout this script is in (or of $TARVELO_CHECKOUT): uncommitted changes are not in it.
# The base root is made once and kept in $FRESH_BASE (default /tmp/tarvelo-fresh-root); each
# run works in a copy of it, removed afterwards.
set -uo pipefail
what="${1:-}"
case "$what" in run|test|unit) ;; *) echo "usage: $0 run|test|unit" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (it mounts /proc, /sys and /dev into the copy)" >&2; exit 2; }
checkout="${TARVELO_CHECKOUT:-$(cd "$(dirname "$0")/.." && pwd)}"
commit=$(git -C "$checkout" rev-parse --verify HEAD 2>/dev/null) ||
  { echo "$0: $checkout is no git checkout with a commit (set TARVELO_CHECKOUT)" >&2; exit 2; }
base="${FRESH_BASE:-/tmp/tarvelo-fresh-root}"
sources=/etc/apt/sources.list.d/debian.sources
mirror=$(sed -n 's/^URIs: *//p' "$sources" 2>/dev/null | head -1)
[ -n "$mirror" ] || { echo "$0: no Debian mirror found in $sources" >&2; exit 2; }

need() {  # need PROGRAM PACKAGE
  command -v "$1" >/dev/null && return 0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null ||
    { echo "$0: cannot install $2" >&2; exit 2; }
}
need debootstrap debootstrap
# What a new Debian 12 machine has: minbase, plus the tools the README takes as given (git to
# get the project, curl to call the API, python3 for the checks) and apt's TLS roots.
if [ ! -f "$base/.ready" ]; then
  echo "making the base root in $base (once; a few minutes)" >&2
  rm -rf "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >/dev/null || { echo "$0: debootstrap failed" >&2; exit 2; }
  cp "$sources" "$base/etc/apt/sources.list.d/"
  rm -f "$base/etc/apt/sources.list"
  chroot "$base" bash -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      ca-certificates curl git python3 iproute2 >/dev/null' || { echo "$0: the base root's packages failed" >&2; exit 2; }
  touch "$base/.ready"
fi
src="$base"
if [ "$what" = unit ]; then
  need systemd-nspawn systemd-container
  src="$base-systemd"
  if [ ! -f "$src/.ready" ]; then
    rm -rf "$src"
    cp -a "$base/." "$src/"
    chroot "$src" bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd systemd-sysv dbus >/dev/null' ||
      { echo "$0: systemd in the root failed" >&2; exit 2; }
    mkdir -p "$src/var/log/journal"
    touch "$src/.ready"
  fi
fi

root=$(mktemp -d /tmp/tarvelo-fresh.XXXXXX)
cp -a "$src/." "$root/"
nspawn_pid=""
unmount() {
  for m in dev sys proc; do
    mountpoint -q "$root/$m" && { umount -R "$root/$m" 2>/dev/null || umount -l "$root/$m"; }
  done
  return 0
}
cleanup() {
  if [ -n "$nspawn_pid" ]; then
    kill "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 20); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
  fi
  unmount
  # never remove a tree that still has something mounted inside it
  if findmnt -rn -o TARGET | grep -q "^$root"; then echo "left $root: still mounted" >&2; else rm -rf "$root" "$root.boot.log"; fi
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
git clone -q --no-checkout "$checkout" "$root/project" && git -C "$root/project" checkout -q "$commit" ||
  { echo "$0: cannot clone $checkout" >&2; exit 2; }
echo "fresh_root.sh $what: commit $commit in $root" >&2
start=$(date +%s)
case "$what" in
  run)
    chroot "$root" bash -c 'cd /project && { DRIVER_PORT=38999 scripts/run.sh >/tmp/run.log 2>&1 & pid=$!; }
      for i in $(seq 1 900); do
        if curl -sf http://127.0.0.1:38999/health; then echo; kill $pid; exit 0; fi
        kill -0 $pid 2>/dev/null || { echo "scripts/run.sh ended before serving:"; tail -12 /tmp/run.log; exit 1; }
        sleep 1
      done
      echo "not serving after 900 s"; tail -12 /tmp/run.log; exit 1' ;;
  test)
    chroot "$root" bash -c 'cd /project && scripts/test.sh >/tmp/test.log 2>&1; rc=$?; tail -15 /tmp/test.log; exit $rc' ;;
  unit)
    chroot "$root" bash -c 'cd /project && { scripts/deps.sh build && scripts/build.sh --preset service &&
        cmake --install build; } >/tmp/install.log 2>&1 || { tail -12 /tmp/install.log; exit 1; }
      mkdir -p /etc/tarvelo-driver
      printf "MCF_MOCK=1\nDRIVER_PORT=38999\n'"${FRESH_UNIT_ENV:-}"'\n" >/etc/tarvelo-driver/driver.env
      chmod 600 /etc/tarvelo-driver/driver.env
      systemctl enable tarvelo-driver 2>&1 | tail -1' || exit 1
    unmount
    # systemd-nspawn wants its propagation folder on a tmpfs
    mkdir -p /run/systemd/nspawn
    [ "$(findmnt -n -o FSTYPE /run/systemd/nspawn)" = tmpfs ] || mount -t tmpfs tmpfs /run/systemd/nspawn
    setsid systemd-nspawn -q --register=no --keep-unit -D "$root" --boot >"$root.boot.log" 2>&1 </dev/null &
    nspawn_pid=$!
    rc=1
    for _ in $(seq 1 60); do
      if curl -sf http://127.0.0.1:38999/health; then echo; rc=0; break; fi
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 1
    done
    if [ $rc -eq 0 ]; then
      curl -sS -H 'Content-Type: application/json' -w '\n(bill: HTTP %{http_code})\n' --data-binary \
        '{"isf":"I","invoice_number":"F","products":[{"label":"P","tax":"B","price":1}],"payments":[{"mode":"V","amount":1}]}' \
        http://127.0.0.1:38999/bill | tee /dev/stderr | grep -q '(bill: HTTP 200)' || { echo "the bill did not get 200"; rc=1; }
      if [ -n "${FRESH_UNIT_CHECK:-}" ]; then
        echo "FRESH_UNIT_CHECK:"
        bash -c "$FRESH_UNIT_CHECK" || { echo "FRESH_UNIT_CHECK failed"; rc=1; }
      fi
      echo "the service's process (user, groups):"
      ps -eo user:10,supgrp:24,args | grep '[/]usr/local/bin/tarvelo_driver' | head -3
    else
      echo "no /health from the unit after 60 s; the boot:"; tail -20 "$root.boot.log"
    fi
    systemd-analyze security --offline=yes --root="$root" tarvelo-driver.service 2>/dev/null | tail -1
    kill "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 20); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
    nspawn_pid=""
    echo "the unit's journal (its end):"
    journalctl -D "$root/var/log/journal" -u tarvelo-driver --no-pager 2>/dev/null | tail -8
    (exit $rc) ;;
esac
rc=$?
echo "fresh_root.sh $what: exit $rc after $(( $(date +%s) - start )) s" >&2
exit $rc
