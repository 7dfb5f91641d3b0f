#!/usr/bin/env bash
# One sample of many small NAL units before its slice (type 31 units of two
# bytes, or SEI units of 18), 50k to 800k of them, in an otherwise plain
# 25-picture 160x96 track: the time of a transcode through Apache with the
# module (curl as the client) beside ffmpeg's decode of the same file, and
# the peak resident memory of the worker (the server runs as one process)
# and of ffmpeg. Not run by ctest.
#   bench/nal_flood_bench.sh [build folder] [counts...]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(50000 100000 200000 400000 800000)
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=160x96:rate=25" -frames:v 25 -c:v libx264 \
  -profile:v main -bf 0 -pix_fmt yuv420p -f h264 "$work/clip.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=160x96:rate=25" -frames:v 2 -c:v libx264 \
  -pix_fmt yuv420p "$work/ref.mp4"
chmod 644 "$work/ref.mp4"
ref=$(printf '%s' "$work/ref.mp4" | sed 's|/|~s|g')

printf '%-5s %8s %9s %10s %11s %10s %11s\n' kind units "size MiB" "module s" "module MiB" "ffmpeg s" "ffmpeg MiB"
for kind in 31 sei; do
  for n in "${counts[@]}"; do
    python3 "$src/bench/make_nal_flood.py" "$work/clip.h264" "$work/flood.mp4" "$n" "$kind"
    chmod 644 "$work/flood.mp4"
    size=$(stat -c %s "$work/flood.mp4")
    # A fresh single-process server per file: its peak memory is this request's.
    start_apache "$build" 1 -X
    flood=$(printf '%s' "$work/flood.mp4" | sed 's|/|~s|g')
    url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($flood)),(),encoder(($ref))).mp4"
    start=$(date +%s.%N)
    status=$(curl -s -o "$work/out.mp4" -w '%{http_code}' "$url")
    module_s=$(echo "$(date +%s.%N) - $start" | bc)
    module_kb=$(awk '/VmHWM/ {print $2}' "/proc/$apache_pid/status" 2>/dev/null || echo 0)
    stop_apache
    [ "$status" = 200 ] || { echo "status $status; see the log:" >&2; tail -3 "$work/error.log" >&2; exit 1; }
    start=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/ffmpeg.mem" ffmpeg -nostdin -v quiet -threads 1 -i "$work/flood.mp4" -f null -
    ffmpeg_s=$(echo "$(date +%s.%N) - $start" | bc)
    printf '%-5s %8d %9.1f %10.2f %11.1f %10.2f %11.1f\n' "$kind" "$n" "$(echo "$size / 1048576" | bc -l)" \
      "$module_s" "$(echo "$module_kb / 1024" | bc -l)" "$ffmpeg_s" "$(echo "$(cat "$work/ffmpeg.mem") / 1024" | bc -l)"
  done
done
