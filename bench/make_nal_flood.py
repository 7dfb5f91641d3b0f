#!/usr/bin/env python3
# Writes an MP4 of one AVC track made from a raw H.264 stream (Annex B, one
# slice a picture, as x264 writes it): one sample a picture, the record
# built from the stream's first parameter sets, 25 pictures per second, and
# one sample holding N NAL units more, of a kind:
#   31   two-byte units of the unspecified type 31
#   0    two-byte units of the unspecified type 0
#   10   one-byte end-of-sequence units
#   sei  SEI units of 18 bytes (user data unregistered)
#   seimsg  one SEI unit of N user-data messages of 16 bytes each
#   dp2  three-byte data partition A units (type 2)
#   idr  three-byte IDR slice headers
#   p    the sample's own slice again (a P picture's, N copies)
# before the slice of the second IDR sample (the first if there is one
# only), or, for p, in the first P sample; or
#   psync  the stream's P pictures only (N of them, the stream's first N
#          after its IDR picture), every one marked sync: no IDR picture
#   make_nal_flood.py INPUT.h264 OUTPUT.mp4 N [kind]
import struct
import sys

src, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
kind = sys.argv[4] if len(sys.argv) > 4 else '31'
stream = open(src, 'rb').read()

units, i = [], 0
starts = []
while True:
    i = stream.find(b'\0\0\1', i)
    if i < 0:
        break
    starts.append(i + 3)
    i += 3
for k, begin in enumerate(starts):
    end = starts[k + 1] - 3 if k + 1 < len(starts) else len(stream)
    while k + 1 < len(starts) and end > begin and stream[end - 1] == 0:
        end -= 1
    units.append(stream[begin:end])

sps = next(u for u in units if u[0] & 0x1f == 7)
pps = next(u for u in units if u[0] & 0x1f == 8)
samples, current = [], []
for u in units:
    t = u[0] & 0x1f
    if t in (7, 8, 9):
        continue
    current.append(u)
    if t in (1, 5):
        samples.append((t == 5, current))
        current = []

units_of_kind = {'31': b'\x1f\x80', '0': b'\x00\x80', '10': b'\x0a',
                 'sei': b'\x06\x05\x10' + bytes(range(16)) + b'\x80', 'dp2': b'\x62\x80\x80',
                 'idr': b'\x65\x88\x80'}
idrs = [k for k, (idr, _) in enumerate(samples) if idr]
if kind == 'psync':
    samples = [(True, us) for idr, us in samples if not idr][:n]
elif kind == 'seimsg':
    k = idrs[1] if len(idrs) > 1 else idrs[0]
    message = b'\x05\x10' + bytes(range(16))
    samples[k] = (samples[k][0], [b'\x06' + message * n + b'\x80'] + samples[k][1])
elif kind == 'p':
    k = next(k for k, (idr, _) in enumerate(samples) if not idr)
    slice_unit = next(u for u in samples[k][1] if u[0] & 0x1f == 1)
    samples[k] = (False, samples[k][1] + [slice_unit] * n)
else:
    k = idrs[1] if len(idrs) > 1 else idrs[0]
    samples[k] = (samples[k][0], [units_of_kind[kind]] * n + samples[k][1])
payloads = [b''.join(struct.pack('>I', len(u)) + u for u in us) for _, us in samples]


def box(kind, payload=b''):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack('>I', version << 24 | flags) + payload)


avcC = box(b'avcC', bytes([1, sps[1], sps[2], sps[3], 0xff, 0xe1]) + struct.pack('>H', len(sps)) + sps
           + b'\1' + struct.pack('>H', len(pps)) + pps)
count = len(payloads)
ftyp = box(b'ftyp', b'isom' + struct.pack('>I', 512) + b'isomavc1')
mdat_payload = b''.join(payloads)
mdat = struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + len(mdat_payload))
first = len(ftyp) + len(mdat)
timescale, duration = 12800, 512
width, height = 160, 96
matrix = struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
mvhd = full(b'mvhd', 0, 0, struct.pack('>IIII', 0, 0, timescale, count * duration) + struct.pack('>IH', 0x10000, 0x100)
            + b'\0' * 10 + matrix + b'\0' * 24 + struct.pack('>I', 2))
tkhd = full(b'tkhd', 0, 3, struct.pack('>IIIII', 0, 0, 1, 0, count * duration) + b'\0' * 8
            + struct.pack('>HHHH', 0, 0, 0, 0) + matrix + struct.pack('>II', width << 16, height << 16))
mdhd = full(b'mdhd', 0, 0, struct.pack('>IIII', 0, 0, timescale, count * duration) + struct.pack('>HH', 0x55c4, 0))
hdlr = full(b'hdlr', 0, 0, struct.pack('>I', 0) + b'vide' + b'\0' * 12 + b'video\0')
avc1 = box(b'avc1', b'\0' * 6 + struct.pack('>H', 1) + b'\0' * 16 + struct.pack('>HH', width, height)
           + struct.pack('>II', 0x480000, 0x480000) + struct.pack('>IH', 0, 1) + b'\0' * 32
           + struct.pack('>Hh', 0x18, -1) + avcC)
stsd = full(b'stsd', 0, 0, struct.pack('>I', 1) + avc1)
stts = full(b'stts', 0, 0, struct.pack('>III', 1, count, duration))
stsc = full(b'stsc', 0, 0, struct.pack('>IIII', 1, 1, count, 1))
stsz = full(b'stsz', 0, 0, struct.pack('>II', 0, count) + b''.join(struct.pack('>I', len(p)) for p in payloads))
stco = full(b'stco', 0, 0, struct.pack('>II', 1, first))
syncs = [k + 1 for k, (sync, _) in enumerate(samples) if sync]
stss = full(b'stss', 0, 0, struct.pack('>I', len(syncs)) + b''.join(struct.pack('>I', s) for s in syncs))
stbl = box(b'stbl', stsd + stts + stsc + stsz + stco + stss)
dinf = box(b'dinf', full(b'dref', 0, 0, struct.pack('>I', 1) + full(b'url ', 0, 1, b'')))
minf = box(b'minf', full(b'vmhd', 0, 1, b'\0' * 8) + dinf + stbl)
moov = box(b'moov', mvhd + box(b'trak', tkhd + box(b'mdia', mdhd + hdlr + minf)))
with open(out, 'wb') as f:
    f.write(ftyp + mdat + mdat_payload + moov)
