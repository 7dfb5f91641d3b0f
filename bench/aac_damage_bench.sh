#!/usr/bin/env bash
# AAC tracks of real frames followed by many samples that do not decode,
# transcoded to AAC through Apache with the module (curl as the client, at
# most 120 s each) and read by ffmpeg (decoded to nothing), one after the
# other. Prints for each file its size, ffprobe's duration, the answer's
# status, duration and time, ffmpeg's time and what one request may take
# (15 s, or ffmpeg's x3 + 2 s if more); then, for a client that leaves after
# a second, how long the server goes on. Not run by ctest.
#   bench/aac_damage_bench.sh [build folder]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/apache_server.sh"

ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:d=3:r=48000" -ac 2 -c:a aac -b:a 128k "$work/tone.aac"
# name, frames that decode, then count, size and ticks of those that do not
# (zeros, which the library takes from 4 bytes on and fails on), and the
# track's timescale (0: the sample rate)
files=(
  "one_tick_1_byte 1 100000 1 1 0"
  "one_tick_empty 97 100000 0 1 0"
  "one_tick_1_byte_1M 97 1000000 1 1 0"
  "frame_long_empty 97 100000 0 1024 0"
  "frame_long_1_byte_1M 97 1000000 1 1024 0"
  "one_tick_4_bytes 97 100000 4 1 0"
  "one_tick_16_bytes 97 100000 16 1 0"
  "one_tick_16_bytes_300k 97 300000 16 1 0"
  "one_tick_16_bytes_1M 97 1000000 16 1 0"
  "ns_tick_16_bytes_1e9 97 300000 16 1 1000000000"
  "frame_long_16_bytes 97 100000 16 1024 0"
)
for f in "${files[@]}"; do
  read -r name frames count size ticks timescale <<<"$f"
  python3 "$src/bench/make_aac_damage.py" "$work/tone.aac" "$work/$name.mp4" "$frames" "$count" "$size" "$ticks" \
    "$timescale"
done
chmod 644 "$work"/*.mp4

# Info lines: the result line of a request whose client left is one.
extra_conf="LogLevel info"
start_apache "$build"
printf '%-24s %8s %10s | %6s %10s %8s | %8s %8s\n' file bytes duration status answer time ffmpeg bound
for f in "${files[@]}"; do
  read -r name _ <<<"$f"
  path="$work/$name.mp4"
  token=$(printf '%s' "$path" | sed 's|/|~s|g')
  url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($token)),(),encoder(($token))).mp4"
  start=$(date +%s.%N)
  status=$(curl -s --max-time 120 -o "$work/out.mp4" -w '%{http_code}' "$url" || true)
  took=$(echo "$(date +%s.%N) - $start" | bc)
  answer=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/out.mp4" 2>/dev/null || echo -)
  start=$(date +%s.%N)
  ffmpeg -nostdin -v quiet -i "$path" -f null - || true
  ff=$(echo "$(date +%s.%N) - $start" | bc)
  # What one request may take: 15 s, or ffmpeg's time x3 + 2 s if more.
  bound=$(echo "b = $ff * 3 + 2; if (b < 15) b = 15; b" | bc)
  printf '%-24s %8s %10s | %6s %10s %8.2f | %8.2f %8.2f\n' "$name" "$(stat -c %s "$path")" \
    "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$path")" "$status" "${answer:--}" "$took" "$ff" \
    "$bound"
done
grep -o 'audio_decoder_aac: [0-9]* samples in a row[^,]*' "$work/error.log" | sort | uniq -c || true
# A client that leaves half a second in: the time from its going to the
# request's result line in the log (the 1M one-byte samples take longer).
path="$work/one_tick_1_byte_1M.mp4"
token=$(printf '%s' "$path" | sed 's|/|~s|g')
url="http://127.0.0.1:$port/t/pipeline_v1(decoder(($token)),(),encoder(($token))).mp4"
lines=$(grep -c 'returned: .*client connection aborted' "$work/error.log" || true)
curl -s --max-time 0.5 -o /dev/null "$url" || true
left=$(date +%s.%N)
ended=""
for _ in $(seq 1 200); do
  if [ "$(grep -c 'returned: .*client connection aborted' "$work/error.log" || true)" -gt "$lines" ]; then
    ended=$(echo "$(date +%s.%N) - $left" | bc)
    break
  fi
  sleep 0.05
done
echo "client left after 0.5 s: the request ended ${ended:-(not seen within 10 s)} s later"
