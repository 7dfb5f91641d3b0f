#!/usr/bin/env bash
# The peak memory of an Apache worker serving a 0.5-s decoder span of a long
# file read over HTTP (the same Apache serves the file, with Range), near
# the file's start and near its end. The file is 320x180 at 4 Mbit/s (noise
# keeps the rate up) with
# open groups and no SEI messages (x264 open-gop=1:keyint=25, then
# filter_units=remove_types=6): its I frames cannot start decoding, so the
# seek walks back to the IDR picture at the start. Prints both peaks and
# their difference; fails when the end span's peak exceeds the start span's
# by more than 32 MiB. Not run by ctest.
#   bench/span_seek_memory_bench.sh [build folder] [file length in seconds]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
length=${2:-200}
source "$(dirname "$0")/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x180:rate=25" -t "$length" -vf noise=alls=40:allf=t -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -b:v 4M -minrate 4M -maxrate 4M -bufsize 8M \
  -x264-params open-gop=1:keyint=25 -bsf:v filter_units=remove_types=6 "$work/long.mp4"
ffmpeg -nostdin -v error -y -i "$work/long.mp4" -t 1 -c copy "$work/ref.mp4"
chmod 644 "$work/long.mp4" "$work/ref.mp4"
timescale=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$work/long.mp4")
timescale=${timescale#1/}
echo "file: $(($(stat -c %s "$work/long.mp4") / 1048576)) MiB, $length s"

# The worker's peak resident memory (KiB) for one span beginning at $1 ms.
peak_kib() {
  start_apache "$build" 1 -X
  local long ref begin end
  long=$(printf '%s' "http://127.0.0.1:$port/long.mp4" | sed 's|/|~s|g')
  ref=$(printf '%s' "$work/ref.mp4" | sed 's|/|~s|g')
  begin=$(($1 * timescale / 1000))
  end=$(((${1} + 500) * timescale / 1000))
  curl -s -f -o "$work/out.mp4" \
    "http://127.0.0.1:$port/t/pipeline_v1(decoder(($long,1),($begin,$end)),(),encoder(($ref))).mp4" ||
    { echo "request failed; see the log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
  awk '$1 == "VmHWM:" {print $2}' "/proc/$apache_pid/status"
  stop_apache
}

first=$(peak_kib 2000)
last=$(peak_kib $(((length - 2) * 1000)))
echo "peak at 2 s: $((first / 1024)) MiB; at $((length - 2)) s: $((last / 1024)) MiB;" \
  "difference $(((last - first) / 1024)) MiB"
[ $((last - first)) -le $((32 * 1024)) ]
