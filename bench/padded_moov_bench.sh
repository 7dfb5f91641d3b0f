#!/usr/bin/env bash
# The first byte of a GET of a fragmented file whose movie box is padded
# past 32 MiB (a free box of 40 MiB as its last child), beside the same
# file unpadded and beside ffmpeg decoding the same span (-ss before -i) and
# encoding it: by file and through a local origin (range_origin.py) that
# answers each request after `delay` ms; a span of 1 s at the start and one
# at 90 % of the file. Prints, for each, the seconds to the first byte, the
# request's seconds in all, the origin's requests and the bytes they asked
# for, and ffmpeg's seconds and CPU seconds for the span. The tester's file
# had 100,000 fragments of one picture; the default is 10,000. Not run by
# ctest.
#   bench/padded_moov_bench.sh [build folder] [fragments] [delay ms]
#
# Figures (8-core machine shared with other builds; 100,000 fragments of one
# 160x90 picture, 77 MB, origin 2 ms; first byte in s, requests, MB asked):
#   file   road   span   before: first  req    MB | now: first req   MB | ffmpeg s CPU s
#   plain  file   start          0.08     0     - |       0.12   0    - |  1.11  0.96
#   plain  origin start          0.12     5   3.2 |       0.11   5  3.2 |
#   plain  origin far            0.11     7   4.5 |       0.21   7  4.5 |  0.91  0.89
#   padded file   start          0.35     0     - |       0.06   0    - |  0.79  0.69
#   padded origin start          1.39   309  85.5 |       0.10   6  3.5 |
#   padded file   far            0.26     0     - |       0.05   0    - |  1.08  0.92
#   padded origin far            1.54   310  85.8 |       0.17   8  4.8 |
# (before: the padded file loaded whole, its every fragment judged first;
# now it streams from the scan's movie box, as the plain file does.)
# Needs only what the project installs: Apache, curl, ffmpeg, python3.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
fragments=${2:-10000}
delay=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=25 -frames:v "$fragments" -c:v libx264 \
  -preset veryfast -g 25 -pix_fmt yuv420p -movflags frag_every_frame+empty_moov+default_base_moof \
  "$work/plain.mp4"
# The free box as the movie box's last child; the offsets of the mfra's
# tfra entries (version 1) and of the tfhd boxes that state them move on.
python3 - "$work/plain.mp4" "$work/padded.mp4" $((40 << 20)) <<'PY'
import struct, sys
b, pad = bytearray(open(sys.argv[1], 'rb').read()), int(sys.argv[3])
def boxes(start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack('>I4s', b[at:at + 8])
        yield at, kind, size
        at += size
moov, _, moov_size = next(x for x in boxes(0, len(b)) if x[1] == b'moov')
insert = moov + moov_size
def move(at):
    v = struct.unpack('>Q', b[at:at + 8])[0]
    if v >= insert: b[at:at + 8] = struct.pack('>Q', v + pad)
for at, kind, size in boxes(insert, len(b)):
    if kind == b'moof':
        for traf, k, s in boxes(at + 8, at + size):
            for tfhd, k2, _ in boxes(traf + 8, traf + s) if k == b'traf' else ():
                if k2 == b'tfhd' and b[tfhd + 11] & 1: move(tfhd + 16)
    elif kind == b'mfra':
        for tfra, k, s in boxes(at + 8, at + size):
            if k != b'tfra': continue
            assert b[tfra + 8] == 1
            lengths, n = struct.unpack('>II', b[tfra + 16:tfra + 24])
            entry = 16 + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1)
            for e in range(n): move(tfra + 24 + e * entry + 8)
b[moov:moov + 4] = struct.pack('>I', moov_size + pad)
with open(sys.argv[2], 'wb') as f:
    f.write(b[:insert])
    f.write(struct.pack('>I', pad) + b'free')
    f.seek(pad - 8, 1)
    f.write(b[insert:])
PY
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 25 -c:v libx264 \
  -preset veryfast -pix_fmt yuv420p "$work/ref.mp4"
chmod 644 "$work"/*.mp4
timescale=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$work/plain.mp4")
timescale=${timescale#1/}
seconds=$((fragments / 25))
echo "$fragments fragments ($seconds s), plain $(($(stat -c %s "$work/plain.mp4") / 1048576)) MiB;" \
  "origin: $delay ms a request"

python3 "$here/range_origin.py" "$work" "$work/origin.port" "$work/origin.log" --delay-ms "$delay" &
origin_pid=$!
trap 'kill $origin_pid 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -s "$work/origin.port" ] && break; sleep 0.1; done
origin="http://127.0.0.1:$(cat "$work/origin.port")"
start_apache "$build" 1

token() { printf '%s' "$1" | sed 's|/|~s|g'; }
ref=$(token "$work/ref.mp4")
# The bytes the origin's requests since line `from` asked for, of a file of `size`.
asked_bytes() {
  tail -n +"$(($1 + 1))" "$work/origin.log" | python3 -c '
import re, sys
size, total = int(sys.argv[1]), 0
for line in sys.stdin:
    m = re.search(r"bytes=(\d*)-(\d*)", line)
    if not m: total += size; continue
    a, b = m.group(1), m.group(2)
    if a == "": total += int(b); continue
    total += min(int(b) if b else size - 1, size - 1) - int(a) + 1
print(total)' "$2"
}

printf '%-7s %-7s %-6s %6s %8s %8s %9s %10s | %9s %8s\n' file road span status first total requests "asked MB" \
  "ffmpeg s" "CPU s"
for name in plain padded; do
  size=$(stat -c %s "$work/$name.mp4")
  for at in start far; do
    if [ $at = start ]; then begin=0; else begin=$((seconds * 9 / 10)); fi
    span="($((begin * timescale)),$(((begin + 1) * timescale)))"
    read -r ff_s ff_cpu < <({ /usr/bin/time -f '%e %U %S' ffmpeg -nostdin -v error -ss "$begin" -i "$work/$name.mp4" \
      -t 1 -c:v libx264 -preset veryfast -f mp4 -movflags frag_keyframe+empty_moov -y /dev/null; } 2>&1 |
      tail -1 | awk '{print $1, $2 + $3}')
    for road in file origin; do
      if [ $road = file ]; then input=$(token "$work/$name.mp4"); else input=$(token "$origin/$name.mp4"); fi
      url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($input,1),$span),(),encoder(($ref))).mp4"
      before=$(wc -l < "$work/origin.log")
      read -r code first total < <(curl -s -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_total}\n' "$url" ||
        echo "000 0 0")
      requests=$(($(wc -l < "$work/origin.log") - before))
      asked=$(asked_bytes "$before" "$size")
      printf '%-7s %-7s %-6s %6s %8.2f %8.2f %9d %10.1f | %9s %8s\n' "$name" "$road" "$at" "$code" "$first" "$total" \
        "$requests" "$(python3 -c "print($asked / 1e6)")" "$ff_s" "$ff_cpu"
    done
  done
done
