"""Writes and inspects network model blobs of the front engine's runtime.

A blob is: uint32 N, N bytes of JSON graph, uint32 M, M bytes of parameter records. A record is a 64-byte
zero-padded name, int32 element size (1: int8, 2: int16, 4: float32 or int32 codes), int32 ndim (1..4),
int32 dims[4] (unused ones 0), then the values, little-endian.

Graph attributes are typed by how they are written: arrays of integers are shapes ("group": [16]), numbers
with a fraction are floats (-8.0; an integer such as 0 is not read), true/false are flags, texts are texts.

    python3 -m tools.nnblob carried --out DIR   # pass-through models of the two carried graphs
    python3 -m tools.nnblob inspect resources/carried/mlp_aes.blob
"""

from __future__ import annotations

import argparse
import array
import json
import os
import random
import struct
import sys
from dataclasses import dataclass, field

NAME_BYTES = 64
TYPECODES = {1: "b", 2: "h", 4: "f"}  # int32 codes are written through "i"


@dataclass
class Record:
    name: str
    shape: tuple[int, ...]
    kind: str  # "int8", "int16", "float32" or "int32"
    values: list = field(default_factory=list)

    def element_size(self) -> int:
        return {"int8": 1, "int16": 2, "float32": 4, "int32": 4}[self.kind]

    def count(self) -> int:
        n = 1
        for d in self.shape:
            n *= d
        return n

    def pack(self) -> bytes:
        name = self.name.encode()
        if len(name) >= NAME_BYTES:
            raise ValueError(f"record name too long: {self.name}")
        if not 1 <= len(self.shape) <= 4:
            raise ValueError(f"{self.name}: 1 to 4 dimensions")
        values = self.values if self.values else [0] * self.count()
        if len(values) != self.count():
            raise ValueError(f"{self.name}: {len(values)} values for shape {self.shape}")
        dims = list(self.shape) + [0] * (4 - len(self.shape))
        head = name.ljust(NAME_BYTES, b"\0") + struct.pack("<6i", self.element_size(), len(self.shape), *dims)
        code = {"int8": "b", "int16": "h", "float32": "f", "int32": "i"}[self.kind]
        data = array.array(code, values)
        if sys.byteorder != "little":
            data.byteswap()
        return head + data.tobytes()


def write_blob(graph: dict, records: list[Record]) -> bytes:
    """The blob of a graph (a dict with "nodes") and its records."""
    text = json.dumps(graph, separators=(",", ":")).encode()
    body = b"".join(r.pack() for r in records)
    return struct.pack("<I", len(text)) + text + struct.pack("<I", len(body)) + body


def read_blob(blob: bytes) -> tuple[dict, list[Record]]:
    """Parses a blob back into its graph and records (raises ValueError on a malformed blob)."""
    if len(blob) < 4:
        raise ValueError("truncated")
    (n,) = struct.unpack_from("<I", blob, 0)
    if 8 + n > len(blob):
        raise ValueError("truncated graph")
    graph = json.loads(blob[4 : 4 + n])
    (m,) = struct.unpack_from("<I", blob, 4 + n)
    if 8 + n + m != len(blob):
        raise ValueError("record block length does not match the blob")
    records, pos, end = [], 8 + n, 8 + n + m
    while pos < end:
        if pos + 88 > end:
            raise ValueError("truncated record header")
        name = blob[pos : pos + NAME_BYTES].split(b"\0", 1)[0].decode()
        size, ndim, *dims = struct.unpack_from("<6i", blob, pos + NAME_BYTES)
        if size not in TYPECODES or not 1 <= ndim <= 4:
            raise ValueError(f"bad record {name}")
        shape = tuple(dims[:ndim])
        count = 1
        for d in shape:
            count *= d
        length = count * size
        if pos + 88 + length > end:
            raise ValueError(f"truncated record {name}")
        data = array.array(TYPECODES[size])
        data.frombytes(blob[pos + 88 : pos + 88 + length])
        kind = {1: "int8", 2: "int16", 4: "float32"}[size]
        records.append(Record(name, shape, kind, list(data)))
        pos += 88 + length
    return graph, records


# ---- the two carried graphs ----

CLIP_SYM = {"min": -8.0, "max": 7.9375}
CLIP_POS = {"min": 0.0, "max": 7.9375}


class GraphBuilder:
    def __init__(self):
        self.nodes: list[dict] = []

    def add(self, op: str, name: str, inputs: list[int], **attrs) -> int:
        node = {"op": op, "name": name, "inputs": inputs}
        if attrs:
            node["attrs"] = attrs
        self.nodes.append(node)
        return len(self.nodes) - 1


@dataclass
class LayerSpec:
    """A parameterised layer: FC (weight [out, in per group], optional bias), FSMN or BatchNorm."""

    kind: str
    name: str
    shape: tuple[int, ...]
    bias: bool = False


def carried_graph(model: str) -> tuple[dict, list[LayerSpec], int]:
    """Graph, layers and feature count of the carried echo-suppression ("aes") or partition ("pt6") model."""
    aes = model == "aes"
    width = 256 if aes else 512
    g1 = 8 if aes else 24
    features = 256 if aes else 768
    b = GraphBuilder()
    layers: list[LayerSpec] = []

    def fc(name, src, group, out, inner, bias):
        layers.append(LayerSpec("fc", name, (out, inner), bias))
        return b.add("FC", name, [src], group=[group])

    d1 = b.add("null", "data1", [])
    d2 = b.add("null", "data2", [])
    first = (512, 32) if aes else (1536, 32)
    layers.append(LayerSpec("fc", "Block1_dnn1", first, True))
    n2 = b.add("FC", "Block1_dnn1", [d1], group=[g1])
    n3 = b.add("Relu", "relu", [n2])
    n4 = b.add("FC", "Block1_dnn1", [d2], group=[g1])
    n5 = b.add("Relu", "relu", [n4])
    n6 = b.add("Concat", "concat", [n3, n5], axis=[1])
    x = b.add("Clip", "clip", [n6], **CLIP_SYM)
    fsmn1 = None
    for blk in (1, 2, 3):
        p = f"Block{blk}"
        if blk == 1:
            x = fc(f"{p}_P1", x, 16, width, 64 if aes else 192, not aes)
            x = b.add("Clip", "clip", [x], **CLIP_SYM)
        else:
            x = fc(f"{p}_dnn1", x, 16, 1024 if aes else 512, 16 if aes else 32, True)
            x = b.add("Clip", "clip", [x], **CLIP_POS)
            x = fc(f"{p}_P1", x, 16, width, 64 if aes else 32, not aes)
            x = b.add("Clip", "clip", [x], **CLIP_SYM)
        x = fc(f"{p}_cross", x, 1, width, width, False)
        x = b.add("Clip", "clip", [x], **CLIP_SYM)
        taps = 23 if (blk == 3 and not aes) else 21
        layers.append(LayerSpec("fsmn", f"{p}_gcnn1", (width, 1, 1, taps)))
        x = b.add("FSMN", f"{p}_gcnn1", [x] if blk < 3 else [x, fsmn1])
        if blk == 1:
            fsmn1 = x
        layers.append(LayerSpec("bn", f"{p}_gcnn1_add_bn", (width,)))
        x = b.add("BatchNorm", f"{p}_gcnn1_add_bn", [x])
        x = b.add("Clip", "clip", [x], **CLIP_SYM)
    trunk = x
    heads = [("G3_MSE_dnn1", "G3_MSE_dnn2", "G3_cnn_out", 4, 256, "sigmoid_1")] if aes else [
        (f"G3_MSE_dnn1_S{s}", f"G3_MSE_dnn2_S{s}", f"G3_MSE_out_S{s}", 8, 128, f"sigmoid_{s}") for s in range(1, 8)
    ]
    for h1, h2, h3, group, outs, sig in heads:
        y = fc(h1, trunk, group, 512, 64, True)
        y = b.add("Clip", "clip", [y], **CLIP_POS)
        y = fc(h2, y, 4, 512, 128, True)
        y = b.add("Clip", "clip", [y], **CLIP_POS)
        y = fc(h3, y, 1, outs, 512, True)
        b.add("Sigmoid", sig, [y])
    info = {
        "aes_lowf_repeat_len": 0, "aes_lowf_set_zero_len": 0, "aes_mask_sqrt_num": 0, "aes_mean_lasty": 0,
        "mask_floor_num": 0, "td_lowf_set_zero_len": 0, "td_delay": 0, "quan_type": 0,
    }
    graph = {"model_info": info, "nodes": b.nodes, "attrs": {"mxnet_version": ["int", 1000]}}
    return graph, layers, features


# Scales of the placeholder layers: inputs and outputs in [-8, 7.9375] at 1/16, weights at 1/64.
SCALE_X, SCALE_W, SCALE_O, SCALE_Z = 16.0, 64.0, 16.0, 16.0
OUTPUT_BIAS = 8.0  # pre-sigmoid value of the head outputs: every mask and gain near 1


def placeholder_records(layers: list[LayerSpec], features: int, rng: random.Random, amplitude: int) -> list[Record]:
    """Records of the graph. amplitude 0 gives the pass-through placeholder (zero weights, output bias +8);
    a positive amplitude gives seeded weights in [-amplitude, amplitude] for tests and warm starts."""
    records: list[Record] = []
    head_outputs = {l.name for l in layers if l.name.startswith(("G3_cnn_out", "G3_MSE_out_S"))}

    def scales(name):
        for s, v in (("scale_x", SCALE_X), ("scale_w", SCALE_W), ("scale_o", SCALE_O), ("scale_z", SCALE_Z)):
            records.append(Record(f"{name}.{s}", (1,), "float32", [v]))

    def codes(count):
        return [rng.randint(-amplitude, amplitude) for _ in range(count)] if amplitude else [0] * count

    for layer in layers:
        if layer.kind == "fc":
            out, inner = layer.shape
            scales(layer.name)
            records.append(Record(f"{layer.name}.weight", (out, inner, 1, 1), "int8", codes(out * inner)))
            if layer.bias:
                level = OUTPUT_BIAS if layer.name in head_outputs else 0.0
                code = int(round(level * SCALE_X * SCALE_W))
                records.append(Record(f"{layer.name}.bias", (out,), "int32", [code] * out))
        elif layer.kind == "fsmn":
            scales(layer.name)
            count = layer.shape[0] * layer.shape[3]
            records.append(Record(f"{layer.name}.weight", layer.shape, "int8", codes(count)))
        else:
            n = layer.shape[0]
            for part, value in (("weight", 1.0), ("bias", 0.0), ("running_mean", 0.0), ("running_var", 1.0)):
                records.append(Record(f"{layer.name}.{part}", (n,), "float32", [value] * n))
    records.append(Record("mean", (features,), "float32", [0.0] * features))
    records.append(Record("std", (features,), "float32", [1.0] * features))
    return records


def carried_blob(model: str, seed: int, amplitude: int = 0) -> bytes:
    graph, layers, features = carried_graph(model)
    return write_blob(graph, placeholder_records(layers, features, random.Random(seed), amplitude))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tools.nnblob", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    carried = sub.add_parser("carried", help="write pass-through (or seeded) models of the two carried graphs")
    carried.add_argument("--out", required=True, help="output folder (resources/carried holds the trained models)")
    carried.add_argument("--seed", type=int, default=1, help="seed of the weights (amplitude > 0)")
    carried.add_argument("--amplitude", type=int, default=0,
                         help="weights in [-A, A]; 0 (default) writes the pass-through placeholders")
    inspect = sub.add_parser("inspect", help="list the graph and records of a blob")
    inspect.add_argument("blob")
    args = parser.parse_args(argv)

    if args.command == "carried":
        os.makedirs(args.out, exist_ok=True)
        for model in ("aes", "pt6"):
            path = os.path.join(args.out, f"mlp_{model}.blob")
            blob = carried_blob(model, args.seed, args.amplitude)
            with open(path + ".tmp", "wb") as f:
                f.write(blob)
            os.replace(path + ".tmp", path)
            print(f"{path}: {len(blob)} bytes")
        return 0
    with open(args.blob, "rb") as f:
        graph, records = read_blob(f.read())
    nodes = graph.get("nodes", [])
    print(f"{len(nodes)} nodes, {len(records)} records")
    for i, node in enumerate(nodes):
        print(f"  {i:3d} {node['op']:10s} {node.get('name', ''):24s} {node.get('inputs', [])} {node.get('attrs', {})}")
    for r in records:
        print(f"  {r.name:40s} {r.kind:8s} {list(r.shape)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
