"""Quantises a trained gender or age network into the engine's 8-bit layout and writes its resource.

    /usr/bin/python3 -m tools.train_gender.export --cache CACHE_DIR --head gender --out resources/carried/...

Batch norms are folded into the layers before them. Fraction bits come from the activations of the
calibration clips: one output width for the maps of a stage (its interleaved channels share one scale),
one per depthwise layer, the first convolution and the transposed convolution. Weight bits are the most
that keep every weight within 8 bits and every 16-bit group of the kernels within 255 in absolute sum, so
that no group can wrap. Biases keep the sum's own width where they fit in 16 bits.
"""
from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np
import torch
from torch.nn import functional as F

from tools.train_gender import model as M
from tools.train_gender.train import Clips, batch
from tools.zres import writers

GROUP_LIMIT = 255
DECONV_LIMIT = 180  # the transposed convolution adds its bias in 16 bits: leave the bias room
RESOURCE_TYPE = {"gender": "ZUV_GENDER_MLP", "age": "ZUV_CNN_AGE"}


def fold(conv_w: torch.Tensor, bn, out_axis: int = 0):
    s = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).detach()
    shape = [1] * conv_w.dim()
    shape[out_axis] = -1
    return (conv_w.detach() * s.reshape(shape)).numpy(), (bn.bias - bn.running_mean * s).detach().numpy()


class Layer:
    """One folded layer: float weights in the engine's logical order, float bias, and its kind."""

    def __init__(self, kind, w, b):
        self.kind, self.w, self.b = kind, w, b


class Folded:
    """A network with its batch norms folded: layers, the stage of each, its units (for the pooling and
    the walk of input widths) and the affine map after the first linear layer."""

    def __init__(self, net: M.GenderAgeNet):
        self.layers = folded_layers(net)
        self.stages = stage_of_layers(net)
        self.units = list(net.units)
        bn = net.fc1_bn
        s = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).detach().numpy()
        self.fc1_scale = s.astype(np.float32)
        self.fc1_shift = (bn.bias.detach().numpy() - bn.running_mean.detach().numpy() * s).astype(np.float32)


def folded_layers(net: M.GenderAgeNet) -> list[Layer]:
    out = []
    w, b = fold(net.conv0.weight, net.bn0)
    out.append(Layer("conv", w[:, 0], b))  # [out][7][3]
    for u in net.units:
        branches = [u.a, u.b] if isinstance(u, M.Double) else [u.branch]
        for br in branches:
            w, b = fold(br.dw.weight, br.dw_bn)
            out.append(Layer("dw", w[:, 0], b))  # [ch][7][3]
            w, b = fold(br.pw.weight, br.pw_bn)
            out.append(Layer("pw", w[:, :, 0, 0], b))  # [out][in]
    w, b = fold(net.deconv.weight, net.deconv_bn, out_axis=1)  # [in][out][2][1]
    out.append(Layer("deconv", np.transpose(w[:, :, :, 0], (1, 2, 0)), b))  # [out][tap][in]
    out.append(Layer("fc1", net.fc1.weight.detach().numpy(), net.fc1.bias.detach().numpy()))
    out.append(Layer("fc2", net.fc2.weight.detach().numpy(), net.fc2.bias.detach().numpy()))
    return out


def stage_of_layers(net: M.GenderAgeNet) -> list[int]:
    """Stage of each layer (0 conv0, 1..4 the stages, 5 the deconv), by the unit it belongs to."""
    stages, stage = [0], 0
    for u in net.units:
        if isinstance(u, M.Double):
            stage += 1
        stages += [stage] * (4 if isinstance(u, M.Double) else 2)
    return stages + [5, 6, 6]


def activations(net: M.GenderAgeNet, x: torch.Tensor):
    """Per layer, the folded float outputs of the calibration batch (in the network's layer order), and the
    pooled statistics."""
    acts = []
    with torch.no_grad():
        h = F.relu(net.bn0(net.conv0(x)))
        acts.append(h)
        for u in net.units:
            branches = [u.a, u.b] if isinstance(u, M.Double) else [u.branch]
            src = h if isinstance(u, M.Double) else h[:, :h.shape[1] // 2]
            for br in branches:
                d = br.dw_bn(br.dw(src))
                acts.append(d)
                acts.append(F.relu(br.pw_bn(br.pw(d))))
            h = u(h)
        h = F.relu(net.deconv_bn(net.deconv(h)))
        acts.append(h)
        pooled = net.pool(h)
        z = net.fc1_bn(net.fc1(pooled))
        logits = net.fc2(z)
    return acts, pooled, logits


def frac_bits(peak: float, limit: float = 127.0, most: int = 12) -> int:
    return int(min(most, max(0, math.floor(math.log2(limit / max(peak, 1e-6))))))


def weight_groups(kind: str, w: np.ndarray) -> list[np.ndarray]:
    """The absolute sums that one 16-bit lane of the kernel accumulates."""
    a = np.abs(w)
    if kind in ("conv", "dw"):
        return [a[:, 0:3].sum((1, 2)), a[:, 3:6].sum((1, 2)), a[:, 6:7].sum((1, 2))]
    if kind == "pw":
        n, k = a.shape
        nb, kb = n // 8 * 8, k // 8 * 8
        return [a[:nb, :kb].reshape(nb, -1, 8).sum(-1).ravel()] if nb and kb else []
    if kind == "deconv":
        return [a.sum(-1).ravel()]
    return []


def weight_bits(kind: str, w: np.ndarray) -> int:
    limit = DECONV_LIMIT if kind == "deconv" else GROUP_LIMIT
    for q in range(15, -1, -1):
        c = np.round(w * 2.0 ** q)
        if np.abs(c).max() > 127:
            continue
        sums = weight_groups(kind, c)
        if all(s.max(initial=0) <= limit for s in sums):
            return q
    raise ValueError(f"{kind}: weights too large for 8 bits")


def codes(x: np.ndarray, q: int, dtype) -> np.ndarray:
    info = np.iinfo(dtype)
    return np.clip(np.round(x * 2.0 ** q), info.min, info.max).astype(dtype)


LOGIT_CENTRE = 1.0  # the middle of the engine's softmax table, -7 .. 9
LOGIT_REACH = 7.0  # how far from the centre the 99th percentile of the calibration logits goes
ABSENT_LOGIT = -9.0  # below the table: a class the data never has scores 0


def decision_logits(w: np.ndarray, b: np.ndarray, logits: torch.Tensor, threshold: float = 0.0):
    """The last layer rewritten for the engine's softmax, which weighs a logit by e to its whole part only:
    two logits in the same unit step tie. Only the first two classes are ever targets (female / male;
    child / adult), so the layer keeps just their difference d and gives them CENTRE + d / 2 and
    CENTRE - d / 2, with an integer centre: their table steps then differ whenever d does not vanish, and
    the larger logit wins exactly when the float network's would. With a `threshold` the second class
    wins when the float difference exceeds it instead of 0. A third class ("old", never in the data) gets
    a constant logit below the table."""
    d = (logits[:, 1] - logits[:, 0] - threshold).abs().flatten()
    scale = min(2.0 * LOGIT_REACH / max(float(torch.quantile(d, 0.99)), 1e-3), 50.0)
    half_w = (w[1] - w[0]) * scale / 2.0
    half_b = (float(b[1] - b[0]) - threshold) * scale / 2.0
    out_w = np.zeros_like(w)
    out_w[0], out_w[1] = -half_w, half_w
    out_b = np.full(len(b), ABSENT_LOGIT, np.float64)
    out_b[0], out_b[1] = LOGIT_CENTRE - half_b, LOGIT_CENTRE + half_b
    return out_w, out_b


def pack_pointwise(w: np.ndarray) -> np.ndarray:
    """[out][in] into the kernel's order: blocks of 8 outputs as in rows of 8, then the rest as rows."""
    n, k = w.shape
    nb = n // 8 * 8
    head = w[:nb].reshape(nb // 8, 8, k).transpose(0, 2, 1).ravel()
    return np.concatenate([head, w[nb:].ravel()])


def quantise(f: Folded, acts, pooled, logits, var: np.ndarray, keyword: str, fixed: dict | None = None,
             threshold: float = 0.0):
    """The sub-network's variables, parameters and trailer, and the bit widths chosen (or `fixed` ones)."""
    layers, stages = f.layers, f.stages
    n = len(layers)
    peak = [float(torch.quantile(a.abs().flatten()[:2_000_000], 0.999)) for a in acts]
    # One output width per stage for the maps, its own for every depthwise layer.
    qout = [0] * n
    for s in set(stages[:n - 2]) if fixed is None else ():
        members = [i for i in range(n - 2) if stages[i] == s and layers[i].kind != "dw"]
        q = frac_bits(max(peak[i] for i in members))
        for i in members:
            qout[i] = q
    for i in range(n - 2):
        if layers[i].kind == "dw" and fixed is None:
            qout[i] = frac_bits(peak[i])
    if fixed is not None:
        qout = list(fixed["qout"])
    # Input widths, walking the units as the engine does: a unit's depthwise layers read its input.
    in_bits = [5]
    unit_in = qout[0]
    i = 1
    for u in f.units:
        if isinstance(u, M.Double):
            in_bits += [unit_in, qout[i], unit_in, qout[i + 2]]
            i += 4
        else:
            in_bits += [unit_in, qout[i]]
            i += 2
        unit_in = qout[i - 1]
    in_bits += [unit_in]  # deconv
    qd = qout[n - 3]
    stat_peak = float(pooled.abs().max()) * 2.0 ** qd  # in the deconv's codes
    q0 = qd + frac_bits(stat_peak, most=30 - qd) if stat_peak > 0 else qd
    if fixed is not None:
        q0 = fixed["q0"]
    in_bits += [q0, 0]

    variables, qw, qb = [], [], []
    for j, L in enumerate(layers):
        name = ("dconv" if L.kind == "deconv" else "fc" if L.kind.startswith("fc") else "conv") + str(j)
        if L.kind == "fc2":
            w, b = decision_logits(L.w, L.b, logits, threshold)
            q = frac_bits(float(np.abs(w).max()))
            bq = frac_bits(float(np.abs(b).max()), 32767.0, 31)
            variables += [writers.variable(name + "_weight", codes(w, q, np.int8).ravel()),
                          writers.variable(name + "_bias", codes(b, bq, np.int16))]
            qw.append(q), qb.append(bq)
            continue
        if L.kind == "fc1":
            q = frac_bits(float(np.abs(L.w).max())) if fixed is None else fixed["qw"][j]
            # The pooled codes have q0 bits and the sum is read with QBias = q0 + qw bits; the float bias
            # goes into the shift.
            scale = f.fc1_scale
            shift = f.fc1_shift + L.b * f.fc1_scale
            variables += [writers.variable(name + "_weight", codes(L.w, q, np.int8).ravel()),
                          writers.variable(name + "_bias", np.zeros(len(L.b), np.int16)),
                          writers.variable(f"bn{j}_weight", scale),
                          writers.variable(f"bn{j}_bias", shift.astype(np.float32))]
            qw.append(q), qb.append(q0 + q)
            continue
        q = weight_bits(L.kind, L.w)
        if fixed is not None and fixed["qw"][j] < q:
            q = fixed["qw"][j]
        a = in_bits[j]
        if L.kind == "deconv":
            # Sum and bias share 16 bits: |sum| <= 180 * 127, the bias gets the rest.
            while q > 0 and float(np.abs(L.b).max()) * 2.0 ** (a + q) > 9000:
                q -= 1
            bq = a + q
        else:
            bq = min(max(a + q, qout[j]), frac_bits(float(np.abs(L.b).max()), 32767.0, 31))
        if max(bq, a + q) < qout[j]:
            raise ValueError(f"layer {j}: output needs {qout[j]} bits, the sum has {max(bq, a + q)}")
        wc = codes(L.w, q, np.int8)
        data = pack_pointwise(wc) if L.kind == "pw" else wc.ravel()
        # The engine shifts the biased sum down with truncation; half a step in the bias makes it round.
        m = max(bq, a + q)
        half = m - qout[j] - 1 - (m - bq)
        bias = codes(L.b + (2.0 ** (half - bq) if half >= 0 else 0.0), bq, np.int16)
        variables += [writers.variable(name + "_weight", data.astype(np.int8)),
                      writers.variable(name + "_bias", bias)]
        qw.append(q), qb.append(bq)
    qout_all = qout[:n - 2] + [0, 0]
    head = [writers.variable("mean", np.zeros(40, np.int32)), writers.variable("var", var.astype(np.int32)),
            writers.variable("QBias", np.array(qb, np.uint8)), writers.variable("QWeight", np.array(qw, np.int32)),
            writers.variable("QOut", np.array(qout_all, np.uint8)), writers.variable("Qfc", np.array([q0, 0], np.uint8))]
    pool_layers, pairs, i = [], [], 1
    for u in f.units:
        i += 4 if isinstance(u, M.Double) else 2
        if isinstance(u, M.Split) and u.pool:
            pool_layers.append(i - 1)
            pairs.append((u.pool, 2))
    trailer = writers.speaker_trailer(pool_layers, pairs)
    params = {"keyword": keyword, "thresh": "0.5"}
    bits = dict(qout=qout, qw=qw, in_bits=in_bits, q0=q0)
    return (head + variables, params, trailer), bits


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.export", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", required=True, help="CACHE_DIR with the checkpoints and the feature file")
    p.add_argument("--head", choices=sorted(RESOURCE_TYPE), required=True)
    p.add_argument("--checkpoint", default="best", help="best or last, after the trainer's tag (reg_best)")
    p.add_argument("--out", required=True)
    p.add_argument("--threshold", type=float, default=0.0,
                   help="the second class wins when its float logit exceeds the first's by this much"
                        " (tools.train_gender.folds chooses it)")
    a = p.parse_args(argv)
    state = torch.load(os.path.join(a.cache, f"{a.head}_{a.checkpoint}.pt"))
    net = M.GenderAgeNet(state["classes"])
    net.load_state_dict(state["model"])
    net.eval()
    clips = Clips(os.path.join(a.cache, "gender_age_features.npz"))
    train = clips.indices("train")
    rng = np.random.default_rng(1)
    x = batch(clips, rng.choice(train, 512, replace=False), state["var"], rng)
    sub, _ = quantise(Folded(net), *activations(net, x), state["var"], a.head, threshold=a.threshold)
    blob = writers.speaker_model("V2_AGEGDR", [sub], RESOURCE_TYPE[a.head])
    with open(a.out, "wb") as f:
        f.write(blob)
    print(f"{a.out}: {len(blob)} bytes, epoch {state['epoch']}, validation {state['val']:.4f}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
