"""The acoustic network: a streaming shuffle network over (time, band) maps, 64 bands in, one score per
state and frame out, built record for record as the 8-bit executor runs it. Rows are time, columns bands.
The time axis is reduced 8-fold and expanded back by a transposed convolution, so every 8 frames are
scored together.

Records (one a convolution; "width" is the channels a record convolves, half the map in split units):
   0       entry, 3x3, 16 wide: the map has 16 channels
   1-4     down unit (two branches on the whole map, each depthwise then pointwise, concatenated):
           16 wide, time stride 2; the map doubles to 32
   5-8     two split units, 16 wide
   9-12    down unit, 32 wide, stride 2 on both axes; map 64
   13-14   split unit; 15-18 split unit of two stages (depthwise, pointwise, depthwise, pointwise);
           19-20 split unit
   21-24   down unit, 64 wide, stride 2 on both axes; map 128
   25-28   two split units; 29-32 two-stage split unit; 33-36 two split units that look one row ahead;
           37-40 two-stage split unit; 41-50 five split units
   51-54   down unit, 128 wide, band stride 2; map 256
   55-56   split unit
   57      collapse: one 96-wide vector from the whole last row (all bands, all channels)
   58      transposed convolution to 8 frames, 64 wide
   59      the states
   60-62   multitask head: pointwise with rectification, pointwise without, states
A split unit convolves the first half of the map, passes the second half, and concatenates the
convolved half first; every unit ends with a two-group channel shuffle. Pointwise records rectify;
depthwise records, 57 and 58 do not. Every activation is clamped to the signed 8-bit range of the
executor's four fraction bits. Time runs as the streaming executor runs it: a 3-row kernel sees two
rows back and the current one, except on the entry, whose input block holds one row of left context,
and on the records with one row of look-ahead (the time-strided ones and 33 and 35): those see one row
back and one ahead.
"""
import math

import torch
from torch import nn

ACT_MAX = 127 / 16  # 8-bit activations with four fraction bits
ACT_MIN = -128 / 16
STATE_WEIGHT_MAX = 127 / 64  # the state records' weights keep six fraction bits


def shuffle(x, groups=2):
    b, c, h, w = x.shape
    return x.view(b, groups, c // groups, h, w).transpose(1, 2).reshape(b, c, h, w)


def saturate(rectify):
    return nn.Hardtanh(0.0 if rectify else ACT_MIN, ACT_MAX)


def pointwise(cin, cout, rectify=True):
    return nn.Sequential(nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout), saturate(rectify))


def depthwise(c, stride, look_ahead=0):
    """3x3 over (time, band): bands padded both sides, time two rows back (one back and one ahead with
    look-ahead)."""
    return nn.Sequential(nn.ZeroPad2d((1, 1, 2 - look_ahead, look_ahead)),
                         nn.Conv2d(c, c, 3, stride=stride, groups=c, bias=False), nn.BatchNorm2d(c),
                         saturate(False))


class DownUnit(nn.Module):
    """Two branches over the whole c-channel map, both strided; the map doubles to 2c: 4 records."""

    def __init__(self, c, stride):
        super().__init__()
        ahead = 1 if stride[0] == 2 else 0
        self.a = nn.Sequential(depthwise(c, stride, ahead), pointwise(c, c))
        self.b = nn.Sequential(depthwise(c, stride, ahead), pointwise(c, c))

    def forward(self, x):
        return shuffle(torch.cat([self.a(x), self.b(x)], 1))


class SplitUnit(nn.Module):
    """The first half of the channels through one or two depthwise/pointwise stages, the second half
    passed through: 2 records a stage."""

    def __init__(self, c, stages=1, look_ahead=0):
        super().__init__()
        half = c // 2
        layers = []
        for k in range(stages):
            layers += [depthwise(half, 1, look_ahead if k == 0 else 0), pointwise(half, half)]
        self.branch = nn.Sequential(*layers)

    def forward(self, x):
        conv, keep = x.chunk(2, 1)
        return shuffle(torch.cat([self.branch(conv), keep], 1))


def stage(c, stride, units, ahead=()):
    """A down unit of width c, then split units of the doubled map; units: stages of each split unit;
    ahead: indices of the split units with look-ahead."""
    return nn.Sequential(DownUnit(c, stride),
                         *[SplitUnit(2 * c, n, int(k in ahead)) for k, n in enumerate(units)])


class KeywordNet(nn.Module):
    def __init__(self, states, bands=64, widths=(16, 32, 64, 128), mean=None, std=None, multitask=True):
        super().__init__()
        w1, w2, w3, w4 = widths
        self.register_buffer("mean", torch.zeros(bands) if mean is None else torch.as_tensor(mean))
        self.register_buffer("std", torch.ones(bands) if std is None else torch.as_tensor(std))
        self.entry = nn.Sequential(nn.ZeroPad2d((1, 1, 1, 1)), nn.Conv2d(1, w1, 3, bias=False),
                                   nn.BatchNorm2d(w1), saturate(True))                      # record 0
        self.body = nn.Sequential(stage(w1, (2, 1), (1, 1)),                                # records 1-8
                                  stage(w2, (2, 2), (1, 2, 1)),                                 # 9-20
                                  stage(w3, (2, 2), (1, 1, 2, 1, 1, 2, 1, 1, 1, 1, 1),
                                        ahead=(3, 4)),                                       # 21-50
                                  stage(w4, (1, 2), (1,)))                                   # 51-56
        cols = bands // 8
        self.collapse = nn.Sequential(nn.Conv2d(2 * w4, 96, (1, cols), bias=False), nn.BatchNorm2d(96),
                                      saturate(False))                                       # 57
        self.expand = nn.Sequential(nn.ConvTranspose2d(96, 64, (8, 1), stride=(8, 1), bias=False),
                                    nn.BatchNorm2d(64), saturate(False))                     # 58
        self.states = nn.Conv2d(64, states, 1)                                               # 59
        self.multitask = nn.Sequential(pointwise(64, 64), pointwise(64, 64, rectify=False),
                                       nn.Conv2d(64, states, 1)) if multitask else None      # 60-62

    def state_records(self):
        return [self.states] + ([self.multitask[2]] if self.multitask is not None else [])

    @torch.no_grad()
    def limit_state_weights(self):
        """Keeps the state records' weights within what six fraction bits hold, and each block of 8
        inputs within the 16-bit sum: |w| <= 127/64 and sum |w| over 8 inputs <= 255/64."""
        for layer in self.state_records():
            w = layer.weight.view(layer.out_channels, -1, 8)
            w.clamp_(-STATE_WEIGHT_MAX, STATE_WEIGHT_MAX)
            total = w.abs().sum(2, keepdim=True)
            w.mul_(torch.clamp(255 / 64 / (total + 1e-12), max=1.0))

    def forward(self, x, head="main"):
        """x: [batch, frames, bands] log energies in nats, frames a multiple of 8. Returns logits
        [batch, frames, states] of the main head, of the multitask head, or of both ("both")."""
        x = ((x - self.mean) / self.std).unsqueeze(1)
        x = self.expand(self.collapse(self.body(self.entry(x))))
        logits = lambda layer: layer(x).squeeze(3).transpose(1, 2)
        if head == "main":
            return logits(self.states)
        if head == "multitask":
            return logits(self.multitask)
        return logits(self.states), logits(self.multitask)


def _fake_quant(w, bits=None, blocks=False):
    """Rounds to 8-bit codes with a power-of-two step, as the export stores a record's weights; with
    blocks (pointwise records) the step is coarsened until no block of 8 inputs has codes summing past
    255, so that the 16-bit sums cannot wrap. The gradient passes straight through."""
    if bits is None:
        peak = float(w.detach().abs().max())
        bits = 14 if peak <= 0 else min(14, int(math.floor(math.log2(127 / peak))))
    while True:
        q = torch.clamp(torch.round(w.detach() * 2.0 ** bits), -127, 127)
        full = q.shape[1] // 8 * 8
        if not blocks or full == 0:
            break
        if float(q[:, :full].abs().reshape(q.shape[0], -1, 8, *q.shape[2:]).sum(2).max()) <= 255:
            break
        bits -= 1
    q = q / 2.0 ** bits
    return w + (q - w).detach()


def _fold(conv, bn, out_axis):
    w = conv.weight
    b = conv.bias if conv.bias is not None else torch.zeros(w.shape[out_axis], dtype=w.dtype)
    if bn is None:
        return w, b
    scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    shape = [1] * w.dim()
    shape[out_axis] = -1
    return w * scale.view(shape), bn.bias + (b - bn.running_mean) * scale


class _QuantConv(nn.Conv2d):
    def forward(self, x):
        w, b = _fold(self, self._bn, 0)
        if self._bits != "16":
            w = _fake_quant(w, self._bits, self.groups == 1 and self.kernel_size == (1, 1) and self._bits is None)
        return self._conv_forward(x, w, b)


class _QuantDeconv(nn.ConvTranspose2d):
    def forward(self, x):
        w, b = _fold(self, self._bn, 1)
        return nn.functional.conv_transpose2d(x, _fake_quant(w), b, self.stride)


class _FoldedNorm(nn.BatchNorm2d):
    def forward(self, x):
        return x  # folded into the convolution before it


class _QuantSaturate(nn.Hardtanh):
    def forward(self, x):
        y = super().forward(x)
        return y + (torch.round(y * 16) / 16 - y).detach()


def quantise_for_training(net):
    """Turns a KeywordNet, in place, into the 8-bit network it exports to: normalisations frozen and
    folded into their convolutions, weights on each record's power-of-two grid (the state records on
    six fraction bits, the entry's 16 bits left fine), activations on the four-fraction-bit grid. The
    parameters and their names stay, so checkpoints load into a plain KeywordNet."""
    modules = list(net.modules())
    states = set(id(m) for m in net.state_records())
    for i, m in enumerate(modules):
        if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d)):
            bn = modules[i + 1] if i + 1 < len(modules) and isinstance(modules[i + 1], nn.BatchNorm2d) else None
            object.__setattr__(m, "_bn", bn)
            if isinstance(m, nn.ConvTranspose2d):
                m.__class__ = _QuantDeconv
            else:
                m.__class__ = _QuantConv
                object.__setattr__(m, "_bits", 6 if id(m) in states else "16" if m is net.entry[1] else None)
            if bn is not None:
                bn.__class__ = _FoldedNorm
        elif isinstance(m, nn.Hardtanh):
            m.__class__ = _QuantSaturate
    return net
