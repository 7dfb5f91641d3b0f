#!/usr/bin/env bash
# What one malloc arena costs a worker that serves several transcodes at once.
# One server process (apache2 -X, its threads serving the requests) runs 1, 2,
# 4 and 8 simultaneous 720p -> 360p transcodes (150 frames each), once with
# the module's single arena and once with glibc's default count
# (MALLOC_ARENA_MAX set to 8 per core in the server's environment, which the
# module keeps); the two alternate, `rounds` times each. Prints each batch's
# median wall time for both and their ratio. Not run by ctest.
#   bench/arena_bench.sh [build folder] [rounds]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
source "$(dirname "$0")/apache_server.sh"

clip() {
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$1:rate=30" -frames:v 150 \
    -c:v libx264 -preset veryfast -g 60 -b:v "$2" -pix_fmt yuv420p "$work/clip_$1.mp4"
  chmod 644 "$work/clip_$1.mp4"
}
clip 1280x720 4M
clip 640x360 1M
in=$(printf '%s' "$work/clip_1280x720.mp4" | sed 's|/|~s|g')
out=$(printf '%s' "$work/clip_640x360.mp4" | sed 's|/|~s|g')
path="/t/pipeline_v1(decoder(($in)),(resize(640,360)),encoder(($out))).mp4"

# Seconds for n simultaneous requests on a new server with the given arena
# setting ("" for the module's one arena).
batch() {
  local n=$1 arenas=$2 start i pids=()
  if [ -n "$arenas" ]; then export MALLOC_ARENA_MAX=$arenas; else unset MALLOC_ARENA_MAX; fi
  start_apache "$build" 1 -X
  unset MALLOC_ARENA_MAX
  curl -s -f -o /dev/null "http://127.0.0.1:$port$path"  # warm: runtime loaded, file cached
  start=$(date +%s.%N)
  for i in $(seq "$n"); do
    curl -s -f -o "$work/out_$i.mp4" "http://127.0.0.1:$port$path" & pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || { echo "request failed; see the log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
  done
  python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.3f}')" "$start"
  stop_apache
}

default_arenas=$((8 * $(nproc)))
results="$work/results.txt"
: > "$results"
for round in $(seq "$rounds"); do
  for n in 1 2 4 8; do
    # Alternate which setting goes first, so a drift in the machine's load
    # falls on both.
    if [ $((round % 2)) -eq 1 ]; then order=("one" "default"); else order=("default" "one"); fi
    for setting in "${order[@]}"; do
      if [ "$setting" = one ]; then arenas=""; else arenas=$default_arenas; fi
      echo "$n $setting $(batch "$n" "$arenas")" >> "$results"
    done
  done
done

python3 - "$results" "$default_arenas" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print(f"simultaneous  one arena (s)  {sys.argv[2]} arenas (s)  ratio (one / default)")
for n in sorted({int(r[0]) for r in rows}):
    one = statistics.median(float(r[2]) for r in rows if int(r[0]) == n and r[1] == "one")
    default = statistics.median(float(r[2]) for r in rows if int(r[0]) == n and r[1] == "default")
    print(f"{n:12d}  {one:13.2f}  {default:17.2f}  {one / default:8.3f}")
PY
