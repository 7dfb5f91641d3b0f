#!/usr/bin/env bash
# Memory of an Apache worker serving transcode requests. Not run by ctest.
#   bench/worker_memory_bench.sh [build folder] [flat|peak|largest|bound|all] [requests|frames]
# flat: one worker (apache2 -X) serves the same 720p -> 360p request
#   `requests` times (20); the worker's resident memory is printed before
#   each request and after the last, and the growth from the reading after
#   the second request to the last one.
# peak: the peak resident memory of a new worker serving one request against
#   ffmpeg's for 720p and 1080p input at full and half size, ffmpeg running
#   x264 with the settings our encoder used for that request (read from the
#   settings x264 writes into our output: reference frames, key frame
#   interval, scene cuts, bit rate and buffer, lookahead, B pictures, entropy
#   coder; preset faster, one thread). Where the two settings still differ,
#   the difference is printed.
# largest: the peak resident memory and the time of a new worker serving one
#   request at the largest picture size, 8192x4320 (`requests` frames, 60 by
#   default): a 360p input encoded at that size, such an input decoded down
#   to 360p, and both; what an administrator sizes a worker for.
# bound: 720p and 1080p inputs with and without B pictures, each transcoded
#   to itself (the input is the encoder's reference): the peak resident memory
#   of a new worker serving it by GET and by POST, beside ffmpeg's decoding it
#   (-f null) and decoding and encoding it with the settings our encoder used
#   (fragmented MP4 out), ffmpeg on one thread as our codecs are; then the
#   bound max(2 x ffmpeg's decode, ffmpeg's decode + 100 MiB) and whether both
#   requests stay within it.
# Needs only what the project installs: Apache, curl, ffmpeg, python3.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
mode=${2:-all}
requests=${3:-}
threads=1
source "$(dirname "$0")/apache_server.sh"
source "$(dirname "$0")/x264_settings.sh"

# A 5-second testsrc2 clip of a picture size (also the encoder's reference
# for that size).
declare -A bitrate
make_clip() {
  bitrate[$1]=$2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$1:rate=30" -frames:v "${3:-150}" \
    -c:v libx264 -preset veryfast -g 60 -b:v "$2" -pix_fmt yuv420p "$work/clip_$1.mp4"
  chmod 644 "$work/clip_$1.mp4"
}

# -X: one process, which is the worker.
start_server() { start_apache "$build" "$threads" -X; }
stop_server() { stop_apache; }

# The client has its answer before the worker has ended the request (and
# freed its memory): wait until the worker sleeps.
settle() {
  for _ in $(seq 50); do
    sleep 0.1
    [ "$(awk '{print $3}' "/proc/$apache_pid/stat")" = S ] && [ "$(cpu_ticks)" = "${last_ticks:-}" ] && break
    last_ticks=$(cpu_ticks)
  done
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$apache_pid/stat"; }

status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$apache_pid/status"; }

# The URL of clip_<in> transcoded to the reference clip_<out>, resized when
# the sizes differ.
url_of() {
  local in out filters=""
  in=$(printf '%s' "$work/clip_$1.mp4" | sed 's|/|~s|g')
  out=$(printf '%s' "$work/clip_$2.mp4" | sed 's|/|~s|g')
  [ "$1" != "$2" ] && filters="resize(${2%x*},${2#*x})"
  printf 'http://127.0.0.1:%s/t/pipeline_v1(decoder((%s)),(%s),encoder((%s))).mp4' \
    "$port" "$in" "$filters" "$out"
}

request() {
  curl -s -f -o "$work/out.mp4" "$1" ||
    { echo "request failed; see the log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
}

flat() {
  make_clip 1280x720 4M
  make_clip 640x360 1M
  local url readings=()
  start_server
  url=$(url_of 1280x720 640x360)
  for i in $(seq "${requests:-20}"); do
    settle
    readings+=("$(status_kb VmRSS)")
    printf 'before request %2d: %7.1f MiB\n' "$i" "$(bc_mib "${readings[-1]}")"
    request "$url"
  done
  settle
  readings+=("$(status_kb VmRSS)")
  printf 'after request  %2d: %7.1f MiB\n' "${requests:-20}" "$(bc_mib "${readings[-1]}")"
  python3 - "${readings[2]}" "${readings[-1]}" <<'PY'
import sys
second, last = map(float, sys.argv[1:])
print(f"growth after the second request: {100 * (last - second) / second:+.1f} %")
PY
  stop_server
}

bc_mib() { python3 -c "print($1 / 1024)"; }

# Peak resident memory of one ffmpeg run, in KiB.
ffmpeg_peak_kb() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

peak() {
  make_clip 1280x720 4M
  make_clip 640x360 1M
  make_clip 1920x1080 8M
  make_clip 960x540 2M
  printf '%-22s %10s %10s %7s\n' "request" "worker MiB" "ffmpeg MiB" "ratio"
  for pair in 1280x720:1280x720 1280x720:640x360 1920x1080:1920x1080 1920x1080:960x540; do
    local in=${pair%:*} out=${pair#*:} worker ffmpeg_kb scale=() x264=()
    # A new worker for each request: its peak is the request's alone.
    start_server
    request "$(url_of "$in" "$out")"
    worker=$(status_kb VmHWM)
    stop_server
    x264_settings "$work/out.mp4" > "$work/ours.txt"
    read -r -a x264 <<< "$(ffmpeg_x264_options "$work/ours.txt")"
    [ "$in" != "$out" ] && scale=(-vf "scale=${out%x*}:${out#*x}")
    ffmpeg_kb=$(ffmpeg_peak_kb ffmpeg -nostdin -v error -threads "$threads" -i "$work/clip_$in.mp4" \
      "${scale[@]}" -c:v libx264 -threads "$threads" -preset faster "${x264[@]}" -an \
      -f mp4 -movflags +frag_keyframe+empty_moov -y "$work/ffmpeg.mp4")
    python3 - "$in -> $out" "$worker" "$ffmpeg_kb" <<'PY'
import sys
name = sys.argv[1]
worker, ff = map(float, sys.argv[2:])
print(f"{name:<22} {worker/1024:10.1f} {ff/1024:10.1f} {worker/ff:7.2f}")
PY
    x264_settings "$work/ffmpeg.mp4" > "$work/theirs.txt"
    diff "$work/ours.txt" "$work/theirs.txt" | sed -n 's/^</    ours:  /p; s/^>/    ffmpeg:/p' || true
  done
}

largest() {
  local frames=${requests:-60}
  make_clip 640x360 1M "$frames"
  make_clip 8192x4320 40M "$frames"
  printf '%-22s %10s %8s\n' "request" "worker MiB" "seconds"
  for pair in 640x360:8192x4320 8192x4320:640x360 8192x4320:8192x4320; do
    local in=${pair%:*} out=${pair#*:} start seconds
    start_server
    start=$(date +%s.%N)
    request "$(url_of "$in" "$out")"
    seconds=$(python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$start")
    printf '%-22s %10.1f %8s\n' "$in -> $out" "$(bc_mib "$(status_kb VmHWM)")" "$seconds"
    stop_server
  done
}

# The peak (KiB) of a new worker serving clip_<name> transcoded to itself,
# by GET or by POST (the clip as the body).
worker_peak_kb() {
  local clip=$work/clip_$2.mp4 token url extra=()
  token=$(printf '%s' "$clip" | sed 's|/|~s|g')
  start_server
  if [ "$1" = GET ]; then
    url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($token)),(),encoder(($token))).mp4"
  else
    url="http://127.0.0.1:$port/t/pipeline_v1(streaming_decoder(1),(),encoder(($token))).mp4"
    extra=(--data-binary "@$clip")
  fi
  curl -s -f -o "$work/out.mp4" "${extra[@]}" "$url" ||
    { echo "$1 of $2 failed; see the log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
  status_kb VmHWM
  stop_server
}

bound() {
  local size bf name x264=() get post decode both
  printf '%-20s %9s %9s %13s %13s %9s  %s\n' input "GET MiB" "POST MiB" "ffmpeg decode" "ffmpeg +x264" \
    "bound" verdict
  for size in 1280x720 1920x1080; do
    for bf in 0 3; do
      name=${size}_bf$bf
      ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v 150 \
        -c:v libx264 -preset veryfast -g 60 -bf "$bf" -b:v 8M -pix_fmt yuv420p "$work/clip_$name.mp4"
      chmod 644 "$work/clip_$name.mp4"
      get=$(worker_peak_kb GET "$name")
      x264_settings "$work/out.mp4" > "$work/ours.txt"
      read -r -a x264 <<< "$(ffmpeg_x264_options "$work/ours.txt")"
      post=$(worker_peak_kb POST "$name")
      decode=$(ffmpeg_peak_kb ffmpeg -nostdin -v error -threads 1 -i "$work/clip_$name.mp4" -f null -)
      both=$(ffmpeg_peak_kb ffmpeg -nostdin -v error -threads 1 -i "$work/clip_$name.mp4" -c:v libx264 \
        -threads 1 -preset faster "${x264[@]}" -an -f mp4 -movflags +frag_keyframe+empty_moov \
        -y "$work/ffmpeg.mp4")
      python3 - "$name" "$get" "$post" "$decode" "$both" <<'PY'
import sys
name = sys.argv[1]
get, post, decode, both = (float(v) / 1024 for v in sys.argv[2:])
bound = max(2 * decode, decode + 100)
verdict = "within" if max(get, post) <= bound else "OVER"
print(f"{name:<20} {get:9.1f} {post:9.1f} {decode:13.1f} {both:13.1f} {bound:9.1f}  {verdict}")
PY
    done
  done
}

case $mode in
  flat) flat ;;
  bound) bound ;;
  peak) peak ;;
  largest) largest ;;
  all) flat; echo; peak; echo; bound ;;
  *) echo "mode: flat, peak, largest, bound or all" >&2; exit 2 ;;
esac
