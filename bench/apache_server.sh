# Sourced by the benchmark scripts: a temporary folder $work (mode 755, for
# the server's workers) and a private Apache with the module on a free port
# serving it, both gone when the script exits.
#   start_apache BUILD_FOLDER [runtime threads] [apache mode flag]
# sets port and apache_pid; the mode flag is -DFOREGROUND (the default: a
# parent and its workers) or -X (one process, which is the worker).
#   stop_apache
# ends it (start_apache may then run again on the same folder). Lines in
# $extra_conf are added to the server's configuration.
work=$(mktemp -d)
chmod 755 "$work"
apache_pid=""
cleanup() {
  [ -n "$apache_pid" ] && kill "$apache_pid" 2>/dev/null && wait "$apache_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_apache() {
  local build=$1 threads=${2:-1} mode=${3:--DFOREGROUND}
  [ -n "${port:-}" ] || port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local user_lines=""
  [ "$(id -u)" -eq 0 ] && user_lines=$'User www-data\nGroup www-data'
  cat > "$work/apache.conf" <<CONF
ServerRoot "$work"
PidFile "$work/apache.pid"
DefaultRuntimeDir "$work"
Mutex file:$work default
ErrorLog "$work/error.log"
Listen 127.0.0.1:$port
ServerName 127.0.0.1
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule quellar_transcode_module $build/mod_quellar_transcode/mod_quellar_transcode.so
$user_lines
DocumentRoot "$work"
<Directory "$work">
  Require all granted
</Directory>
<Location /t>
  TqvHandleTranscode On
  LimitRequestBody 0
</Location>
${extra_conf:-}
CONF
  # The workers (www-data when started as root) load the runtime from a folder
  # they can reach, whatever the build folder's parents allow.
  cp "$build/mfxsw/libmfxsw64.so.1" "$work/"
  INTEL_MEDIA_RUNTIME=MSDK LD_LIBRARY_PATH=$work MFXSW_THREADS=$threads \
    /usr/sbin/apache2 "$mode" -f "$work/apache.conf" &
  apache_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}

stop_apache() {
  kill "$apache_pid"
  wait "$apache_pid" 2>/dev/null || true
  apache_pid=""
}
