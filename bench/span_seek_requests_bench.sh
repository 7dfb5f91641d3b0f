#!/usr/bin/env bash
# The range requests and time of a decoder span read over HTTP, at the start
# and at the end of a long file, from a local origin (range_origin.py) that
# answers each request after 30 ms. The file is 320x180 at about 450 kbit/s
# with a key frame every 2 s, its groups
#   open:   open, no SEI messages (x264 open-gop=1, then
#           filter_units=remove_types=6): its I frames cannot start
#           decoding, so the seek walks back over them and, past its
#           bounds, decodes from the start;
#   closed: closed, each key frame an IDR picture;
#   sparse: open, no SEI messages, an IDR picture every 20 s.
# Prints, for each span, the requests the origin answered and the seconds
# of the whole request. Not run by ctest.
#   bench/span_seek_requests_bench.sh [build folder] [file length in seconds] [delay ms] [open|closed|sparse]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
length=${2:-2700}
delay=${3:-30}
groups=${4:-open}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apache_server.sh"

case $groups in
  open) x264=(-x264-params open-gop=1:keyint=50:min-keyint=50:scenecut=0 -bsf:v filter_units=remove_types=6) ;;
  closed) x264=(-x264-params keyint=50:min-keyint=50:scenecut=0) ;;
  sparse) x264=(-x264-params open-gop=1:keyint=50:min-keyint=50:scenecut=0
                -force_key_frames "expr:eq(mod(n,500),0)" -forced-idr 1 -bsf:v filter_units=remove_types=6) ;;
  *) echo "groups: open, closed or sparse" >&2; exit 2 ;;
esac
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x180:rate=25" -t "$length" -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -b:v 450k "${x264[@]}" "$work/long.mp4"
ffmpeg -nostdin -v error -y -i "$work/long.mp4" -t 1 -c copy "$work/ref.mp4"
chmod 644 "$work/long.mp4" "$work/ref.mp4"
timescale=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$work/long.mp4")
timescale=${timescale#1/}
echo "file: $(($(stat -c %s "$work/long.mp4") / 1048576)) MiB, $length s, $groups groups; origin: $delay ms a request"

python3 "$here/range_origin.py" "$work" "$work/origin.port" "$work/origin.log" --delay-ms "$delay" &
origin_pid=$!
trap 'kill $origin_pid 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -s "$work/origin.port" ] && break; sleep 0.1; done
origin="http://127.0.0.1:$(cat "$work/origin.port")"
start_apache "$build" 1

long=$(printf '%s' "$origin/long.mp4" | sed 's|/|~s|g')
ref=$(printf '%s' "$work/ref.mp4" | sed 's|/|~s|g')
for at in start end; do
  if [ $at = start ]; then begin=2; else begin=$((length - 3)); fi
  url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($long,1),($((begin * timescale)),$(((begin + 1) * timescale)))),(),encoder(($ref))).mp4"
  before=$(wc -l < "$work/origin.log")
  started=$(date +%s.%N)
  code=$(curl -s -o "$work/out.mp4" -w '%{http_code}' "$url" || true)
  requests=$(($(wc -l < "$work/origin.log") - before))
  python3 -c "import sys, time; print(f'span at the {sys.argv[1]} ({sys.argv[2]} s): {sys.argv[3]} requests, {time.time() - float(sys.argv[4]):.2f} s, status {sys.argv[5]}')" \
    "$at" "$begin" "$requests" "$started" "$code"
  [ "$code" = 200 ] || { tail -5 "$work/error.log" >&2; exit 1; }
done
