#!/usr/bin/env bash
# Whether streams that share one HTTP/2 connection, each read as it comes,
# are cut by the server's Timeout on a loaded machine, and whose doing that
# is: the same client POSTs `streams` bodies of a few MB at once on one h2c
# connection to a CGI script that reads its body and then writes an 8 MB
# answer (mod_cgid, no transcoding), and to the transcode module (a JPEG
# answer of some 8 MB from each body), with `hogs` busy loops beside the
# server. Prints, per round and handler, the answers whole, those cut and
# the seconds, and at the end the error log's lines about timeouts. A CGI
# answer cut as often as the module's is mod_http2's wait, not the module's
# judgement. The server runs as the tests run it, one process (-X); MODE=-DFOREGROUND
# gives it its usual parent and workers. Not run by ctest.
#   bench/h2_shared_connection_bench.sh [build folder] [rounds] [streams] [Timeout] [hogs]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
streams=${3:-12}
timeout=${4:-5}
hogs=${5:-$((2 * $(nproc)))}
source "$(dirname "$0")/apache_server.sh"
mkdir "$work/cgi"
extra_conf="LoadModule http2_module /usr/lib/apache2/modules/mod_http2.so
LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so
ScriptSock $work/cgid.sock
Protocols h2c http/1.1
Timeout $timeout
LogLevel warn quellar_transcode:info http2:info
<Directory \"$work/cgi\">
  Options +ExecCGI
  SetHandler cgi-script
</Directory>"

# The CGI: the whole body first, then 8 MB, as a handler that reads its body
# before it answers.
cat > "$work/cgi/answer.sh" <<'SH'
#!/bin/sh
cat > /dev/null
printf 'Content-Type: application/octet-stream\r\n\r\n'
exec head -c 8870000 /dev/zero
SH
chmod 755 "$work/cgi" "$work/cgi/answer.sh"

# The pace suite's body: 3 s of noise in fragments, a few MB.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=320x180:rate=25:duration=3" -vf noise=alls=60:allf=t \
  -c:v libx264 -preset ultrafast -crf 8 -pix_fmt yuv420p -g 25 \
  -movflags +frag_keyframe+empty_moov+default_base_moof "$work/busy.mp4"
cp "$(dirname "$0")/../tests/fixtures/ref_jpeg_320x180.mov" "$work/"
chmod 644 "$work"/*.mp4 "$work"/*.mov
reference=$(printf '%s' "$work/ref_jpeg_320x180.mov" | sed 's|/|~s|g')
transcode_path="/t/pipeline_v1(streaming_decoder(1),(),encoder(($reference))).mp4"

# The serving tests' own raw client: one connection, `streams` POSTs at once,
# each answer's window opened as its bytes come.
g++ -std=c++20 -O2 -I"$(dirname "$0")/../tests/integration" "$(dirname "$0")/h2_shared_connection_client.cpp" \
  -o "$work/client" -lssl -lcrypto

start_apache "$build" 1 "${MODE:--X}"
pids=()
stop_hogs() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; pids=(); }
trap 'stop_hogs; cleanup' EXIT
for _ in $(seq "$hogs"); do (while :; do :; done) & pids+=($!); done

echo "streams $streams, Timeout $timeout s, $hogs busy loops, $(nproc) cores"
declare -A total_whole total_cut total_refused
for r in $(seq "$rounds"); do
  for handler in cgi transcode; do
    [ "$handler" = cgi ] && path=/cgi/answer.sh || path=$transcode_path
    out=$("$work/client" "$port" "$path" "$work/busy.mp4" "$streams")
    read -r whole cut refused seconds <<< "$(head -1 <<< "$out")"
    total_whole[$handler]=$(( ${total_whole[$handler]:-0} + whole ))
    total_cut[$handler]=$(( ${total_cut[$handler]:-0} + cut ))
    total_refused[$handler]=$(( ${total_refused[$handler]:-0} + refused ))
    printf 'round %s %-9s whole %2s cut %2s refused %2s %6s s  load %s\n' "$r" "$handler" "$whole" "$cut" \
      "$refused" "$seconds" "$(cut -d' ' -f1 /proc/loadavg)"
    tail -n +2 <<< "$out" | sed 's/^/  /'
  done
done
for handler in cgi transcode; do
  echo "$handler: ${total_whole[$handler]} whole, ${total_cut[$handler]} cut, ${total_refused[$handler]} refused"
done
echo "error log, timeouts:"
grep -iE "timeout|timed out|ORVEX_408|ORVEX_" "$work/error.log" | sed 's/^/  /' | head -40 || true
