#!/usr/bin/env bash
# Installs every Debian package the build, the tests and `make run` need.
# Idempotent: when all packages are present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  apache2 apache2-dev libapr1-dev libaprutil1-dev
  libcurl4-openssl-dev libssl-dev libexpat1-dev
  libmfx-dev libmfx1
  libavcodec-dev libswscale-dev libavutil-dev libx264-dev libjpeg62-turbo-dev
  libsamplerate0-dev libfdk-aac-dev
  libgtest-dev libbenchmark-dev ffmpeg curl openssl ccache
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly libxml2-utils
  python3-httpx python3-h2
)
# Node.js runs mp4box.js in the tests; a machine that already has node and npm
# (from any source) keeps them, as Debian's packages would conflict with them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# Headless Chromium plays transcoded answers with Media Source Extensions in
# the browser tests (H.264 through its libopenh264 dependency). It runs with
# --no-sandbox, so the recommended setuid sandbox is not installed.
packages+=(chromium)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# fdk-aac lives in Debian's non-free component. Enable it for the bookworm
# suite on the mirror this machine already uses; no host name is written here.
enable_non_free() {
  local list=/etc/apt/sources.list.d/orvex-non-free.sources
  [ -f "$list" ] && return 0
  local uri="" keyring=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The first stanza that is not the security archive names the mirror.
    read -r uri keyring < <(awk '
      /^URIs:/      { u = $2 }
      /^Signed-By:/ { k = $2 }
      /^$/          { if (u != "" && u !~ /security/) { print u, k; found = 1; exit } u = ""; k = "" }
      END           { if (!found && u != "" && u !~ /security/) print u, k }
    ' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: no Debian mirror found in the apt sources" >&2
    return 1
  fi
  # Same URI and keyring as the existing entry, or apt refuses the pair.
  [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'Types: deb\nURIs: %s\nSuites: bookworm\nComponents: non-free\nSigned-By: %s\n' "$uri" "$keyring" | $sudo tee "$list" >/dev/null
}

enable_non_free
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
