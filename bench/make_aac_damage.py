#!/usr/bin/env python3
# Writes an MP4 of one AAC track: the first FRAMES access units of an ADTS
# file (ffmpeg's), then COUNT samples that do not decode, each SIZE bytes of
# zeros lasting TICKS in the track's timescale (the sample rate), all in one
# chunk. No edit list. The track's timescale is the sample rate, or
# TIMESCALE (the access units then last 1024 frames of it, rounded down).
#   make_aac_damage.py INPUT.aac OUTPUT.mp4 FRAMES COUNT SIZE TICKS [TIMESCALE]
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
frames, count, size, ticks = (int(v) for v in sys.argv[3:7])
timescale = int(sys.argv[7]) if len(sys.argv) > 7 else 0
rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]

adts = open(src, 'rb').read()
units, p = [], 0
while p + 7 <= len(adts) and len(units) < frames:
    header = 7 if adts[p + 1] & 1 else 9
    length = (adts[p + 3] & 3) << 11 | adts[p + 4] << 3 | adts[p + 5] >> 5
    units.append(adts[p + header:p + length])
    p += length
object_type = (adts[2] >> 6) + 1
rate_index = (adts[2] >> 2) & 0xF
channels = (adts[2] & 1) << 2 | adts[3] >> 6
rate = rates[rate_index]
timescale = timescale or rate
frame_ticks = 1024 * timescale // rate
asc = struct.pack('>H', object_type << 11 | rate_index << 7 | channels << 3)


def box(kind, payload=b''):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack('>I', version << 24 | flags) + payload)


def descriptor(tag, payload):
    n = len(payload)
    return bytes([tag, 0x80 | (n >> 21 & 0x7F), 0x80 | (n >> 14 & 0x7F), 0x80 | (n >> 7 & 0x7F), n & 0x7F]) + payload


sizes = [len(u) for u in units] + [size] * count
durations = [(len(units), frame_ticks), (count, ticks)]
total = len(units) * frame_ticks + count * ticks
ftyp = box(b'ftyp', b'isom' + struct.pack('>I', 512) + b'isomiso2mp41')
payload = b''.join(units) + b'\0' * (size * count)
mdat = struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + len(payload))
first = len(ftyp) + len(mdat)
matrix = struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
mvhd = full(b'mvhd', 1, 0, struct.pack('>QQIQ', 0, 0, timescale, total) + struct.pack('>IH', 0x10000, 0x100)
            + b'\0' * 10 + matrix + b'\0' * 24 + struct.pack('>I', 2))
tkhd = full(b'tkhd', 1, 3, struct.pack('>QQIIQ', 0, 0, 1, 0, total) + b'\0' * 8 + struct.pack('>HHHH', 0, 0, 0x100, 0)
            + matrix + struct.pack('>II', 0, 0))
mdhd = full(b'mdhd', 1, 0, struct.pack('>QQIQ', 0, 0, timescale, total) + struct.pack('>HH', 0x55c4, 0))
hdlr = full(b'hdlr', 0, 0, struct.pack('>I', 0) + b'soun' + b'\0' * 12 + b'sound\0')
esds = full(b'esds', 0, 0, descriptor(3, struct.pack('>HB', 1, 0) + descriptor(
    4, struct.pack('>BB', 0x40, 0x15) + b'\0' * 3 + struct.pack('>II', 0, 0) + descriptor(5, asc))
    + descriptor(6, b'\x02')))
mp4a = box(b'mp4a', b'\0' * 6 + struct.pack('>H', 1) + b'\0' * 8 + struct.pack('>HHHHI', channels, 16, 0, 0, rate << 16)
           + esds)
stsd = full(b'stsd', 0, 0, struct.pack('>I', 1) + mp4a)
stts = full(b'stts', 0, 0, struct.pack('>I', len(durations)) + b''.join(struct.pack('>II', n, d) for n, d in durations))
stsc = full(b'stsc', 0, 0, struct.pack('>IIII', 1, 1, len(sizes), 1))
stsz = full(b'stsz', 0, 0, struct.pack('>II', 0, len(sizes)) + struct.pack('>%dI' % len(sizes), *sizes))
stco = full(b'co64', 0, 0, struct.pack('>IQ', 1, first))
stbl = box(b'stbl', stsd + stts + stsc + stsz + stco)
dinf = box(b'dinf', full(b'dref', 0, 0, struct.pack('>I', 1) + full(b'url ', 0, 1, b'')))
minf = box(b'minf', full(b'smhd', 0, 0, b'\0' * 4) + dinf + stbl)
moov = box(b'moov', mvhd + box(b'trak', tkhd + box(b'mdia', mdhd + hdlr + minf)))
with open(out, 'wb') as f:
    f.write(ftyp + mdat + payload + moov)
