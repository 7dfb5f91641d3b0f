#!/usr/bin/env python3
# Writes an MP4 of one AVC track of N samples, each a 12-byte non-IDR slice
# in a chunk of its own (17 bytes apart), no sync sample table (so every
# sample is a sync sample that cannot start decoding), 25 per second; the
# sample description's avcC is copied from a small real file.
#   make_many_samples.py REFERENCE.mp4 OUTPUT.mp4 [N]
import struct
import sys

ref, out = sys.argv[1], sys.argv[2]
n = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
data = open(ref, 'rb').read()
at = data.index(b'avcC') - 4
avcC = data[at:at + struct.unpack('>I', data[at:at + 4])[0]]


def box(kind, payload=b''):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack('>I', version << 24 | flags) + payload)


sample = struct.pack('>I', 8) + bytes([0x41, 0x9a, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07])
gap = 17
ftyp = box(b'ftyp', b'isom' + struct.pack('>I', 512) + b'isomavc1')
mdat_payload = (b'\0' * gap + sample) * n
mdat = struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + len(mdat_payload))
first = len(ftyp) + len(mdat) + gap
timescale, duration = 12800, 512
matrix = struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
mvhd = full(b'mvhd', 0, 0, struct.pack('>IIII', 0, 0, timescale, n * duration) + struct.pack('>IH', 0x10000, 0x100)
            + b'\0' * 10 + matrix + b'\0' * 24 + struct.pack('>I', 2))
tkhd = full(b'tkhd', 0, 3, struct.pack('>IIIII', 0, 0, 1, 0, n * duration) + b'\0' * 8 + struct.pack('>HHHH', 0, 0, 0, 0)
            + matrix + struct.pack('>II', 320 << 16, 180 << 16))
mdhd = full(b'mdhd', 0, 0, struct.pack('>IIII', 0, 0, timescale, n * duration) + struct.pack('>HH', 0x55c4, 0))
hdlr = full(b'hdlr', 0, 0, struct.pack('>I', 0) + b'vide' + b'\0' * 12 + b'video\0')
avc1 = box(b'avc1', b'\0' * 6 + struct.pack('>H', 1) + b'\0' * 16 + struct.pack('>HH', 320, 180)
           + struct.pack('>II', 0x480000, 0x480000) + struct.pack('>IH', 0, 1) + b'\0' * 32
           + struct.pack('>Hh', 0x18, -1) + avcC)
stsd = full(b'stsd', 0, 0, struct.pack('>I', 1) + avc1)
stts = full(b'stts', 0, 0, struct.pack('>III', 1, n, duration))
stsc = full(b'stsc', 0, 0, struct.pack('>IIII', 1, 1, 1, 1))
stsz = full(b'stsz', 0, 0, struct.pack('>II', len(sample), n))
stco = full(b'stco', 0, 0, struct.pack('>I', n) + b''.join(
    struct.pack('>I', first + i * (gap + len(sample))) for i in range(n)))
stbl = box(b'stbl', stsd + stts + stsc + stsz + stco)
dinf = box(b'dinf', full(b'dref', 0, 0, struct.pack('>I', 1) + full(b'url ', 0, 1, b'')))
minf = box(b'minf', full(b'vmhd', 0, 1, b'\0' * 8) + dinf + stbl)
moov = box(b'moov', mvhd + box(b'trak', tkhd + box(b'mdia', mdhd + hdlr + minf)))
with open(out, 'wb') as f:
    f.write(ftyp + mdat + mdat_payload + moov)
