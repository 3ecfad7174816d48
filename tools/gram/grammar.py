"""The grammar container: eight named sub-blocks in one compressed, digest-checked image."""
from __future__ import annotations

import struct

from tools.train_kws import states
from tools.train_kws.lexicon import PHONES, SILENCE
from tools.zres import codec

KINDS = ("phone.syms", "pingy.syms", "phone.seq", "log2phy", "phy2state", "g2pmodel", "word.syms", "alpha.syms")
# Past the sample model's phones and silence the phone list holds one symbol that no word uses, so that
# silence is the last but one phone.
PHONE_LIST = list(PHONES) + [SILENCE, "eps"]


def lines(texts) -> bytes:
    return b"".join(t.encode() + b"\n" for t in texts)


def mapping(rows, element: str, width: int | None = None) -> bytes:
    """A mapping table: 16 bytes (the width first), then fixed rows or rows of their own length."""
    head = bytearray(16)
    out = bytearray()
    if width is not None:
        head[0] = width
        for row in rows:
            if len(row) != width:
                raise ValueError("a fixed-width row of another length")
            out += struct.pack(f"<{width}{element}", *row)
    else:
        for row in rows:
            if len(row) > 255:
                raise ValueError("a row of more than 255 elements")
            out += bytes([len(row)]) + struct.pack(f"<{len(row)}{element}", *row)
    return bytes(head) + bytes(out)


def container(blocks, substitute=()) -> bytes:
    """The stored grammar: blocks maps kind names to data; kinds in substitute are stored substituted."""
    body = bytearray()
    for name, data in blocks.items():
        stored = codec.substitute(data) if name in substitute else data
        body += codec.res_header(name.encode(), data, marker=b"encrypt" if name in substitute else b"NULL")
        body += stored + bytes(-len(stored) % 16)
    image = codec.res_header(b"GRAM", bytes(body), sub_blocks=len(blocks)) + bytes(body)
    return codec.compressed_block(image)


def g2p_block(payload: bytes) -> bytes:
    return codec.res_header(b"g2pmodel", payload) + payload


def triphone_index(l, m, r, phone_count, language_type=0):
    base = phone_count + 1 if language_type in (0, 7) else phone_count
    return ((base - 2) * l + m) * (base - 1) + r


def english(pronunciations, g2p_payload: bytes) -> bytes:
    """The grammar of the sample model: words straight into the syllable list with their phones, every
    phone on its three states, and a monophone triphone table (a triphone is its centre phone)."""
    index = {p: i for i, p in enumerate(PHONE_LIST)}
    sil = index[SILENCE]
    p = len(PHONE_LIST)
    keys, rows = [SILENCE], [[sil]]
    for word in sorted(pronunciations):
        if word == SILENCE:  # the syllable list's silence: a word of that spelling would be read inside it
            continue
        for pron in pronunciations[word]:
            keys.append(word)
            rows.append([index[x] for x in pron])
    centres = p - 1  # left and centre phones run below p - 1, right ones below p
    log2phy = [[m] for l in range(centres) for m in range(centres) for r in range(p)]
    assert triphone_index(centres - 1, centres - 1, p - 1, p) == len(log2phy) - 1
    phy2state = [states.phone_states(ph) * (3 if ph == SILENCE else 1) for ph in PHONE_LIST[:centres]]
    blocks = {
        "phone.syms": lines(PHONE_LIST),
        "pingy.syms": lines(keys),
        "phone.seq": mapping(rows, "B"),
        "log2phy": mapping(log2phy, "h", 1),
        "phy2state": mapping(phy2state, "h", 3),
        "g2pmodel": g2p_block(g2p_payload),
        "word.syms": b"",
        "alpha.syms": b"",
    }
    return container(blocks)
