"""Exports a trained keyword network as the engine's 8-bit acoustic model, with its filler and keyword.

    /usr/bin/python3 -m tools.train_kws.export --checkpoint CACHE_DIR/best.pt --out OUT_DIR

writes OUT_DIR/wake.pkg (the model, the filler and the keyword "computer" in one package) and prints what
the 8-bit arithmetic cost: the fraction bits of every record and the weights that had to be scaled or
clipped. The record layout is the one the engine's unit executor runs (docs/formats.md):

    0 entry | 1-4 down | 5-8 split x2 | 9-12 down | 13-14 split | 15-18 two-stage split | 19-20 split |
    21-24 down | 25-28 split x2 | 29-32 two-stage | 33-36 split x2 | 37-40 two-stage | 41-50 split x5 |
    51-54 down | 55-56 split | 57 collapse | 58 transposed | 59 states | 60-62 multitask head

Arithmetic: activations carry 4 fraction bits in 8 bits; the normalised input 10 in 16 bits
(var = 512 / sigma on features with 14 fraction bits); each record's weights get as many fraction bits as
their range allows, the pointwise ones no more than keep every 16-bit sum of 8 products exact (the sum of
|w| over 8 inputs at most 255); the states record totals 10 fraction bits, so that the engine's softmax
gives 256 ln(posterior) and `pri` = -1024 ln(prior) turns it into 256 ln(posterior / prior). Every bias
holds half a step, so that the truncating shifts round.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import struct
import sys

import numpy as np

from tools.zres import codec, writers

INPUT_BITS = 10  # the normalised input: (x - mean) * var >> 13 with x in Q14 and var = 512 / sigma
FEATURE_BITS = 14
ACT_BITS = 4
SCORE_BITS = 10
ACT_LOW, ACT_HIGH = -128 / 2 ** ACT_BITS, 127 / 2 ** ACT_BITS  # the 8-bit activations' range
RECORDS = 60
HEAD_RECORDS = 63
LOOK_AHEAD = (1, 3, 9, 11, 21, 23, 33, 35)
DOUBLE_UNITS = (1, 4, 8, 20)
TWO_STAGE_UNITS = (6, 11, 14)
UNITS = 22  # the entry and 21 units; the exit follows
PRIOR_FLOOR = 1e-5
BLOCK_RULE = "bits"  # "bits": fewer fraction bits for a record whose blocks would wrap; "scale": scale those blocks
MODEL_KIND = "MLP_RES_CNN_FIX_V2"


def unit_records():
    """(unit kind, first record, record count) of units 1..21."""
    out, k = [], 1
    for u in range(1, UNITS):
        kind = "down" if u in DOUBLE_UNITS else "twice" if u in TWO_STAGE_UNITS else "split"
        n = 2 if kind == "split" else 4
        out.append((kind, k, n))
        k += n
    assert k == 57
    return out


def record_kinds(head):
    kinds = ["entry"] + [""] * 56
    for kind, first, n in unit_records():
        for i in range(n):
            kinds[first + i] = "dw" if i % 2 == 0 else "pw"
    kinds += ["exit", "deconv", "scores"]
    if head:
        kinds += ["pw", "pw", "scores"]
    return kinds


def raised(n):
    """The loader's width of the states records: the next multiple of 8 above n."""
    return (n + 8) & ~7


def shuffle_table(total):
    """Slot of each pre-shuffle channel under the network's two-group channel shuffle."""
    half = total // 2
    return np.array([2 * (j % half) + j // half for j in range(total)], dtype=np.int16)


@dataclasses.dataclass
class FloatRecord:
    """One weighted record with its BatchNorm folded in. weight layouts: entry/dw [out, 3, 3] (time,
    band); pw/scores [out, in]; exit [out, in, cols]; deconv [in, out, 8]."""
    kind: str
    weight: np.ndarray
    bias: np.ndarray
    stride: tuple = (1, 1)  # (time, band)


@dataclasses.dataclass
class FloatModel:
    mean: np.ndarray  # per band, nats
    std: np.ndarray
    records: list
    priors: np.ndarray

    @property
    def states(self):
        return self.records[59].weight.shape[0]

    @property
    def head(self):
        return len(self.records) == HEAD_RECORDS


def convolutions(net):
    """A KeywordNet-shaped torch network's convolutions in order, and the BatchNorm that follows each
    (by the convolution's id) where one does."""
    from torch import nn

    convs, norms, last = [], {}, None
    for m in net.modules():
        if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d)):
            convs.append(m)
            last = m
        elif isinstance(m, nn.BatchNorm2d):
            norms[id(last)] = m
    return convs, norms


def records_from_net(net):
    """The float records of a KeywordNet-shaped torch network, BatchNorm folded."""
    import torch
    from torch import nn

    convs, norms = convolutions(net)
    if len(convs) not in (RECORDS, HEAD_RECORDS):
        raise ValueError(f"{len(convs)} convolutions; the executor runs {RECORDS} or {HEAD_RECORDS}")
    kinds = record_kinds(len(convs) == HEAD_RECORDS)
    records = []
    with torch.no_grad():
        for k, (conv, kind) in enumerate(zip(convs, kinds)):
            w = conv.weight.detach().double().numpy()
            out_axis = 1 if isinstance(conv, nn.ConvTranspose2d) else 0
            out = w.shape[out_axis]
            b = conv.bias.detach().double().numpy() if conv.bias is not None else np.zeros(out)
            bn = norms.get(id(conv))
            if bn is not None:
                scale = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).double().numpy()
                b = bn.bias.double().numpy() + (b - bn.running_mean.double().numpy()) * scale
                w = w * (scale[None, :, None, None] if out_axis == 1 else scale[:, None, None, None])
            if kind in ("entry", "dw"):
                weight = w[:, 0]
            elif kind in ("pw", "scores"):
                weight = w[:, :, 0, 0]
            elif kind == "exit":
                weight = w[:, :, 0, :]
            else:
                weight = w[:, :, :, 0]
            records.append(FloatRecord(kind, weight, b, tuple(conv.stride)))
    return records


def float_model(net, priors):
    return FloatModel(net.mean.double().numpy(), net.std.double().numpy(), records_from_net(net),
                      np.asarray(priors, dtype=np.float64))


# ---- 8-bit records ----

@dataclasses.dataclass
class IntRecord:
    kind: str
    weight: np.ndarray  # as stored
    bias: np.ndarray
    weight_bits: int
    shift: int
    text: str
    clipped: int = 0    # weights clipped to the range
    scaled: int = 0     # fraction bits given up to keep the 16-bit block sums exact
    values: np.ndarray = None  # the integer weights in the float record's layout


def bits_for(peak, limit, most=14):
    if peak <= 0:
        return most
    return int(min(most, math.floor(math.log2(limit / peak))))


def block_sums(w_int, wrapping):
    """Largest sum of |w| over a block of 8 inputs, among the outputs whose blocks wrap."""
    if wrapping == 0:
        return 0
    w = np.abs(w_int[:wrapping]).astype(np.int64)
    k = w.shape[1]
    full = k // 8 * 8
    sums = w[:, :full].reshape(w.shape[0], -1, 8).sum(axis=2)
    return int(sums.max()) if sums.size else 0


def pack_columns(w):
    """[N, K] to the executor's column-packed layout: groups of 8 outputs interleaved per input."""
    n, k = w.shape
    parts = [w[8 * j:8 * j + 8].T.reshape(-1) for j in range(n // 8)]
    parts += [w[n // 8 * 8:].reshape(-1)]
    return np.concatenate(parts)


def pack_by_32(w):
    """[K, N] to the transposed convolution's layout: blocks of 32 outputs, 8 at a time per input."""
    k, n = w.shape
    packed = np.zeros((n + 31) // 32 * 32 * k, dtype=w.dtype)
    for q in range(k):
        for c in range(n):
            packed[((c // 32) * 4 + (c % 32) // 8) * k * 8 + q * 8 + c % 8] = w[q, c]
    return packed


def fold_bias(b, bits, shift):
    v = np.round(b * 2.0 ** bits).astype(np.int64) + ((1 << (shift - 1)) if shift > 0 else 0)
    return np.clip(v, -2 ** 31, 2 ** 31 - 1).astype(np.int32)


def quantise_pointwise(w, in_bits, out_bits, wrapping, fixed_bits=None):
    """8-bit weights whose 16-bit block sums stay exact: fewer fraction bits, or (with fixed bits) the
    offending blocks scaled down."""
    f_abs = bits_for(np.abs(w).max(), 127)
    f = f_abs if fixed_bits is None else fixed_bits
    scaled = 0
    while True:
        w_int = np.clip(np.round(w * 2.0 ** f), -127, 127).astype(np.int64)
        if block_sums(w_int, wrapping) <= 255 or fixed_bits is not None:
            break
        f -= 1
        scaled += 1
    clipped = int((np.abs(np.round(w * 2.0 ** f)) > 127).sum())
    if fixed_bits is not None:
        # The bits are fixed by the scores' scale: scale down any block whose sum would wrap.
        rows, k = w_int.shape
        for n in range(min(wrapping, rows)):
            for s in range(0, k // 8 * 8, 8):
                total = np.abs(w_int[n, s:s + 8]).sum()
                if total > 255:
                    w_int[n, s:s + 8] = np.trunc(w_int[n, s:s + 8] * (255 / total))
                    scaled += 1
    return w_int.astype(np.int8), f, in_bits + f - out_bits, clipped, scaled


def quantise(model: FloatModel, score_input_bits=ACT_BITS, offset=0, bits=None):
    """The integer records, the model's variables and its layer text. offset (1/256 nats, one for every
    state or one a state) is added to the states' scores: the calibration that puts a keyword's operating
    point at its threshold.
    bits: each record's weight fraction bits, when fixed (by a fine-tune on those grids)."""
    pick = (lambda k, f: f) if bits is None else (lambda k, f: int(bits[k]))
    states = model.states
    kinds = [r.kind for r in model.records]
    head = model.head
    # Fraction bits of each record's input and output.
    a_in = [INPUT_BITS] + [ACT_BITS] * (len(kinds) - 1)
    a_out = [ACT_BITS] * len(kinds)
    a_out[58] = score_input_bits
    a_in[59] = score_input_bits
    a_out[59] = SCORE_BITS
    if head:
        a_in[60] = score_input_bits
        a_out[62] = SCORE_BITS
    units = unit_records()
    last_of_unit = {first + n - 1: (kind, first) for kind, first, n in units}
    ints = []
    widths = {}
    for k, r in enumerate(model.records):
        kind = r.kind
        clipped = scaled = 0
        if kind == "entry":
            f = pick(k, bits_for(np.abs(r.weight).max(), 4095))
            s = a_in[k] + f - a_out[k]
            w = np.clip(np.round(r.weight * 2.0 ** f), -32767, 32767).astype(np.int16)
            stored = w.reshape(-1)                      # [o][time][band]
            values = w
        elif kind == "dw":
            f = pick(k, bits_for(np.abs(r.weight).max(), 127))
            s = a_in[k] + f - a_out[k]
            w = np.clip(np.round(r.weight * 2.0 ** f), -127, 127).astype(np.int8)
            stored = w.reshape(w.shape[0], 9).T.reshape(-1)  # [(time * 3 + band) * channels + c]
            values = w
        elif kind in ("pw", "scores"):
            n = r.weight.shape[0]
            wide = raised(n) if kind == "scores" else n
            w = np.zeros((wide, r.weight.shape[1]))
            w[:n] = r.weight
            fixed = SCORE_BITS - a_in[k] if kind == "scores" else None
            if kind == "pw" and BLOCK_RULE == "scale":
                fixed = bits_for(np.abs(w).max(), 127)
            if bits is not None:
                fixed = int(bits[k])
            w8, f, s, clipped, scaled = quantise_pointwise(w, a_in[k], a_out[k], wide // 8 * 8, fixed)
            stored = pack_columns(w8)
            values = w8
        elif kind == "exit":
            f = pick(k, bits_for(np.abs(r.weight).max(), 127))
            s = a_in[k] + f - a_out[k]
            w = np.clip(np.round(r.weight * 2.0 ** f), -127, 127).astype(np.int8)
            stored = w.reshape(-1)                      # [n][channel * cols + col]
            values = w
        else:  # deconv [in, out, 8] -> [in, out * 8] (channel * 8 + frame)
            f = pick(k, max(bits_for(np.abs(r.weight).max(), 127), a_out[k] - a_in[k] + 1))
            s = a_in[k] + f - a_out[k]
            raw = np.round(r.weight * 2.0 ** f)
            clipped = int((np.abs(raw) > 127).sum())
            w = np.clip(raw, -127, 127).astype(np.int8)
            stored = pack_by_32(w.reshape(w.shape[0], -1))
            values = w
        bias = np.zeros(raised(len(r.bias)) if kind == "scores" else len(r.bias))
        bias[:len(r.bias)] = r.bias
        ints.append(IntRecord(kind, stored, fold_bias(bias, a_in[k] + f, s if kind != "scores" else 0), f,
                              s, "", clipped, scaled, values))
        widths[k] = r.weight.shape
    text, variables = [], []
    q_bias = np.zeros(len(kinds) + 1, dtype=np.int8)
    q_weight = np.zeros(len(kinds) + 1, dtype=np.int32)
    for k in range(len(kinds)):
        q_bias[k] = a_in[k]
        q_weight[k + 1] = ints[k].weight_bits
    q_bias[len(kinds)] = a_out[-1]
    if head:
        q_bias[60] = a_in[60]
    fea = len(model.mean)
    cols = fea
    for k, (r, ir) in enumerate(zip(model.records, ints)):
        name = f"conv{k}"
        kind = r.kind
        out = r.weight.shape[1] if kind == "deconv" else r.weight.shape[0]
        fields = [f"name: {name}"]
        if k:
            fields.append(f"bottom: conv{k - 1}")
        fields.append(f"num_output: {out}")
        if kind == "entry":
            fields += ["kernel_w: 3", "kernel_h: 3", "pad_h: 1", "right_context: 0"]
        elif kind == "dw":
            unit = next(u for u in units if u[1] <= k < u[1] + u[2])
            slice_point = out if unit[0] != "down" else 0
            fields += ["kernel_w: 3", "kernel_h: 3", f"stride_w: {r.stride[0]}", f"stride_h: {r.stride[1]}",
                       "pad_h: 1", "pad_w: 1", f"group: {out}", "DeepWiseConvolution",
                       f"right_context: {1 if k in LOOK_AHEAD else 0}", f"slice_point: {slice_point}"]
        elif kind == "exit":
            fields += ["kernel_w: 1", f"kernel_h: {r.weight.shape[2]}", "right_context: 0"]
        elif kind == "deconv":
            fields += ["kernel_w: 8", "kernel_h: 1", "stride_w: 8", "right_context: 0"]
        else:
            fields += ["right_context: 0"]
        text.append("layer { " + " ".join(fields) + " }")
        variables.append(writers.variable(f"{name}_bias", ir.bias))
        variables.append(writers.variable(f"{name}_weight", ir.weight))
        if k in last_of_unit:
            total = 2 * r.weight.shape[0] if last_of_unit[k][0] == "down" else None
            if total is None:
                total = 2 * model.records[last_of_unit[k][1]].weight.shape[0]
            text.append(f"layer {{ name: concate{k} bottom: {name} }}")
            text.append(f"layer {{ name: shuffle{k} bottom: concate{k} }}")
            text.append(f"layer {{ name: split{k} bottom: shuffle{k} }}")
            variables.append(writers.variable(f"shuffle{k}", shuffle_table(total)))
    mean = np.round(model.mean * 2 ** FEATURE_BITS).astype(np.int32)
    var = np.round(512.0 / np.maximum(model.std, 1e-3)).astype(np.int32)
    priors = np.maximum(model.priors, PRIOR_FLOOR)
    pri = np.round(-1024.0 * np.log(priors) + 4 * offset).astype(np.int32)
    if (pri <= 0).any():
        raise ValueError("the offset leaves a prior term at or below 0")
    head_vars = [writers.variable("mean", mean), writers.variable("var", var), writers.variable("pri", pri),
                 writers.variable("QBias", q_bias), writers.variable("QWeight", q_weight)]
    return ints, head_vars + variables, "\n".join(text) + "\n"


def model_bytes(model: FloatModel, password=codec.DEFAULT_PASSWORD, score_input_bits=ACT_BITS, offset=0,
                bits=None):
    ints, variables, text = quantise(model, score_input_bits, offset, bits)
    return writers.model(MODEL_KIND, variables, text, password), ints


def report(ints):
    lines = []
    for k, r in enumerate(ints):
        note = ""
        if r.clipped:
            note += f" {r.clipped} weights clipped"
        if r.scaled:
            note += f" {r.scaled} fraction bits (or blocks) given up for 16-bit sums"
        lines.append(f"record {k:2d} {r.kind:6s} weight bits {r.weight_bits:3d} shift {r.shift:3d}{note}")
    return "\n".join(lines)


# ---- the records in floating point, as the executor runs them in integers ----

def _depthwise(x, w, b, stride, ahead):
    """x [C, T, B]; 3x3 per channel, two rows back (one back, one ahead with look-ahead), bands padded."""
    c, t, n = x.shape
    top = 2 - ahead
    p = np.zeros((c, t + 2, n + 2))
    p[:, top:top + t, 1:n + 1] = x
    rows = (t + 2 - 3) // stride[0] + 1
    cols = (n + 2 - 3) // stride[1] + 1
    out = np.zeros((c, rows, cols))
    for r in range(3):
        for q in range(3):
            out += w[:, r, q][:, None, None] * p[:, r:r + stride[0] * rows:stride[0],
                                                  q:q + stride[1] * cols:stride[1]][:, :rows, :cols]
    return np.clip(out + b[:, None, None], ACT_LOW, ACT_HIGH)


def _pointwise(x, w, b, relu=True):
    y = np.einsum("oc,ctb->otb", w, x) + b[:, None, None]
    return np.clip(y, 0 if relu else ACT_LOW, ACT_HIGH)


def _shuffle(x):
    c = x.shape[0]
    return x.reshape(2, c // 2, *x.shape[1:]).transpose(1, 0, 2, 3).reshape(x.shape)


def float_scores(model: FloatModel, feats, head="main", entry_ahead=0):
    """Logits [T, states] of the float records over features [T, bands] in nats (T a multiple of 8).
    The engine's entry, and the trainer's network, read one step ahead (ENTRY_AHEAD); entry_ahead 0
    runs the entry causally, as networks trained with a causal entry expect."""
    z = ((feats - model.mean) / model.std)[None]  # [1, T, B]
    rec = model.records
    x = np.maximum(_depthwise(np.repeat(z, rec[0].weight.shape[0], 0), rec[0].weight, rec[0].bias, (1, 1),
                              entry_ahead), 0)
    for kind, first, n in unit_records():
        ahead = lambda k: 1 if k in LOOK_AHEAD else 0
        if kind == "down":
            branches = []
            for k in (first, first + 2):
                d = _depthwise(x, rec[k].weight, rec[k].bias, rec[k].stride, ahead(k))
                branches.append(_pointwise(d, rec[k + 1].weight, rec[k + 1].bias))
            x = _shuffle(np.concatenate(branches))
        else:
            h = x.shape[0] // 2
            y = x[:h]
            for k in range(first, first + n, 2):
                y = _pointwise(_depthwise(y, rec[k].weight, rec[k].bias, (1, 1), ahead(k)), rec[k + 1].weight,
                               rec[k + 1].bias)
            x = _shuffle(np.concatenate([y, x[h:]]))
    e = rec[57]
    emb = np.clip(np.einsum("ocb,ctb->to", e.weight, x) + e.bias, ACT_LOW, ACT_HIGH)  # no ReLU
    d = rec[58]
    wide = np.clip(np.einsum("to,ocf->tfc", emb, d.weight) + d.bias, ACT_LOW, ACT_HIGH)  # [T/8, 8, out]
    frames = wide.reshape(-1, wide.shape[2])
    if head == "multitask" and model.head:
        h1 = np.clip(frames @ rec[60].weight.T + rec[60].bias, 0, ACT_HIGH)
        h2 = np.clip(h1 @ rec[61].weight.T + rec[61].bias, ACT_LOW, ACT_HIGH)
        return h2 @ rec[62].weight.T + rec[62].bias
    return frames @ rec[59].weight.T + rec[59].bias


def log_softmax(x):
    m = x.max(axis=1, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))


def engine_scores(build, data, feats_q14, states):
    """The engine's scores (256 ln(posterior / prior)) of a model file over Q14 feature frames."""
    import ctypes
    lib = ctypes.CDLL(os.path.join(build, "tools", "native", "libqel_kws_scores.so"))
    lib.qel_kws_scores.restype = ctypes.c_int
    lib.qel_kws_scores.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32),
                                   ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int16),
                                   ctypes.c_int]
    f = np.ascontiguousarray(feats_q14, dtype=np.int32)
    out = np.zeros((len(f), states), dtype=np.int16)
    n = lib.qel_kws_scores(data, len(data), f.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)), len(f), f.shape[1],
                           1, out.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)), states)
    if n < 0:
        raise ValueError(f"the engine refused the model ({n})")
    return out[:n].astype(np.float64)


def agreement(model: FloatModel, data, feature_sets, build, bits=None):
    """Agreement of the float records (run as the engine runs them: the entry reading one step ahead)
    and the engine on the same frames: the share of frames whose best state agrees, and the mean and
    99th-percentile score error in nats, at the lag of least error; the mean error left when each frame's
    median difference is taken out (the engine's integer softmax normalises a little differently, which
    shifts every state of a frame alike); and the share of frames on which the engine equals the
    integer emulation of its records bit for bit (integer_scores)."""
    floor = np.log(np.maximum(model.priors, PRIOR_FLOOR))
    ints = quantise(model, bits=bits)[0]
    pairs, exact, frames = [], 0, 0
    for feats in feature_sets:
        t = len(feats) // 8 * 8
        if t < 16:
            continue
        ref = 256.0 * (log_softmax(float_scores(model, feats[:t], entry_ahead=ENTRY_AHEAD)) - floor)
        q14 = np.round(feats[:t] * 2 ** FEATURE_BITS)
        got = engine_scores(build, data, q14, model.states)
        emu = integer_scores(model, q14, ints)
        n = min(len(got), len(emu))
        exact += int((got[:n] == emu[:n]).all(axis=1).sum()) if len(got) == len(emu) else 0
        frames += len(got)
        pairs.append((ref, got))
    best = None
    for lag in range(-2, 3):
        a, errs, resid, n = 0, [], [], 0
        for ref, got in pairs:
            lo, hi = max(0, -lag), min(len(got), len(ref) - lag)
            r, g = ref[lo + lag:hi + lag], got[lo:hi]
            a += int((r.argmax(1) == g.argmax(1)).sum())
            n += len(r)
            d = (g - np.maximum(r, -32768)) / 256.0
            errs.append(np.abs(d).ravel())
            resid.append(np.abs(d - np.median(d, axis=1, keepdims=True)).ravel())
        e = np.concatenate(errs)
        row = dict(lag=lag, frames=n, argmax=a / max(n, 1), mean_error=float(e.mean()),
                   p99_error=float(np.percentile(e, 99)), frame_offset_removed=float(np.concatenate(resid).mean()))
        if best is None or row["mean_error"] < best["mean_error"]:
            best = row
    best["integer_exact"] = exact / max(frames, 1)
    return best


def engine_unit_maps(build, data, feats_q14, model: FloatModel, passes):
    """Each unit's map as the engine's executor leaves it, pass by pass: {unit: [passes, channels, rows,
    cols]} for units 1..21 (the map before the shuffle: the convolved channels rectified, then those
    passed through) and {22: [passes, 8, states]} (the 32-bit scores), for the first `passes` passes."""
    import ctypes
    lib = ctypes.CDLL(os.path.join(build, "tools", "native", "libqel_kws_scores.so"))
    lib.qel_kws_unit_maps.restype = ctypes.c_int
    bands = len(model.mean)
    shapes, c, rows, cols = {}, model.records[0].weight.shape[0], 8, bands
    for u, (kind, first, n) in enumerate(unit_records(), start=1):
        if kind == "down":
            stride = model.records[first].stride
            rows //= stride[0]
            cols = (cols + 1) // 2 if stride[1] == 2 else cols
            c *= 2
        shapes[u] = (c, rows, cols)
    wide = (model.states + 7) // 8 * 8
    nbytes = [10 * (bands + 2) * 2] + [int(np.prod(shapes[u])) for u in range(1, 22)] + [8 * wide * 4]
    stride = sum(nbytes)
    out = np.zeros(passes * stride, dtype=np.uint8)
    sizes = np.zeros(passes * 23 * 2, dtype=np.int32)
    f = np.ascontiguousarray(feats_q14, dtype=np.int32)
    n = lib.qel_kws_unit_maps(data, ctypes.c_size_t(len(data)), f.ctypes.data_as(ctypes.c_void_p),
                              ctypes.c_int(len(f)), ctypes.c_int(bands), (ctypes.c_int * 23)(*nbytes),
                              out.ctypes.data_as(ctypes.c_void_p), sizes.ctypes.data_as(ctypes.c_void_p),
                              ctypes.c_int(passes))
    if n < 0:
        raise ValueError(f"the engine refused the model ({n})")
    out = out.reshape(passes, stride)
    at = np.cumsum([0] + nbytes)
    maps = {u: out[:, at[u]:at[u + 1]].copy().view(np.int8).reshape(passes, *shapes[u]) for u in range(1, 22)}
    maps[22] = out[:, at[22]:at[23]].copy().view(np.int32).reshape(passes, 8, wide)[:, :, :model.states]
    return maps


def first_difference(model: FloatModel, data, feats_q14, build, passes=None):
    """The first unit (1..22) whose map in the engine differs from the integer emulation of the model's
    records on the same frames, with the pass and the share of differing values; None when all agree.
    Units report one pass of rows each; the emulation's rows line up with the pass's rows by the unit's
    time reduction and, for the units after a look-ahead at the coarsest rate, its delay."""
    trace = {}
    integer_forward(model, feats_q14, trace=trace)
    total = WARM_UP + len(feats_q14)
    passes = passes or total // 8
    maps = engine_unit_maps(build, data, feats_q14, model, passes)
    # A pass p (from 1) computes the rows of steps 8(p - 1) .. 8p - 1, later by the look-ahead met so far.
    delay = 0
    for u in range(1, 23):
        kind, first, n = unit_records()[u - 1] if u < 22 else ("exit", 57, 3)
        if u < 22 and first in LOOK_AHEAD and model.records[first].stride[0] == 1:
            delay += 1
        for p in range(WARM_UP // 8, passes):
            if u < 22:
                rows = maps[u].shape[2]
                lo = (p - delay) * rows
                ref = trace[u][:, lo:lo + rows]
                got = maps[u][p]
            else:
                lo = (p - delay) * 8
                ref = trace[22][lo:lo + 8, :model.states]
                got = maps[22][p]
            if ref.shape != got.shape:
                break
            if (ref != got).any():
                return dict(unit=u, first_record=first, pass_=p, share=float((ref != got).mean()))
    return None


# ---- the exported records in integers, as the engine runs them ----

WARM_UP = 32      # zero steps (the features' mean) the engine's network sees before a stream's first frame
ENTRY_AHEAD = 1   # the entry convolution reads one step ahead: its block holds one row of left context


def _wrap(v, bits):
    half = 1 << (bits - 1)
    return ((v + half) & ((1 << bits) - 1)) - half


def _shift(v, s):
    return v >> s if s >= 0 else v << -s


def _sat8(v):
    return np.clip(v, -128, 127)


def _int_conv3(x, w, stride, top, extra=2):
    """Exact sums of a 3x3 window per output channel: x [C, T, B] (C = 1 for the entry, broadcast),
    w [O, 3, 3]; `top` zero rows before the first row and `extra` after it, bands padded by one."""
    c, t, n = x.shape
    p = np.zeros((c, t + top + extra, n + 2), dtype=np.int64)
    p[:, top:top + t, 1:n + 1] = x
    rows = (t + top + extra - 3) // stride[0] + 1
    cols = (n + 2 - 3) // stride[1] + 1
    out = np.zeros((w.shape[0], rows, cols), dtype=np.int64)
    for r in range(3):
        for q in range(3):
            out += w[:, r, q].astype(np.int64)[:, None, None] * \
                p[:, r:r + stride[0] * rows:stride[0], q:q + stride[1] * cols:stride[1]][:, :rows, :cols]
    return out


def _int_pointwise(x, w):
    """The 8-bit product of the pointwise records: per output, each block of 8 inputs summed in 16 bits
    (wrapping) into a 32-bit total; the inputs after the last full block, and the outputs after the last
    full block of 8, summed exactly. x [K, P], w [N, K] -> [N, P]."""
    n, k = w.shape
    w = w.astype(np.int64)
    x = x.astype(np.int64)
    out = np.zeros((n, x.shape[1]), dtype=np.int64)
    full = k // 8 * 8
    for b in range(0, full, 8):
        out += _wrap(w[:, b:b + 8] @ x[b:b + 8], 16)
    out += w[:, full:] @ x[full:]
    exact = n // 8 * 8
    out[exact:] = w[exact:] @ x
    return out


def _lookahead_of(k):
    return 1 if k in LOOK_AHEAD else 0


_LADD = np.floor(1024.0 * np.log1p(np.exp(-(8.0 / 1024.0) * np.arange(384)))).astype(np.int64)
_LADD[383] -= 1


def int_log_softmax(v):
    """The engine's integer log-softmax of q10 scores v [T, N]: the largest (and at least 0) taken out,
    the terms added in order with the log-add table (no correction beyond a difference of 3 nats);
    8 fraction bits out."""
    v = np.asarray(v, dtype=np.int64)
    x = v - np.maximum(v.max(axis=1), 0)[:, None]
    s = x[:, 0].copy()
    for j in range(1, x.shape[1]):
        a = np.maximum(s, x[:, j])
        k = (a - np.minimum(s, x[:, j])) >> 3
        s = a + np.where(k < 384, _LADD[np.minimum(k, 383)], 0)
    return (x - s[:, None]) >> 2


def integer_forward(model: FloatModel, feats_q14, ints=None, warm_up=WARM_UP, trace=None, offset=0):
    """The engine's computation of the exported model over Q14 feature frames [T, bands], record by
    record in integers: the normalisation, the warm-up of zero steps, the entry's look-ahead, every
    product with its 16-bit sums, every requantisation and the channel shuffles. Returns the q10 scores
    [T, states] (before the softmax). trace (a dict) receives each unit's map before the shuffle, [channels,
    rows, cols] over the whole stream, as the executor leaves it."""
    if ints is None:
        ints = quantise(model, offset=offset)[0]
    rec = ints
    t_real = len(feats_q14)
    mean = np.round(model.mean * 2 ** FEATURE_BITS).astype(np.int64)
    var = np.round(512.0 / np.maximum(model.std, 1e-3)).astype(np.int64)
    z = _wrap(_wrap(np.asarray(feats_q14, dtype=np.int64) - mean, 32) * var, 32) >> 13
    z = _wrap(z, 16)
    lead = np.zeros((warm_up, z.shape[1]), dtype=np.int64)
    tail = (-(warm_up + t_real)) % 8 + 8 * 3
    x = np.concatenate([lead, z, np.zeros((tail, z.shape[1]), dtype=np.int64)])[None]
    e = rec[0]
    y = _int_conv3(x, e.values, (1, 1), 2 - ENTRY_AHEAD, ENTRY_AHEAD)
    y = _sat8(_wrap(_shift(y + e.bias.astype(np.int64)[:, None, None], e.shift), 16))
    x = np.maximum(y, 0)
    if trace is not None:
        trace[0] = x

    def dw(x, k, stride):
        r = rec[k]
        ahead = _lookahead_of(k)
        out = _int_conv3(x, r.values, stride, 2 - ahead if stride[0] == 1 else 1, ahead if stride[0] == 1 else 1)
        if stride[0] == 2:
            out = out[:, :x.shape[1] // 2]
        elif ahead:
            out = out[:, :x.shape[1]]
        return _sat8(_shift(out + r.bias.astype(np.int64)[:, None, None], r.shift))

    def pw(x, k, relu=True):
        r = rec[k]
        c, t, n = x.shape
        out = _int_pointwise(x.reshape(c, -1), r.values)
        out = _sat8(_shift(out + r.bias.astype(np.int64)[:, None], r.shift)).reshape(-1, t, n)
        return np.maximum(out, 0) if relu else out

    for u, (kind, first, n) in enumerate(unit_records(), start=1):
        if kind == "down":
            stride = model.records[first].stride
            branches = [pw(dw(x, k, stride), k + 1) for k in (first, first + 2)]
            pre = np.concatenate(branches)
        else:
            h = x.shape[0] // 2
            y = x[:h]
            for k in range(first, first + n, 2):
                y = pw(dw(y, k, (1, 1)), k + 1)
            pre = np.concatenate([y, x[h:]])
        if trace is not None:
            trace[u] = pre
        x = _shuffle(pre)
    ex, de, sc = rec[57], rec[58], rec[59]
    c, t, n = x.shape
    flat = x.transpose(1, 0, 2).reshape(t, c * n)                      # [row, channel * cols + col]
    emb = flat @ ex.values.reshape(ex.values.shape[0], -1).astype(np.int64).T
    emb = _sat8(_shift(emb + ex.bias.astype(np.int64), ex.shift))      # [rows, 96]
    w = de.values.reshape(de.values.shape[0], -1).astype(np.int64)     # [96, out * 8]
    acc = np.zeros((t, w.shape[1]), dtype=np.int64)
    for q in range(w.shape[0]):                                       # saturating 16-bit sums in input order
        acc = np.clip(acc + emb[:, q:q + 1] * w[q], -32768, 32767)
    outs = de.values.shape[1]
    wide = _sat8(_shift(acc.reshape(t, outs, 8) + de.bias.astype(np.int64)[None, :, None], de.shift))
    frames = wide.transpose(0, 2, 1).reshape(t * 8, outs)
    scores = _int_pointwise(frames.T, sc.values).T + sc.bias.astype(np.int64)
    if trace is not None:
        trace[22] = scores
    return scores[warm_up:warm_up + t_real, :model.states]


def integer_scores(model: FloatModel, feats_q14, ints=None, offset=0, warm_up=WARM_UP):
    """The engine's 16-bit frame scores, 256 ln(posterior / prior), from integer_forward."""
    q10 = integer_forward(model, feats_q14, ints, warm_up, offset=offset)
    pri = np.round(-1024.0 * np.log(np.maximum(model.priors, PRIOR_FLOOR)) + 4 * offset).astype(np.int64)
    return _wrap(int_log_softmax(q10) + (pri >> 2), 16)


# ---- a seeded model of the executor's geometry, for tests ----

def random_model(seed, bands=16, base=8, embed=16, deconv=16, states=20, head=False):
    """A float model of random weights in the executor's record layout (widths: base, then doubling)."""
    rng = np.random.default_rng(seed)
    records = [FloatRecord("entry", rng.normal(0, 0.3, (base, 3, 3)), rng.normal(0, 0.2, base))]
    c, cols = base, bands
    for kind, first, n in unit_records():
        stride = (2, 1) if first == 1 else (2, 2) if first in (9, 21) else (1, 2) if first == 51 else (1, 1)
        if kind == "down":
            for _ in range(2):
                records.append(FloatRecord("dw", rng.normal(0, 0.4, (c, 3, 3)), rng.normal(0, 0.2, c), stride))
                records.append(FloatRecord("pw", rng.normal(0, 0.9 / math.sqrt(c), (c, c)),
                                           rng.normal(0, 0.2, c)))
            cols = (cols + 1) // stride[1] if stride[1] == 2 else cols
            c *= 2
        else:
            h = c // 2
            for _ in range(n // 2):
                records.append(FloatRecord("dw", rng.normal(0, 0.4, (h, 3, 3)), rng.normal(0, 0.2, h)))
                records.append(FloatRecord("pw", rng.normal(0, 0.9 / math.sqrt(h), (h, h)),
                                           rng.normal(0, 0.2, h)))
    records.append(FloatRecord("exit", rng.normal(0, 1.5 / math.sqrt(c * cols), (embed, c, cols)),
                               rng.normal(0, 0.2, embed)))
    records.append(FloatRecord("deconv", rng.normal(0, 1.5 / math.sqrt(embed), (embed, deconv, 8)),
                               rng.normal(0, 0.2, deconv)))
    records.append(FloatRecord("scores", rng.normal(0, 0.5, (states, deconv)), rng.normal(0, 1, states)))
    if head:
        records.append(FloatRecord("pw", rng.normal(0, 1.5 / math.sqrt(deconv), (deconv, deconv)),
                                   rng.normal(0, 0.2, deconv)))
        records.append(FloatRecord("pw", rng.normal(0, 1.5 / math.sqrt(deconv), (deconv, deconv)),
                                   rng.normal(0, 0.2, deconv)))
        records.append(FloatRecord("scores", rng.normal(0, 0.5, (states, deconv)), rng.normal(0, 1, states)))
    priors = rng.dirichlet(np.ones(states))
    return FloatModel(rng.normal(-8, 2, bands), rng.uniform(0.5, 3, bands), records, priors)


# ---- filler, keyword and package ----

FILLER_WEIGHT = 512
KEYWORD = "computer"


def filler_text(states, names=None, weight=FILLER_WEIGHT):
    """One filler line a state: its id, the weight and a short name."""
    return "".join(f"{s},{weight},{(names[s] if names else 's' + str(s))[:7]}\n" for s in range(states))


def keyword_lines(text, phone_states, silence, ident=1, cm=1000, name=None):
    """The keyword's lines: its states word by word (-1 after each word); a phrase gets a second line
    with the silence state between its words. name: the keyword as reported (default: the text)."""
    words = [w for w in text.split()]
    per_word = [phone_states(w) for w in words]
    plain = [s for states in per_word for s in states + [-1]]
    name = name or text
    lines = [writers.keyword_line(plain, name, ident, cm=cm)]
    if len(words) > 1:
        spaced = []
        for i, states in enumerate(per_word):
            spaced += states + ([silence] if i < len(words) - 1 else []) + [-1]
        lines.append(writers.keyword_line(spaced, name, ident, cm=cm))
    return "\n".join(lines) + "\n"


def word_states(lexicon):
    """The states of a word: the keyword's own where it has them, else its phones'."""
    from tools.train_kws.states import word_states as states_of

    def of(word):
        phones = lexicon.phones(word)
        if phones is None:
            raise ValueError(f"{word!r} is not in the dictionary")
        return states_of(phones[0], word)
    return of


def keyword_block(word, cm=1000, ident=1, name=None):
    """The keyword resource of a word (its own states where it has them, else its phones')."""
    from tools.train_kws.lexicon import Lexicon
    from tools.train_kws.states import SILENCE_STATE
    return writers.keyword(keyword_lines(word, word_states(Lexicon()), SILENCE_STATE, ident, cm, name))


def package_blocks(data):
    """(version, [(type, bytes)]) of a resource package."""
    count = struct.unpack_from("<i", data, 48)[0]
    blocks = []
    for k in range(count):
        at = 52 + 28 * k
        kind = data[at + 4:at + 20].rstrip(b"\0").decode()
        size, offset = struct.unpack_from("<ii", data, at + 20)
        blocks.append((kind, bytes(data[offset:offset + size])))
    return data[32:48].rstrip(b"\0").decode(), blocks


def rekey(data, keyword):
    """The package with its keyword resource replaced."""
    version, blocks = package_blocks(data)
    return writers.resource_package([(k, keyword if k == "ZUV_KEYWORD" else b) for k, b in blocks], version)


def package(model_data, filler, keyword):
    return writers.resource_package([("ZUV_MLP", model_data), ("ZUV_FILLER", filler), ("ZUV_KEYWORD", keyword)])


def sample_package(model: FloatModel, keyword=KEYWORD, cm=1000, password=codec.DEFAULT_PASSWORD,
                   score_input_bits=ACT_BITS, offset=0, bits=None):
    """The model, its filler and the keyword in one package; also the integer records."""
    from tools.train_kws.lexicon import Lexicon
    from tools.train_kws.states import SILENCE_STATE, state_name
    data, ints = model_bytes(model, password, score_input_bits, offset, bits)
    names = [state_name(s) for s in range(model.states)]
    filler = writers.filler(filler_text(model.states, names), password)
    lines = keyword_lines(keyword, word_states(Lexicon()), SILENCE_STATE, cm=cm)
    return package(data, filler, writers.keyword(lines)), ints


def load_checkpoint(path):
    """The network of a trainer checkpoint and its state priors (also the trainer's best.json beside it,
    when there is one)."""
    import torch
    from tools.train_kws.model import KeywordNet
    state = torch.load(path, map_location="cpu", weights_only=False)
    mean, std = torch.as_tensor(state["mean"]), torch.as_tensor(state["std"])
    net = KeywordNet(state["states"], bands=len(mean), widths=tuple(state.get("widths", (16, 32, 64, 128))),
                     mean=mean, std=std, multitask=state.get("multitask", True))
    net.load_state_dict(state["model"])
    net.eval()
    info = {}
    side = os.path.join(os.path.dirname(path), "best.json")
    if os.path.exists(side):
        with open(side) as f:
            info = json.load(f)
    if "grids" in state:  # a network fine-tuned on fixed grids keeps them
        info = dict(info, grids=list(state["grids"]))
    return net, np.exp(np.asarray(state["log_prior"], dtype=np.float64)), info


def state_offsets(states, offset, general_offset=None):
    """The score offset of every state: general_offset on the general phone states, when given, and offset
    on the others (the sample keyword's own states and silence)."""
    from tools.train_kws.states import PHONE_STATES
    out = np.full(states, offset, dtype=np.int64)
    if general_offset is not None:
        out[:min(PHONE_STATES, states)] = general_offset
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--checkpoint", help="trainer checkpoint (with best.json beside it)")
    p.add_argument("--random", type=int, metavar="SEED", help="export a seeded random model of test size")
    p.add_argument("--rekey", metavar="PACKAGE", help="write PACKAGE with another keyword (--keyword) to --out")
    p.add_argument("--keyword", default=KEYWORD, help="the keyword (default %(default)s)")
    p.add_argument("--id", type=int, default=1, help="the keyword's line id (default 1)")
    p.add_argument("--name", help="with --rekey: the name the keyword is reported by (default: the keyword)")
    p.add_argument("--keyword-only", action="store_true", help="with --rekey: write the keyword resource alone")
    p.add_argument("--out", required=True, help="output file (--random) or folder")
    p.add_argument("--threshold", type=int, default=1000, help="the keyword's confidence threshold")
    p.add_argument("--offset", type=int, default=0,
                   help="score offset in 1/256 nats (from python3 -m tools.evaluate --calibrate)")
    p.add_argument("--general-offset", type=int,
                   help="score offset of the general phone states, which custom words are spelled with (default: "
                        "--offset; from python3 -m tools.train_kws.calibrate)")
    p.add_argument("--score-input-bits", type=int, default=ACT_BITS, help="fraction bits of record 58's output")
    p.add_argument("--build", help="build folder, to compare the export with the float model")
    p.add_argument("--wavs", nargs="*", help="16 kHz mono WAV files for that comparison")
    a = p.parse_args(argv)
    if a.rekey:
        with open(a.rekey, "rb") as f:
            data = f.read()
        block = keyword_block(a.keyword, a.threshold, a.id, a.name)
        with open(a.out, "wb") as f:
            f.write(block if a.keyword_only else rekey(data, block))
        return 0
    if a.random is not None:
        data, ints = model_bytes(random_model(a.random))
        with open(a.out, "wb") as f:
            f.write(data)
        return 0
    if not a.checkpoint:
        p.error("--checkpoint or --random")
    net, priors, info = load_checkpoint(a.checkpoint)
    model = float_model(net, priors)
    pkg, ints = sample_package(model, keyword=a.keyword, cm=a.threshold, score_input_bits=a.score_input_bits,
                               offset=state_offsets(model.states, a.offset, a.general_offset),
                               bits=info.get("grids"))
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "wake.pkg"), "wb") as f:
        f.write(pkg)
    print(report(ints))
    if a.build and a.wavs:
        from scipy.io import wavfile
        from tools.train_kws.native import FrontEnd
        front = FrontEnd(a.build, bands=len(model.mean))
        feats = [front.log_mel(wavfile.read(w)[1]).astype(np.float64) for w in a.wavs]
        data, _ = model_bytes(model, score_input_bits=a.score_input_bits, bits=info.get("grids"))
        print("engine against float:", json.dumps(agreement(model, data, feats, a.build, info.get("grids"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
