#!/usr/bin/env bash
# 5-second decoder spans of a long 720p file, transcoded through Apache with
# the module (curl as the client) and by the ffmpeg command line seeking
# with -ss (libx264 at the preset our runtime maps target usage 4 to, one
# thread each), one after the other. The long file is a 20-second clip (a
# key frame every 10 s, as x264 places them by default) repeated with -c
# copy. Prints, for each span, both times, the frames each wrote and their
# ratio; fails when the module takes more than twice ffmpeg's time for one.
# Not run by ctest.
#   bench/span_seek_bench.sh [build folder] [file length in seconds] [positions]
# Without positions the span begins 10 s before the end; positions are
# shares of the file in percent, comma-separated (1,50,99: what a seek costs
# should not depend on where its span lies).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
length=${2:-7200}
positions=${3:-}
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/apache_server.sh"

clip_seconds=20
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -t $clip_seconds \
  -c:v libx264 -preset veryfast -b:v 400k -pix_fmt yuv420p "$work/clip.mp4"
ffmpeg -nostdin -v error -y -stream_loop $((length / clip_seconds - 1)) -i "$work/clip.mp4" -c copy \
  "$work/long.mp4"
chmod 644 "$work/clip.mp4" "$work/long.mp4"
timescale=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$work/long.mp4")
timescale=${timescale#1/}

start_apache "$build" 1

# Seconds of one command's run, its output in the named file.
timed() {
  local out=$1
  shift
  local start
  start=$(date +%s.%N)
  "$@" > "$out"
  python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.2f}')" "$start"
}
frames_of() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}

long=$(printf '%s' "$work/long.mp4" | sed 's|/|~s|g')
clip=$(printf '%s' "$work/clip.mp4" | sed 's|/|~s|g')
status=0
for position in $(printf '%s' "${positions:-end}" | tr , ' '); do
  if [ "$position" = end ]; then
    begin=$((length - 10))
  else
    begin=$((length * position / 100))
    [ $((begin + 5)) -le "$length" ] || begin=$((length - 5))
  fi
  end=$((begin + 5))
  url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($long,1),($((begin * timescale)),$((end * timescale)))),(),encoder(($clip))).mp4"
  ours=$(timed "$work/ours.mp4" curl -s -f "$url")
  [ -s "$work/ours.mp4" ] || { echo "no output; see $work/error.log:" >&2; tail -5 "$work/error.log" >&2; exit 1; }
  theirs=$(timed "$work/ffmpeg.mp4" ffmpeg -nostdin -v error -threads 1 -ss $begin -t 5 -i "$work/long.mp4" \
    -c:v libx264 -threads 1 -preset faster -f mp4 -movflags +frag_keyframe+empty_moov pipe:1)
  python3 - "$length" "$begin" "$end" "$ours" "$(frames_of "$work/ours.mp4")" "$theirs" \
    "$(frames_of "$work/ffmpeg.mp4")" <<'PY' || status=1
import sys
length, begin, end = sys.argv[1:4]
ours, our_frames, theirs, their_frames = float(sys.argv[4]), sys.argv[5], float(sys.argv[6]), sys.argv[7]
print(f"span {begin}-{end} s of a {length} s 720p file")
print(f"Apache + module: {ours:.2f} s, {our_frames} frames")
print(f"ffmpeg -ss:      {theirs:.2f} s, {their_frames} frames")
print(f"time ratio (module / ffmpeg): {ours / theirs:.2f}")
sys.exit(0 if ours <= 2 * theirs else 1)
PY
done
exit $status
