#!/usr/bin/env bash
# Encode benchmark: encodes each clip at each preset and thread count with the zelk program
# and prints preset, threads, frames per second, the speed-up over the first thread count,
# kbit/s, PSNR and SSIM, read from the encoder's own statistics lines (--psnr --ssim).
#
#   bench/encode.sh [clip.y4m ...]
#
# Clips: the arguments, else the .y4m files of ../shared/media beside the clone, else a
# 1920x1080 clip generated with the dependency build's ffmpeg.
# Environment:
#   ZELK            the program (default build/release/zelk, then build/zelk)
#   ZELK_DEPS_PREFIX  dependency prefix, for ffmpeg (default: scripts/install-deps.sh's cache)
#   PRESETS         presets to run (default: all ten)
#   THREADS         thread counts (default: "1 4 8"); the first is the speed-up's base
#   FRAMES          frames per encode (default: all; 60 for the generated clip)
#   MEDIA           folder of .y4m clips (default ../shared/media beside the clone)
#   GENERATE        1: the generated 1920x1080 clip only, whatever clips there are
#   ROUNDS          encodes of each setting, the thread counts taken in turn; the median
#                   is printed (default 1)
#   EXTRA           further zelk options
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
zelk=${ZELK:-}
if [ -z "$zelk" ]; then
    for c in "$here/build/release/zelk" "$here/build/zelk"; do
        [ -x "$c" ] && zelk=$c && break
    done
fi
if [ -z "$zelk" ] || [ ! -x "$zelk" ]; then
    echo "encode.sh: no zelk program (build it, or set ZELK)" >&2
    exit 1
fi
presets=${PRESETS:-"ultrafast superfast veryfast faster fast medium slow slower veryslow placebo"}
threads=${THREADS:-"1 4 8"}
frames=${FRAMES:-}
rounds=${ROUNDS:-1}
case $rounds in '' | *[!0-9]* | 0) echo "encode.sh: ROUNDS must be a positive number" >&2; exit 1 ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clips=("$@")
if [ ${#clips[@]} -eq 0 ] && [ "${GENERATE:-0}" != 1 ]; then
    for f in "${MEDIA:-$here/../shared/media}"/*.y4m; do
        [ -f "$f" ] && clips+=("$f")
    done
fi
if [ ${#clips[@]} -eq 0 ]; then
    prefix=${ZELK_DEPS_PREFIX:-}
    if [ -z "$prefix" ]; then
        for d in "${HOME:-/root}"/.cache/zelk-deps/*/; do
            [ -x "${d}bin/ffmpeg" ] && prefix=$d && break
        done
    fi
    ffmpeg=${prefix%/}/bin/ffmpeg
    if [ ! -x "$ffmpeg" ]; then
        echo "encode.sh: no clips and no ffmpeg to make one (set ZELK_DEPS_PREFIX)" >&2
        exit 1
    fi
    gen="$work/testsrc2_1920x1080.y4m"
    "$ffmpeg" -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
        -frames:v ${frames:-60} -pix_fmt yuv420p -f yuv4mpegpipe "$gen" || exit 1
    clips=("$gen")
fi

# One encode: "fps kbit/s PSNR SSIM", or "failed: <last line>".
encode_once() {
    local log="$work/log"
    # shellcheck disable=SC2086
    "$zelk" --preset "$1" --threads "$2" --psnr --ssim ${frames:+--frames $frames} ${EXTRA:-} \
        -o "$work/out.264" "$3" >"$log" 2>&1
    local rc=$?
    # "encoded N frames, F fps, K kb/s"; "PSNR Mean ... Global:G kb/s:K"; "SSIM Mean Y:S (D db)"
    local fps kbps psnr ssim
    fps=$(sed -n 's/^encoded [0-9]* frames, \([0-9.]*\) fps.*/\1/p' "$log" | tail -n 1)
    kbps=$(sed -n 's/^encoded .* fps, \([0-9.]*\) kb\/s.*/\1/p' "$log" | tail -n 1)
    psnr=$(sed -n 's/.*PSNR Mean Y:.*Global: *\([0-9.inf]*\) kb\/s.*/\1/p' "$log" | tail -n 1)
    ssim=$(sed -n 's/.*SSIM Mean Y:\([0-9.]*\) .*/\1/p' "$log" | tail -n 1)
    if [ $rc -ne 0 ] || [ -z "$fps" ]; then
        echo "failed: $(tail -n 1 "$log")"
        return
    fi
    echo "$fps $kbps ${psnr:--} ${ssim:--}"
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-24s %-10s %7s %9s %8s %10s %8s %10s\n' clip preset threads fps speed-up kbit/s PSNR SSIM
for clip in "${clips[@]}"; do
    name=$(basename "$clip")
    for p in $presets; do
        declare -A fps_of=() rest_of=()
        for ((r = 0; r < rounds; r++)); do
            for t in $threads; do
                res=$(encode_once "$p" "$t" "$clip")
                if [ "${res%% *}" = failed: ]; then
                    rest_of[$t]=$res
                    continue
                fi
                fps_of[$t]="${fps_of[$t]:-} ${res%% *}"
                rest_of[$t]=${res#* }
            done
        done
        base=
        for t in $threads; do
            if [ -z "${fps_of[$t]:-}" ]; then
                printf '%-24s %-10s %7s %s\n' "$name" "$p" "$t" "${rest_of[$t]:-failed}"
                continue
            fi
            fps=$(printf '%s\n' ${fps_of[$t]} | median)
            [ -z "$base" ] && base=$fps
            speedup=$(awk -v a="$fps" -v b="$base" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
            read -r kbps psnr ssim <<<"${rest_of[$t]}"
            printf '%-24s %-10s %7s %9s %8s %10s %8s %10s\n' "$name" "$p" "$t" "$fps" "$speedup" "$kbps" "$psnr" "$ssim"
        done
        unset fps_of rest_of
    done
done
