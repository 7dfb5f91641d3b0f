#!/usr/bin/env python3
"""Seeds for the fuzz harnesses from the fixtures: one folder per harness
under OUT (codec_config, sample_entry, ttml). The whole fixture files seed
mp4_input_fuzz and box_views_fuzz as they are.

    tests/fuzz/make-seeds.py tests/fixtures build-fuzz/seeds
"""
import os
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}
# The harness's format byte for each configuration box.
CODEC = {b"avcC": 0, b"hvcC": 1, b"av1C": 2, b"vpcC": 3, b"dvc1": 4, b"dvcC": 5, b"dvvC": 5,
         b"esds": 6, b"dac3": 7, b"dec3": 8, b"ddts": 9, b"udts": 10}
HANDLERS = [b"vide", b"soun", b"text", b"subt", b"meta", b"sbtl", b"hint", b"auxv"]


def boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            return
        yield kind, pos + header, pos + size
        pos += size


def find(data, start, end, kind):
    return next(((s, e) for k, s, e in boxes(data, start, end) if k == kind), None)


def descriptor(data, pos):
    tag = data[pos]
    pos += 1
    size = 0
    for _ in range(4):
        b = data[pos]
        pos += 1
        size = (size << 7) | (b & 0x7F)
        if not b & 0x80:
            break
    return tag, pos, pos + size


def decoder_specific_info(esds):
    tag, pos, end = descriptor(esds, 4)
    if tag != 3:
        return None
    flags = esds[pos + 2]
    pos += 3
    if flags & 0x80:
        pos += 2
    if flags & 0x40:
        pos += 1 + esds[pos]
    if flags & 0x20:
        pos += 2
    tag, pos, end = descriptor(esds, pos)
    if tag != 4:
        return None
    tag, pos, end = descriptor(esds, pos + 13)
    return esds[pos:end] if tag == 5 else None


def first_sample(data, stbl):
    stsz = find(data, *stbl, b"stsz")
    stco = find(data, *stbl, b"stco")
    co64 = find(data, *stbl, b"co64")
    if not stsz or not (stco or co64):
        return b""
    size, count = struct.unpack(">II", data[stsz[0] + 4:stsz[0] + 12])
    if size == 0 and count:
        size = struct.unpack(">I", data[stsz[0] + 12:stsz[0] + 16])[0]
    if stco:
        offset = struct.unpack(">I", data[stco[0] + 8:stco[0] + 12])[0]
    else:
        offset = struct.unpack(">Q", data[co64[0] + 8:co64[0] + 16])[0]
    return data[offset:offset + min(size, 16384)]


def traks(data):
    moov = find(data, 0, len(data), b"moov")
    if not moov:
        return
    for kind, s, e in boxes(data, *moov):
        if kind != b"trak":
            continue
        mdia = find(data, s, e, b"mdia")
        hdlr = find(data, *mdia, b"hdlr")
        stbl = find(data, *find(data, *mdia, b"minf"), b"stbl")
        yield data[hdlr[0] + 8:hdlr[0] + 12], stbl


def main(fixtures, out):
    for name in ("codec_config", "sample_entry", "ttml"):
        os.makedirs(os.path.join(out, name), exist_ok=True)
    paths = []
    for root, _, files in os.walk(fixtures):
        paths += [os.path.join(root, f) for f in files if f.endswith((".mp4", ".mov"))]
    for path in sorted(paths):
        data = open(path, "rb").read()
        label = os.path.relpath(path, fixtures).replace("/", "_")
        for n, (handler, stbl) in enumerate(traks(data)):
            stsd = find(data, *stbl, b"stsd")
            version = data[stsd[0]]
            entries = data[stsd[0] + 8:stsd[1]]
            h = HANDLERS.index(handler) if handler in HANDLERS else 7
            with open(os.path.join(out, "sample_entry", f"{label}.{n}"), "wb") as f:
                f.write(bytes([h, version]) + entries)
            sample = first_sample(data, stbl)
            for kind, code in CODEC.items():
                at = entries.find(kind)
                if at < 4:
                    continue
                size = struct.unpack(">I", entries[at - 4:at])[0]
                record = entries[at + 4:at - 4 + size]
                if kind == b"esds":
                    record = decoder_specific_info(record)
                    if not record:
                        continue
                seed = bytes([code, len(record) >> 8, len(record) & 0xFF]) + record + sample
                with open(os.path.join(out, "codec_config", f"{label}.{n}.{kind.decode()}"), "wb") as f:
                    f.write(seed)
    ttml = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<tt xmlns="http://www.w3.org/ns/ttml" xmlns:tts="http://www.w3.org/ns/ttml#styling" '
            b'xmlns:ttp="http://www.w3.org/ns/ttml#parameter" ttp:frameRate="25" ttp:tickRate="10000000" '
            b'xml:lang="en"><head><styling><style xml:id="s1" tts:color="white"/></styling>'
            b'<layout><region xml:id="r1" tts:origin="10% 80%" tts:extent="80% 20%"/></layout></head>'
            b'<body><div><p begin="00:00:01.000" end="00:00:02:12" region="r1" style="s1">one<br/>'
            b'<span tts:fontStyle="italic">two</span></p><p begin="30000000t" dur="1.5s">three</p>'
            b'<p begin="4s" end="5000ms">&amp;four</p></div></body></tt>\n')
    image = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
             b'<tt xmlns="http://www.w3.org/ns/ttml" xmlns:smpte="http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt" '
             b'xmlns:ttm="http://www.w3.org/ns/ttml#metadata"><head><metadata><ttm:title>t</ttm:title>'
             b'<smpte:image xml:id="img0" imagetype="PNG" encoding="Base64">iVBORw0KGgo=</smpte:image>'
             b'</metadata></head><body><div><div begin="0.5s" end="1.5s" smpte:backgroundImage="#img0"/>'
             b'</div></body></tt>\n')
    for name, text in (("text.ttml", ttml), ("image.ttml", image), ("time", b"01:02:03.250\n")):
        with open(os.path.join(out, "ttml", name), "wb") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
