#!/usr/bin/env python3
# Writes MP4 files whose movie box is large in one way, from a small real
# file. Not run by ctest.
#   make_moov_shapes.py free SOURCE.mp4 OUTPUT.mp4 N
#       SOURCE (its movie box after its media data, as ffmpeg writes it)
#       with a free box of N bytes (zeros, written sparse) at the end of its
#       first track's sample table.
#   make_moov_shapes.py tables SOURCE.mp4 OUTPUT.mp4 N
#       one AVC track (SOURCE's avcC) of N samples, each a 12-byte non-IDR
#       slice in a chunk of its own, whose every per-sample table lists
#       each sample: stts, ctts, stss, stsz, stsc, co64, sdtp and sbgp
#       (alternating values, so that no run folds two samples into one).
#   make_moov_shapes.py tablesall SOURCE.mp4 OUTPUT.mp4 N
#       the same, with stps, subs (one subsample a sample) and saiz/saio
#       (auxiliary information of 8 bytes a sample, over the media data)
#       listing each sample too.
import struct
import sys

shape, source, out, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(source, 'rb').read()


def box(kind, payload=b''):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack('>I', version << 24 | flags) + payload)


def children(b, start, end):
    at = start
    while at + 8 <= end:
        size = struct.unpack('>I', b[at:at + 4])[0]
        yield at, b[at + 4:at + 8], size
        at += size


if shape == 'free':
    b = bytearray(data)
    moov = next(at for at, kind, _ in children(b, 0, len(b)) if kind == b'moov')
    path = [moov]
    for kind in (b'trak', b'mdia', b'minf', b'stbl'):
        parent = path[-1]
        end = parent + struct.unpack('>I', b[parent:parent + 4])[0]
        path.append(next(at for at, k, _ in children(b, parent + 8, end) if k == kind))
    stbl = path[-1]
    insert = stbl + struct.unpack('>I', b[stbl:stbl + 4])[0]
    for at in path:
        b[at:at + 4] = struct.pack('>I', struct.unpack('>I', b[at:at + 4])[0] + n)
    with open(out, 'wb') as f:
        f.write(b[:insert])
        f.write(struct.pack('>I', n) + b'free')
        f.seek(n - 8, 1)
        f.write(b[insert:])
elif shape in ('tables', 'tablesall'):
    at = data.index(b'avcC') - 4
    avcC = data[at:at + struct.unpack('>I', data[at:at + 4])[0]]
    sample = struct.pack('>I', 8) + bytes([0x41, 0x9a, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07])
    ftyp = box(b'ftyp', b'isom' + struct.pack('>I', 512) + b'isomavc1')
    mdat_payload = sample * n
    mdat = struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + len(mdat_payload))
    first = len(ftyp) + len(mdat)
    timescale = 12800
    total = n * 512
    matrix = struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = full(b'mvhd', 0, 0, struct.pack('>IIII', 0, 0, timescale, total) + struct.pack('>IH', 0x10000, 0x100)
                + b'\0' * 10 + matrix + b'\0' * 24 + struct.pack('>I', 2))
    tkhd = full(b'tkhd', 0, 3, struct.pack('>IIIII', 0, 0, 1, 0, total) + b'\0' * 8 + struct.pack('>HHHH', 0, 0, 0, 0)
                + matrix + struct.pack('>II', 320 << 16, 180 << 16))
    mdhd = full(b'mdhd', 0, 0, struct.pack('>IIII', 0, 0, timescale, total) + struct.pack('>HH', 0x55c4, 0))
    hdlr = full(b'hdlr', 0, 0, struct.pack('>I', 0) + b'vide' + b'\0' * 12 + b'video\0')
    avc1 = box(b'avc1', b'\0' * 6 + struct.pack('>H', 1) + b'\0' * 16 + struct.pack('>HH', 320, 180)
               + struct.pack('>II', 0x480000, 0x480000) + struct.pack('>IH', 0, 1) + b'\0' * 32
               + struct.pack('>Hh', 0x18, -1) + avcC)
    stsd = full(b'stsd', 0, 0, struct.pack('>I', 1) + avc1)
    i = range(n)
    stts = full(b'stts', 0, 0, struct.pack('>I', n) + b''.join(struct.pack('>II', 1, 511 + 2 * (k & 1)) for k in i))
    ctts = full(b'ctts', 0, 0, struct.pack('>I', n) + b''.join(struct.pack('>II', 1, 512 * (k & 1)) for k in i))
    stss = full(b'stss', 0, 0, struct.pack('>I', n) + b''.join(struct.pack('>I', k + 1) for k in i))
    stsz = full(b'stsz', 0, 0, struct.pack('>II', 0, n) + struct.pack('>I', len(sample)) * n)
    stsc = full(b'stsc', 0, 0, struct.pack('>I', n) + b''.join(struct.pack('>III', k + 1, 1, 1) for k in i))
    co64 = full(b'co64', 0, 0, struct.pack('>I', n) + b''.join(struct.pack('>Q', first + k * len(sample)) for k in i))
    sdtp = full(b'sdtp', 0, 0, bytes(0x10 + 0x08 * (k & 1) for k in i))
    sgpd = full(b'sgpd', 1, 0, b'roll' + struct.pack('>II', 2, 2) + struct.pack('>hh', -1, 1))
    sbgp = full(b'sbgp', 0, 0, b'roll' + struct.pack('>I', n) + b''.join(struct.pack('>II', 1, 1 + (k & 1)) for k in i))
    extra = b''
    if shape == 'tablesall':
        stps = full(b'stps', 0, 0, struct.pack('>I', n) + b''.join(struct.pack('>I', k + 1) for k in i))
        subs = full(b'subs', 0, 0, struct.pack('>I', n)
                    + b''.join(struct.pack('>IHHBBI', 1, 1, 4 + 4 * (k & 1), 0, 0, 0) for k in i))
        saiz = full(b'saiz', 0, 0, struct.pack('>BI', 0, n) + bytes(8 - 4 * (k & 1) for k in i))
        saio = full(b'saio', 0, 0, struct.pack('>II', 1, first))
        extra = stps + subs + saiz + saio
    stbl = box(b'stbl', stsd + stts + ctts + stss + stsz + stsc + co64 + sdtp + sgpd + sbgp + extra)
    dinf = box(b'dinf', full(b'dref', 0, 0, struct.pack('>I', 1) + full(b'url ', 0, 1, b'')))
    minf = box(b'minf', full(b'vmhd', 0, 1, b'\0' * 8) + dinf + stbl)
    moov = box(b'moov', mvhd + box(b'trak', tkhd + box(b'mdia', mdhd + hdlr + minf)))
    with open(out, 'wb') as f:
        f.write(ftyp + mdat + mdat_payload + moov)
else:
    sys.exit('shape: free, tables or tablesall')
