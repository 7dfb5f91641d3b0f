#!/usr/bin/env bash
# Peak memory of one Apache worker serving one request whose input (or
# reference) boxes claim many entries, beside ffmpeg's peak for the same
# file. Not run by ctest.
#   bench/box_count_memory_bench.sh [build folder] [shape ...]
# Shapes (bench/make_box_counts.py makes the files from a small clip):
#   trun       fragment runs claiming one 0-byte sample per byte of the file
#   trun4      fragment runs of 4-byte samples that the file holds
#   trun16     the same of 16-byte samples, loaded (a GET holds a page of
#              1,048,576 records at a time, a POST one fragment)
#   dref       self-contained 'url ' entries of 12 bytes
#   stsd       copies of a 177-byte avc1 entry
#   reference  a progressive reference listing one-byte samples (the input
#              is the small clip; ffmpeg reads the reference)
#   mfra       tfra boxes of 11-byte entries
#   samples    a progressive input listing one-byte samples (a constant
#              stsz size), the small clip its reference
#   reference_nobtrt  a progressive reference of 8-byte samples without a
#              btrt box (its rate is measured from its tables)
#   reference_frag    the same claimed by one fragment's run
# Each request runs in a new worker (apache2 -X) by GET (a file) and by
# POST (the body); the status, the worker's peak resident memory, ffmpeg's
# (transcoding the same file with x264, one thread) and the seconds the
# request took are printed.
# Needs only what the project installs: Apache, curl, ffmpeg, python3.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
shift || true
shapes=("$@")
[ ${#shapes[@]} -ne 0 ] || shapes=(trun trun4 trun16 dref stsd reference mfra samples reference_nobtrt reference_frag)
here=$(dirname "$0")
threads=1
source "$here/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 50 -c:v libx264 \
  -preset veryfast -g 25 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof "$work/clip_frag.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 50 -c:v libx264 \
  -preset veryfast -g 25 -pix_fmt yuv420p "$work/clip.mp4"

# The sizes of each shape: "count[:fragments]" as make_box_counts.py takes them.
declare -A sizes=(
  [trun]="1000000:10 10000000:10 25000000:100"
  [trun4]="10000000:10 25000000:100"
  [trun16]="25000000:1000 100000000:1000"
  [dref]="1024 100000 1000000"
  [stsd]="1024 1025 30000"
  [reference]="1000000 10000000"
  [mfra]="100000:10 1000000:10"
  [samples]="10000000"
  [reference_nobtrt]="1000000 10000000"
  [reference_frag]="1000000 10000000"
)

token() { printf '%s' "$1" | sed 's|/|~s|g'; }

# Prints "status peak_kib seconds" for one request in a new worker.
measure() {
  local method=$1 input=$2 reference=$3 url extra=() start status
  rm -f "$work/error.log"
  start_apache "$build" "$threads" -X
  if [ "$method" = GET ]; then
    url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($(token "$input"))),(),encoder(($(token "$reference")))).mp4"
  else
    url="http://127.0.0.1:$port/t/pipeline_v1(streaming_decoder(1),(),encoder(($(token "$reference")))).mp4"
    extra=(--data-binary "@$input")
  fi
  start=$(date +%s.%N)
  status=$(curl -s -o /dev/null -w '%{http_code}' "${extra[@]}" "$url" || true)
  local seconds
  seconds=$(python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$start")
  local hwm
  hwm=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$apache_pid/status")
  stop_apache
  echo "$status $hwm $seconds"
  { grep -o 'returned: ORVEX_[0-9A-Z_]* .*' "$work/error.log" || echo "-"; } | tail -1 | cut -c1-150 >> "$work/reasons.txt"
}

# ffmpeg's peak resident memory (KiB) for a command; its failure counts too.
ffmpeg_peak_kb() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

printf '%-16s %-12s %9s %-6s %6s %10s %10s %6s %8s\n' shape count "file MB" method status "worker MiB" \
  "ffmpeg MiB" ratio seconds
for shape in "${shapes[@]}"; do
  for size in ${sizes[$shape]}; do
    count=${size%%:*} pieces=1
    [ "$size" != "$count" ] && pieces=${size#*:}
    file="$work/$shape-$count.mp4"
    case $shape in
      reference | samples | reference_nobtrt)
        python3 "$here/make_box_counts.py" "$shape" "$work/clip.mp4" "$file" "$count" ;;
      *) python3 "$here/make_box_counts.py" "$shape" "$work/clip_frag.mp4" "$file" "$count" "$pieces" ;;
    esac
    chmod 644 "$file"
    input=$file reference=$work/clip.mp4
    if [ "${shape%%_*}" = reference ]; then
      input=$work/clip_frag.mp4 reference=$file
      ff=$(ffmpeg_peak_kb ffmpeg -nostdin -v error -i "$file" -c copy -f null -)
    else
      ff=$(ffmpeg_peak_kb ffmpeg -nostdin -v error -threads 1 -i "$file" -c:v libx264 -threads 1 -preset faster \
        -an -f mp4 -movflags +frag_keyframe+empty_moov -y "$work/ffmpeg.mp4")
    fi
    mb=$(python3 -c "import os, sys; print(f'{os.path.getsize(sys.argv[1]) / 1e6:.1f}')" "$file")
    for method in GET POST; do
      read -r status hwm seconds <<< "$(measure "$method" "$input" "$reference")"
      python3 - "$shape" "$count${pieces:+/$pieces}" "$mb" "$method" "$status" "$hwm" "$ff" "$seconds" <<'PY'
import sys
shape, count, mb, method, status, hwm, ff, seconds = sys.argv[1:]
hwm, ff = float(hwm) / 1024, float(ff) / 1024
print(f"{shape:<16} {count:<12} {mb:>9} {method:<6} {status:>6} {hwm:10.1f} {ff:10.1f} {hwm / ff:6.2f} {seconds:>8}")
PY
    done
    rm -f "$file"
  done
done
if [ -s "$work/reasons.txt" ]; then
  echo
  echo "what each row's request returned, in the order of the rows (- for none):"
  cat "$work/reasons.txt"
fi
