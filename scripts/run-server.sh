#!/usr/bin/env bash
# Starts a private Apache on 127.0.0.1:8080 (or $PORT) with the transcode
# module, in the foreground, serving sample media from the same server.
#   scripts/run-server.sh <build folder>
# Everything it writes lives in one folder under /tmp (printed at start).
# Interrupt to stop.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-8080}
# Apache started as root serves as www-data, which must reach the media and
# the media runtime: they are copied into a folder outside the checkout,
# whose parent folders may be closed to other users.
run=${TMPDIR:-/tmp}/orvex-run-$port
module=$build/mod_quellar_transcode/mod_quellar_transcode.so
runtime=$run/runtime
[ -f "$module" ] || { echo "no module at $module: build first" >&2; exit 1; }

mkdir -p "$run/media" "$run/logs" "$runtime"
cp "$build/mfxsw/libmfxsw64.so.1" "$runtime/"
# The media the fixtures script made, a JPEG reference for thumbnails among
# them: a server that only runs the module needs no tool to make media.
cp "$src"/tests/fixtures/*.mp4 "$src/tests/fixtures/ref_jpeg_320x180.mov" "$run/media/"
# Apache serves as www-data when started as root.
chmod -R a+rX "$run"

user_lines=""
[ "$(id -u)" -eq 0 ] && user_lines=$'User www-data\nGroup www-data'
cat > "$run/apache.conf" <<CONF
ServerRoot "$run"
PidFile "$run/apache.pid"
DefaultRuntimeDir "$run"
Mutex file:$run default
ErrorLog "$run/logs/error.log"
LogLevel info quellar_transcode:trace1
Listen 127.0.0.1:$port
ServerName 127.0.0.1
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule quellar_transcode_module $module
$user_lines
DocumentRoot "$run/media"
<Directory "$run/media">
  Require all granted
</Directory>
<Location /transcode>
  TqvHandleTranscode On
  LimitRequestBody 0
</Location>
CONF

m=$(printf '%s' "$run/media" | sed 's|/|~s|g')
base="http://127.0.0.1:$port"
cat <<TEXT
Serving $run/media on $base/ (error log: $run/logs/error.log).
Examples:
  a resize filter (the output keeps the reference's picture size, 320x180):
    curl -o out.mp4 '$base/transcode/pipeline_v1(decoder(($m~sav_progressive.mp4)),(resize(160,90)),encoder(($m~svideo_only.mp4))).mp4'
  JPEG thumbnails, one a second:
    curl -o thumbs.mp4 '$base/transcode/pipeline_v1(decoder(($m~svideo_only.mp4)),(interval((1,1))),encoder(($m~sref_jpeg_320x180.mov))).mp4'
  audio, AAC to AAC, input read over HTTP from this server:
    curl -o audio.mp4 '$base/transcode/pipeline_v1(decoder((http:~s~s127.0.0.1:$port~saudio_only.mp4)),(),encoder(($m~saudio_only.mp4))).mp4'
  POST a fragmented file:
    curl -T $run/media/av_fragmented.mp4 -X POST -H 'Transfer-Encoding: chunked' -o posted.mp4 '$base/transcode/pipeline_v1(streaming_decoder(1),(),encoder(($m~svideo_only.mp4))).mp4'
Press Ctrl-C to stop.
TEXT

export INTEL_MEDIA_RUNTIME=MSDK
export LD_LIBRARY_PATH=$runtime${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
exec /usr/sbin/apache2 -DFOREGROUND -f "$run/apache.conf"
