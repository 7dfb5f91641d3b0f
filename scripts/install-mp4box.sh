#!/usr/bin/env bash
# Installs mp4box.js (an independent MP4 reader the tests check our output with)
# into a cache folder of the build tree, once. Tests skip their mp4box.js check
# only when this could not install it.
set -uo pipefail
dir=${1:?usage: install-mp4box.sh <cache dir>}
version=2.4.1
[ -f "$dir/node_modules/mp4box/package.json" ] && grep -q "\"version\": \"$version\"" "$dir/node_modules/mp4box/package.json" && exit 0
if ! command -v npm >/dev/null; then
  echo "install-mp4box: npm not found; mp4box.js checks will be skipped" >&2
  exit 0
fi
mkdir -p "$dir"
if ! npm install --prefix "$dir" --no-audit --no-fund "mp4box@$version" >"$dir/install.log" 2>&1; then
  echo "install-mp4box: npm install failed (see $dir/install.log); mp4box.js checks will be skipped" >&2
fi
exit 0
