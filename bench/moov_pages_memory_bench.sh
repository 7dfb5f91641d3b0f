#!/usr/bin/env bash
# Memory and first byte of a GET of a movie box's track of many tiny
# samples: N silent AAC frames of 4 bytes that share one stsz size (N
# defaults to 10,000,000: a 40 MB file of 59 hours). Not run by ctest.
#   bench/moov_pages_memory_bench.sh [build folder] [N] [seconds]
# A new worker (apache2 -X) serves the track transcoded to AAC; the client
# reads for `seconds` (20) and leaves. Printed: the worker's peak resident
# memory before the request and after it, the time to the first byte and
# the bytes received, beside ffmpeg's peak resident memory and time
# decoding the whole file (-f null).
#
# Figures (8-core machine shared with other builds, N = 10,000,000, a
# 40 MB file; the worker's peak was 14 MB before the request):
#   table loaded whole:                  worker peak 552 MB, first byte 8.3 s
#   a page (1,048,576 records) at a time: worker peak  75 MB, first byte 1.1 s
#   ffmpeg -i FILE -f null -:            peak 281 MB, 81-84 s for the file
# Needs only what the project installs: Apache, curl, ffmpeg, python3.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
n=${2:-10000000}
seconds=${3:-20}
source "$(dirname "$0")/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=48000:cl=mono -t 10 -c:a aac "$work/clip.m4a"
python3 "$(dirname "$0")/make_silent_aac.py" "$work/clip.m4a" "$work/silent.mp4" "$n"
chmod 644 "$work/silent.mp4"
printf 'file: %s bytes, %s samples\n' "$(stat -c %s "$work/silent.mp4")" "$n"

start_apache "$build" 1 -X
hwm() { awk '$1 == "VmHWM:" {print $2}' "/proc/$apache_pid/status"; }
before=$(hwm)
token=$(printf '%s' "$work/silent.mp4" | sed 's|/|~s|g')
url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($token)),(),encoder(($token))).mp4"
read -r status first bytes < <(curl -s --max-time "$seconds" -o /dev/null \
  -w '%{http_code} %{time_starttransfer} %{size_download}\n' "$url" || true)
after=$(hwm)
stop_apache
printf 'worker: peak %d MB before the request, %d MB after; status %s, first byte %s s, %s bytes in %s s\n' \
  $((before / 1024)) $((after / 1024)) "$status" "$first" "$bytes" "$seconds"

ff=$( { /usr/bin/time -f '%M %e' ffmpeg -nostdin -v quiet -i "$work/silent.mp4" -f null - ; } 2>&1 | tail -1)
read -r ff_kb ff_s <<<"$ff"
printf 'ffmpeg -f null: peak %d MB, %s s\n' $((ff_kb / 1024)) "$ff_s"
