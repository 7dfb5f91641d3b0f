#!/usr/bin/env bash
# Long fragmented inputs read through an origin: the requests the origin
# answers, the bytes it sends and the time to the first byte of a GET through
# Apache with the module, beside the ffmpeg command line reading the same URL
# (ffmpeg -ss S -i http://... -t 10 -f null -). The inputs hold one frame
# per fragment (ffmpeg -frag_duration 1), made from a short clip repeated
# with -c copy:
#   avc: 64x64 AVC at 25 frames a second; the GET transcodes a 10 s span
#        that ends 10 s before the end of the input;
#   aac: AAC LC at 48 kHz; the GET transcodes the whole track (audio takes
#        no span), so its first byte comes once the track is loaded.
# The origin (range_origin.py) answers each request after DELAY ms, at each
# of RATES bytes a second (0: as fast as it can), with Range honoured
# ("range") or ignored ("plain": every answer the whole file). For the GET: requests and
# body bytes the origin sent until its answer ended or was cut off after
# MAX_TIME seconds, and the CPU seconds of Apache's processes; for ffmpeg
# the same counts and its own CPU seconds. SPANS (avc only) says where the
# 10 s span lies: "end" (ending 10 s before the input's end), "start" (from
# 10 s) or "middle". Not run by ctest.
#   [FRAGMENTS="10000 100000 1000000"] [KINDS="avc aac"] [ORIGINS="range plain"]
#   [DELAY=2] [RATES=0] [SPANS=end] [MAX_TIME=120] bench/fragment_origin_bench.sh [build folder]
#
# RelWithDebInfo, MAX_TIME=90, DELAY=2, one run each on a shared 8-core
# machine (other builds and a test suite running). A GET reads the input as a
# stream of its fragments, in pieces of 1 MiB, and a span jumps by the mfra.
# Module: first byte, requests; ffmpeg -ss: seconds, requests.
#                       range                          plain (Range ignored)
#   avc 10^4  (3 MB)    0.31 s, 7; 1.03 s, 3           0.26 s, 3; 7.87 s, 1
#   avc 10^5  (37 MB)   1.58 s, 8; 8.83 s, 3           0.74 s, 3; 65.1 s, 1
#   avc 10^6  (374 MB)  2.26 s, 13; 41.6 s, 3          6.71 s, 4; 92.4 s, 1
#   aac 10^4  (2 MB)    0.05 s, 4; 0.90 s, 3           0.14 s, 2; 3.64 s, 1
#   aac 10^5  (21 MB)   0.13 s, 26; 1.46 s, 3          0.27 s, 4; 3.82 s, 1
#   aac 10^6  (213 MB)  0.08 s, 129; 13.3 s, 3         0.44 s, 3; 30.0 s, 1
# (aac requests counted over the 90 s of the whole-track answer; the plain
# avc rows, measured before the jump applied to an index of every fragment,
# read the fragments before the span.) Before, with every fragment walked
# before the answer: avc 10^6 15.6 s with 1,371 requests, aac 10^6 8.99 s;
# earlier still, 9,436 requests of mostly 8 KiB for 9,430 fragments of
# 64x64 AVC (first byte after 46 s at 2 ms a request), and no byte within
# 60 s for 1.1 million AAC fragments, with or without Range.
#
# One pass: avc, DELAY=2, SPANS="start middle end" (10 s from 10 s, the
# middle, and ending 10 s before the end), before -> after an origin that
# ignores Range is read forward only, in the scan's transfer (no index read
# at the end), and no byte is asked twice of one that honours it. Module:
# first byte, requests, MB the origin sent, CPU s; ffmpeg -ss: s, MB, CPU s.
# Two runs side by side on a shared 8-core machine (load about 40); MB
# include what socket buffers took before the transfer closed.
#   10^5 (37 MB), plain, unpaced
#     start   0.32 s, 3, 80.1, 0.21 -> 0.37 s, 1, 4.1, 0.17;   ffmpeg 1.0 s, 4.1, 0.3
#     middle  0.27 s, 5, 134.6, 0.20 -> 0.67 s, 1, 23.1, 0.37; ffmpeg 21 s, 21.4, 11
#     end     0.39 s, 5, 186.0, 0.26 -> 0.85 s, 1, 37.4, 0.64; ffmpeg 35 s, 37.4, 25
#   10^5 (37 MB), plain, 20 MB/s
#     start   3.85 s, 3, 78.0 -> 0.18 s, 1, 4.5;    ffmpeg 1.1 s, 2.2-4.4
#     middle  6.50 s, 5, 132.0 -> 0.93 s, 1, 19.8;  ffmpeg 15-18 s, 21.4
#     end     9.14 s, 5, 183.2 -> 1.87 s, 1, 37.4;  ffmpeg 28-30 s, 37.4
#   10^5 (37 MB), range, 20 MB/s (unpaced alike, within 0.15 s)
#     start   0.30 s, 5, 3.2 -> 0.30 s, 5, 2.9;     ffmpeg 2.3 s, 2 requests, 37
#     middle  0.38 s, 9, 6.0 -> 0.35 s, 9, 5.0;     ffmpeg 2.3 s, 3 requests, 37
#     end     0.42 s, 8, 5.0 -> 0.42 s, 9, 3.9;     ffmpeg 2.3 s, 3 requests, 38
#   10^6 (374 MB), plain, 20 MB/s
#     start   55.3 s, 3, 1,104, 0.92 -> 0.18 s, 1, 4.8, 0.20;  ffmpeg 1.1-1.6 s, 3.0-4.3 MB
#     end     none within 90 s (5 requests, 1,799 MB) -> 17.9 s, 1, 359, 6.4;
#             ffmpeg not done within 90 s
# The walk to a span without the index costs CPU where the origin is fast
# (the unpaced plain rows); at 20 MB/s the one pass wins everywhere.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
fragments=${FRAGMENTS:-10000 100000 1000000}
kinds=${KINDS:-avc aac}
origins=${ORIGINS:-range plain}
delay=${DELAY:-2}
rates=${RATES:-0}
spans=${SPANS:-end}
max_time=${MAX_TIME:-120}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apache_server.sh"

# The clips (10,000 frames each) and the references of the encoders.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=64x64:rate=25" -frames:v 10000 -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -x264-params keyint=250 "$work/avc_clip.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:r=48000" -frames:a 10000 -c:a aac -b:a 32k "$work/aac_clip.mp4"
ffmpeg -nostdin -v error -y -i "$work/avc_clip.mp4" -t 1 -c copy "$work/avc_ref.mp4"
ffmpeg -nostdin -v error -y -i "$work/aac_clip.mp4" -t 1 -c copy "$work/aac_ref.mp4"

# KIND_N.mp4: N frames of the clip, one a fragment.
make_input() {
  local kind=$1 n=$2 out="$work/$1_$2.mp4"
  [ -s "$out" ] && return
  local frames=(-frames:v "$n")
  [ "$kind" = aac ] && frames=(-frames:a "$n")
  ffmpeg -nostdin -v error -y -stream_loop $(((n - 1) / 10000)) -i "$work/${kind}_clip.mp4" "${frames[@]}" -c copy \
    -frag_duration 1 -movflags +empty_moov+default_base_moof "$out"
  chmod 644 "$out"
}

# CPU seconds (user and system) of Apache's processes so far.
apache_cpu() {
  python3 - "$apache_pid" <<'PY'
import os, sys
root, ticks, total = sys.argv[1], os.sysconf("SC_CLK_TCK"), 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if pid == root or fields[1] == root:
        total += int(fields[11]) + int(fields[12])
print(total / ticks)
PY
}

# Requests and body bytes the origin's log records after line $1.
origin_counts() {
  tail -n +"$(($1 + 1))" "$work/origin.log" | awk '/^GET/ {n++} /^sent/ {b += $2} END {printf "%d %d", n, b}'
}

start_apache "$build" 1
for origin in $origins; do
  for rate in $rates; do
    flag=""
    [ "$origin" = plain ] && flag=--no-range
    rm -f "$work/origin.port"
    python3 "$here/range_origin.py" "$work" "$work/origin.port" "$work/origin.log" --delay-ms "$delay" \
      --rate "$rate" --log-sent $flag &
    origin_pid=$!
    for _ in $(seq 100); do [ -s "$work/origin.port" ] && break; sleep 0.1; done
    base="http://127.0.0.1:$(cat "$work/origin.port")"
    for kind in $kinds; do
      for n in $fragments; do
        make_input "$kind" "$n"
        input="$work/${kind}_$n.mp4"
        mb=$(($(stat -c %s "$input") / 1000000))
        for where in $spans; do
          if [ "$kind" = avc ]; then
            seconds=$((n / 25))
            case $where in
              start) begin=10 ;;
              middle) begin=$((seconds / 2)) ;;
              *) begin=$((seconds - 20)) ;;
            esac
            [ "$begin" -ge 0 ] && [ "$begin" -le $((seconds - 10)) ] || begin=0
            span=",($((begin * 12800)),$(((begin + 10) * 12800)))"
            track=",1"
          else
            seconds=$((n * 1024 / 48000))
            begin=$((seconds - 20))
            [ "$begin" -ge 0 ] || begin=0
            span=""
            track=""
          fi
          tilde=$(printf '%s' "$base/${kind}_$n.mp4" | sed 's|/|~s|g')
          ref=$(printf '%s' "$work/${kind}_ref.mp4" | sed 's|/|~s|g')
          url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($tilde$track)$span),(),encoder(($ref))).mp4"

          before=$(wc -l < "$work/origin.log")
          cpu=$(apache_cpu)
          result=$(curl -s -o /dev/null --max-time "$max_time" -w '%{http_code} %{time_starttransfer} %{time_total}' \
            "$url" || true)
          # The origin logs an answer's bytes once its client closes it.
          sleep 1
          cpu=$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$cpu" "$(apache_cpu)")
          ours=$(origin_counts "$before")

          before=$(wc -l < "$work/origin.log")
          started=$(date +%s.%N)
          theirs_cpu=$(python3 - "$max_time" "$begin" "$base/${kind}_$n.mp4" <<'PY'
import resource, subprocess, sys
max_time, begin, url = sys.argv[1:]
try:
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", begin, "-i", url, "-t", "10", "-f", "null", "-"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=float(max_time))
except subprocess.TimeoutExpired:
    pass
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{r.ru_utime + r.ru_stime:.2f}")
PY
)
          sleep 1
          theirs=$(origin_counts "$before")
          python3 - "$kind" "$n" "$mb" "$origin" "$result" "$ours" "$cpu" "$started" "$theirs" "$theirs_cpu" "$where" \
            "$rate" <<'PY'
import sys, time
kind, n, mb, origin, result, ours, cpu, started, theirs, theirs_cpu, where = sys.argv[1:12]
status, first, total = (result.split() + ["-", "-", "-"])[:3]
requests, sent = map(int, ours.split())
their_requests, their_sent = map(int, theirs.split())
span = f" span at the {where}" if kind == "avc" else ""
rate = f" at {int(sys.argv[12]) / 1e6:g} MB/s" if int(sys.argv[12]) else ""
print(f"{kind} {int(n):>9,} fragments ({mb} MB){span}, {origin:<5}{rate}: module status {status}, first byte "
      f"{float(first):.2f} s, done {float(total):.2f} s, {requests:,} requests, {sent / 1e6:.1f} MB, "
      f"CPU {cpu} s; ffmpeg -ss {time.time() - float(started) - 1:.2f} s, {their_requests:,} requests, "
      f"{their_sent / 1e6:.1f} MB, CPU {theirs_cpu} s")
PY
        done
      done
    done
    kill "$origin_pid" 2>/dev/null || true
    wait "$origin_pid" 2>/dev/null || true
  done
done
