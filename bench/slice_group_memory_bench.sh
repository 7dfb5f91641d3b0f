#!/usr/bin/env bash
# Peak memory of a worker serving a clip whose decoder configuration record
# carries picture parameter sets with explicit slice-group maps that no slice
# uses (bench/make_slice_group_record.py: by default 254 sets of about 65 KB,
# a 16.6 MB record), beside ffmpeg's for the same transcode. Not run by ctest.
#   bench/slice_group_memory_bench.sh [build folder] [sets 254] [map units 520000] [requests at once 1]
# A new one-process worker (apache2 -X) serves the request(s): its VmHWM is
# the requests' own peak. Needs only what the project installs: Apache, curl,
# ffmpeg, python3.
# Measured on the 16.6 MB default file (254 sets of 65,011 bytes, 520,000 map
# units each), 8 cores shared with other builds: with the map held as 32-bit
# ids and records deep-copied with every description copy, 2640 MiB for one
# request; kept as coded and shared, 152 MiB for one request and 441 MiB for
# four at once; ffmpeg 146 MiB.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
sets=${2:-254}
units=${3:-520000}
at_once=${4:-1}
threads=1
source "$(dirname "$0")/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 50 \
  -c:v libx264 -profile:v baseline -g 25 "$work/clip.mp4"
python3 "$(dirname "$0")/make_slice_group_record.py" "$work/clip.mp4" "$work/sets.mp4" "$sets" "$units"
chmod 644 "$work"/*.mp4
echo "file: $(stat -c %s "$work/sets.mp4") bytes"

path_of() { printf '%s' "$work/$1" | sed 's|/|~s|g'; }

start_apache "$build" "$threads" -X
url=$(printf 'http://127.0.0.1:%s/t/pipeline_v1(decoder((%s)),(),encoder((%s))).mp4' \
  "$port" "$(path_of sets.mp4)" "$(path_of clip.mp4)")
pids=()
for i in $(seq "$at_once"); do
  curl -s -o "$work/out$i.mp4" -w "request $i: %{http_code}, %{size_download} bytes\n" "$url" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
worker_kb=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$apache_pid/status")
stop_apache
grep -v "^\[.*\] \[mpm\|AH00" "$work/error.log" | tail -3 || true

ffmpeg_kb=$(python3 - <<PY
import resource, subprocess
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", "$work/sets.mp4", "-c:v", "libx264",
                "-threads", "1", "-preset", "faster", "-an", "-y", "$work/ffmpeg.mp4"],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
)
printf 'worker peak (VmHWM): %.1f MiB for %s request(s); ffmpeg peak: %.1f MiB\n' \
  "$(python3 -c "print($worker_kb / 1024)")" "$at_once" "$(python3 -c "print($ffmpeg_kb / 1024)")"
