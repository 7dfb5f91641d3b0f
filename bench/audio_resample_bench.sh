#!/usr/bin/env bash
# AAC resampling: 600 s of 48 kHz stereo AAC converted to 44.1 kHz AAC
# through Apache with the module (one worker process, -X), twice in that
# fresh worker, and, when ffmpeg is there, by the ffmpeg command line side by
# side. Prints each request's wall and CPU time (the worker's, from /proc),
# the first request's CPU against the second's, and the module's time
# against ffmpeg's. The input is made with ffmpeg, or without it with
# GStreamer (audiotestsrc, voaacenc, mp4mux); without ffmpeg the comparison
# is skipped. Not run by ctest.
#   bench/audio_resample_bench.sh [build folder] [seconds of input]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-600}
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/apache_server.sh"

have_ffmpeg=0
command -v ffmpeg >/dev/null && have_ffmpeg=1

# make_aac OUT RATE SECONDS: stereo AAC LC at RATE.
make_aac() {
  if [ "$have_ffmpeg" = 1 ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:r=$2:d=$3" -ac 2 -c:a aac -b:a 128k "$1"
  else
    local buffers=$(( $2 * $3 / 1024 ))
    gst-launch-1.0 -q audiotestsrc num-buffers="$buffers" samplesperbuffer=1024 freq=440 ! \
      "audio/x-raw,rate=$2,channels=2" ! voaacenc bitrate=128000 ! mp4mux ! filesink location="$1"
  fi
  chmod 644 "$1"
}

make_aac "$work/in.mp4" 48000 "$seconds"
make_aac "$work/ref.mp4" 44100 1

start_apache "$build" 1 -X
worker=$apache_pid

# The worker's CPU time in seconds (user + system), from /proc.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$worker/stat"; }

in=$(printf '%s' "$work/in.mp4" | sed 's|/|~s|g')
ref=$(printf '%s' "$work/ref.mp4" | sed 's|/|~s|g')
url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($in)),(samplerate((44100,48000))),encoder(($ref))).mp4"

results=()
for run in 1 2; do
  cpu0=$(cpu)
  t0=$(date +%s.%N)
  curl -s -f -o "$work/out$run.mp4" "$url" || { echo "request failed; see $work/error.log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  cpu1=$(cpu)
  results+=("$(python3 -c "print(f'{$t1 - $t0:.3f} {$cpu1 - $cpu0:.3f}')")")
done
read -r wall1 cpu_1 <<<"${results[0]}"
read -r wall2 cpu_2 <<<"${results[1]}"

ff_wall=-1 ff_cpu=-1
if [ "$have_ffmpeg" = 1 ]; then
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/ffmpeg.time" \
    ffmpeg -nostdin -v error -y -threads 1 -i "$work/in.mp4" -ar 44100 -c:a aac -b:a 128k "$work/ffmpeg.mp4"
  t1=$(date +%s.%N)
  ff_wall=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
  ff_cpu=$(awk '{print $1 + $2}' "$work/ffmpeg.time")
fi

python3 - "$seconds" "$wall1" "$cpu_1" "$wall2" "$cpu_2" "$ff_wall" "$ff_cpu" <<'PY'
import sys
seconds, wall1, cpu1, wall2, cpu2, ff_wall, ff_cpu = map(float, sys.argv[1:])
print(f"{seconds:.0f} s of 48 kHz AAC to 44.1 kHz")
print(f"module, first request in a fresh worker: {wall1:.2f} s wall, {cpu1:.2f} s CPU")
print(f"module, second request:                  {wall2:.2f} s wall, {cpu2:.2f} s CPU")
print(f"first / second (CPU): {cpu1 / cpu2:.2f}")
if ff_wall < 0:
    print("ffmpeg not found: no comparison")
else:
    print(f"ffmpeg:                                  {ff_wall:.2f} s wall, {ff_cpu:.2f} s CPU")
    print(f"module / ffmpeg: {wall2 / ff_wall:.2f} wall, {cpu2 / ff_cpu:.2f} CPU")
PY
