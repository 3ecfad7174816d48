"""The acoustic network: a streaming shuffle network over (time, band) maps, 64 bands in, one score per
state and frame out. Rows are time, columns bands. The time axis is reduced 8-fold and expanded back by
a transposed convolution, so every 8 frames are scored together.

Record layout (one record a convolution): 0 entry, 16 wide; 1-8 16 wide, the unit at 1 strides time;
9-20 32 wide, 9 strides both axes; 21-50 64 wide, 21 strides both; 51-56 128 wide, 51 strides bands; 57
the 96-wide collapse over all remaining bands; 58 the 64-wide transposed convolution over 8 frames; 59
the states. Time is causal, as the streaming executor runs it: a 3-row kernel sees two rows back and the
current one, except on the records with one row of look-ahead (the time-strided ones and 33 and 35). The
multitask head, three pointwise records on record 58's output, scores the same states a
second time; the decoder runs it on the latest frames when it wants a second opinion.
"""
import torch
from torch import nn


def shuffle(x, groups=2):
    b, c, h, w = x.shape
    return x.view(b, groups, c // groups, h, w).transpose(1, 2).reshape(b, c, h, w)


def pointwise(cin, cout):
    return nn.Sequential(nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def depthwise(c, stride, look_ahead=0):
    """3x3 over (time, band): bands padded both sides, time two rows back (one back and one ahead with
    look-ahead)."""
    return nn.Sequential(nn.ZeroPad2d((1, 1, 2 - look_ahead, look_ahead)),
                         nn.Conv2d(c, c, 3, stride=stride, groups=c, bias=False), nn.BatchNorm2d(c))


class DownUnit(nn.Module):
    """Two branches (depthwise then pointwise), both strided, concatenated and shuffled: 4 records."""

    def __init__(self, cin, cout, stride):
        super().__init__()
        ahead = 1 if stride[0] == 2 else 0
        self.a = nn.Sequential(depthwise(cin, stride, ahead), pointwise(cin, cout // 2))
        self.b = nn.Sequential(depthwise(cin, stride, ahead), pointwise(cin, cout // 2))

    def forward(self, x):
        return shuffle(torch.cat([self.a(x), self.b(x)], 1))


class SplitUnit(nn.Module):
    """Half the channels through depthwise and pointwise, half passed through: 2 records."""

    def __init__(self, c, look_ahead=0):
        super().__init__()
        self.branch = nn.Sequential(depthwise(c // 2, 1, look_ahead), pointwise(c // 2, c // 2))

    def forward(self, x):
        keep, conv = x.chunk(2, 1)
        return shuffle(torch.cat([keep, self.branch(conv)], 1))


def stage(cin, cout, stride, splits, ahead=()):
    """A downsampling unit and split units; ahead: indices of the split units with look-ahead."""
    return nn.Sequential(DownUnit(cin, cout, stride), *[SplitUnit(cout, int(k in ahead)) for k in range(splits)])


class KeywordNet(nn.Module):
    def __init__(self, states, bands=64, widths=(16, 32, 64, 128), mean=None, std=None, multitask=True):
        super().__init__()
        w1, w2, w3, w4 = widths
        self.register_buffer("mean", torch.zeros(bands) if mean is None else torch.as_tensor(mean))
        self.register_buffer("std", torch.ones(bands) if std is None else torch.as_tensor(std))
        self.entry = nn.Sequential(nn.ZeroPad2d((1, 1, 2, 0)), nn.Conv2d(1, w1, 3, bias=False),
                                   nn.BatchNorm2d(w1), nn.ReLU(inplace=True))   # record 0
        self.body = nn.Sequential(stage(w1, w1, (2, 1), 2),                     # records 1-8
                                  stage(w1, w2, (2, 2), 4),                     # 9-20
                                  stage(w2, w3, (2, 2), 13, ahead=(4, 5)),      # 21-50: 33, 35 look ahead
                                  stage(w3, w4, (1, 2), 1))                     # 51-56
        cols = bands // 8
        self.collapse = nn.Sequential(nn.Conv2d(w4, 96, (1, cols), bias=False), nn.BatchNorm2d(96),
                                      nn.ReLU(inplace=True))                     # 57
        self.expand = nn.Sequential(nn.ConvTranspose2d(96, 64, (8, 1), stride=(8, 1), bias=False),
                                    nn.BatchNorm2d(64), nn.ReLU(inplace=True))   # 58
        self.states = nn.Conv2d(64, states, 1)                                   # 59
        self.multitask = nn.Sequential(pointwise(64, 64), pointwise(64, 64), nn.Conv2d(64, states, 1)) \
            if multitask else None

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
