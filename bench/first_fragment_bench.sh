#!/usr/bin/env bash
# How soon an answer starts: the first byte and the first whole fragment of a
# 720p GET (10 s of 1280x720 to AVC at the input's size, fragments of 2 s),
# in a warm worker (runtime loaded, input cached) and in a fresh one (the
# server's first request), next to ffmpeg writing the same fragmented output
# to a pipe; and a POST's first whole fragment over HTTP/1.1 and over h2c
# (under HTTP/2 a POST's answer starts once its body has arrived). Median of
# `rounds` runs each, in seconds from the request's start. Not run by ctest.
#   bench/first_fragment_bench.sh [build folder] [rounds]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
extra_conf=$'LoadModule http2_module /usr/lib/apache2/modules/mod_http2.so\nProtocols h2c http/1.1'
source "$(dirname "$0")/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10" -c:v libx264 -preset veryfast \
  -g 50 -b:v 4M -pix_fmt yuv420p "$work/clip.mp4"
ffmpeg -nostdin -v error -y -i "$work/clip.mp4" -c copy -movflags +frag_keyframe+empty_moov+default_base_moof \
  "$work/clip_fragmented.mp4"
chmod 644 "$work"/*.mp4
clip=$(printf '%s' "$work/clip.mp4" | sed 's|/|~s|g')
get_path="/t/pipeline_v1(decoder(($clip)),(),encoder(($clip))).mp4"
post_path="/t/pipeline_v1(streaming_decoder(1),(),encoder(($clip))).mp4"

# Prints "first-byte first-fragment" in seconds for one answer: an HTTP
# request (get, post over http1 or h2c) or, for "pipe", ffmpeg's output.
cat > "$work/measure.py" <<'PY'
import subprocess, sys, time
def watch(chunks, start):
    data, first = b"", None
    for chunk in chunks:
        if not chunk: continue
        now = time.monotonic()
        first = first or now
        data += chunk
        at = 0
        while len(data) - at >= 8:
            size = int.from_bytes(data[at:at + 4], "big")
            if size < 8 or len(data) - at < size: break
            if data[at + 4:at + 8] == b"mdat": return first - start, now - start
            at += size
    raise SystemExit("no whole fragment")
mode = sys.argv[1]
start = time.monotonic()
if mode == "pipe":
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", sys.argv[2], "-c:v", "libx264", "-preset",
                          "veryfast", "-b:v", "4M", "-g", "50", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                          "-f", "mp4", "pipe:1"], stdout=subprocess.PIPE)
    result = watch(iter(lambda: p.stdout.read1(65536), b""), start)
    p.kill(); p.wait()
else:
    import httpx
    url, body = sys.argv[2], open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else None
    with httpx.Client(http1=mode != "h2c", http2=mode == "h2c", timeout=300) as client:
        start = time.monotonic()
        with client.stream("POST" if body else "GET", url, content=body) as r:
            result = watch(r.iter_raw(), start)
print("%.3f %.3f" % result)
PY
py=/usr/bin/python3
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
report() {  # label, then lines "first-byte first-fragment"
  local label=$1 lines
  lines=$(cat)
  printf '%-34s first byte %6.3f s   first fragment %6.3f s\n' "$label" \
    "$(cut -d' ' -f1 <<<"$lines" | median)" "$(cut -d' ' -f2 <<<"$lines" | median)"
}

fresh="" warm="" post1="" post2=""
for _ in $(seq "$rounds"); do
  start_apache "$build" 1 -X
  base="http://127.0.0.1:$port"
  fresh+=$($py "$work/measure.py" http1 "$base$get_path")$'\n'
  warm+=$($py "$work/measure.py" http1 "$base$get_path")$'\n'
  post1+=$($py "$work/measure.py" http1 "$base$post_path" "$work/clip_fragmented.mp4")$'\n'
  post2+=$($py "$work/measure.py" h2c "$base$post_path" "$work/clip_fragmented.mp4")$'\n'
  stop_apache
done
pipe=""
for _ in $(seq "$rounds"); do pipe+=$($py "$work/measure.py" pipe "$work/clip.mp4")$'\n'; done
report "GET, fresh worker" <<<"${fresh%$'\n'}"
report "GET, warm worker" <<<"${warm%$'\n'}"
report "ffmpeg to a pipe" <<<"${pipe%$'\n'}"
report "POST over HTTP/1.1, warm worker" <<<"${post1%$'\n'}"
report "POST over h2c, warm worker" <<<"${post2%$'\n'}"
