#!/usr/bin/env bash
# Runs the README's commands as on a freshly installed Debian 12: bootstraps a
# minimal bookworm tree (debootstrap --variant=minbase), puts a clone of this
# repository's commit REF (default HEAD; uncommitted changes are not in it)
# into it and runs each chosen command (1 or 2, default both, each on a clone
# of its own) in a chroot, pinned to N cores (default all), with every oracle
# required, as CI runs the tests. Needs root; installs debootstrap if missing.
# usage: bench/fresh_debian.sh [N] [REF] [COMMAND...]
# FRESH_DEBIAN_KEEP=1 keeps the tree (printed at the end) instead of removing
# it; FRESH_DEBIAN_MIRROR picks the Debian mirror.
set -euo pipefail
N=${1:-$(nproc)}
REF=${2:-HEAD}
shift $(($# < 2 ? $# : 2))
COMMANDS=("$@")
[ $# -gt 0 ] || COMMANDS=(1 2)
MIRROR=${FRESH_DEBIAN_MIRROR:-http://deb.debian.org/debian}
REPO=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "fresh_debian: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
if [ "$N" -gt "$(nproc)" ]; then
  echo "only $(nproc) cores available, asked for $N" >&2
  exit 1
fi
for c in "${COMMANDS[@]}"; do
  [[ $c == [12] ]] || { echo "fresh_debian: no README command '$c' (1 or 2)" >&2; exit 1; }
done
COMMIT=$(git -C "$REPO" rev-parse --verify "$REF^{commit}")
# The README's two commands at that commit: the lines of its first sh block.
mapfile -t README_CMDS < <(git -C "$REPO" show "$COMMIT:README.md" |
  awk '/^```sh$/ { on = 1; next } on && /^```/ { exit } on')
[ ${#README_CMDS[@]} -ge 2 ] || { echo "fresh_debian: README.md has no block of two commands" >&2; exit 1; }
# The first N processors this process may run on.
PIN=$(python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$N")

# A developer's tool, not a dependency of the build or the tests.
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
fi

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/fresh_debian.XXXXXX")
TREE=$WORK/tree
cleanup() {
  local rc=$?
  # Daemons a test left behind would keep the mounts busy.
  local p m
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$TREE" ]; then kill -9 "${p#/proc/}" 2>/dev/null || true; fi
  done
  for m in $(awk -v t="$TREE/" 'index($2, t) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  if [ -n "${FRESH_DEBIAN_KEEP:-}" ]; then
    echo "fresh_debian: tree kept in $TREE"
  elif awk -v t="$TREE/" 'index($2, t) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    echo "fresh_debian: $TREE still has mounts; not removed" >&2
  else
    rm -rf --one-file-system "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "fresh_debian: bootstrapping Debian 12 into $TREE"
debootstrap --variant=minbase bookworm "$TREE" "$MIRROR" > "$WORK/debootstrap.log" 2>&1 ||
  { tail -20 "$WORK/debootstrap.log" >&2; exit 1; }
# What the installer writes on a new machine: the release with its updates
# and security suites, and the hosts file (which names ::1 localhost first).
cat > "$TREE/etc/apt/sources.list" <<EOF
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb ${MIRROR%/debian}/debian-security bookworm-security main
EOF
printf '127.0.0.1\tlocalhost\n127.0.1.1\tfresh-debian\n\n::1\tlocalhost ip6-localhost ip6-loopback\nff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n' > "$TREE/etc/hosts"
echo fresh-debian > "$TREE/etc/hostname"
cp /etc/resolv.conf "$TREE/etc/resolv.conf"
mount -t proc proc "$TREE/proc"
mount --rbind /sys "$TREE/sys" && mount --make-rslave "$TREE/sys"
mount --rbind /dev "$TREE/dev" && mount --make-rslave "$TREE/dev"

status=0
for c in "${COMMANDS[@]}"; do
  src=/root/src$c
  git clone -q --no-hardlinks "$REPO" "$TREE$src"
  git -C "$TREE$src" checkout -q --detach "$COMMIT"
  echo "fresh_debian: command $c on $N cores ($PIN), commit $COMMIT: ${README_CMDS[$((c - 1))]}"
  rc=0
  taskset -c "$PIN" chroot "$TREE" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin QV_REQUIRE_ORACLES=1 \
    /bin/bash -c "cd $src && ${README_CMDS[$((c - 1))]}" || rc=$?
  echo "fresh_debian: command $c exited with status $rc"
  [ "$rc" -eq 0 ] || status=$rc
done
exit "$status"
