#!/usr/bin/env bash
# Peak memory of one Apache worker (apache2 -X) serving one request over an
# input, or a reference, whose movie box is large in one of the ways below,
# beside ffmpeg's peak and time reading the same file (ffmpeg -i FILE -f null -).
# Not run by ctest.
#   bench/moov_shapes_memory_bench.sh [build folder] [seconds] [shape ...]
# A request is cut off after `seconds` (30): the long inputs run for hours.
# Shapes:
#   free200     a 200 MiB free box in the sample table of a 2 s clip whose
#               movie box follows its media data: GET of the file, GET
#               through an origin (the worker's own static files), as the
#               reference, and POST (refused: a streamed box holds 32 MiB)
#   tables2M    2,000,000 AVC samples listed by every per-sample table
#               (stts ctts stss stsz stsc co64 sdtp sbgp: a 106 MB moov)
#   tablesall2M the same with stps, subs and saiz/saio listing each sample
#   aac10M      10,000,000 AAC frames of 4 bytes sharing one stsz size
#   dref1M      1,000,000 self-contained data references (fragmented clip)
#   stsd30000   30,000 sample descriptions (fragmented clip)
#   trun10M     one fragment of 10,000,000 records of 4 bytes, its run sized
#               by the tfhd defaults (its 40 MB mdat is past what a chunk
#               holds: refused); trun8M the same of 8,000,000 (32 MB)
#   aacfrag1 aacfrag5  ffmpeg's silent mono AAC, one hour in fragments of
#               1 s and 5 s
#   frag64      ffmpeg's noise at 320x180 (crf 0) in one fragment of about
#               70 MB (not in the default list, nor are the three below):
#               GET, origin, origin ignoring Range without a length
#               (NORANGE: range_origin.py --no-range --no-length), and POST
#               (its media data spooled to disk as they arrive)
#   plain64     the same remuxed with +faststart: a plain file, movie box first
#   frag20s     1080p x264 at 25 Mbit/s for 60 s remuxed in fragments of 20 s
#               (-frag_duration 20000000: about 64 MB each), resized to 320x180
#   aac24h      a day of a mono AAC tone at 8 kbit/s in one fragment (a 16 MB
#               moof, 186 MB of media data; ten minutes encoded, copied)
# Printed per request: status, the worker's peak resident memory (VmHWM),
# the time to the first byte and in all, beside ffmpeg's.
# The bound aimed at: a worker peak of at most 2x ffmpeg's or ffmpeg's +
# 100 MB, whichever is more; the request's first byte within 15 s or
# 3x ffmpeg's time + 2 s.
#
# Figures (8-core machine shared with other builds; peak in MiB, times in s;
# a request's total is its refusal, its end, or the 30 s cut-off):
#   shape      request     file MB status worker first total | ffmpeg   s
#   free200    GET input     209.8   200     44    0.8   0.9 |     68  0.7
#   free200    ORIGIN input  209.8   200     44    0.4   0.4 |     68  0.7
#   free200    GET reference 209.8   200     44    0.5   0.5 |     68  0.7
#   free200    POST input    209.8   415     47      -   0.5 |     68  0.7
#     (the movie box held whole: GET 216, ORIGIN 231, reference 216)
#   tables2M   GET input     130.0   415    187    2.5   2.5 |    180   77
#   tables2M   POST input    130.0   415     70      -   0.2 |    180   77
#     (its samples hold no picture: refused once the table is read)
#   tablesall2M GET input    168.0   415    224    2.0   2.0 |    189   18
#   tablesall2M POST input   168.0   415     70      -   0.1 |    189   18
#     (was 412 by GET: a sub-sample list made per sample, and saiz kept
#     the table from paging)
#   aac10M     GET input      40.1   200     75    1.2  30.0 |    280   93
#   aac10M     POST input     40.1   415     48      -   0.6 |    280   93
#   dref1M     GET input      12.1   415     27      -   0.3 |    179  3.2
#   dref1M     POST input     12.1   415     38      -   0.4 |    179  3.2
#   stsd30000  GET input       4.7   415     20      -   0.1 |     52  0.6
#   stsd30000  POST input      4.7   415     24      -   0.1 |     52  0.6
#   trun10M    GET input      40.0   415     16      -   0.0 |    370  418
#   trun10M    POST input     40.0   415     47      -   0.4 |    370  418
#   trun8M     GET input      32.0   415    463    3.3   3.3 |    308  310
#   trun8M     POST input     32.0   415    493      -   3.4 |    308  310
#     (its 4-byte samples are no NAL units: refused at the first)
#   aacfrag1   GET input       1.3   200     19    0.0   6.3 |     57  2.5
#   aacfrag1   POST input      1.3   200     18    0.0   7.0 |     57  2.5
#   aacfrag5   GET input       1.4   200     18    0.0   8.2 |     57  2.3
#   aacfrag5   POST input      1.4   200     18    0.0   5.3 |     57  2.3
#   frag64     GET input      67.8   200     45    1.7  21.9 |     71  1.9
#   frag64     ORIGIN input   67.8   200     65    1.5  15.7 |     71  1.9
#   frag64     POST input     67.8   415     47      -   0.1 |     71  1.9
#     (its media data read where they lie, a piece at a time; since then
#     trun10M's GET is refused 501 for its 10,000,000 records, past what a
#     fragment of 32 MiB backs)
# Since a POST's media data after the movie box go to disk as they arrive
# (load 40 on the same machine; NORANGE: an origin that ignores Range and
# sends no length):
#   frag64     GET input      67.8   200     45    0.3   3.9 |     70  0.6
#   frag64     ORIGIN input   67.8   200     63    0.4   5.0 |     70  0.6
#   frag64     NORANGE input  67.8   200     61    0.7   5.3 |     70  0.6
#   frag64     POST input     67.8   200     48      -   5.4 |     70  0.6
#   plain64    GET input      67.8   200     45    0.4  12.2 |     70  1.0
#   plain64    ORIGIN input   67.8   200     60    1.5  12.4 |     70  1.0
#   plain64    NORANGE input  67.8   200     60    0.7   7.5 |     70  1.0
#   plain64    POST input     67.8   200     48      -   7.1 |     70  1.0
#   frag20s    GET input     188.1   200     64    1.5  25.8 |    126  6.4
#   frag20s    ORIGIN input  188.1   200     83    1.1  18.6 |    126  6.4
#   frag20s    NORANGE input 188.1   200     81    1.5  24.9 |    126  6.4
#   frag20s    POST input    188.1   200     68      -  24.2 |    126  6.4
#   aac24h     GET input     202.8   200    272    0.4 180.0 |    177   35
#   aac24h     ORIGIN input  202.8   200    282    0.6 180.0 |    177   35
#   aac24h     NORANGE input 202.8   200    282    1.2 180.0 |    177   35
#   aac24h     POST input    202.8   200    301      - 180.0 |    177   35
#     (cut off at 180 s; its 4,050,000 records held at once on every road,
#     the POST's 16 MB moof beside them)
#   trun10M    GET input      40.0   501     16      -   0.0 |    370    -
#   trun10M    POST input     40.0   501     16      -   0.0 |    370    -
#     (before, POST answered 415 for frag64 and plain64, "mdat box: its size
#     67823582 is more than the 33554432 bytes a box of a streamed input may
#     hold", at 48 MiB, and for trun10M; a POST's first byte waits for its
#     fragment's media data)
# Every shape is within the bound.
# Needs only what the project installs: Apache, curl, ffmpeg, python3.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-30}
shift 2 || shift $# || true
shapes=("$@")
[ ${#shapes[@]} -ne 0 ] || shapes=(free200 tables2M aac10M dref1M stsd30000 trun10M aacfrag1 aacfrag5)
here=$(dirname "$0")
source "$here/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 50 -c:v libx264 \
  -preset veryfast -g 25 -pix_fmt yuv420p "$work/clip.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 50 -c:v libx264 \
  -preset veryfast -g 25 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof "$work/clip_frag.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=48000:cl=mono -t 10 -c:a aac "$work/clip.m4a"
chmod 644 "$work"/clip*

token() { printf '%s' "$1" | sed 's|/|~s|g'; }

# An origin that ignores Range and sends no length, over the same folder.
python3 "$here/range_origin.py" "$work" "$work/origin.port" "$work/origin.log" --delay-ms 0 --no-range --no-length &
origin_pid=$!
trap 'kill $origin_pid 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -s "$work/origin.port" ] && break; sleep 0.1; done

# Prints "status peak_kib first_byte seconds" for one request in a new worker:
# METHOD (GET, ORIGIN or POST), input, reference.
measure() {
  local method=$1 input=$2 reference=$3 url extra=() source
  rm -f "$work/error.log"
  start_apache "$build" 1 -X
  local encoder="),(${filters:-}),encoder(($(token "$reference")))).mp4"
  case $method in
    GET) url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($(token "$input"))$encoder" ;;
    ORIGIN)
      source="http://127.0.0.1:$port/${input#"$work"/}"
      url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($(token "$source"))$encoder" ;;
    NORANGE)
      source="http://127.0.0.1:$(cat "$work/origin.port")/${input#"$work"/}"
      url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($(token "$source"))$encoder" ;;
    POST)
      url="http://127.0.0.1:$port/t/pipeline_v1(streaming_decoder(1$encoder"
      extra=(--data-binary "@$input") ;;
  esac
  local out
  out=$(curl -s --max-time "$seconds" -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_total}' \
    "${extra[@]}" "$url" || true)
  local hwm
  hwm=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$apache_pid/status")
  stop_apache
  { grep -o 'returned: ORVEX_[0-9A-Z_]* .*' "$work/error.log" || true; } | tail -1 | cut -c1-160 >&2
  read -r status first total <<< "$out"
  echo "$status $hwm $first $total"
}

# ffmpeg's "peak_kib seconds" reading the file whole.
ffmpeg_peak() {
  { /usr/bin/time -f '%M %e' timeout 600 ffmpeg -nostdin -v quiet -i "$1" -f null - ; } 2>&1 | tail -1
}

make_shape() {
  local shape=$1 file=$2
  case $shape in
    free200) python3 "$here/make_moov_shapes.py" free "$work/clip.mp4" "$file" $((200 << 20)) ;;
    tables2M) python3 "$here/make_moov_shapes.py" tables "$work/clip.mp4" "$file" 2000000 ;;
    tablesall2M) python3 "$here/make_moov_shapes.py" tablesall "$work/clip.mp4" "$file" 2000000 ;;
    aac10M) python3 "$here/make_silent_aac.py" "$work/clip.m4a" "$file" 10000000 ;;
    dref1M) python3 "$here/make_box_counts.py" dref "$work/clip_frag.mp4" "$file" 1000000 ;;
    stsd30000) python3 "$here/make_box_counts.py" stsd "$work/clip_frag.mp4" "$file" 30000 ;;
    trun10M) python3 "$here/make_box_counts.py" trun4 "$work/clip_frag.mp4" "$file" 40000000 1 ;;
    trun8M) python3 "$here/make_box_counts.py" trun4 "$work/clip_frag.mp4" "$file" 32000000 1 ;;
    frag64)
      ffmpeg -nostdin -v error -y -f lavfi -i "nullsrc=size=320x180:rate=25,geq=random(1)*255:128:128" -t 30 \
        -c:v libx264 -preset ultrafast -crf 0 -g 1000 -movflags frag_keyframe+empty_moov+default_base_moof "$file" ;;
    plain64)
      make_shape frag64 "$file.frag.mp4"
      ffmpeg -nostdin -v error -y -i "$file.frag.mp4" -c copy -movflags +faststart "$file"
      rm -f "$file.frag.mp4" ;;
    frag20s)
      ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -c:v libx264 -preset ultrafast \
        -b:v 25M -maxrate 25M -bufsize 50M -pix_fmt yuv420p "$file.src.mp4"
      ffmpeg -nostdin -v error -y -i "$file.src.mp4" -c copy -movflags empty_moov+default_base_moof \
        -frag_duration 20000000 "$file"
      rm -f "$file.src.mp4" ;;
    aac24h)
      # Ten minutes encoded, copied 144 times over: encoding a day takes long.
      ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=48000 -t 600 -ac 1 -c:a aac -b:a 8k "$file.part.m4a"
      ffmpeg -nostdin -v error -y -stream_loop 143 -i "$file.part.m4a" -c copy \
        -movflags empty_moov+default_base_moof -frag_size 2000000000 "$file"
      rm -f "$file.part.m4a" ;;
    aacfrag1 | aacfrag5)
      ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=48000:cl=mono -t 3600 -c:a aac \
        -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration "${shape#aacfrag}000000" "$file" ;;
  esac
  chmod 644 "$file"
}

printf '%-10s %-18s %8s %6s %10s %8s %8s | %10s %8s\n' shape request "file MB" status "worker MiB" first total \
  "ffmpeg MiB" seconds
for shape in "${shapes[@]}"; do
  file="$work/$shape.mp4"
  make_shape "$shape" "$file"
  read -r ff_kb ff_s <<< "$(ffmpeg_peak "$file")"
  mb=$(python3 -c "import os, sys; print(f'{os.path.getsize(sys.argv[1]) / 1e6:.1f}')" "$file")
  video_reference=$work/clip.mp4
  case $shape in
    aac*) reference=$work/clip.m4a ;;
    *) reference=$video_reference ;;
  esac
  filters=""
  [ "$shape" = frag20s ] && filters="resize(320,180)"
  requests=("GET input" "POST input")
  [ "$shape" = free200 ] && requests=("GET input" "ORIGIN input" "GET reference" "POST input")
  case $shape in
    frag64 | plain64 | frag20s | aac24h) requests=("GET input" "ORIGIN input" "NORANGE input" "POST input") ;;
  esac
  for request in "${requests[@]}"; do
    read -r method role <<< "$request"
    if [ "$role" = reference ]; then
      result=$(measure "$method" "$work/clip_frag.mp4" "$file")
    else
      result=$(measure "$method" "$file" "$reference")
    fi
    read -r status hwm first total <<< "$result"
    printf '%-10s %-18s %8s %6s %10d %8.1f %8.1f | %10d %8s\n' "$shape" "$method $role" "$mb" "$status" \
      $((hwm / 1024)) "$first" "$total" $((ff_kb / 1024)) "$ff_s"
  done
  rm -f "$file"
done
