# Sourced by the benchmark scripts (after setting $build): a work folder
# removed at exit with the server of $apache_pid ended, a free port, and
# write_apache_conf, which writes "$work/apache.conf" for a private
# Apache on 127.0.0.1:$port serving "$work" with the module of "$build" at
# /t, and copies the media runtime into "$work", where the workers
# (www-data when started as root) can load it whatever the build folder's
# parents allow.
work=$(mktemp -d)
chmod 755 "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
apache_pid=""
cleanup() {
  [ -n "$apache_pid" ] && kill "$apache_pid" 2>/dev/null && wait "$apache_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

write_apache_conf() {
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
</Location>
CONF
  cp "$build/mfxsw/libmfxsw64.so.1" "$work/"
}
