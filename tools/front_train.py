"""Trains the partition ("pt6") or echo-suppression ("aes") network of the front engine on the scenes of
tools.front_data, with the engine's 8-bit arithmetic simulated (activations at scale 16, weights at a
per-layer scale), and writes a blob of exactly the carried graph through tools.nnblob.

    /usr/bin/python3 -m tools.front_train --model pt6 --cache build/cache/fronttrain
    /usr/bin/python3 -m tools.front_train --model pt6 --export build/cache/fronttrain/mlp_pt6.blob

Training is seeded, keeps a checkpoint (<cache>/ckpt_<model>.pt) that a later run resumes from, and
reports the loss on the held-out scenes (other speakers and other rooms) after every epoch.

The partition loss adds to the masks' cross-entropy terms on the engine's speech decisions, for every beam
and half: the mean of the mask over the bins that the speech flag reads must pass 0.2 where the target's
does (a miss costs --missed-speech times a false pass: it puts speech into the eigenvector beams' noise
estimate), and stay under it where the target's does not; and with --pause-test, where the target's does
not, the eigenvector tracker's second test (more than a fifth of the bins above 0.15) must fail as well, or
the pause is lost to that estimate; and with --tracker-miss, where the target's passes, at least one of the
tracker's two tests must pass, or the speech goes into the noise estimate; and with --strong-miss, a miss
costs that much more for each unit of the talker's mean share of the bins (the squared target), as each bin
of the noise estimate takes in the talker in proportion to its share there; and with --beam-rank, the
engine's beam choice: over the periods in which the talker speaks, the beams' smoothed masked energies (the
fixed beams' band powers times the squared masks, smoothed as the engine smooths them) must rank the beam
facing the talker first, since the wake-up's angle is searched in the sector of the strongest beam.

A run may start from a blob of the carried graph (--init-blob, the carried network itself) in place of
fresh weights: its weights and feature normalisation become the starting checkpoint.
"""
from __future__ import annotations

import argparse
import glob
import os
import sys
import time

import numpy as np
import torch
from torch import nn

from tools import nnblob

SX = 16.0  # activation scale of every layer
FLAG_BINS = (10, 310)  # bins whose mean mask decides speech, and its threshold
FLAG_LEVEL = 0.2
ENERGY_BINS = (10, 330)  # bins whose mean masked power is a beam's energy
FLAG_WEIGHT = 2.0
LOUD_LEVEL, LOUD_SHARE = 0.15, 0.2  # the eigenvector tracker's second speech test
MISSED_SPEECH = 1.0  # partition: a speech decision missed costs this many times one wrongly made
PAUSE_TEST = 0.0  # partition: weight of the tracker's second test failing in pauses (0: not trained)
TRACKER_MISS = 0.0  # partition: weight of speech that neither of the tracker's tests takes (0: not trained)
STRONG_MISS = 0.0  # partition: extra cost of a miss per unit of the talker's mean share of the bins
LOST_SPEECH = 3.0  # echo suppression: a gain below its target costs this many times one above it
NEAR_END = 0.0  # echo suppression: extra cost of lost speech per unit of the talker's share of the band
LEFTOVER = 0.0  # echo suppression: extra cost of leftover echo per unit of the rest's share of the band
BEAM_RANK = 0.0  # partition: weight of the talker's beam not ranking first by smoothed masked energy
RANK_SHARPNESS = 4.0  # per unit of the natural log of the energies: ranking logits
SMOOTHING = 0.94  # the engine's smoothing of the beam energies, per half period
RANK_TAPS = 48  # periods of that smoothing kept in training
RANK_WARMUP = 16  # periods of a sequence before its smoothed energies are scored
RANK_AFTER = 0  # periods after the talker's speech that are scored as well (the choice is read after the word)


class _Quant(torch.autograd.Function):
    @staticmethod
    def forward(ctx, v, scale, lo, hi):
        return (v * scale).add_(0.5).floor_().div_(scale).clamp_(lo, hi)

    @staticmethod
    def backward(ctx, grad):
        return grad, None, None, None


def quant(v: torch.Tensor, scale: float, lo: float = -8.0, hi: float = 7.9375) -> torch.Tensor:
    """8-bit level of v at `scale` (round half up, clamped), with a straight-through gradient."""
    return _Quant.apply(v, scale, lo, hi)


def weight_scale(w: torch.Tensor) -> float:
    m = float(w.detach().abs().max())
    return 127.0 / m if m > 0 else 64.0


def quant_weight(w: torch.Tensor) -> torch.Tensor:
    s = weight_scale(w)
    q = torch.clamp(torch.floor(w * s + 0.5), -128, 127) / s
    return w + (q - w).detach()


class GroupFC(nn.Module):
    def __init__(self, name: str, out: int, inner: int, groups: int, bias: bool, out_bias: float = 0.0,
                 on_grid: bool = False):
        super().__init__()
        self.name, self.groups, self.out, self.inner = name, groups, out, inner
        self.on_grid = on_grid  # the input is already on the 8-bit grid (a quantised layer's, clipped)
        self.weight = nn.Parameter(torch.randn(out, inner) * (1.0 / np.sqrt(inner)))
        self.bias = nn.Parameter(torch.full((out,), out_bias)) if bias else None

    def forward(self, x: torch.Tensor) -> torch.Tensor:  # x [..., groups * inner] -> [..., out]
        if not self.on_grid:
            x = quant(x, SX)
        sw = weight_scale(self.weight)
        codes = _Quant.apply(self.weight * sw, 1.0, -128.0, 127.0)
        if self.groups > 1:  # one block-diagonal product is quicker than a product per group
            codes = torch.block_diag(*codes.view(self.groups, self.out // self.groups, self.inner).unbind(0))
        # Integer codes times integer codes: exact sums, as in the engine, then one scaling.
        y = ((x.reshape(-1, x.shape[-1]) * SX) @ codes.t()).view(*x.shape[:-1], self.out) / (SX * sw)
        if self.bias is not None:
            y = y + self.bias
        return quant(y, SX)


class Memory(nn.Module):
    """Memory layer over periods: y_t = x_(t-D) + requantised sum_k w[T-1-k] relu(x_(t-k)); as in the
    engine, the sum is 0 for the first D periods of a sequence."""

    def __init__(self, name: str, channels: int, taps: int, newest: float = 0.0):
        super().__init__()
        self.name, self.taps, self.delay = name, taps, (taps - 21) // 2
        w = torch.randn(channels, taps) * 0.02
        w[:, -1] += newest
        self.weight = nn.Parameter(w)

    def memory(self, x: torch.Tensor) -> torch.Tensor:  # x [B, T, C]
        r = quant(torch.relu(x), SX, 0.0)
        padded = torch.nn.functional.pad(r.transpose(1, 2), (self.taps - 1, 0))
        m = torch.nn.functional.conv1d(padded, quant_weight(self.weight).unsqueeze(1), groups=r.shape[2])
        m = quant(m.transpose(1, 2), SX)
        return torch.cat([torch.zeros_like(m[:, : self.delay]), m[:, self.delay :]], dim=1)

    def forward(self, x: torch.Tensor, cross: torch.Tensor | None = None):
        m = self.memory(x)
        y = m + delay(x, self.delay)
        if cross is not None:
            y = y + delay(cross, self.delay)
        return y, m


def delay(x: torch.Tensor, d: int) -> torch.Tensor:
    return x if d == 0 else torch.nn.functional.pad(x, (0, 0, d, 0))[:, : x.shape[1]]


class Net(nn.Module):
    """The carried graph, layer for layer (names as the records)."""

    def __init__(self, model: str):
        super().__init__()
        self.model = model
        graph, layers, self.features = nnblob.carried_graph(model)
        self.specs = {l.name: l for l in layers}
        aes = model == "aes"
        groups = {"Block1_dnn1": 8 if aes else 24}
        for n in self.specs:
            if n.endswith(("_P1", "_dnn1")) and n.startswith("Block") and n != "Block1_dnn1":
                groups[n] = 16
            if n == "Block1_P1":
                groups[n] = 16
            if n.endswith("_cross"):
                groups[n] = 1
            if n.startswith("G3_MSE_dnn1"):
                groups[n] = 4 if aes else 8
            if n.startswith("G3_MSE_dnn2"):
                groups[n] = 4
            if n.startswith(("G3_cnn_out", "G3_MSE_out")):
                groups[n] = 1
        self.fc = nn.ModuleDict()
        self.mem = nn.ModuleDict()
        self.bn = nn.ModuleDict()
        for l in layers:
            if l.kind == "fc":
                # Inputs off the grid: the features, and what follows a batch normalisation.
                fresh = l.name in ("Block1_dnn1", "Block2_dnn1", "Block3_dnn1") or "dnn1" in l.name and "G3" in l.name
                self.fc[l.name] = GroupFC(l.name, l.shape[0], l.shape[1], groups[l.name], l.bias,
                                          -2.0 if l.name.startswith(("G3_cnn_out", "G3_MSE_out")) else 0.0,
                                          not fresh)
            elif l.kind == "fsmn":
                self.mem[l.name] = Memory(l.name, l.shape[0], l.shape[3], 1.0 if l.shape[3] > 21 else 0.0)
            else:
                self.bn[l.name] = nn.Linear(1, l.shape[0])  # scale and shift per channel
                nn.init.ones_(self.bn[l.name].weight)
                nn.init.zeros_(self.bn[l.name].bias)
        self.heads = ["G3"] if aes else [f"S{s}" for s in range(1, 8)]

    def norm(self, name: str, x: torch.Tensor) -> torch.Tensor:
        l = self.bn[name]
        return x * l.weight[:, 0] + l.bias

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """x [B, T, 2, F] normalised features -> [B, T, heads, 2 * bands] (sigmoid outputs)."""
        clip = lambda v, lo=-8.0: torch.clamp(v, lo, 7.9375)
        h = [torch.relu(self.fc["Block1_dnn1"](x[:, :, i])) for i in range(2)]
        y = clip(torch.cat(h, dim=-1))
        m1 = None
        for blk in (1, 2, 3):
            p = f"Block{blk}"
            if blk > 1:
                y = clip(self.fc[f"{p}_dnn1"](y), 0.0)
            y = clip(self.fc[f"{p}_P1"](y))
            y = clip(self.fc[f"{p}_cross"](y))
            y, m = self.mem[f"{p}_gcnn1"](y, m1 if blk == 3 else None)
            if blk == 1:
                m1 = m
            y = clip(self.norm(f"{p}_gcnn1_add_bn", y))
        outs = []
        for hd in self.heads:
            names = ("G3_MSE_dnn1", "G3_MSE_dnn2", "G3_cnn_out") if hd == "G3" else (
                f"G3_MSE_dnn1_{hd}", f"G3_MSE_dnn2_{hd}", f"G3_MSE_out_{hd}")
            z = clip(self.fc[names[0]](y), 0.0)
            z = clip(self.fc[names[1]](z), 0.0)
            outs.append(torch.sigmoid(self.fc[names[2]](z)))
        return torch.stack(outs, dim=2)


def records(net: Net, mean: np.ndarray, inv_std: np.ndarray) -> list[nnblob.Record]:
    """The blob records of the trained network, in the carried graph's layer order."""
    out: list[nnblob.Record] = []
    _, layers, _ = nnblob.carried_graph(net.model)
    for l in layers:
        if l.kind == "fc":
            m = net.fc[l.name]
            w = m.weight.detach()
            sw = weight_scale(w)
            for s, v in (("scale_x", SX), ("scale_w", sw), ("scale_o", SX), ("scale_z", SX)):
                out.append(nnblob.Record(f"{l.name}.{s}", (1,), "float32", [v]))
            codes = torch.clamp(torch.floor(w * sw + 0.5), -128, 127).to(torch.int32).flatten().tolist()
            out.append(nnblob.Record(f"{l.name}.weight", (l.shape[0], l.shape[1], 1, 1), "int8", codes))
            if l.bias:
                b = torch.round(m.bias.detach() * SX * sw).to(torch.int64).clamp(-2**31, 2**31 - 1)
                out.append(nnblob.Record(f"{l.name}.bias", (l.shape[0],), "int32", b.tolist()))
        elif l.kind == "fsmn":
            w = net.mem[l.name].weight.detach()
            sw = weight_scale(w)
            for s, v in (("scale_x", SX), ("scale_w", sw), ("scale_o", SX), ("scale_z", SX)):
                out.append(nnblob.Record(f"{l.name}.{s}", (1,), "float32", [v]))
            codes = torch.clamp(torch.floor(w * sw + 0.5), -128, 127).to(torch.int32).flatten().tolist()
            out.append(nnblob.Record(f"{l.name}.weight", l.shape, "int8", codes))
        else:
            bn = net.bn[l.name]
            n = l.shape[0]
            out.append(nnblob.Record(f"{l.name}.weight", (n,), "float32", bn.weight.detach()[:, 0].tolist()))
            out.append(nnblob.Record(f"{l.name}.bias", (n,), "float32", bn.bias.detach().tolist()))
            out.append(nnblob.Record(f"{l.name}.running_mean", (n,), "float32", [0.0] * n))
            out.append(nnblob.Record(f"{l.name}.running_var", (n,), "float32", [1.0] * n))
    out.append(nnblob.Record("mean", (len(mean),), "float32", [float(v) for v in mean]))
    out.append(nnblob.Record("std", (len(inv_std),), "float32", [float(v) for v in inv_std]))
    return out


class SpeechRules:
    """How the engine reads a beam's mask (64 bands a half) as speech: the speech flag, when the mean over
    the decision bins passes FLAG_LEVEL; and the eigenvector tracker's own test, which also takes a frame
    for speech when more than LOUD_SHARE of the 513 bins pass LOUD_LEVEL."""

    def __init__(self, build: str):
        import ctypes

        lib = ctypes.CDLL(os.path.join(build, "tools", "native", "libqel_front_features.so"))
        m = np.zeros((512, 64), np.float32)
        lib.qel_front_band_map.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_float)]
        if lib.qel_front_band_map(64, m.ctypes.data_as(ctypes.POINTER(ctypes.c_float))) != 0:
            raise RuntimeError("no band map")
        lo, hi = FLAG_BINS
        self.flag = torch.from_numpy(m[lo:hi].sum(axis=0) / (hi - lo))  # per band, its share of the mean
        lo, hi = ENERGY_BINS
        self.energy = torch.from_numpy(m[lo:hi].sum(axis=0) / (hi - lo))  # likewise for the beam energies
        self.bins = torch.from_numpy(m)  # bin j = sum_k bins[j, k] band[k]

    def mean(self, masks: torch.Tensor) -> torch.Tensor:
        return (masks * self.flag).sum(-1)

    def loud(self, masks: torch.Tensor) -> torch.Tensor:
        """Soft share of the 513 bins above LOUD_LEVEL (bin 512 is always 0)."""
        return torch.sigmoid((masks @ self.bins.t() - LOUD_LEVEL) * 40.0).sum(-1) / 513.0


def from_records(net: Net, records: list[nnblob.Record]) -> tuple[np.ndarray, np.ndarray]:
    """Loads the weights of a blob's records (as `records` writes them) into `net`; returns the blob's
    "mean" and "std". The weights are the 8-bit codes over their scale, so the network computes what the
    blob does, and writes the same records again."""
    by = {r.name: r for r in records}
    as_int = lambda r: np.frombuffer(np.asarray(r.values, np.float32).tobytes(), np.int32)  # read as 4-byte floats
    with torch.no_grad():
        for name, m in net.fc.items():
            sw = by[f"{name}.scale_w"].values[0]
            m.weight.copy_(torch.tensor(by[f"{name}.weight"].values, dtype=torch.float32).view_as(m.weight) / sw)
            if m.bias is not None:
                m.bias.copy_(torch.from_numpy(as_int(by[f"{name}.bias"]).astype(np.float32)) / (SX * sw))
        for name, m in net.mem.items():
            sw = by[f"{name}.scale_w"].values[0]
            m.weight.copy_(torch.tensor(by[f"{name}.weight"].values, dtype=torch.float32).view_as(m.weight) / sw)
        for name, m in net.bn.items():
            m.weight[:, 0] = torch.tensor(by[f"{name}.weight"].values)
            m.bias.copy_(torch.tensor(by[f"{name}.bias"].values))
    return np.asarray(by["mean"].values, np.float32), np.asarray(by["std"].values, np.float32)


def scene_files(folder: str) -> list[str]:
    """The finished scenes of a folder (the builder writes each under a temporary name first)."""
    return sorted(p for p in glob.glob(os.path.join(folder, "*.npz")) if os.path.basename(p)[:-4].isdigit())


def load(folder: str, model: str, paths: list[str] | None = None) -> list[tuple]:
    """(features [T, 2, F], targets [T, heads, 128], weights [T], the beam facing the talker) per scene (of
    `paths`, else all)."""
    scenes = []
    for path in scene_files(folder) if paths is None else paths:
        d = np.load(path)
        if model == "pt6":
            scenes.append((d["pt"].astype(np.float32), d["mask"].astype(np.float32).reshape(-1, 7, 128),
                           np.ones(len(d["pt"]), np.float32), int(d["meta"][4])))
        elif d["echoed"].any():
            gain = d["gain"].astype(np.float32).reshape(-1, 1, 256)
            # The talker's share of each band's power (0 in scenes built before it was stored).
            near = d["near"].astype(np.float32).reshape(-1, 1, 256) if "near" in d else np.zeros_like(gain)
            scenes.append((d["aes"].astype(np.float32), np.concatenate([gain, near], axis=1),
                           d["echoed"].astype(np.float32), -1))
    return scenes


def statistics(scenes, features: int) -> tuple[np.ndarray, np.ndarray]:
    x = np.concatenate([s[0].reshape(-1, features) for s in scenes])
    mean, sigma = x.mean(axis=0), x.std(axis=0)
    return mean.astype(np.float32), np.where(sigma > 1e-6, 1.0 / np.maximum(sigma, 1e-6), 1.0).astype(np.float32)


def batch(scenes, rng, size: int, length: int, mean, inv_std, sharpness: float = RANK_SHARPNESS,
          after: int = RANK_AFTER):
    """Normalised features, targets, weights and the beams' raw band powers and talkers' beams (Ranking)."""
    xs, ys, ws, beams = [], [], [], []
    for _ in range(size):
        x, y, w, beam = scenes[rng.integers(len(scenes))]
        start = rng.integers(max(1, len(x) - length + 1))
        xs.append(x[start : start + length]), ys.append(y[start : start + length]), ws.append(w[start : start + length])
        beams.append(beam)
    raw = torch.from_numpy(np.stack(xs))
    x = (raw - torch.from_numpy(mean)) * torch.from_numpy(inv_std)
    ranking = Ranking(raw, beams, sharpness, after) if beams[0] >= 0 else None  # partition scenes only
    return x, torch.from_numpy(np.stack(ys)), torch.from_numpy(np.stack(ws)), ranking


class Ranking:
    """What the beam choice reads of a sequence: the fixed beams' raw band powers [B, T, 2, 6, 64] (the
    features are ln(1 + power)) and the beam facing each sequence's talker."""

    def __init__(self, raw: torch.Tensor, beams: list[int], sharpness: float = RANK_SHARPNESS,
                 after: int = RANK_AFTER):
        self.sharpness, self.after = sharpness, after
        self.power = torch.expm1(raw[..., 64:448].clamp(min=0.0)).view(*raw.shape[:2], 2, 6, 64)
        self.beams = torch.tensor(beams, dtype=torch.long)

    def energies(self, masks: torch.Tensor, rules: SpeechRules) -> torch.Tensor:
        """Smoothed masked energies [B, T, 6] of masks [B, T, 7, 128]: the engine multiplies each fixed beam's
        bins by its mask and smooths the mean power over bins 10-329 by SMOOTHING every half period."""
        m = masks[:, :, 1:].reshape(*masks.shape[:2], 6, 2, 64).transpose(2, 3)
        e = (m * m * self.power * rules.energy).sum(-1).mean(dim=2)  # [B, T, 6], per period
        a = SMOOTHING * SMOOTHING
        kernel = (1.0 - a) * a ** torch.arange(RANK_TAPS - 1, -1, -1, dtype=e.dtype)
        padded = torch.nn.functional.pad(e.transpose(1, 2), (RANK_TAPS - 1, 0))
        return torch.nn.functional.conv1d(padded.reshape(-1, 1, padded.shape[-1]), kernel.view(1, 1, -1)).view(
            e.shape[0], 6, -1).transpose(1, 2)

    def speaking(self, target: torch.Tensor, rules: SpeechRules) -> torch.Tensor:
        """[B, T]: 1 where the target's speech decision on the talker's beam passes in either half, or did
        within the last `after` periods, after the smoothing's warm-up."""
        t = target[torch.arange(len(self.beams)), :, self.beams + 1].view(target.shape[0], target.shape[1], 2, 64)
        on = (rules.mean(t) > FLAG_LEVEL).any(dim=-1).float()
        if self.after > 0:
            on = torch.nn.functional.max_pool1d(torch.nn.functional.pad(on[:, None], (self.after, 0)),
                                                self.after + 1, stride=1)[:, 0]
        on[:, :RANK_WARMUP] = 0.0
        return on

    def loss(self, masks: torch.Tensor, target: torch.Tensor, rules: SpeechRules) -> torch.Tensor:
        """Per sequence: the cross-entropy of the talker's beam under logits `sharpness` ln(energy), over its
        speech periods."""
        logits = self.sharpness * torch.log(self.energies(masks, rules) + 1.0)
        ce = -torch.log_softmax(logits, dim=-1).gather(-1, self.beams.view(-1, 1, 1).expand(-1, logits.shape[1], 1))
        on = self.speaking(target, rules)
        return (ce[..., 0] * on).sum(dim=1) / on.sum(dim=1).clamp(min=1.0)

    def first(self, masks: torch.Tensor, target: torch.Tensor, rules: SpeechRules) -> tuple[float, float]:
        """Speech periods in which the talker's beam ranks first, and all speech periods."""
        on = self.speaking(target, rules) > 0
        right = self.energies(masks, rules).argmax(dim=-1) == self.beams.view(-1, 1)
        return float((right & on).sum()), float(on.sum())


def loss_of(model: str, pred, target, weight, rules: SpeechRules | None = None, lost: float = LOST_SPEECH,
            missed: float = MISSED_SPEECH, pause: float = PAUSE_TEST, tracker: float = TRACKER_MISS,
            strong: float = STRONG_MISS, rank: float = BEAM_RANK, ranking: Ranking | None = None,
            near_end: float = NEAR_END, leftover: float = LEFTOVER):
    if model == "aes":
        # Lost speech (gain below target) costs `lost` times leftover echo, and `near_end` times more for
        # each unit of the talker's share of the band: in double talk a gain taken down on the talker's
        # bands loses words; and leftover echo costs `leftover` times more for each unit of the share that
        # is not the talker's, so that music alone stays as far down. Targets [..., 2, 256]: the gains, then
        # the talker's shares.
        gain, near = target[:, :, :1], target[:, :, 1:]
        err = pred - gain
        e = torch.where(err < 0, lost * (1.0 + near_end * near) * err * err,
                        (1.0 + leftover * (1.0 - near)) * err * err).mean(dim=(2, 3))
    else:
        e = torch.nn.functional.binary_cross_entropy(pred.clamp(1e-4, 1 - 1e-4), target, reduction="none")
        e = e.mean(dim=(2, 3))
        if rules is not None:  # the speech decisions of beams 0 .. 5 (outputs 1 .. 6), per half
            shape = (*pred.shape[:2], 7, 2, 64)
            masks, wanted = pred.view(shape)[:, :, 1:], target.view(shape)[:, :, 1:]
            want = (rules.mean(wanted) > FLAG_LEVEL).float()
            bce = torch.nn.functional.binary_cross_entropy_with_logits
            # A missed decision puts speech into the eigenvector beams' noise estimate, the more of it the
            # larger the talker's share of the bins.
            flag = (rules.mean(masks) - FLAG_LEVEL) * 40.0
            cost = missed - 1.0 + strong * rules.mean(wanted * wanted)
            f = bce(flag, want, reduction="none") * (1.0 + cost * want)
            loud = (rules.loud(masks) - LOUD_SHARE) * 40.0
            # Where the target sees no speech the tracker's second test must fail too, or the pause is
            # lost to the noise estimate.
            if pause > 0:
                f = f + pause * bce(loud, torch.zeros_like(loud), reduction="none") * (1.0 - want)
            # Where it does, the tracker must take the frame for speech by either test, or the talker goes
            # into the noise estimate and the weights learn to take it out.
            if tracker > 0:
                taken = 1.0 - torch.sigmoid(-flag) * torch.sigmoid(-loud)
                f = f - tracker * torch.log(taken.clamp(min=1e-4)) * want
            e = e + FLAG_WEIGHT * f.mean(dim=(2, 3))
        if rank > 0 and ranking is not None:
            return (e * weight).sum() / weight.sum().clamp(min=1.0) + rank * ranking.loss(pred, target, rules).mean()
    return (e * weight).sum() / weight.sum().clamp(min=1.0)


def evaluate(net, scenes, model, mean, inv_std, rules: SpeechRules | None = None, missed: float = MISSED_SPEECH,
             pause: float = PAUSE_TEST, tracker: float = TRACKER_MISS, strong: float = STRONG_MISS,
             rank: float = BEAM_RANK, sharpness: float = RANK_SHARPNESS, after: int = RANK_AFTER,
             near_end: float = NEAR_END, leftover: float = LEFTOVER) -> tuple[float, ...]:
    """Held-out loss, and (partition) how often the speech flag agrees with the target's, how often it
    misses one that the target's sets, how often it is set where the target's is not, how often the
    tracker takes a frame for speech where the target sees none (flag or its second test), how often
    it takes neither test for speech where the target's flag is set, and in how many of the talker's
    speech periods its beam ranks first by smoothed masked energy."""
    net.eval()
    total, count, agree, decisions = 0.0, 0.0, 0.0, 0
    misses, passes, false, fails, taken, lost = 0.0, 0.0, 0.0, 0.0, 0.0, 0.0
    first, speaking = 0.0, 0.0
    with torch.no_grad():
        for x, y, w, beam in scenes:
            xt = (torch.from_numpy(x[None]) - torch.from_numpy(mean)) * torch.from_numpy(inv_std)
            wt, yt = torch.from_numpy(w[None]), torch.from_numpy(y[None])
            pred = net(xt)
            ranking = Ranking(torch.from_numpy(x[None]), [beam], sharpness, after) if rules is not None else None
            total += float(loss_of(model, pred, yt, wt, rules, missed=missed, pause=pause, tracker=tracker,
                                   strong=strong, rank=rank, ranking=ranking, near_end=near_end,
                                   leftover=leftover)) * float(wt.sum())
            count += float(wt.sum())
            if rules is not None:
                right, periods = ranking.first(pred, yt, rules)
                first, speaking = first + right, speaking + periods
                shape = (*pred.shape[:2], 7, 2, 64)
                masks = pred.view(shape)[:, :, 1:]
                got = rules.mean(masks) > FLAG_LEVEL
                want = rules.mean(yt.view(shape)[:, :, 1:]) > FLAG_LEVEL
                bins = masks @ rules.bins.t()
                loud = (bins > LOUD_LEVEL).sum(-1).float() > LOUD_SHARE * 513.0
                taken += float(((got | loud) & ~want).sum())
                lost += float((~(got | loud) & want).sum())
                agree += float((got == want).sum())
                decisions += got.numel()
                misses, passes = misses + float((want & ~got).sum()), passes + float(want.sum())
                false, fails = false + float((got & ~want).sum()), fails + float((~want).sum())
    net.train()
    return (total / max(count, 1.0), agree / max(decisions, 1), misses / max(passes, 1.0), false / max(fails, 1.0),
            taken / max(fails, 1.0), lost / max(passes, 1.0), first / max(speaking, 1.0))


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_train", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model", choices=("pt6", "aes"), required=True)
    p.add_argument("--cache", default="build/cache/fronttrain")
    p.add_argument("--epochs", type=int, default=40)
    p.add_argument("--steps", type=int, default=200, help="batches per epoch")
    p.add_argument("--batch", type=int, default=8)
    p.add_argument("--length", type=int, default=96, help="periods per sequence (64 ms each)")
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--lost-speech", type=float, default=LOST_SPEECH,
                   help="echo suppression: cost of a gain below its target against one above it")
    p.add_argument("--missed-speech", type=float, default=MISSED_SPEECH,
                   help="partition: cost of a missed speech decision against one made in a pause")
    p.add_argument("--pause-test", type=float, default=PAUSE_TEST,
                   help="partition: weight of the eigenvector tracker's second speech test failing in pauses")
    p.add_argument("--tracker-miss", type=float, default=TRACKER_MISS,
                   help="partition: weight of speech that neither of the eigenvector tracker's tests takes")
    p.add_argument("--strong-miss", type=float, default=STRONG_MISS,
                   help="partition: extra cost of a missed speech decision per unit of the talker's mean share")
    p.add_argument("--beam-rank", type=float, default=BEAM_RANK,
                   help="partition: weight of the talker's beam not ranking first by smoothed masked energy")
    p.add_argument("--rank-sharpness", type=float, default=RANK_SHARPNESS,
                   help="partition: ranking logits per unit of the natural log of the beam energies")
    p.add_argument("--rank-after", type=int, default=RANK_AFTER,
                   help="partition: periods after the talker's speech whose beam ranking is scored as well")
    p.add_argument("--near-end", type=float, default=NEAR_END,
                   help="echo suppression: extra cost of lost speech per unit of the talker's share of the band")
    p.add_argument("--leftover", type=float, default=LEFTOVER,
                   help="echo suppression: extra cost of leftover echo per unit of the share that is not the talker's")
    p.add_argument("--init-blob", help="with no checkpoint yet: start from this blob's weights and normalisation")
    p.add_argument("--build", default="build/release", help="build folder with the feature harness")
    p.add_argument("--export", help="write the blob of the checkpoint to this path and stop")
    p.add_argument("--best", action="store_true", help="export the epoch of the lowest held-out loss")
    p.add_argument("--blend", help="with --export: a checkpoint of the same normalisation to blend the weights with")
    p.add_argument("--blend-share", type=float, default=0.5, help="with --blend: its share of every weight")
    p.add_argument("--save-blend", help="with --blend: write the blend as a checkpoint to go on from, not a blob")
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    torch.set_num_threads(a.threads)
    rng = np.random.default_rng(a.seed)
    ckpt = os.path.join(a.cache, f"ckpt_{a.model}.pt")
    best = os.path.join(a.cache, f"ckpt_{a.model}.best.pt")  # the epoch of the lowest held-out loss
    net = Net(a.model)
    opt = torch.optim.Adam(net.parameters(), lr=a.lr)
    state = dict(epoch=0, best=float("inf"))
    if a.export and a.best:
        ckpt = best
    if os.path.exists(ckpt):
        saved = torch.load(ckpt)
        net.load_state_dict(saved["net"]), opt.load_state_dict(saved["opt"])
        for group in opt.param_groups:  # a resumed run may go on at another rate
            group["lr"] = a.lr
        state, mean, inv_std = saved["state"], saved["mean"], saved["std"]
        rng = np.random.default_rng(a.seed + state["epoch"])
        print(f"resumed at epoch {state['epoch']}", file=sys.stderr)
    elif a.init_blob:
        with open(a.init_blob, "rb") as f:
            _, blob = nnblob.read_blob(f.read())
        mean, inv_std = from_records(net, blob)
        print(f"starting from {a.init_blob}", file=sys.stderr)
    if a.save_blend and not a.blend:
        p.error("--save-blend goes with --blend")
    if a.export or a.save_blend:
        if not os.path.exists(ckpt):
            raise SystemExit(f"{ckpt}: nothing trained yet")
        what = f"weights of epoch {state['epoch']} (lowest held-out loss {state['best']:.4f} by then)"
        if a.blend:
            other = torch.load(a.blend)
            if not (np.array_equal(other["mean"], mean) and np.array_equal(other["std"], inv_std)):
                raise SystemExit(f"{a.blend}: another feature normalisation, its weights do not blend")
            share = a.blend_share
            net.load_state_dict({k: (1.0 - share) * v + share * other["net"][k] for k, v in net.state_dict().items()})
            what += f", {share:g} of each blended in from epoch {other['state']['epoch']} of {a.blend}"
        if a.save_blend:  # the blended weights with this checkpoint's optimiser state and epoch
            torch.save(dict(net=net.state_dict(), opt=opt.state_dict(), state=state, mean=mean, std=inv_std),
                       a.save_blend)
            print(f"{a.save_blend}: {what}", file=sys.stderr)
            return 0
        graph, _, _ = nnblob.carried_graph(a.model)
        with open(a.export, "wb") as f:
            f.write(nnblob.write_blob(graph, records(net, mean, inv_std)))
        print(f"{a.export}: {what}", file=sys.stderr)
        return 0
    data = os.path.join(a.cache, "data" if a.model == "pt6" else "data_aes")
    files = scene_files(os.path.join(data, "train"))
    train = load(os.path.join(data, "train"), a.model, files)
    held = load(os.path.join(data, "eval"), a.model)
    rules = SpeechRules(a.build) if a.model == "pt6" else None
    if not train or not held:
        raise SystemExit("no scenes: run tools.front_data for both splits first")
    if not os.path.exists(ckpt) and not a.init_blob:
        mean, inv_std = statistics(train, net.features)
    print(f"{len(train)} training scenes, {len(held)} held-out scenes", file=sys.stderr)
    seen = set(files)
    while state["epoch"] < a.epochs:
        # Scenes that the data builder has added since (a run may start while it still works).
        new = [p for p in scene_files(os.path.join(data, "train")) if p not in seen]
        if new:
            seen.update(new)
            train += load(os.path.join(data, "train"), a.model, new)
            print(f"{len(train)} training scenes", file=sys.stderr)
        t0, run = time.time(), 0.0
        for step in range(a.steps):
            x, y, w, ranking = batch(train, rng, a.batch, a.length, mean, inv_std, a.rank_sharpness, a.rank_after)
            loss = loss_of(a.model, net(x), y, w, rules, a.lost_speech, a.missed_speech, a.pause_test, a.tracker_miss,
                           a.strong_miss, a.beam_rank, ranking, a.near_end, a.leftover)
            opt.zero_grad()
            loss.backward()
            opt.step()
            run += float(loss)
            if (step + 1) % 20 == 0:
                print(f"  epoch {state['epoch'] + 1} step {step + 1}/{a.steps}: {run / (step + 1):.4f} "
                      f"({time.time() - t0:.0f} s)", file=sys.stderr, flush=True)
        state["epoch"] += 1
        held_loss, agree, missed, false, taken, lost, first = evaluate(net, held, a.model, mean, inv_std, rules,
                                                                       a.missed_speech, a.pause_test, a.tracker_miss,
                                                                       a.strong_miss, a.beam_rank, a.rank_sharpness,
                                                                       a.rank_after, a.near_end, a.leftover)
        improved = held_loss < state["best"]
        state["best"] = min(state["best"], held_loss)
        saved = dict(net=net.state_dict(), opt=opt.state_dict(), state=state, mean=mean, std=inv_std)
        for path in (ckpt, best) if improved else (ckpt,):
            torch.save(saved, path + ".tmp")
            os.replace(path + ".tmp", path)
        agreed = (f", speech flag as the target's {agree:.1%} (missed {missed:.1%} of its speech, set in "
                  f"{false:.1%} of the rest; speech to the tracker there {taken:.1%}; its speech lost to the tracker "
                  f"{lost:.1%}; the talker's beam first by masked energy in {first:.1%} of its speech)"
                  if rules is not None else "")
        print(f"epoch {state['epoch']}: train {run / a.steps:.4f} held-out {held_loss:.4f}{agreed} "
              f"({time.time() - t0:.0f} s)", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
