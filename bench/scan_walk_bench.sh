#!/usr/bin/env bash
# A GET's walk past media data over hostile inputs, at full size, from a
# file and over HTTP (a private Apache serving the files with Range, and
# Python's file server, which ignores Range): time, peak memory and reads of
# one scan and load (build/bench/scan_walk_bench). Not run by ctest.
#   [NAMES="sidx moof ..."] bench/scan_walk_bench.sh [build folder] [scale]
# moovs: a movie box that declares fragments, an empty mdat, then three
#   zero-filled 250 MB moov boxes (a sparse file of 786 MB).
# dense: the same movie box and mdat, 32 million empty boxes (256 MB), then
#   ffmpeg's fragments.
# cut:   ffmpeg's fragments cut off inside the third.
# sidx, moof, mfra: ffmpeg's movie box, one zero-filled 1 GiB box of that
#   kind, then the fragments (sparse files).
# bigmoov: a 250 MB movie box (a free box inside it) before the fragments.
# badmfro: the fragments, then a 255 MiB mfra whose one box swallows the
#   mfro at the end that names it.
# `scale` (1) divides the sizes, for a quick look.
# Side by side with another build (VS=its build folder, which needs only
# bench/scan_walk_bench): each input is read RUNS (7) times by each build in
# turn, A B A B ..., from the origins in ORIGINS ("file range plain"); the
# medians of the scan-and-load times and the median of the ratios A/B pair
# by pair are printed (pairing keeps the ratio meaningful on a busy machine).
#   VS=../old/build RUNS=9 NAMES=dense ORIGINS=range bench/scan_walk_bench.sh build
# dense over HTTP (Apache, Range), against 8abfed5, load average 45-60 on 8
# cores, 7 pairs: e60922d (every box offset kept twice) took 60.8 s and a
# peak of 787 MB in one run against 7.4 s and 20 MB; after, medians 9.67 s
# against 13.13 s (paired ratio 0.74), then 4.82 s against 5.57 s (0.87),
# peak 19 MB. Instructions (callgrind, dense at 1/32, 1 million boxes):
# 548 M from the file and 634 M over HTTP, against 721 M and 811 M.
#
# RelWithDebInfo, shared 8-core machine, one run each (file / HTTP):
#            before                                after
#   moovs    4.3 s, 1015 MB / 9.1 s, 1245 MB;      0.00 s, 9 MB / 0.01 s, 12 MB;
#            500 ("Need exactly one mvhd box")     the movie box's samples
#   dense    20.7 s, 8192 reads / 24.0 s,          1.7 s, 522 reads / 3.4 s,
#            131,287 requests                      524 requests (peak 11-19 MB)
#   cut      415 ("Sample data beyond the end      the two whole fragments'
#            of the input")                        samples and one warning
# The boxes read whole, before (as reported: file / Range / no Range) and
# after (the same three, all but bigmoov refused 415 "<type> box too large to
# hold in memory" or "mfro names an mfra box ...", none of the box read):
#   sidx     200, 13.5 s, 2.13 GB / 15.9 s,        0.00 s, 9 MB / 0.01 s, 12 MB /
#            266 requests / 30.8 s                 3.2 s, 12 MB
#   moof     200, 2.13 GB                          0.00 s, 9 MB / 0.01 s, 12 MB /
#                                                  3.0 s, 12 MB
#   mfra     500, 10 s, 2.13 GB                    0.00 s, 10 MB / 0.01 s, 12 MB /
#                                                  0.00 s, 12 MB
#   badmfro  500 after reading 255 MiB             0.00 s, 9 MB / 0.01 s, 12 MB /
#                                                  1.1 s, 12 MB
#   bigmoov  50 samples, 544 MB (file); twice      50 samples, 0.4 s, 248 MB /
#            the movie box                         0.5 s, 267 MB / 0.5 s, 267 MB
# emsgbig, emsgmany, emsgfrag: event messages (see below); bigmfra: an 80 MB
# mfra of 4,000 boxes named by the trailing mfro; bigstsd: a 200 MB stsd.
# Before (as reported), and after (file / Range / no Range; load average
# about 45 on 8 cores: the CPU time of emsgfrag was 2.5 s of its 10-17 s):
#   emsgbig   200, 766 MB                 415 at the second box, none read:
#                                         0.04 s, 10 MB, 5 reads / 0.09 s,
#                                         12 MB, 5 / 7.0 s, 12 MB, 5
#   emsgmany  200, 1.1-1.35 GB after      415 after 860,000 boxes: 1.9 s,
#             10 s; Range: no answer in   19 MB, 99 reads / 4.2 s, 27 MB,
#             90 s (a request per box)    101 / 2.7 s, 27 MB, 101
#   emsgfrag  0.9-1.0 GB                  415 in the fifth fragment: 16.9 s,
#                                         148 MB, 93 reads / 15.5 s, 153 MB,
#                                         102 / 15.2 s, 154 MB, 102
#   bigmfra   4,018 requests              50 samples: 1.2 s, 86 MB / 2.3 s,
#                                         104 MB, 25 requests / 2.0 s, 25
#   bigstsd   418-446 MB                  50 samples: 13.0 s, 200 MB / 11.6 s,
#                                         219 MB / 4.9 s, 219 MB
# Without the module built, a Python origin (range_origin.py) serves Range.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
scale=${2:-1}
source "$(dirname "$0")/apache_server.sh"
layout=$build/fragment_layouts/empty_moov_no_trailer.mp4
[ -f "$layout" ] || cmake --build "$build" --target fragment_layouts >/dev/null

python3 - "$layout" "$work" "$scale" <<'PY'
import struct, sys
src, out, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
boxes, at = [], 0
while at < len(data):
    size, kind = struct.unpack('>I4s', data[at:at + 8])
    boxes.append((kind, at, size))
    at += size
head = b''.join(data[a:a + s] for k, a, s in boxes if k in (b'ftyp', b'moov'))
frags = [(a, s) for k, a, s in boxes if k in (b'moof', b'mdat')]
fragments = data[frags[0][0]:]
empty_mdat = struct.pack('>I4s', 8, b'mdat')
with open(f'{out}/moovs.mp4', 'wb') as f:
    f.write(head + empty_mdat)
    size = (250 << 20) // scale
    for _ in range(3):
        f.write(struct.pack('>I4s', size, b'moov'))
        f.seek(size - 8, 1)
    f.truncate()
with open(f'{out}/dense.mp4', 'wb') as f:
    f.write(head + empty_mdat)
    tiny = struct.pack('>I4s', 8, b'free') * (1 << 20)
    for _ in range(32 // scale):
        f.write(tiny)
    f.write(fragments)
third = [a for k, a, s in boxes if k == b'moof'][2]
with open(f'{out}/cut.mp4', 'wb') as f:
    f.write(data[:third + 500])
# One zero-filled 1 GiB box of each kind the load reads whole, between the
# movie box and the fragments.
for kind in ('sidx', 'moof', 'mfra'):
    with open(f'{out}/{kind}.mp4', 'wb') as f:
        size = (1 << 30) // scale
        f.write(head + struct.pack('>I4s', size, kind.encode()))
        f.seek(size - 8, 1)
        f.write(fragments)
# A 250 MB movie box (a free box inside it) that the scan holds.
moov = [(a, s) for k, a, s in boxes if k == b'moov'][0]
ftyp = [(a, s) for k, a, s in boxes if k == b'ftyp'][0]
with open(f'{out}/bigmoov.mp4', 'wb') as f:
    pad = (250 * 1000 * 1000) // scale
    f.write(data[ftyp[0]:ftyp[0] + ftyp[1]])
    f.write(struct.pack('>I4s', moov[1] + pad, b'moov') + data[moov[0] + 8:moov[0] + moov[1]])
    f.write(struct.pack('>I4s', pad, b'free'))
    f.seek(pad - 8, 1)
    f.write(fragments)
# Event messages before the fragments: three zero-filled 120 MB boxes
# (emsgbig); 2,000,000 of 32 bytes (emsgmany); 200,000 of 32 bytes before
# every fragment (emsgfrag; the fragments' data offsets count from their moof).
def emsg32():
    return struct.pack('>I4sI', 32, b'emsg', 0) + b'\0\0' + struct.pack('>IIII', 1000, 0, 0, 1) + b'\0\0'
with open(f'{out}/emsgbig.mp4', 'wb') as f:
    f.write(head)
    size = (120 << 20) // scale
    for _ in range(3):
        f.write(struct.pack('>I4s', size, b'emsg'))
        f.seek(size - 8, 1)
    f.write(fragments)
with open(f'{out}/emsgmany.mp4', 'wb') as f:
    f.write(head + emsg32() * (2000000 // scale) + fragments)
with open(f'{out}/emsgfrag.mp4', 'wb') as f:
    f.write(head)
    many = emsg32() * (200000 // scale)
    for k, a, s in boxes:
        if k == b'moof':
            f.write(many)
        if a >= frags[0][0]:
            f.write(data[a:a + s])
# An 80 MB mfra of 4,000 boxes (zero-filled free boxes), named by the mfro
# at the end of the file.
with open(f'{out}/bigmfra.mp4', 'wb') as f:
    each = (80 * 1000 * 1000 // scale) // 4000
    f.write(head + fragments + struct.pack('>I4s', 8 + 4000 * each + 16, b'mfra'))
    for _ in range(4000):
        f.write(struct.pack('>I4s', each, b'free'))
        f.seek(each - 8, 1)
    f.write(struct.pack('>I4sII', 16, b'mfro', 0, 8 + 4000 * each + 16))
# A 200 MB stsd: a zero-filled free box at the end of the first track's
# first sample entry, every box around it grown to hold it.
def child(at, end, kind, skip=8):
    at += skip
    while at < end:
        size, k = struct.unpack('>I4s', data[at:at + 8])
        if k == kind:
            return at
        at += size
    raise SystemExit(f'no {kind}')
moov_at, moov_size = [(a, s) for k, a, s in boxes if k == b'moov'][0]
path = [moov_at]
for kind in (b'trak', b'mdia', b'minf', b'stbl', b'stsd'):
    at = path[-1]
    path.append(child(at, at + struct.unpack('>I', data[at:at + 4])[0], kind))
entry = path[-1] + 16
entry_end = entry + struct.unpack('>I', data[entry:entry + 4])[0]
pad = (200 * 1000 * 1000) // scale
grown = bytearray(data[:entry_end])
for at in path + [entry]:
    struct.pack_into('>I', grown, at, struct.unpack('>I', data[at:at + 4])[0] + pad)
with open(f'{out}/bigstsd.mp4', 'wb') as f:
    f.write(grown)
    f.write(struct.pack('>I4s', pad, b'free'))
    f.seek(pad - 8, 1)
    f.write(data[entry_end:moov_at + moov_size])
    f.write(fragments)
# An mfro naming a 255 MiB mfra whose one box swallows the mfro.
with open(f'{out}/badmfro.mp4', 'wb') as f:
    size = (255 << 20) // scale
    f.write(head + fragments + struct.pack('>I4sI4s', size, b'mfra', size - 8, b'free'))
    f.seek(size - 32, 1)
    f.write(struct.pack('>I4sII', 16, b'mfro', 0, size))
PY
chmod 644 "$work"/*.mp4
ls -ls "$work"/*.mp4
if [ -f "$build/mod_quellar_transcode/mod_quellar_transcode.so" ]; then
  start_apache "$build"
else
  # Without the module built, a Python origin that honours Range serves.
  python3 "$(dirname "$0")/range_origin.py" "$work" "$work/origin.port" "$work/origin.log" --delay-ms 0 &
  apache_pid=$!
  for _ in $(seq 50); do [ -s "$work/origin.port" ] && break; sleep 0.1; done
  port=$(cat "$work/origin.port")
fi
# An origin that ignores Range: Python's file server answers every GET with
# the whole file.
plain_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec python3 -m http.server "$plain_port" --bind 127.0.0.1 >/dev/null 2>&1) &
plain_pid=$!
trap 'kill "$plain_pid" 2>/dev/null; wait "$plain_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$plain_port/" && break; sleep 0.1; done
names=${NAMES:-moovs dense cut sidx moof mfra bigmoov badmfro emsgbig emsgmany emsgfrag bigmfra bigstsd}
source_of() {
  case $1 in
    file) echo "$work/$2.mp4" ;;
    range) echo "http://127.0.0.1:$port/$2.mp4" ;;
    plain) echo "http://127.0.0.1:$plain_port/$2.mp4" ;;
  esac
}
if [ -z "${VS:-}" ]; then
  for name in $names; do
    for origin in ${ORIGINS:-file range plain}; do "$build/bench/scan_walk_bench" "$(source_of "$origin" "$name")"; done
  done
  exit 0
fi
baseline=$(cd "$VS" && pwd)
for name in $names; do
  for origin in ${ORIGINS:-file range plain}; do
    input=$(source_of "$origin" "$name")
    : > "$work/pairs"
    for _ in $(seq "${RUNS:-7}"); do
      a=$("$build/bench/scan_walk_bench" "$input")
      b=$("$baseline/bench/scan_walk_bench" "$input")
      printf '%s\t%s\n' "$a" "$b" >> "$work/pairs"
    done
    echo "$name ($origin): $(tail -1 <<<"$a")"
    python3 - "$work/pairs" <<'PY'
import re, statistics, sys
# "<input>: <seconds> s, peak ..." from each build.
seconds = lambda line: float(re.match(r'.*?\.mp4: ([0-9.]+) s, peak', line).group(1))
pairs = [tuple(seconds(x) for x in line.rstrip('\n').split('\t')) for line in open(sys.argv[1]) if line.strip()]
a = [p[0] for p in pairs]
b = [p[1] for p in pairs]
print('  A %s' % ' '.join('%.2f' % x for x in a))
print('  B %s' % ' '.join('%.2f' % x for x in b))
print('  median A %.2f s, B %.2f s; median of paired A/B %.3f (%d pairs)' %
      (statistics.median(a), statistics.median(b), statistics.median(x / y for x, y in pairs), len(pairs)))
PY
  done
done
