#!/usr/bin/env python3
"""Writes the seed inputs of the sound-file fuzzer into the directory given:
a few small valid WAV files in the formats Play meets, and broken ones
(cut short, sizes that lie, impossible formats, a format chunk too small)."""
import math
import os
import struct
import sys


def chunk(tag, body):
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def wav(fmt_body, data, extra=b"", riff_size=None):
    body = b"WAVE" + chunk(b"fmt ", fmt_body) + extra + chunk(b"data", data)
    size = len(body) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + body


def fmt(tag=1, channels=1, rate=16000, bits=16, extra=b""):
    align = channels * bits // 8
    return struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra


def tone(frames, channels=1, bits=16, rate=16000):
    out = bytearray()
    for i in range(frames):
        v = math.sin(2 * math.pi * 440 * i / rate)
        for _ in range(channels):
            if bits == 8:
                out += struct.pack("<B", int(128 + 100 * v))
            elif bits == 16:
                out += struct.pack("<h", int(16000 * v))
            elif bits == 24:
                out += struct.pack("<i", int(4000000 * v))[:3]
            elif bits == 32:
                out += struct.pack("<f", 0.5 * v)
    return bytes(out)


def seeds():
    pcm16 = tone(400)
    good = wav(fmt(), pcm16)
    yield "pcm16-mono-16k.wav", good
    yield "pcm16-stereo-44k.wav", wav(fmt(channels=2, rate=44100), tone(300, 2, rate=44100))
    yield "pcm8.wav", wav(fmt(bits=8, rate=8000), tone(200, bits=8, rate=8000))
    yield "pcm24.wav", wav(fmt(bits=24), tone(200, bits=24))
    yield "float32.wav", wav(fmt(tag=3, bits=32), tone(200, bits=32))
    yield "with-list-chunk.wav", wav(fmt(), pcm16[:400], extra=chunk(b"LIST", b"INFOISFT\4\0\0\0abc\0"))
    yield "odd-data.wav", wav(fmt(), pcm16[:101])
    # Broken.
    yield "empty.wav", b""
    yield "riff-only.wav", good[:12]
    yield "header-cut.wav", good[:30]
    yield "header-only.wav", good[:44]
    yield "audio-cut.wav", good[:44 + 301]
    yield "data-size-lies.wav", good[:40] + struct.pack("<I", 0xFFFFFFF0) + pcm16[:200]
    yield "riff-size-lies.wav", wav(fmt(), pcm16[:200], riff_size=0xFFFFFFFF)
    yield "no-data-chunk.wav", b"RIFF" + struct.pack("<I", 28) + b"WAVE" + chunk(b"fmt ", fmt())
    yield "fmt-too-small.wav", wav(fmt()[:8], pcm16[:200])
    yield "zero-channels.wav", wav(fmt(channels=0), pcm16[:200])
    yield "65535-channels.wav", wav(struct.pack("<HHIIHH", 1, 65535, 16000, 32000, 2, 16), pcm16[:200])
    yield "rate-zero.wav", wav(fmt(rate=0), pcm16[:200])
    yield "bits-zero.wav", wav(struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 0), pcm16[:200])
    yield "unknown-format-tag.wav", wav(fmt(tag=0x1234), pcm16[:200])
    yield "extensible-cut.wav", wav(fmt(tag=0xFFFE, extra=struct.pack("<H", 22) + b"\1\0"), pcm16[:200])
    yield "garbage.bin", bytes((i * 7919 + 13) % 251 for i in range(600))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
