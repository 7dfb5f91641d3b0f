#!/usr/bin/env python3
# Writes an MP4 of one AAC track of N silent frames of 4 bytes that share
# one stsz size (a table that costs nothing per entry), 1024 ticks each at
# 48 kHz, 1024 frames a chunk; the sample description and the frame are
# copied from a small real file of ffmpeg's silent mono AAC.
#   make_silent_aac.py REFERENCE.m4a OUTPUT.mp4 [N]
import struct
import sys

ref, out = sys.argv[1], sys.argv[2]
n = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000
data = open(ref, 'rb').read()


def find(kind, start=0):
    return data.index(kind, start) - 4


def box_at(at):
    return data[at:at + struct.unpack('>I', data[at:at + 4])[0]]


stsd = box_at(find(b'stsd'))
# A frame of 4 bytes: the reference's sizes, and where its chunks start.
stsz_at = find(b'stsz')
count = struct.unpack('>I', data[stsz_at + 16:stsz_at + 20])[0]
sizes = struct.unpack('>%dI' % count, data[stsz_at + 20:stsz_at + 20 + 4 * count])
stco_at = find(b'stco')
first_chunk = struct.unpack('>I', data[stco_at + 16:stco_at + 20])[0]
stsc_at = find(b'stsc')
per_chunk = struct.unpack('>I', data[stsc_at + 20:stsc_at + 24])[0]
# The frames of the first chunk lie back to back from its offset.
i = next(k for k in range(1, min(per_chunk, count)) if sizes[k] == 4)
frame = data[first_chunk + sum(sizes[:i]):first_chunk + sum(sizes[:i]) + 4]


def box(kind, payload=b''):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack('>I', version << 24 | flags) + payload)


per = 1024
chunks = (n + per - 1) // per
ftyp = box(b'ftyp', b'isom' + struct.pack('>I', 512) + b'isomiso2mp41')
mdat_header = struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + 4 * n)
first = len(ftyp) + len(mdat_header)
stsc_entries = [(1, per, 1)]
if n % per:
    stsc_entries.append((chunks, n % per, 1))
stbl = box(b'stbl',
           stsd
           + full(b'stts', 0, 0, struct.pack('>III', 1, n, 1024))
           + full(b'stsc', 0, 0, struct.pack('>I', len(stsc_entries))
                  + b''.join(struct.pack('>III', *e) for e in stsc_entries))
           + full(b'stsz', 0, 0, struct.pack('>II', 4, n))
           + full(b'co64', 0, 0, struct.pack('>I', chunks)
                  + b''.join(struct.pack('>Q', first + 4 * per * c) for c in range(chunks))))
duration = n * 1024
minf = box(b'minf', full(b'smhd', 0, 0, b'\0' * 4)
           + box(b'dinf', full(b'dref', 0, 0, struct.pack('>I', 1) + full(b'url ', 0, 1, b''))) + stbl)
mdia = box(b'mdia', full(b'mdhd', 1, 0, struct.pack('>QQIQ', 0, 0, 48000, duration) + struct.pack('>HH', 0x55c4, 0))
           + full(b'hdlr', 0, 0, b'\0' * 4 + b'soun' + b'\0' * 12 + b'sound\0') + minf)
matrix = struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
tkhd = full(b'tkhd', 1, 3, struct.pack('>QQIIQ', 0, 0, 1, 0, duration // 48)
            + b'\0' * 8 + struct.pack('>HHHH', 0, 0, 0x100, 0) + matrix + struct.pack('>II', 0, 0))
mvhd = full(b'mvhd', 1, 0, struct.pack('>QQIQ', 0, 0, 1000, duration // 48) + struct.pack('>IH', 0x10000, 0x100)
            + b'\0' * 10 + matrix + b'\0' * 24 + struct.pack('>I', 2))
moov = box(b'moov', mvhd + box(b'trak', tkhd + mdia))
with open(out, 'wb') as f:
    f.write(ftyp)
    f.write(mdat_header)
    f.write(frame * n)
    f.write(moov)
