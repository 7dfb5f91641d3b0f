# Sourced by the benchmark scripts that compare our encoder with ffmpeg's
# libx264: ffmpeg is given the settings our encoder used (which follow the
# reference file), read from the settings string x264 writes into an output.
#   x264_settings FILE          prints its x264 settings, one name=value a line
#   ffmpeg_x264_options FILE    ffmpeg options asking libx264 for the settings
#                               in FILE (as x264_settings printed them)

# The x264 settings written into an output, one "name=value" per line.
x264_settings() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read()
m = re.search(rb"x264 - core [^\x00]*?options: ([^\x00]*?)\x00", text)
print("\n".join(m.group(1).decode().split()) if m else "")
PY
}

# ffmpeg options that ask libx264 for the settings in file $1 (as printed by
# x264_settings); what has no option here shows in the printed difference.
ffmpeg_x264_options() {
  python3 - "$1" <<'PY'
import sys
s = dict(line.split("=", 1) for line in open(sys.argv[1]).read().split() if "=" in line)
names = {"ref": "-refs", "keyint": "-g", "keyint_min": "-keyint_min", "scenecut": "-sc_threshold",
         "rc_lookahead": "-rc-lookahead", "bframes": "-bf"}
out = []
for key, option in names.items():
    if key in s:
        out += [option, s[key]]
out += ["-coder", "cabac" if s.get("cabac") == "1" else "cavlc"]
for key, option in {"bitrate": "-b:v", "vbv_maxrate": "-maxrate", "vbv_bufsize": "-bufsize"}.items():
    if key in s:
        out += [option, s[key] + "k"]
print(" ".join(out))
PY
}
