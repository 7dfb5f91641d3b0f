#!/usr/bin/env python3
"""Gives an AVC clip a decoder configuration record full of picture parameter
sets with explicit slice-group maps (slice_group_map_type 6) that no slice
uses: besides the clip's own sets, one more sequence parameter set (id 1) of
`units` map units and `count` picture parameter sets (ids 1 up) on it, each
with a map of two groups, one bit per map unit (about units / 8 bytes).

    make_slice_group_record.py IN.mp4 OUT.mp4 [count 254] [units 520000]

The clip must have its movie box after its media data (ffmpeg's default), so
that growing the record moves no sample. Not run by ctest.
"""
import struct
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def rbsp(self):
        self.bits.append(1)
        while len(self.bits) % 8:
            self.bits.append(0)
        return bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))


def nal(header, rbsp):
    out, zeros = bytearray([header]), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def big_sps(width_mbs, height_mbs):
    w = Bits()
    w.u(8, 66), w.u(8, 0), w.u(8, 51)  # Baseline, level 5.1
    w.ue(1)  # seq_parameter_set_id
    w.ue(0)  # log2_max_frame_num_minus4
    w.ue(2)  # pic_order_cnt_type
    w.ue(1)  # max_num_ref_frames
    w.u(1, 0)
    w.ue(width_mbs - 1), w.ue(height_mbs - 1)
    w.u(1, 1), w.u(1, 1), w.u(1, 0), w.u(1, 0)  # frame_mbs_only, direct_8x8, no crop, no VUI
    return nal(0x67, w.rbsp())


def map_pps(pps_id, units):
    w = Bits()
    w.ue(pps_id), w.ue(1)
    w.u(1, 0), w.u(1, 0)
    w.ue(1)  # two slice groups
    w.ue(6)  # explicit map
    w.ue(units - 1)
    w.bits += [i & 1 for i in range(units)]  # alternating groups: no emulation prevention
    w.ue(0), w.ue(0), w.u(1, 0), w.u(2, 0), w.se(0), w.se(0), w.se(0)
    w.u(1, 1), w.u(1, 0), w.u(1, 0)
    return nal(0x68, w.rbsp())


def boxes(data, start, end):
    p = start
    while p + 8 <= end:
        size, kind = struct.unpack(">I4s", data[p:p + 8])
        yield p, size, kind
        p += size


def find_path(data, start, end, path):
    """Offsets of the boxes along path, and of the last one's body."""
    trail = []
    for name in path:
        for p, size, kind in boxes(data, start, end):
            if kind == name:
                trail.append(p)
                header = 8
                if name == b"stsd":
                    header = 16
                elif name in (b"avc1", b"avc3"):
                    header = 8 + 78
                start, end = p + header, p + size
                break
        else:
            raise SystemExit("no %s box" % name.decode())
    return trail


def main():
    src, dst = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 254
    units = int(sys.argv[4]) if len(sys.argv) > 4 else 520000
    data = bytearray(open(src, "rb").read())
    path = [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsd", b"avc1", b"avcC"]
    trail = find_path(data, 0, len(data), path)
    mdat = [p for p, _, k in boxes(data, 0, len(data)) if k == b"mdat"]
    if not mdat or mdat[0] > trail[0]:
        raise SystemExit("the movie box must follow the media data")
    avcc = trail[-1]
    size = struct.unpack(">I", data[avcc:avcc + 4])[0]
    body = data[avcc + 8:avcc + size]
    # The clip's record: header, its SPS, its PPS, and the high-profile tail.
    p = 6
    sps = []
    for _ in range(body[5] & 0x1F):
        n = struct.unpack(">H", body[p:p + 2])[0]
        sps.append(bytes(body[p + 2:p + 2 + n]))
        p += 2 + n
    pps = []
    for _ in range(body[p]):
        n = struct.unpack(">H", body[p + 1:p + 3])[0]
        pps.append(bytes(body[p + 3:p + 3 + n]))
        p += 2 + n
    p += 1
    tail = bytes(body[p:])
    width = 1000
    assert units % width == 0
    sps.append(big_sps(width, units // width))
    pps += [map_pps(i, units) for i in range(1, count + 1)]
    assert all(len(n) <= 65535 for n in pps) and len(pps) <= 255
    record = bytearray(body[:5]) + bytes([0xE0 | len(sps)])
    for n in sps:
        record += struct.pack(">H", len(n)) + n
    record.append(len(pps))
    for n in pps:
        record += struct.pack(">H", len(n)) + n
    record += tail
    grow = len(record) - len(body)
    data[avcc + 8:avcc + size] = record
    for p in trail:
        old = struct.unpack(">I", data[p:p + 4])[0]
        data[p:p + 4] = struct.pack(">I", old + grow)
    open(dst, "wb").write(data)
    print("%s: %d picture parameter sets of %d bytes, record %d bytes" % (dst, count, len(pps[-1]), len(record)))


main()
