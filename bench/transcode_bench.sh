#!/usr/bin/env bash
# The same 720p 10-second clip transcoded through Apache with the module
# (curl as the client) and by the ffmpeg command line (libx264 at the preset
# our runtime maps target usage 4 to, with the settings our encoder used and
# the same thread count), one after the other. Prints both throughputs and their ratio, the time to the first
# fragment of each, and the peak resident memory of the Apache worker and of
# ffmpeg. Not run by ctest.
#   bench/transcode_bench.sh [build folder] [threads]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
threads=${2:-1}
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/apache_server.sh"
source "$src/bench/x264_settings.sh"

frames=300
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -frames:v $frames \
  -c:v libx264 -preset veryfast -g 60 -b:v 4M -pix_fmt yuv420p "$work/clip.mp4"
chmod 644 "$work/clip.mp4"

start_apache "$build" "$threads"

# Reads an MP4 stream from standard input; prints the seconds (since the
# given start) until the first moof box arrived and until the end.
cat > "$work/first_moof.py" <<'PY'
import sys, time
start = float(sys.argv[1]); out = open(sys.argv[2], "wb")
seen = b""; first = None
while True:
    chunk = sys.stdin.buffer.read(65536)
    if not chunk: break
    out.write(chunk)
    if first is None:
        seen = seen[-3:] + chunk
        if b"moof" in seen: first = time.time() - start
print(f"{first if first is not None else -1:.3f} {time.time() - start:.3f}")
PY

clip=$(printf '%s' "$work/clip.mp4" | sed 's|/|~s|g')
url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($clip)),(),encoder(($clip))).mp4"
start=$(date +%s.%N)
read -r first total <<<"$(curl -s -f "$url" | python3 "$work/first_moof.py" "$start" "$work/out.mp4")"
[ -s "$work/out.mp4" ] || { echo "no output; see $work/error.log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
# The workers are the server's children; the busiest one served the request.
worker_kb=0
for pid in $(pgrep -P "$apache_pid"); do
  kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  [ "${kb:-0}" -gt "$worker_kb" ] && worker_kb=$kb
done

x264_settings "$work/out.mp4" > "$work/ours.txt"
read -r -a x264 <<< "$(ffmpeg_x264_options "$work/ours.txt")"
start=$(date +%s.%N)
read -r ffmpeg_first ffmpeg_total <<<"$(/usr/bin/time -f '%M' -o "$work/ffmpeg.mem" \
  ffmpeg -nostdin -v error -threads "$threads" -i "$work/clip.mp4" -c:v libx264 -threads "$threads" \
  -preset faster "${x264[@]}" -an -f mp4 -movflags +frag_keyframe+empty_moov pipe:1 |
  python3 "$work/first_moof.py" "$start" "$work/ffmpeg.mp4")"
ffmpeg_kb=$(cat "$work/ffmpeg.mem")

python3 - "$frames" "$total" "$first" "$ffmpeg_total" "$ffmpeg_first" "$worker_kb" "$ffmpeg_kb" <<'PY'
import sys
frames, total, first, ff_total, ff_first, worker_kb, ff_kb = map(float, sys.argv[1:])
api, ff = frames / total, frames / ff_total
print(f"Apache + module: {frames:.0f} frames in {total:.2f} s, {api:.1f} fps, first fragment after {first:.3f} s, worker peak {worker_kb/1024:.1f} MiB")
print(f"ffmpeg:          {frames:.0f} frames in {ff_total:.2f} s, {ff:.1f} fps, first fragment after {ff_first:.3f} s, peak {ff_kb/1024:.1f} MiB")
print(f"throughput ratio (module / ffmpeg): {api / ff:.2f}")
PY
x264_settings "$work/ffmpeg.mp4" > "$work/theirs.txt"
diff "$work/ours.txt" "$work/theirs.txt" | sed -n 's/^</    ours:  /p; s/^>/    ffmpeg:/p' || true
