#!/usr/bin/env python3
# Writes MP4 files whose boxes claim many entries, from a small real file
# (ftyp, moov, fragments, as ffmpeg writes with frag_keyframe+empty_moov).
#   make_box_counts.py SHAPE SOURCE.mp4 OUTPUT.mp4 N [M]
# trun N M:  SOURCE's init, then M fragments whose runs claim N samples in
#            all, of 0 bytes each (no per-sample field), padded with a free
#            box to N bytes.
# trun4 N M: the same, samples of 4 bytes each that an mdat holds (N/4
#            samples in N bytes); trun16 N M the same of 16 bytes each (N/16
#            samples, within what a load believes: a GET holds them a page
#            at a time).
# dref N:    SOURCE with N self-contained 'url ' entries in its dref.
# stsd N:    SOURCE with N copies of its avc1 entry in its stsd.
#            (For these two SOURCE's fragments must count from their moof.)
# reference N: a progressive reference (SOURCE a progressive file) whose
#            tables list N one-byte samples in one chunk, an mdat of N bytes.
# samples N: the same file (used as an input).
# reference_nobtrt N: the same with samples of 8 bytes (an mdat of 8N bytes)
#            and its btrt box made a free box: its rate is measured.
# reference_frag N: SOURCE's init (btrt made free), then one fragment whose
#            run claims N samples of 8 bytes by its defaults, their mdat.
# mfra N M:  SOURCE with its mfra replaced by M tfra boxes of N entries each.
import struct
import sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'dinf', b'moof', b'traf', b'mvex', b'edts'}


def box(kind, payload=b''):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack('>I', version << 24 | flags) + payload)


def parse(data):
    out, i = [], 0
    while i + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[i:i + 8])
        payload = data[i + 8:i + size]
        out.append([kind, parse(payload) if kind in CONTAINERS else payload])
        i += size
    return out


def serialize(boxes):
    return b''.join(box(k, serialize(p) if isinstance(p, list) else p) for k, p in boxes)


def find(boxes, path):
    for k, p in boxes:
        if k == path[0]:
            return p if len(path) == 1 else find(p, path[1:])
    raise KeyError(path)


def replace(boxes, path, payload):
    for entry in boxes:
        if entry[0] == path[0]:
            if len(path) == 1:
                entry[1] = payload
            else:
                replace(entry[1], path[1:], payload)
            return
    raise KeyError(path)


shape, source, output, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
m = int(sys.argv[5]) if len(sys.argv) > 5 else 1
tree = parse(open(source, 'rb').read())
STBL = [b'moov', b'trak', b'mdia', b'minf', b'stbl']


def init():
    return serialize([b for b in tree if b[0] in (b'ftyp', b'moov')])


def fragments(samples, count, size):
    out, seq, dts = b'', 0, 0
    per = samples // count
    for f in range(count):
        k = per if f < count - 1 else samples - per * (count - 1)
        seq += 1
        tfhd = full(b'tfhd', 0, 0x020000 | 0x08 | 0x10 | 0x20, struct.pack('>IIII', 1, 512, size, 0x02400000))
        tfdt = full(b'tfdt', 1, 0, struct.pack('>Q', dts))
        trun = full(b'trun', 0, 0x001, struct.pack('>Ii', k, 0))
        traf = box(b'traf', tfhd + tfdt + trun)
        moof_len = 8 + len(full(b'mfhd', 0, 0, b'\0' * 4)) + len(traf)
        trun = full(b'trun', 0, 0x001, struct.pack('>Ii', k, moof_len + 8))
        moof = box(b'moof', full(b'mfhd', 0, 0, struct.pack('>I', seq)) + box(b'traf', tfhd + tfdt + trun))
        out += moof + box(b'mdat', b'\0' * (k * size))
        dts += k * 512
    return out


def no_btrt(data):
    # The free box keeps the sizes around it.
    return data.replace(b'btrt', b'free', 1)


if shape in ('trun', 'trun4', 'trun16'):
    size = int(shape[4:] or 0)
    samples = n if size == 0 else n // size
    body = init() + fragments(samples, m, size)
    if len(body) + 8 < n:
        body += box(b'free', b'\0' * (n - len(body) - 8))
    data = body
elif shape in ('dref', 'stsd'):
    # A larger movie box moves the fragments: their offsets must be
    # relative to their moof (default-base-is-moof), and the mfra is left out.
    tree = [b for b in tree if b[0] != b'mfra']
if shape == 'dref':
    entries = full(b'url ', 0, 1, b'') * n
    replace(tree, [b'moov', b'trak', b'mdia', b'minf', b'dinf', b'dref'], struct.pack('>II', 0, n) + entries)
    data = serialize(tree)
elif shape == 'stsd':
    stsd = find(tree, STBL + [b'stsd'])
    entry = stsd[8:]
    replace(tree, STBL + [b'stsd'], struct.pack('>II', 0, n) + entry * n)
    data = serialize(tree)
elif shape == 'reference_frag':
    data = no_btrt(init()) + fragments(n, 1, 8)
elif shape in ('reference', 'samples', 'reference_nobtrt'):
    size = 8 if shape == 'reference_nobtrt' else 1
    head = serialize([b for b in tree if b[0] == b'ftyp'])
    replace(tree, STBL + [b'stts'], struct.pack('>IIII', 0, 1, n, 512))
    replace(tree, STBL + [b'stsc'], struct.pack('>IIIII', 0, 1, 1, n, 1))
    replace(tree, STBL + [b'stsz'], struct.pack('>III', 0, size, n))
    for kind in (b'stss', b'ctts', b'sdtp'):
        stbl = find(tree, STBL)
        stbl[:] = [b for b in stbl if b[0] != kind]
    replace(tree, STBL + [b'stco'], struct.pack('>III', 0, 1, 0))
    moov = [b for b in tree if b[0] == b'moov']
    mdat_at = len(head) + len(serialize(moov)) + 16
    replace(tree, STBL + [b'stco'], struct.pack('>III', 0, 1, mdat_at))
    mdat = struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + n * size)
    data = head + serialize(moov) + mdat + b'\0' * (n * size)
    if shape == 'reference_nobtrt':
        data = no_btrt(data)
elif shape == 'mfra':
    body = serialize([b for b in tree if b[0] != b'mfra'])
    moofs, i = [], 0
    while i < len(body):
        size, kind = struct.unpack('>I4s', body[i:i + 8])
        if kind == b'moof':
            moofs.append(i)
        i += size
    tfras = b''
    for t in range(m):
        entries = b''.join(struct.pack('>IIBBB', 512 * j, moofs[j % len(moofs)], 1, 1, 1) for j in range(n))
        tfras += full(b'tfra', 0, 0, struct.pack('>III', 1, 0, n) + entries)
    mfro_len = 16
    mfra = box(b'mfra', tfras + full(b'mfro', 0, 0, struct.pack('>I', 8 + len(tfras) + mfro_len)))
    data = body + mfra
elif shape not in ('trun', 'trun4', 'trun16'):
    sys.exit('shape: trun, trun4, trun16, dref, stsd, reference, samples, reference_nobtrt, reference_frag or mfra')
open(output, 'wb').write(data)
