"""The float twin of the 8-bit speaker network: the same 52 layers, units, shuffles and pooling, so that
its weights quantise straight into the engine's layout.

Maps are [batch, channels, frames, bands]. A split unit runs its branch on the first half of the channels
and interleaves: out[2i] = the untouched second half's channel i, out[2i + 1] = the branch's channel i. A
channel-doubling unit runs two branches on the whole input and interleaves them likewise. Depthwise layers
have no ReLU; every other convolution has one. The head is two linear layers with a batch normalisation
between them and no non-linearity, as the engine evaluates it.
"""
from __future__ import annotations

import torch
from torch import nn
from torch.nn import functional as F

STAGE_SPLITS = (2, 4, 8, 2)
POOL_FRAMES = (2, 2, 1, 1)  # frame stride of the max pooling after each stage (bands always 2)
FIRST_CHANNELS = 8
HIDDEN = 128
KERNEL = (7, 3)  # frames x bands
PAD = (3, 1)


def interleave(a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    n, c, t, f = a.shape
    return torch.stack([a, b], dim=2).reshape(n, 2 * c, t, f)


class Branch(nn.Module):
    """Depthwise 7 x 3 with batch norm, then pointwise with batch norm and ReLU."""

    def __init__(self, c_in: int, c_out: int):
        super().__init__()
        self.dw = nn.Conv2d(c_in, c_in, KERNEL, padding=PAD, groups=c_in, bias=False)
        self.dw_bn = nn.BatchNorm2d(c_in)
        self.pw = nn.Conv2d(c_in, c_out, 1, bias=False)
        self.pw_bn = nn.BatchNorm2d(c_out)

    def forward(self, x):
        return F.relu(self.pw_bn(self.pw(self.dw_bn(self.dw(x)))))


class Double(nn.Module):
    def __init__(self, c_in: int, n: int):
        super().__init__()
        self.a = Branch(c_in, n)
        self.b = Branch(c_in, n)

    def forward(self, x):
        return interleave(self.a(x), self.b(x))


class Split(nn.Module):
    def __init__(self, c: int, pool_frames: int | None):
        super().__init__()
        self.branch = Branch(c // 2, c // 2)
        self.pool = pool_frames

    def forward(self, x):
        h = x.shape[1] // 2
        y = interleave(x[:, h:], self.branch(x[:, :h]))
        if self.pool:
            y = F.max_pool2d(y, (self.pool, 2), (self.pool, 2))
        return y


class GenderAgeNet(nn.Module):
    def __init__(self, classes: int, dropout: float = 0.0):
        super().__init__()
        c = FIRST_CHANNELS
        self.conv0 = nn.Conv2d(1, c, KERNEL, padding=PAD, bias=False)
        self.bn0 = nn.BatchNorm2d(c)
        units = []
        for stage, splits in enumerate(STAGE_SPLITS):
            n = c // 2 if stage == 0 else c
            units.append(Double(c, n))
            c = 2 * n
            units += [Split(c, POOL_FRAMES[stage] if s == splits - 1 else None) for s in range(splits)]
        self.units = nn.ModuleList(units)
        self.deconv = nn.ConvTranspose2d(c, 2 * c, (2, 1), stride=(2, 1), bias=False)
        self.deconv_bn = nn.BatchNorm2d(2 * c)
        self.channels = 2 * c
        self.fc1 = nn.Linear(2 * self.channels, HIDDEN)
        self.fc1_bn = nn.BatchNorm1d(HIDDEN)
        self.fc2 = nn.Linear(HIDDEN, classes)
        self.drop = nn.Dropout(dropout)  # on the pooled statistics, in training only

    def trunk(self, x):
        """x [batch, 1, frames, 40] normalised input -> the last map."""
        x = F.relu(self.bn0(self.conv0(x)))
        for u in self.units:
            x = u(x)
        return F.relu(self.deconv_bn(self.deconv(x)))

    @staticmethod
    def pool(x):
        flat = x.flatten(2)
        mean = flat.mean(-1)
        std = (flat - mean[..., None]).pow(2).mean(-1).clamp_min(1e-8).sqrt()
        return torch.cat([mean, std], 1)

    def forward(self, x):
        return self.fc2(self.fc1_bn(self.fc1(self.drop(self.pool(self.trunk(x))))))
