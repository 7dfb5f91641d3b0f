#!/usr/bin/env bash
# A span at the end of a track of many tiny samples through Apache: N
# samples (200000), each a 12-byte non-IDR slice in a chunk of its own, no
# sync sample table, so that every sample is a sync sample that cannot
# start decoding and the seek walks back as far as it may. Prints the time
# of the whole request, then the worker's CPU time after a client that
# leaves after 2 s has gone. Not run by ctest.
#   bench/span_seek_samples_bench.sh [build folder] [samples]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
samples=${2:-200000}
source "$(dirname "$0")/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x180:rate=25" -frames:v 2 -pix_fmt yuv420p \
  -c:v libx264 "$work/ref.mp4"
python3 "$(dirname "$0")/make_many_samples.py" "$work/ref.mp4" "$work/many.mp4" "$samples"
chmod 644 "$work/ref.mp4" "$work/many.mp4"
start_apache "$build" 1 -X

many=$(printf '%s' "$work/many.mp4" | sed 's|/|~s|g')
ref=$(printf '%s' "$work/ref.mp4" | sed 's|/|~s|g')
begin=$(((samples - 10) * 512))
url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($many,1),($begin,$((begin + 2560)))),(),encoder(($ref))).mp4"
cpu_seconds() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$apache_pid/stat"; }

start=$(date +%s.%N)
code=$(curl -s -o /dev/null -w '%{http_code}' "$url" || true)
python3 -c "import sys, time; print(f'whole request: {time.time() - float(sys.argv[1]):.2f} s, status {sys.argv[2]}')" \
  "$start" "$code"

before=$(cpu_seconds)
curl -s -o /dev/null --max-time 2 "$url" || true
at_leave=$(cpu_seconds)
# Until the worker sleeps with its CPU time unchanged.
last=""
for _ in $(seq 600); do
  sleep 0.1
  now=$(cpu_seconds)
  [ "$(awk '{print $3}' "/proc/$apache_pid/stat")" = S ] && [ "$now" = "$last" ] && break
  last=$now
done
python3 -c "import sys; b, l, e = map(float, sys.argv[1:]); print(f'client left after 2 s: {l - b:.2f} s CPU until then, {e - l:.2f} s CPU after')" \
  "$before" "$at_leave" "$(cpu_seconds)"
