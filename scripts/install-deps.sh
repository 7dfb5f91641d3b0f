#!/usr/bin/env bash
# Installs the Debian packages this project needs.
#   scripts/install-deps.sh          what building and running the module need
#                                    (make build, make run, make install)
#   scripts/install-deps.sh --test   that, and the tools the tests run (make test)
# Idempotent: when all packages are present it only checks and returns.
set -euo pipefail

tests=0
case "${1:-}" in
  "") ;;
  --test) tests=1 ;;
  *) echo "usage: install-deps.sh [--test]" >&2; exit 2 ;;
esac

# The compiler and build tools, Apache and its headers, and the libraries the
# module and the software media runtime link or load. A server that runs the
# module keeps the run-time halves of these (see README.md).
packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  apache2 apache2-dev libapr1-dev libaprutil1-dev
  libcurl4-openssl-dev libssl-dev libexpat1-dev
  libmfx-dev libmfx1
  libavcodec-dev libswscale-dev libavutil-dev libx264-dev libjpeg62-turbo-dev
  libsamplerate0-dev libfdk-aac-dev
)
# Packages of Debian's non-free component.
non_free=(libfdk-aac-dev)

if [ "$tests" -eq 1 ]; then
  # GoogleTest and Google Benchmark; ffmpeg makes the test media and, with
  # GStreamer, mp4box.js and xmllint, reads what we write; curl, openssl and
  # python's HTTP/2 clients drive the test servers.
  packages+=(
    libgtest-dev libbenchmark-dev ccache ffmpeg curl openssl
    gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
    libxml2-utils python3-httpx python3-h2
  )
  # Node.js runs mp4box.js in the tests; a machine that already has node and
  # npm (from any source) keeps them, as Debian's packages would conflict.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
  # Headless Chromium plays transcoded answers with Media Source Extensions
  # in the browser tests (H.264 through its libopenh264 dependency). It runs
  # with --no-sandbox, so the recommended setuid sandbox is not installed.
  packages+=(chromium)
fi

# One query for all: a package dpkg does not know is missing too.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }' || true)"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Debian's non-free component, for this host's own release on the mirror its
# apt sources already name; no host name is written here.
enable_non_free() {
  local list=/etc/apt/sources.list.d/orvex-non-free.sources
  local codename="" uri="" keyring=""
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "install-deps: /etc/os-release names no VERSION_CODENAME" >&2
    return 1
  fi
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
  local text
  text=$(printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: non-free\nSigned-By: %s' \
    "$uri" "$codename" "$keyring")
  # Rewritten when it names another release (the host was upgraded).
  [ -f "$list" ] && [ "$(cat "$list")" = "$text" ] && return 0
  printf '%s\n' "$text" | $sudo tee "$list" >/dev/null
}

for p in "${missing[@]}"; do
  for n in "${non_free[@]}"; do
    [ "$p" = "$n" ] && { enable_non_free; break 2; }
  done
done
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
