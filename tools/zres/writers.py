"""The resource writers: filler, keyword and convolutional model resources."""
from __future__ import annotations

import struct
from dataclasses import dataclass

from tools.zres import codec

# Element type names of model variables, by numpy dtype name.
TYPE_NAMES = {"float64": "double", "float32": "float", "int32": "int", "int16": "short", "uint16": "ushort",
              "uint8": "uchar", "int8": "char"}
CNN_KINDS = ("MLP_RES_CNN_FLOAT", "MLP_RES_CNN_SHUFFLE_FLOAT", "MLP_RES_CNN_SHUFFLE_FLOAT_V2", "MLP_RES_CNN_FIX",
             "MLP_RES_CNN_FIX_V2")
V3CNN_HEADER = 25688
V3CNN_SLOTS = 256


def filler(text: str, password: bytes = codec.DEFAULT_PASSWORD) -> bytes:
    """A "ZUV_FILLER" resource from its lines ("ids,weight,name"), scrambled."""
    body = codec.substitute(text.encode())
    head = bytearray(84)
    head[0:7] = codec.MAKER_TAG
    head[20:52] = codec.md5_hex(body)
    return codec.scramble(bytes(head) + body, password)


def keyword_line(states, keyword: str, ident: int, cm: int = 0, pass2cm: int = 0, absorb: bool = False,
                 sub_cm=()) -> str:
    """One new-form keyword line with its CRC. states: ids, -1 after each word, -2 at boundaries."""
    body = " ".join(str(s) for s in states) + " "
    body += f',"CM":{cm}'
    if sub_cm:
        body += ',"subCM":' + "".join(f"{w} {t};" for w, t in sub_cm)
    if pass2cm:
        body += f',"Pass2CM":{pass2cm}'
    body += f',"Keyword":{keyword},"ID":{ident},"bAbsord": {1 if absorb else 0}'
    return with_crc(body)


def with_crc(body: str) -> str:
    """Appends the CRC field to a new-form line that has none."""
    return body + f',"CRC":{codec.crc16(body.encode())}'


def keyword(text: str) -> bytes:
    """A "ZUV_KEYWORD" resource: the substituted text and its substituted digest."""
    stored = codec.substitute(text.encode())
    return stored + codec.substitute(codec.md5_hex(stored))


@dataclass
class Variable:
    """A model variable: run_count runs of run_length elements of one element type."""
    name: str
    type_name: str
    run_length: int
    run_count: int
    data: bytes


def variable(name: str, array) -> Variable:
    """A variable from a numpy array: 1-D arrays are one element per run, 2-D arrays (runs, length)."""
    type_name = TYPE_NAMES[str(array.dtype)]
    if array.ndim == 1:
        run_length, run_count = 1, array.shape[0]
    elif array.ndim == 2:
        run_count, run_length = array.shape
    else:
        raise ValueError(f"{name}: variables are 1-D or 2-D")
    return Variable(name, type_name, run_length, run_count, array.astype(array.dtype.newbyteorder("<")).tobytes())


def variable_table(kind: str, variables) -> bytes:
    """The ENN_PARAM block: the 25688-byte variable table, then the elements."""
    if kind not in CNN_KINDS:
        raise ValueError(f"unknown model kind {kind}")
    if len(variables) > V3CNN_SLOTS:
        raise ValueError(f"at most {V3CNN_SLOTS} variables")
    head = _variable_head(V3CNN_HEADER, V3CNN_SLOTS, kind, variables)
    return bytes(head) + b"".join(v.data for v in variables)


def _variable_head(size: int, slots: int, kind: str, variables) -> bytearray:
    """The part both variable tables share: the kind at 16, the count at 48, then from 84 the run lengths,
    run counts (int32), names (64 bytes) and type names (8 bytes), each array `slots` long."""
    head = bytearray(size)
    head[16:16 + len(kind)] = kind.encode()
    struct.pack_into("<i", head, 48, len(variables))
    counts, names = 84 + 4 * slots, 84 + 8 * slots
    types = names + 64 * slots
    for i, v in enumerate(variables):
        if len(v.name) > 63 or len(v.type_name) > 7:
            raise ValueError(f"{v.name}: name or type too long")
        struct.pack_into("<i", head, 84 + 4 * i, v.run_length)
        struct.pack_into("<i", head, counts + 4 * i, v.run_count)
        head[names + 64 * i:names + 64 * i + len(v.name)] = v.name.encode()
        head[types + 8 * i:types + 8 * i + len(v.type_name)] = v.type_name.encode()
    return head


def model_unpacked(kind: str, variables, layer_text: str, substitute: bool = True) -> bytes:
    """The unpacked model: 84-byte model header, container header, sub-blocks ENN_PARAM and ENN_MODEL."""
    param = variable_table(kind, variables)
    model = layer_text.encode()
    blocks = codec.res_header(b"ENN_PARAM", param) + param + codec.res_header(b"ENN_MODEL", model) + model
    if substitute:
        blocks = codec.substitute(blocks)
    container = codec.res_header(b"MLP_ENN", blocks, sub_blocks=2, marker=b"ENCRYPT" if substitute else b"NULL")
    tail = container + blocks
    head = bytearray(84)
    head[0:7] = codec.MAKER_TAG
    head[10:17] = b"MLP_ENN"
    head[20:52] = codec.md5_hex(tail)
    return bytes(head) + tail


def package(unpacked: bytes, password: bytes = codec.DEFAULT_PASSWORD) -> bytes:
    """The stored model resource: compressed, then scrambled."""
    return codec.scramble(codec.compressed_block(unpacked), password)


def model(kind: str, variables, layer_text: str, password: bytes = codec.DEFAULT_PASSWORD) -> bytes:
    return package(model_unpacked(kind, variables, layer_text), password)


PACKAGE_VERSION = "v3.17.7.0"  # the wake-up engine refuses a package whose first three characters differ


def resource_package(blocks, version: str = PACKAGE_VERSION) -> bytes:
    """A wake-up resource package: 32 bytes, the version text (16 bytes), the block count, one record a
    block (4 bytes, type name in 16 bytes, size, offset), then the blocks. blocks: (type, bytes) pairs."""
    head = bytearray(52 + 28 * len(blocks))
    encoded = version.encode()[:16]
    head[32:32 + len(encoded)] = encoded
    struct.pack_into("<i", head, 48, len(blocks))
    data = bytearray()
    for k, (kind, block) in enumerate(blocks):
        record = 52 + 28 * k
        name = kind.encode()
        if len(name) > 16:
            raise ValueError(f"{kind}: type names have at most 16 bytes")
        head[record + 4:record + 4 + len(name)] = name
        struct.pack_into("<ii", head, record + 20, len(block), len(head) + len(data))
        data += block
    package = bytes(head) + bytes(data)
    return package + bytes(max(0, 80 * len(blocks) - len(package)))


V5_HEADER = 50264
V5_SLOTS = 512
V5_PARAMS = 32


def speaker_table(kind: str, variables, params: dict) -> bytes:
    """A speaker sub-network's variable table (50264 bytes, 512 variables, 32 text parameters), then the
    elements."""
    if len(variables) > V5_SLOTS or len(params) > V5_PARAMS:
        raise ValueError(f"at most {V5_SLOTS} variables and {V5_PARAMS} parameters")
    head = _variable_head(V5_HEADER, V5_SLOTS, kind, variables)
    _text_params(head, 45140, params)
    return bytes(head) + b"".join(v.data for v in variables)


def _text_params(head: bytearray, at: int, params: dict) -> None:
    """The text parameters of a table: their count at `at`, then 32 names and 32 values of 16 bytes."""
    struct.pack_into("<i", head, at, len(params))
    for j, (k, value) in enumerate(params.items()):
        k, value = k.encode(), str(value).encode()
        if len(k) > 15 or len(value) > 15:
            raise ValueError(f"parameter {k!r}: name and value have at most 15 bytes")
        head[at + 4 + 16 * j:at + 4 + 16 * j + len(k)] = k
        head[at + 516 + 16 * j:at + 516 + 16 * j + len(value)] = value


def speaker_trailer(pool_layers, pool_pairs, concat_layers=()) -> bytes:
    """96 int32: the layers a pooling follows, their (frame, band) strides, and the layers whose output is
    joined with their unit's input (the 64-band form chains its input channels through them)."""
    a = list(pool_layers) + [-1] * (32 - len(pool_layers))
    b = [x for p in pool_pairs for x in p] + [-1] * (32 - 2 * len(pool_pairs))
    c = list(concat_layers) + [-1] * (32 - len(concat_layers))
    return struct.pack("<96i", *a, *b, *c)


def speaker_model(container: str, subnets, model_type: str) -> bytes:
    """A stored speaker-network resource ("ZUV_VPR_MLP", "ZUV_GENDER_MLP", "ZUV_CNN_AGE") of 8-bit
    ShuffleNet sub-networks. subnets: (variables, params, trailer) each."""
    blocks = b""
    for variables, params, trailer in subnets:
        data = speaker_table("MLP_RES_SHUFFLE_FIX", variables, params) + trailer
        blocks += codec.res_header(b"SUBNET", data) + data
    inner = codec.res_header(container.encode(), blocks, sub_blocks=len(subnets)) + blocks
    tail = codec.res_header(b"VPR_NET", inner) + inner
    head = bytearray(84)
    head[0:7] = codec.MAKER_TAG
    head[10:10 + len(model_type[:10])] = model_type[:10].encode()
    head[20:52] = codec.md5_hex(tail)
    return package(bytes(head) + tail)


V3_HEADER = 13400
V3_SLOTS = 128
V3_PARAMS = 32
CONFIDENCE_KINDS = ("MLP_RES_DNN_DECCONFIDENCE", "MLP_RES_DNN_DECCONFIDENCE_FIX")


def confidence_table(kind: str, variables, params: dict, fixed=None) -> bytes:
    """A confidence network's variable table (13400 bytes, 128 variables, their fixed-point pairs at 11348
    and 11860, 32 text parameters at 12372), then the elements. fixed: the pair of a variable by name,
    (0, 0) for the others."""
    if kind not in CONFIDENCE_KINDS:
        raise ValueError(f"unknown confidence network kind {kind}")
    if len(variables) > V3_SLOTS or len(params) > V3_PARAMS:
        raise ValueError(f"at most {V3_SLOTS} variables and {V3_PARAMS} parameters")
    head = _variable_head(V3_HEADER, V3_SLOTS, kind, variables)
    for i, v in enumerate(variables):
        first, second = (fixed or {}).get(v.name, (0, 0))
        struct.pack_into("<i", head, 11348 + 4 * i, first)
        struct.pack_into("<i", head, 11860 + 4 * i, second)
    _text_params(head, 12372, params)
    return bytes(head) + b"".join(v.data for v in variables)


def confidence_keyword(keyword_resource: bytes, kind: str, variables, params: dict, fixed=None,
                       encrypt: bool = True) -> bytes:
    """A "ZUV_KEYWORD" resource with a decoding-confidence network: the container
    "ZUV_KEYWORD_WITH_DECCONFIDENCE" of a "KEYWORD" block (a keyword resource as `keyword` writes it) and
    a "DNN_MODEL" block (maker tag, digest of bytes 84.., header and the network's table). With `encrypt`
    the table and the container body are stored substituted and marked "ENCRYPT"."""
    marker = b"ENCRYPT" if encrypt else b"NULL"
    table = confidence_table(kind, variables, params, fixed)
    if encrypt:
        table = codec.substitute(table)
    tail = codec.res_header(b"NULL", table, marker=marker) + table
    head = bytearray(84)
    head[0:7] = codec.MAKER_TAG
    head[20:52] = codec.md5_hex(tail)
    model = bytes(head) + tail
    body = (codec.res_header(b"KEYWORD", keyword_resource) + keyword_resource +
            codec.res_header(b"DNN_MODEL", model) + model)
    if encrypt:
        body = codec.substitute(body)
    return codec.res_header(b"ZUV_KEYWORD_WITH_DECCONFIDENCE", body, marker=marker) + body
