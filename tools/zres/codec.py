"""The byte-level pieces that the resource formats share: substitution tables, digest, CRC, the
descrambler, the container header and raw Snappy blocks."""
from __future__ import annotations

import hashlib
import struct

DEFAULT_PASSWORD = b"qel24vuv06"
MAKER_TAG = b"morvane"

# A stored byte b reads as DECRYPT[b]; writers store ENCRYPT[b].
DECRYPT = bytes((b * 167 + 89) & 0xFF for b in range(256))
ENCRYPT = bytes(DECRYPT.index(b) for b in range(256))


def substitute(data: bytes) -> bytes:
    """The stored form of plain bytes."""
    return data.translate(ENCRYPT)


def unsubstitute(data: bytes) -> bytes:
    return data.translate(DECRYPT)


def md5_hex(data: bytes) -> bytes:
    return hashlib.md5(data).hexdigest().encode()


def crc16(data: bytes) -> int:
    """CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def scramble(data: bytes, password: bytes = DEFAULT_PASSWORD) -> bytes:
    """XOR with a xorshift64* stream seeded by the FNV-1a hash of the password; its own inverse."""
    if not 8 <= len(password) <= 32:
        raise ValueError("the resource password has 8 to 32 characters")
    mask = (1 << 64) - 1
    state = 0xCBF29CE484222325
    for ch in password:
        state = ((state ^ ch) * 0x100000001B3) & mask
    state = state or 0x9E3779B97F4A7C15
    out = bytearray(data)
    word = 0
    for i in range(len(out)):
        if i % 8 == 0:
            state ^= state >> 12
            state = (state ^ (state << 25)) & mask
            state ^= state >> 27
            word = (state * 0x2545F4914F6CDD1D) & mask
        out[i] ^= (word >> (8 * (i % 8))) & 0xFF
    return bytes(out)


def res_header(name: bytes, data: bytes, sub_blocks: int = 0, marker: bytes = b"NULL") -> bytes:
    """The 128-byte container header of a block of data."""
    return struct.pack("<HH32sHHI16sH32sHQ8sQQ", 1, 128, name, 1000, 3, 0, MAKER_TAG, sub_blocks,
                       md5_hex(data), 0, len(data), marker, 128, 0)


def snappy_literal(data: bytes) -> bytes:
    """Raw Snappy data that holds the bytes as literals (valid for every Snappy reader)."""
    out = bytearray()
    n = len(data)
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            break
    for start in range(0, len(data), 65536):
        chunk = data[start:start + 65536]
        out += bytes([61 << 2]) + struct.pack("<H", len(chunk) - 1) + chunk
    return bytes(out)


def compressed_block(data: bytes) -> bytes:
    """uint32 total length (these 4 bytes included), then raw Snappy data."""
    raw = snappy_literal(data)
    return struct.pack("<I", len(raw) + 4) + raw
