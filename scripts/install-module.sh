#!/usr/bin/env bash
# Installs the module the Debian way:
#   - mod_quellar_transcode.so into Apache's module folder, with
#     mods-available/quellar_transcode.load and .conf, so that
#     `a2enmod quellar_transcode` enables it;
#   - the software media runtime libmfxsw64.so.1 into the system library
#     folder, where the Media SDK dispatcher finds it;
#   - INTEL_MEDIA_RUNTIME=MSDK in /etc/apache2/envvars, the environment the
#     server process starts with (SetEnv would not reach the dispatcher).
#   scripts/install-module.sh <build folder>     (DESTDIR= stages elsewhere)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
dest=${DESTDIR:-}
moduledir=$(apxs -q LIBEXECDIR)
sysconfdir=$(apxs -q SYSCONFDIR)
libdir=/usr/lib/$(gcc -print-multiarch)

install -D -m 0644 "$build/mod_quellar_transcode/mod_quellar_transcode.so" \
  "$dest$moduledir/mod_quellar_transcode.so"
install -D -m 0644 "$build/mfxsw/libmfxsw64.so.1" "$dest$libdir/libmfxsw64.so.1"

install -d "$dest$sysconfdir/mods-available"
echo "LoadModule quellar_transcode_module $moduledir/mod_quellar_transcode.so" \
  > "$dest$sysconfdir/mods-available/quellar_transcode.load"
cat > "$dest$sysconfdir/mods-available/quellar_transcode.conf" <<'CONF'
# mod_quellar_transcode answers pipeline URLs only where TqvHandleTranscode
# is on. A pipeline description names its inputs: anyone who can reach such a
# location can make the server read any local media file and any HTTP host
# it can reach. Enable it only on locations protected accordingly, e.g.:
#
# <Location /transcode>
#   TqvHandleTranscode On
#   Require ip 127.0.0.1
#   # POSTed streams may be long; Apache refuses bodies over 1 GiB by default.
#   LimitRequestBody 0
# </Location>
CONF

envvars=$dest$sysconfdir/envvars
line="export INTEL_MEDIA_RUNTIME=MSDK"
if [ -f "$envvars" ] || [ -n "$dest" ]; then
  touch "$envvars"
  grep -qxF "$line" "$envvars" || echo "$line" >> "$envvars"
fi
[ -n "$dest" ] || ldconfig
echo "Installed. Enable with: a2enmod quellar_transcode && systemctl restart apache2"
