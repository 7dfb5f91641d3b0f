#!/usr/bin/env bash
# One sample of many NAL units in an otherwise plain 25-picture 160x96 track
# (an IDR picture every 5): units of the unspecified types 31 and 0, SEI
# units, end-of-sequence units (10), data partition A units (2), three-byte
# IDR slice headers, or a P picture's one slice repeated (bench/
# make_nal_flood.py), 100k to 800k of them; by GET of the file and by POST
# of the same file fragmented (streaming_decoder). For each, the answer's
# status and time through Apache with the module (curl as the client) and
# the peak resident memory of the worker (the server runs as one process,
# fresh for each request), beside ffmpeg's decode of the same file; "ok"
# when the worker's peak is at most twice ffmpeg's or ffmpeg's + 100 MiB,
# whichever is more, and the answer took at most 15 s. Not run by ctest.
#
# Measured on an 8-core machine under other load (MiB, s): with only the
# slices, the first 64 SEI units and the parameter sets given to the
# decoding library, and a sample of more slices than its picture's 60
# macroblocks left out, every row is within the bound. The worker's peak is
# 39-73 MiB for 100k-800k units of types 31, 0, 10, 2, SEI and IDR slice
# headers (ffmpeg 73-1340), 45-97 MiB for a P slice repeated (the sample's
# own 7-57 MiB; ffmpeg 99-415), each answer within 1.5 s (ffmpeg up to 24).
# Before, one sample of 800k end-of-sequence units took the worker 3.3 GB.
# A POST of 800k P slices (57 MiB in one media data box) is refused 415: a
# streamed box holds at most 32 MiB.
# Further kinds: seimsg, one SEI unit of N 16-byte user-data messages;
# psync, N P_Skip samples all marked sync with no IDR picture (90k and 360k,
# or PSYNC_COUNTS); mbslices, one 8192x3264 picture of a slice per
# macroblock (its count is fixed). The time bound is 15 s or ffmpeg's time
# x3 + 2 s, whichever is more.
#
# Measured (MiB, s; GET, POST alike): seimsg 100k (1.7 MB) 200 in 1.4 s at
# 40 MiB (ffmpeg 7.2 s, 161-192 MiB): the unit is left out and named, where
# before 1M messages took 12-13 s and 750 MB that a leaving client could not
# stop. psync 90k by GET 415 in 1.4 s at 35 MiB (ffmpeg 3.8 s, 57 MiB): no
# sample reaches the library (before: 3-12 s, up to 360 MB); by POST the
# fragmented copy holds no sample (ffmpeg drops them), refused at once.
# mbslices 104448 slices: 501 in 0.8 s at 34-36 MiB (ffmpeg 5.6-7.1 s,
# 152 MiB; before: 415 after 16 s at 574 MiB). A picture of 65280 slices
# (4096x4080), which the library decodes: 175 MiB (ffmpeg 109, before 421)
# now that the library is given length-prefixed units.
#   bench/nal_flood_bench.sh [build folder] [counts...]
#   KINDS="31 sei" bench/nal_flood_bench.sh build 100000
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 400000 800000)
read -r -a kinds <<<"${KINDS:-31 sei 10 0 dp2 idr p seimsg psync mbslices}"
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=160x96:rate=25" -frames:v 25 -c:v libx264 \
  -profile:v main -bf 0 -g 5 -pix_fmt yuv420p -f h264 "$work/clip.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=160x96:rate=25" -frames:v 2 -c:v libx264 \
  -pix_fmt yuv420p "$work/ref.mp4"
chmod 644 "$work/ref.mp4"
ref=$(printf '%s' "$work/ref.mp4" | sed 's|/|~s|g')
mib() { echo "$1 / 1024" | bc -l; }

printf '%-4s %7s %-4s %6s %6s %8s %9s %8s %9s %9s %s\n' kind units road status "MiB" "module s" "module MiB" \
  "ffmpeg s" "ffmpeg MiB" "bound MiB" ok
for kind in "${kinds[@]}"; do
  kind_counts=("${counts[@]}")
  [ "$kind" = psync ] && kind_counts=(${PSYNC_COUNTS:-90000 360000})
  [ "$kind" = mbslices ] && kind_counts=(104448)
  # The reference is 160x96: a larger picture is made to fit it.
  filters=""
  [ "$kind" = mbslices ] && filters="resize(160,96)"
  for n in "${kind_counts[@]}"; do
    case $kind in
    psync)
      # A still picture: every P picture after the first is all P_Skip.
      ffmpeg -nostdin -v error -y -f lavfi -i "color=c=gray:size=160x96:rate=25" -frames:v $((n + 1)) \
        -c:v libx264 -preset ultrafast -bf 0 -g $((n + 10)) -pix_fmt yuv420p -f h264 "$work/still.h264"
      python3 "$src/bench/make_nal_flood.py" "$work/still.h264" "$work/flood.mp4" "$n" psync ;;
    mbslices)
      # One picture of 8192x3264, a slice a macroblock (512x204 of them).
      ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=8192x3264:rate=25" -frames:v 1 -c:v libx264 \
        -preset ultrafast -pix_fmt yuv420p -x264-params slice-max-mbs=1 "$work/flood.mp4" ;;
    *)
      python3 "$src/bench/make_nal_flood.py" "$work/clip.h264" "$work/flood.mp4" "$n" "$kind" ;;
    esac
    ffmpeg -nostdin -v quiet -y -i "$work/flood.mp4" -c copy -movflags +frag_keyframe+empty_moov+default_base_moof \
      "$work/flood_fragmented.mp4"
    chmod 644 "$work"/flood*.mp4
    for road in GET POST; do
      file=$work/flood.mp4
      [ "$road" = POST ] && file=$work/flood_fragmented.mp4
      size=$(stat -c %s "$file")
      # A fresh single-process server per request: its peak memory is this
      # request's.
      start_apache "$build" 1 -X
      if [ "$road" = GET ]; then
        flood=$(printf '%s' "$file" | sed 's|/|~s|g')
        args=("http://127.0.0.1:$port/t/pipeline_v1(decoder(($flood)),($filters),encoder(($ref))).mp4")
      else
        args=(--data-binary "@$file" "http://127.0.0.1:$port/t/pipeline_v1(streaming_decoder(1),($filters),encoder(($ref))).mp4")
      fi
      start=$(date +%s.%N)
      status=$(curl -s -o "$work/out.mp4" -w '%{http_code}' "${args[@]}")
      module_s=$(echo "$(date +%s.%N) - $start" | bc)
      module_kb=$(awk '/VmHWM/ {print $2}' "/proc/$apache_pid/status" 2>/dev/null || echo 0)
      stop_apache
      start=$(date +%s.%N)
      /usr/bin/time -f '%M' -o "$work/ffmpeg.mem" ffmpeg -nostdin -v quiet -threads 1 -i "$file" -f null - || true
      ffmpeg_s=$(echo "$(date +%s.%N) - $start" | bc)
      ffmpeg_kb=$(tail -1 "$work/ffmpeg.mem")
      bound_kb=$((2 * ffmpeg_kb > ffmpeg_kb + 102400 ? 2 * ffmpeg_kb : ffmpeg_kb + 102400))
      bound_s=$(echo "b = $ffmpeg_s * 3 + 2; if (b < 15) b = 15; b" | bc)
      ok=yes
      [ "$module_kb" -le "$bound_kb" ] && [ "$(echo "$module_s <= $bound_s" | bc)" = 1 ] || ok=NO
      printf '%-4s %7d %-4s %6s %6.1f %8.2f %9.1f %8.2f %9.1f %9.1f %s\n' "$kind" "$n" "$road" "$status" \
        "$(echo "$size / 1048576" | bc -l)" "$module_s" "$(mib "$module_kb")" "$ffmpeg_s" "$(mib "$ffmpeg_kb")" \
        "$(mib "$bound_kb")" "$ok"
      [ "$status" = 200 ] || tail -2 "$work/error.log" | sed 's/^/      /' >&2
    done
  done
done
