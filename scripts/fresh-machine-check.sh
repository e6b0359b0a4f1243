#!/usr/bin/env bash
# shellcheck disable=SC2016  # the quoted scripts run inside the chroot
# Shows that a fresh Debian 12 machine gets everything from scripts/install-deps.sh:
# debootstraps a bookworm tree (once), copies this clone into it, and inside a chroot
# runs the dependency script twice, then the README's test command (scripts/test.sh).
#
#   scripts/fresh-machine-check.sh [tree]     (needs root)
#
# A tree given is kept and reused by later runs; without one, a temporary tree is made
# and removed at the end.
#
# The mirror is the first Debian URI of this machine's apt sources. Not part of CI.
set -Eeuo pipefail

TREE=${1:-}
TEMP_TREE=0
CLONE=$(cd "$(dirname "$0")/.." && pwd)
log() { printf 'fresh-machine-check: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "run as root (debootstrap and chroot need it)"
if [[ -z $TREE ]]; then
    TREE=$(mktemp -d "${TMPDIR:-/tmp}/zelk-fresh-tree.XXXXXX")
    TEMP_TREE=1
fi

mirror_uri() {
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        uri=$(awk 'tolower($1) == "uris:" && $2 ~ /debian\/?$/ && $2 !~ /security/ { print $2; exit }' "$f")
        [[ -n $uri ]] && { printf '%s' "$uri"; return 0; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] || continue
        uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' "$f")
        [[ -n $uri ]] && { printf '%s' "$uri"; return 0; }
    done
    return 1
}

MOUNTS=()
cleanup() {
    local i
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        umount -l "${MOUNTS[i]}" 2>/dev/null || true
    done
    if [[ $TEMP_TREE -eq 1 ]]; then
        for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
            mountpoint -q "${MOUNTS[i]}" && { log "leaving $TREE: ${MOUNTS[i]} is still mounted"; return; }
        done
        rm -rf --one-file-system "$TREE"
    fi
}
trap cleanup EXIT

if [[ ! -x $TREE/usr/bin/apt-get ]]; then
    command -v debootstrap >/dev/null || {
        log "installing debootstrap"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >&2
    }
    MIRROR=$(mirror_uri) || die "no Debian mirror found in this machine's apt sources"
    log "debootstrap bookworm into $TREE from $MIRROR"
    debootstrap bookworm "$TREE" "$MIRROR" >&2 || die "debootstrap failed"
fi

for m in proc sys dev dev/pts; do
    mkdir -p "$TREE/$m"
    mountpoint -q "$TREE/$m" && continue
    case $m in
        proc) mount -t proc proc "$TREE/proc" ;;
        sys) mount -t sysfs sys "$TREE/sys" ;;
        *) mount --bind "/$m" "$TREE/$m" ;;
    esac
    MOUNTS+=("$TREE/$m")
done
cp -L /etc/resolv.conf "$TREE/etc/resolv.conf"

log "copying $CLONE into $TREE/root/zelk"
rm -rf "$TREE/root/zelk"
mkdir -p "$TREE/root/zelk"
(cd "$CLONE" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$TREE/root/zelk") \
    || die "copying the clone failed"

log "running the dependency script, build and tests in the chroot"
in_chroot() {
    chroot "$TREE" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 /bin/bash -c "set -euo pipefail; cd /root/zelk; $1"
}
in_chroot '
start=$(date +%s)
prefix=$(bash scripts/install-deps.sh | tail -n1)
echo "fresh-machine-check: first run of install-deps.sh: $(( $(date +%s) - start )) s, prefix $prefix" >&2
start=$(date +%s)
again=$(bash scripts/install-deps.sh | tail -n1)
echo "fresh-machine-check: second run of install-deps.sh: $(( $(date +%s) - start )) s" >&2
[[ $again == "$prefix" ]] || { echo "second run gave another prefix: $again" >&2; exit 1; }
echo "$prefix" >/root/zelk-deps-prefix
' || die "scripts/install-deps.sh failed in the chroot"
log "dependencies installed; running the README's test command"
in_chroot 'bash scripts/test.sh >&2' || die "scripts/test.sh failed in the chroot"
log "fresh machine check passed"
