#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2317  # literal ${prefix} and $ORIGIN; trap handlers
# Installs what zelk needs to build and test:
#   - Debian packages (compilers, build tools, GoogleTest, ...)
#   - FFmpeg 5.1, built from Debian's source package without external codec
#     libraries, and FFMS2 2.40 unpacked from Debian's binary packages, both
#     into one prefix outside the clone.
#   - Chromium for the browser playback test, unpacked from Debian's chromium
#     and chromium-common packages into its own cache folder, with the runtime
#     libraries it needs from apt. The video encoder library the package
#     depends on is never installed: a placeholder built from
#     tests/browser/no_h264_encoder.c stands in for it (see there).
#
# The prefix is a cache keyed by the Debian versions of ffmpeg's source and
# libffms2-5: $HOME/.cache/zelk-deps/<key> unless ZELK_DEPS_PREFIX names one.
# A complete prefix is reused. Chromium goes to
# $ZELK_DEPS_CACHE/chromium-<version>, reused likewise. Progress goes to
# stderr; stdout holds "chromium=<folder>" (the browser's folder, whose lib/
# goes first on LD_LIBRARY_PATH) and, on the last line, the prefix:
#
#   prefix=$(scripts/install-deps.sh | tail -n1)
#
# Environment:
#   ZELK_DEPS_PREFIX    use this prefix instead of the cache folder
#   ZELK_DEPS_CACHE     cache folder (default $HOME/.cache/zelk-deps)
#   ZELK_DEPS_VERBOSE   1: show the FFmpeg build output instead of logging it
#   ZELK_DEPS_JOBS      parallel jobs for make (default: nproc)
#   ZELK_DEPS_BROWSER   0: leave Chromium out (the browser test then skips)
set -Eeuo pipefail

# Everything but the final answer goes to stderr.
exec 3>&1 1>&2

PACKAGES=(
    build-essential g++ clang libclang-rt-14-dev llvm
    cmake ninja-build pkg-config make
    nasm patchelf
    zlib1g-dev libbz2-dev
    googletest libgtest-dev
    dpkg-dev xz-utils python3
)

STAMP_NAME=.zelk-deps-complete
BUILDING_NAME=.zelk-deps-building
SRC_LIST_BASE=/etc/apt/sources.list.d/zelk-deb-src
CACHE_ROOT=${ZELK_DEPS_CACHE:-${HOME:-/root}/.cache/zelk-deps}
VERBOSE=${ZELK_DEPS_VERBOSE:-0}
JOBS=${ZELK_DEPS_JOBS:-$(nproc)}
BROWSER=${ZELK_DEPS_BROWSER:-1}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

STEP="start"
WORK=""
KEEP_WORK=0

log() { printf 'install-deps: %s\n' "$*" >&2; }
die() {
    printf 'install-deps: error in step "%s": %s\n' "$STEP" "$*" >&2
    KEEP_WORK=1
    exit 1
}
on_err() {
    local rc=$?
    printf 'install-deps: error in step "%s": command failed (exit %d): %s\n' \
        "$STEP" "$rc" "$BASH_COMMAND" >&2
    KEEP_WORK=1
    exit "$rc"
}
on_exit() {
    if [[ -n "$WORK" && -d "$WORK" ]]; then
        if [[ $KEEP_WORK == 1 ]]; then
            log "work folder kept for inspection: $WORK"
        else
            rm -rf "$WORK"
        fi
    fi
}
trap on_err ERR
trap on_exit EXIT

step() { STEP=$1; log "== $1"; }

if [[ $(id -u) -eq 0 ]]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    STEP="privileges"
    die "not root and sudo is missing: run this script as root or install sudo"
fi

apt_get() {
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@"
}

missing_packages() {
    local p status
    for p in "${PACKAGES[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        [[ $status == installed ]] || printf '%s\n' "$p"
    done
}

# Candidate version of a binary package from the local lists, empty if unknown.
candidate_version() {
    local v
    v=$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2; exit }')
    [[ $v == "(none)" ]] && v=""
    printf '%s' "$v"
}

# Source version of a binary package version ("Source: name (ver)" when they differ).
source_version_of() {
    local pkg=$1 ver=$2 src
    src=$(apt-cache show "$pkg=$ver" 2>/dev/null | awk -F': ' '$1 == "Source" { print $2; exit }')
    if [[ $src =~ \((.*)\) ]]; then
        printf '%s' "${BASH_REMATCH[1]}"
    else
        printf '%s' "$ver"
    fi
}

FFMPEG_SRC_VERSION=""
FFMS2_VERSION=""
KEY=""

# Sets FFMPEG_SRC_VERSION, FFMS2_VERSION and KEY from the local package lists.
compute_key() {
    local ffbin
    FFMPEG_SRC_VERSION=""
    FFMS2_VERSION=""
    KEY=""
    ffbin=$(candidate_version ffmpeg)
    FFMS2_VERSION=$(candidate_version libffms2-5)
    [[ -n $ffbin && -n $FFMS2_VERSION ]] || return 0
    FFMPEG_SRC_VERSION=$(source_version_of ffmpeg "$ffbin")
    KEY="ffmpeg-${FFMPEG_SRC_VERSION//:/_}_ffms2-${FFMS2_VERSION//:/_}"
}

# Sets PREFIX from ZELK_DEPS_PREFIX, the versions in the lists or, when the
# lists know neither package, the last complete build.
choose_prefix() {
    PREFIX=""
    compute_key
    if [[ -n ${ZELK_DEPS_PREFIX:-} ]]; then
        PREFIX=$ZELK_DEPS_PREFIX
    elif [[ -n $KEY ]]; then
        PREFIX=$CACHE_ROOT/$KEY
    elif [[ -s $CACHE_ROOT/current ]]; then
        PREFIX=$CACHE_ROOT/$(head -n1 "$CACHE_ROOT/current")
    fi
}

prefix_complete() { [[ -n $PREFIX && -f $PREFIX/$STAMP_NAME ]]; }

# --- Chromium -------------------------------------------------------------------
# Debian's chromium depends on libopenh264-7, a video encoder library, which must
# never be installed here. So chromium and chromium-common are unpacked into a
# folder of their own, their other runtime dependencies come from apt, and a
# placeholder library of that name, exporting the two functions the binary
# imports and encoding nothing, lets the binary load.
CHROMIUM_VERSION=""
CHROMIUM_DIR=""
CHROMIUM_READY=0
CHROMIUM_EXCLUDED='^(libopenh264-7|chromium-common)$'
# Packages that would bring a video encoder or Debian's FFmpeg libraries.
CHROMIUM_FORBIDDEN='^(libopenh264.*|libav(codec|format|filter|device|util|resample)[0-9].*|libsw(scale|resample)[0-9].*|libpostproc[0-9].*|libx26[0-9].*|ffmpeg.*|.*gstreamer.*|firefox.*)$'
CHROMIUM_IMPORTS='WelsCreateSVCEncoder WelsDestroySVCEncoder'

# Sets CHROMIUM_VERSION and CHROMIUM_DIR from the lists or the last complete unpack.
choose_chromium() {
    CHROMIUM_VERSION=$(candidate_version chromium)
    if [[ -n $CHROMIUM_VERSION ]]; then
        CHROMIUM_DIR=$CACHE_ROOT/chromium-${CHROMIUM_VERSION//:/_}
    elif [[ -s $CACHE_ROOT/chromium-current ]]; then
        CHROMIUM_DIR=$CACHE_ROOT/$(head -n1 "$CACHE_ROOT/chromium-current")
    else
        CHROMIUM_DIR=""
    fi
}

chromium_complete() { [[ -n $CHROMIUM_DIR && -f $CHROMIUM_DIR/$STAMP_NAME ]]; }

# Runtime dependencies of chromium (the first of each set of alternatives)
# that are not installed, without the excluded ones.
chromium_missing_packages() {
    [[ -n $CHROMIUM_VERSION ]] || return 0
    local p status
    apt-cache show "chromium=$CHROMIUM_VERSION" 2>/dev/null \
        | awk -F': ' '$1 == "Depends" { print $2; exit }' | tr ',' '\n' \
        | sed -E 's/^ *//; s/ *\|.*//; s/ *\(.*//; s/:any$//' \
        | while read -r p; do
            [[ -n $p && ! $p =~ $CHROMIUM_EXCLUDED ]] || continue
            status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
            [[ $status == installed ]] || printf '%s\n' "$p"
        done
}

chromium_ready() {
    [[ $BROWSER == 0 ]] && return 0
    chromium_complete || return 1
    [[ -z $(chromium_missing_packages) ]] || return 1
    CHROMIUM_READY=1
}

# Installs chromium's missing runtime dependencies and unpacks chromium, unless done.
ensure_chromium() {
    [[ $BROWSER == 0 ]] && { log "Chromium left out (ZELK_DEPS_BROWSER=0)"; return 0; }
    [[ $CHROMIUM_READY == 1 ]] && return 0
    step "Chromium: determine version"
    choose_chromium
    [[ -n $CHROMIUM_VERSION ]] || chromium_complete \
        || die "apt knows no candidate for chromium (is this Debian 12 with main enabled?)"
    if [[ -n $CHROMIUM_VERSION ]]; then
        local common
        common=$(candidate_version chromium-common)
        [[ $common == "$CHROMIUM_VERSION" ]] \
            || die "chromium-common's candidate $common is not chromium's $CHROMIUM_VERSION"
        log "chromium $CHROMIUM_VERSION in $CHROMIUM_DIR"
    fi

    local missing=() bad=() p sim status
    mapfile -t missing < <(chromium_missing_packages)
    if [[ ${#missing[@]} -gt 0 ]]; then
        step "Chromium: check what its libraries bring (${missing[*]})"
        sim=$(apt_get install -s --no-install-recommends "${missing[@]}") \
            || die "apt-get install -s ${missing[*]} failed"
        while read -r p; do
            if [[ ${p%%:*} =~ $CHROMIUM_FORBIDDEN ]]; then bad+=("$p"); fi
        done < <(awk '$1 == "Inst" { print $2 }' <<<"$sim")
        [[ ${#bad[@]} -eq 0 ]] \
            || die "installing Chromium's libraries would install ${bad[*]} (a video encoder or Debian's FFmpeg libraries); refusing"
        step "Chromium: install its libraries (${missing[*]})"
        apt_get install --no-install-recommends "${missing[@]}" \
            || die "could not install: ${missing[*]}"
        mapfile -t missing < <(chromium_missing_packages)
        [[ ${#missing[@]} -eq 0 ]] || die "still not installed: ${missing[*]}"
    fi
    status=$(dpkg-query -W -f='${db:Status-Status}' libopenh264-7 2>/dev/null || true)
    [[ $status != installed ]] || die "libopenh264-7 is installed; remove it (a video encoder library)"

    if chromium_complete; then
        log "Chromium already unpacked in $CHROMIUM_DIR"
        return 0
    fi
    [[ -n $CHROMIUM_VERSION ]] || die "no chromium version"
    local build=$CHROMIUM_DIR.building
    rm -rf "$build"
    mkdir -p "$build/debs" "$build/lib" || die "cannot create $build"

    step "Chromium: download chromium and chromium-common $CHROMIUM_VERSION"
    (cd "$build/debs" && apt-get download -q "chromium=$CHROMIUM_VERSION" "chromium-common=$CHROMIUM_VERSION") \
        || die "apt-get download chromium chromium-common failed"

    step "Chromium: unpack"
    for p in "$build"/debs/*.deb; do
        dpkg-deb -x "$p" "$build" || die "dpkg-deb -x $p failed"
    done
    rm -rf "$build/debs"
    local bin=$build/usr/lib/chromium/chromium
    [[ -x $bin ]] || die "usr/lib/chromium/chromium not found in the packages"

    step "Chromium: build the placeholder for the encoder library"
    local imports
    imports=$(readelf -W --dyn-syms "$bin" | awk '$7 == "UND" && $8 ~ /^Wels/ { sub(/@.*/, "", $8); print $8 }' | sort | tr '\n' ' ')
    [[ ${imports% } == "$CHROMIUM_IMPORTS" ]] \
        || die "chromium imports '${imports% }' from the encoder library, expected '$CHROMIUM_IMPORTS'"
    cc -O2 -Wall -Wextra -Werror -shared -fPIC -Wl,-soname,libopenh264.so.7 \
        -o "$build/lib/libopenh264.so.7" "$HERE/../tests/browser/no_h264_encoder.c" \
        || die "could not build the placeholder library"
    local exported
    exported=$(readelf -W --dyn-syms "$build/lib/libopenh264.so.7" \
        | awk '$7 != "UND" && $5 == "GLOBAL" && $4 == "FUNC" { print $8 }' | sort | tr '\n' ' ')
    [[ ${exported% } == "$CHROMIUM_IMPORTS" ]] \
        || die "the placeholder exports '${exported% }', expected '$CHROMIUM_IMPORTS'"

    step "Chromium: check it starts"
    local resolved
    resolved=$(env LD_LIBRARY_PATH="$build/lib" ldd "$bin")
    ! grep -q 'not found' <<<"$resolved" \
        || { grep 'not found' <<<"$resolved" >&2; die "chromium has unresolved libraries"; }
    grep -q "libopenh264.so.7 => $build/lib/libopenh264.so.7 " <<<"$resolved" \
        || { grep libopenh264 <<<"$resolved" >&2; die "libopenh264.so.7 does not resolve to the placeholder"; }
    env LD_LIBRARY_PATH="$build/lib" "$bin" --version >&2 || die "chromium --version failed"

    step "Chromium: mark complete"
    {
        echo "chromium=${CHROMIUM_VERSION}"
        echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    } >"$build/$STAMP_NAME"
    rm -rf "$CHROMIUM_DIR"
    mv "$build" "$CHROMIUM_DIR" || die "cannot move $build to $CHROMIUM_DIR"
    printf '%s\n' "${CHROMIUM_DIR##*/}" >"$CACHE_ROOT/chromium-current"
}

finish() {
    ensure_chromium
    [[ $BROWSER == 0 ]] || printf 'chromium=%s\n' "$CHROMIUM_DIR" >&3
    log "dependencies ready in $PREFIX"
    printf '%s\n' "$PREFIX" >&3
    exit 0
}

# --- Fast path: nothing to do ----------------------------------------------
step "check what is installed"
mapfile -t MISSING < <(missing_packages)
choose_prefix
choose_chromium
if [[ ${#MISSING[@]} -eq 0 ]] && prefix_complete && chromium_ready; then
    finish
fi

# --- Debian packages ----------------------------------------------------------
step "apt-get update"
apt_get update || die "apt-get update failed"

if [[ ${#MISSING[@]} -gt 0 ]]; then
    step "install Debian packages (${MISSING[*]})"
    apt_get install --no-install-recommends "${MISSING[@]}" \
        || die "could not install: ${MISSING[*]}"
    mapfile -t MISSING < <(missing_packages)
    [[ ${#MISSING[@]} -eq 0 ]] || die "still not installed: ${MISSING[*]}"
fi

step "determine versions"
choose_prefix
if prefix_complete; then
    finish
fi
[[ -n $KEY ]] || die "apt knows no candidate for ffmpeg or libffms2-5 (is this Debian 12 with main enabled?)"
[[ ${FFMPEG_SRC_VERSION#*:} == 5.1.* ]] \
    || die "ffmpeg source version $FFMPEG_SRC_VERSION is not 5.1 (this script expects Debian 12)"
[[ ${FFMS2_VERSION#*:} == 2.40* ]] \
    || die "libffms2-5 version $FFMS2_VERSION is not 2.40 (this script expects Debian 12)"
[[ -n $PREFIX ]] || die "no prefix"
log "ffmpeg source $FFMPEG_SRC_VERSION, libffms2-5 $FFMS2_VERSION"
log "prefix $PREFIX"

# --- Source entries -------------------------------------------------------------
# Prints deb-src copies of the Debian binary entries of one deb822 file.
deb822_to_src() {
    awk '
        function flush() {
            if (n > 0 && is_deb && !disabled && is_debian) {
                if (printed) print ""
                for (i = 1; i <= n; i++) print lines[i]
                printed = 1
            }
            n = 0; is_deb = 0; disabled = 0; is_debian = 0
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
            line = $0
            if (tolower(line) ~ /^types:/) {
                if (line ~ /[ \t]deb([ \t]|$)/) is_deb = 1
                line = "Types: deb-src"
            } else if (tolower(line) ~ /^enabled:[ \t]*no/) {
                disabled = 1
            } else if (tolower(line) ~ /^uris:/ && line ~ /debian/) {
                is_debian = 1
            }
            lines[++n] = line
        }
        END { flush() }
    ' "$1"
}

# Prints deb-src copies of the Debian binary entries of a one-line-style list.
list_to_src() {
    awk '$1 == "deb" && $0 ~ /debian/ { $1 = "deb-src"; print }' "$1"
}

have_ffmpeg_source() {
    local out
    out=$(apt-cache showsrc ffmpeg 2>/dev/null || true)
    grep -q '^Package: ffmpeg$' <<<"$out"
}

step "add deb-src entries"
if have_ffmpeg_source; then
    log "source entries already present"
else
    src822=$(mktemp) srclist=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f && $f != "$SRC_LIST_BASE.sources" ]] || continue
        out=$(deb822_to_src "$f")
        [[ -z $out ]] || { [[ ! -s $src822 ]] || echo >>"$src822"; printf '%s\n' "$out" >>"$src822"; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f && $f != "$SRC_LIST_BASE.list" ]] || continue
        list_to_src "$f" >>"$srclist"
    done
    [[ -s $src822 || -s $srclist ]] \
        || die "found no Debian binary entries in /etc/apt/sources.list{,.d} to copy"
    if [[ -s $src822 ]]; then
        "${SUDO[@]}" install -m 0644 "$src822" "$SRC_LIST_BASE.sources"
        log "wrote $SRC_LIST_BASE.sources"
    fi
    if [[ -s $srclist ]]; then
        "${SUDO[@]}" install -m 0644 "$srclist" "$SRC_LIST_BASE.list"
        log "wrote $SRC_LIST_BASE.list"
    fi
    rm -f "$src822" "$srclist"
    step "apt-get update (with source entries)"
    apt_get update || die "apt-get update failed"
    have_ffmpeg_source || die "apt still finds no source package for ffmpeg"
fi

# --- Work folder ----------------------------------------------------------------
step "prepare prefix and work folder"
# A prefix with the building mark but no stamp is a broken earlier attempt: start
# it anew. Anything else that is not empty is not ours to remove.
if [[ -e $PREFIX ]]; then
    if [[ -f $PREFIX/$BUILDING_NAME ]]; then
        log "removing incomplete prefix $PREFIX"
        rm -rf "$PREFIX"
    elif [[ -d $PREFIX && -z $(ls -A "$PREFIX") ]]; then
        :
    else
        die "$PREFIX exists and is not a prefix made by this script; choose another ZELK_DEPS_PREFIX or remove it"
    fi
fi
mkdir -p "$PREFIX" || die "cannot create $PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
: >"$PREFIX/$BUILDING_NAME" || die "cannot write into $PREFIX"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelk-deps.XXXXXX")
chmod 0755 "$WORK"

run_logged() { # name, command...
    local name=$1; shift
    if [[ $VERBOSE == 1 ]]; then
        "$@" || die "$name failed"
    else
        local logf=$WORK/$name.log
        log "$name (log: $logf)"
        if ! "$@" >"$logf" 2>&1; then
            tail -n 40 "$logf" >&2
            die "$name failed; full log in $logf"
        fi
    fi
}

# --- FFmpeg -----------------------------------------------------------------------
step "download FFmpeg source $FFMPEG_SRC_VERSION"
(cd "$WORK" && apt-get source -q --download-only "ffmpeg=$FFMPEG_SRC_VERSION") \
    || die "apt-get source --download-only ffmpeg=$FFMPEG_SRC_VERSION failed"

step "unpack FFmpeg source"
dsc=$(find "$WORK" -maxdepth 1 -name 'ffmpeg_*.dsc' | head -n1)
[[ -n $dsc ]] || die "no ffmpeg .dsc downloaded"
(cd "$WORK" && dpkg-source -x "$dsc" ffmpeg-src) >&2 || die "dpkg-source -x $dsc failed"

step "configure FFmpeg"
cd "$WORK/ffmpeg-src"
run_logged ffmpeg-configure ./configure --prefix="$PREFIX" \
    --enable-shared --disable-static --disable-doc --disable-autodetect \
    --enable-zlib --enable-bzlib --enable-pthreads --enable-rpath

step "build FFmpeg (make -j$JOBS)"
run_logged ffmpeg-make make -j"$JOBS"

step "install FFmpeg"
run_logged ffmpeg-install make install
cd "$WORK"

# --- FFMS2 ------------------------------------------------------------------------
step "download FFMS2 $FFMS2_VERSION"
mkdir -p "$WORK/ffms2" && cd "$WORK/ffms2"
apt-get download -q "libffms2-5=$FFMS2_VERSION" "libffms2-dev=$FFMS2_VERSION" \
    || die "apt-get download libffms2-5 libffms2-dev failed"

step "unpack FFMS2"
for deb in ./*.deb; do
    dpkg-deb -x "$deb" root || die "dpkg-deb -x $deb failed"
done
ffms_libdir=$(dirname "$(find root/usr/lib -name 'libffms2.so.*' -type f | head -n1)")
[[ $ffms_libdir != . ]] || die "libffms2.so.* not found in the packages"
[[ -f root/usr/include/ffms.h ]] || die "ffms.h not found in libffms2-dev"
ffms_pc=$(find root/usr/lib -name ffms2.pc | head -n1)
[[ -n $ffms_pc ]] || die "ffms2.pc not found in libffms2-dev"

step "install FFMS2 into the prefix"
cp -a "$ffms_libdir"/libffms2.so* "$PREFIX/lib/"
cp -a root/usr/include/ffms.h root/usr/include/ffmscompat.h "$PREFIX/include/" 2>/dev/null \
    || cp -a root/usr/include/ffms.h "$PREFIX/include/"
mkdir -p "$PREFIX/lib/pkgconfig"
sed -e "s|^prefix=.*|prefix=$PREFIX|" \
    -e 's|^exec_prefix=.*|exec_prefix=${prefix}|' \
    -e 's|^libdir=.*|libdir=${prefix}/lib|' \
    -e 's|^includedir=.*|includedir=${prefix}/include|' \
    "$ffms_pc" >"$PREFIX/lib/pkgconfig/ffms2.pc"
for so in "$PREFIX"/lib/libffms2.so.*; do
    [[ -L $so ]] || patchelf --set-rpath '$ORIGIN' "$so" || die "patchelf on $so failed"
done
cd "$WORK"

# --- Checks -----------------------------------------------------------------------
step "check ffmpeg and ffprobe start without a library path"
for prog in ffmpeg ffprobe; do
    env -u LD_LIBRARY_PATH "$PREFIX/bin/$prog" -hide_banner -version >"$WORK/$prog-version.txt" 2>&1 \
        || { cat "$WORK/$prog-version.txt" >&2; die "$PREFIX/bin/$prog does not start"; }
done
head -n1 "$WORK/ffmpeg-version.txt" >&2

step "check linked libraries"
allowed='^(libav(codec|format|util|device|filter)|libsw(scale|resample)|libpostproc|libffms2|libc|libm|libz|libbz2|libpthread|libdl|librt|libstdc\+\+|libgcc_s|libatomic|libmvec|ld-linux-x86-64)\.so'
for f in "$PREFIX"/bin/ffmpeg "$PREFIX"/bin/ffprobe "$PREFIX"/lib/*.so.*; do
    [[ -L $f ]] && continue
    while read -r needed; do
        [[ $needed =~ $allowed ]] || die "$f links $needed, which is not allowed"
    done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    resolved=$(env -u LD_LIBRARY_PATH ldd "$f")
    ! grep -q 'not found' <<<"$resolved" || { echo "$resolved" >&2; die "$f has unresolved libraries"; }
    ! grep -E '(libav|libsw|libpostproc|libffms2)[^ ]* => ' <<<"$resolved" | grep -v " => $PREFIX/lib/" \
        || die "$f resolves FFmpeg libraries outside $PREFIX/lib"
done

step "check decoders and encoders"
env -u LD_LIBRARY_PATH "$PREFIX/bin/ffmpeg" -hide_banner -decoders >"$WORK/decoders.txt" 2>&1 \
    || die "ffmpeg -decoders failed"
grep -qE '^ V[^ ]* +h264 ' "$WORK/decoders.txt" || die "ffmpeg has no h264 decoder"
env -u LD_LIBRARY_PATH "$PREFIX/bin/ffmpeg" -hide_banner -encoders >"$WORK/encoders.txt" 2>&1 \
    || die "ffmpeg -encoders failed"
sed '1,/^ *------/d' "$WORK/encoders.txt" >"$WORK/encoder-list.txt"
[[ -s $WORK/encoder-list.txt ]] || die "ffmpeg -encoders printed no list"
if grep -iE 'h\.?264|avc' "$WORK/encoder-list.txt" >&2; then
    die "ffmpeg has an H.264 encoder (lines above)"
fi

step "check FFMS2 version and indexing"
PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH
ffms_pc_version=$(pkg-config --modversion ffms2) || die "pkg-config cannot read ffms2.pc"
[[ $ffms_pc_version == 3.0.1 ]] || die "ffms2.pc version is $ffms_pc_version, expected 3.0.1"
env -u LD_LIBRARY_PATH "$PREFIX/bin/ffmpeg" -hide_banner -loglevel error -y \
    -f lavfi -i testsrc=size=64x64:rate=10 -t 1 -c:v mpeg4 "$WORK/small.avi" \
    || die "ffmpeg could not make a test file"
cat >"$WORK/ffms_check.c" <<'EOF'
#include <ffms.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    char msg[1024];
    FFMS_ErrorInfo err = { 0, 0, sizeof(msg), msg };
    msg[0] = 0;
    if (argc != 2)
        return 2;
    FFMS_Init(0, 0);
    FFMS_Indexer *indexer = FFMS_CreateIndexer(argv[1], &err);
    if (!indexer) { fprintf(stderr, "create indexer: %s\n", msg); return 1; }
    FFMS_Index *index = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &err);
    if (!index) { fprintf(stderr, "indexing: %s\n", msg); return 1; }
    int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_VIDEO, &err);
    if (track < 0) { fprintf(stderr, "no video track: %s\n", msg); return 1; }
    FFMS_VideoSource *vs = FFMS_CreateVideoSource(argv[1], track, index, 1, FFMS_SEEK_NORMAL, &err);
    if (!vs) { fprintf(stderr, "video source: %s\n", msg); return 1; }
    const FFMS_VideoProperties *vp = FFMS_GetVideoProperties(vs);
    const FFMS_Frame *frame = FFMS_GetFrame(vs, vp->NumFrames - 1, &err);
    if (!frame) { fprintf(stderr, "get frame: %s\n", msg); return 1; }
    printf("%d %dx%d\n", vp->NumFrames, frame->EncodedWidth, frame->EncodedHeight);
    FFMS_DestroyVideoSource(vs);
    FFMS_DestroyIndex(index);
    FFMS_Deinit();
    return 0;
}
EOF
# shellcheck disable=SC2046
cc -o "$WORK/ffms_check" "$WORK/ffms_check.c" $(pkg-config --cflags --libs ffms2) \
    -Wl,-rpath,"$PREFIX/lib" -Wl,-rpath-link,"$PREFIX/lib" \
    || die "could not compile a program against FFMS2"
ffms_out=$(env -u LD_LIBRARY_PATH "$WORK/ffms_check" "$WORK/small.avi") \
    || die "FFMS2 could not index a file made by ffmpeg"
[[ $ffms_out == "10 64x64" ]] || die "FFMS2 read '$ffms_out' from the test file, expected '10 64x64'"
log "FFMS2 indexed the test file: $ffms_out"

# --- Done -------------------------------------------------------------------------
step "mark prefix complete"
{
    echo "key=${KEY}"
    echo "ffmpeg-source=${FFMPEG_SRC_VERSION}"
    echo "libffms2-5=${FFMS2_VERSION}"
    echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
} >"$PREFIX/$STAMP_NAME"
rm -f "$PREFIX/$BUILDING_NAME"
if [[ -z ${ZELK_DEPS_PREFIX:-} && -n $KEY ]]; then
    printf '%s\n' "$KEY" >"$CACHE_ROOT/current"
fi
finish
