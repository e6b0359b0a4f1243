#!/usr/bin/env bash
# The main job: installs what the build needs, builds zelk, makes a small sample clip and
# encodes it with the default settings. The output goes to sample/ in the clone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

prefix=$(bash scripts/install-deps.sh | tail -n 1) || { echo "encode-sample: installing dependencies failed" >&2; exit 1; }
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_DEPS_PREFIX="$prefix" >/dev/null
ninja -C build/release zelk >/dev/null

mkdir -p sample
# Five seconds of moving test pattern at 640x360, made by the dependency build's ffmpeg.
if [ ! -s sample/sample.y4m ]; then
    "$prefix/bin/ffmpeg" -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 5 \
        -pix_fmt yuv420p sample/sample.y4m
fi

build/release/zelk -o sample/sample.mkv sample/sample.y4m

echo
echo "encode-sample: the encoded clip is $root/sample/sample.mkv (H.264 in Matroska)."
echo "encode-sample: play it with any video player (mpv, VLC, a browser), or decode it with"
echo "  $prefix/bin/ffmpeg -i sample/sample.mkv -f null -"
