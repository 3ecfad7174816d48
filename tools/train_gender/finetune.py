"""Fine-tunes a trained gender or age network through the engine's 8-bit arithmetic, then writes its
resource: the folded network runs with every weight and activation rounded to the widths the export
chose (straight-through gradients), so that training sees what the engine computes.

    OMP_NUM_THREADS=2 nice -n 5 /usr/bin/python3 -m tools.train_gender.finetune --cache CACHE_DIR \\
        --head gender --out resources/carried/gender_shufflev2.bin
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F
from tqdm import tqdm

from tools.train_gender import export as E
from tools.train_gender import model as M
from tools.train_gender.train import HEADS, Clips, batch, logit_penalty
from tools.zres import writers


def fake(x: torch.Tensor, q: int, low: int = -128, rounding=torch.round) -> torch.Tensor:
    """x on the grid of q fraction bits, within 8 bits; the gradient passes straight through."""
    step = 2.0 ** -q
    y = torch.clamp(rounding(x / step), low, 127) * step
    return x + (y - x).detach()


class QuantNet(nn.Module):
    """The folded network in the engine's order, with the export's widths applied on the fly."""

    def __init__(self, f: E.Folded, bits: dict):
        super().__init__()
        self.f, self.bits = f, bits
        self.w = nn.ParameterList([nn.Parameter(torch.tensor(L.w, dtype=torch.float32)) for L in f.layers])
        self.b = nn.ParameterList([nn.Parameter(torch.tensor(L.b, dtype=torch.float32)) for L in f.layers])
        self.scale = nn.Parameter(torch.tensor(f.fc1_scale))
        self.shift = nn.Parameter(torch.tensor(f.fc1_shift))

    def weight(self, j: int) -> torch.Tensor:
        return fake(self.w[j], self.bits["qw"][j], -127)

    def branch(self, x, j):
        c = x.shape[1]
        d = F.conv2d(x, self.weight(j)[:, None], self.b[j], padding=M.PAD, groups=c)
        d = fake(d, self.bits["qout"][j])
        p = F.relu(F.conv2d(d, self.weight(j + 1)[:, :, None, None], self.b[j + 1]))
        return fake(p, self.bits["qout"][j + 1], 0)

    def forward(self, x, capture: bool = False):
        acts = []
        qo = self.bits["qout"]
        h = fake(F.relu(F.conv2d(x, self.weight(0)[:, None], self.b[0], padding=M.PAD)), qo[0], 0)
        acts.append(h)
        j = 1
        for u in self.f.units:
            if isinstance(u, M.Double):
                a, b = self.branch(h, j), self.branch(h, j + 2)
                j += 4
                h = M.interleave(a, b)
            else:
                half = h.shape[1] // 2
                h = M.interleave(h[:, half:], self.branch(h[:, :half], j))
                j += 2
                if u.pool:
                    h = F.max_pool2d(h, (u.pool, 2), (u.pool, 2))
        w = self.weight(j).permute(2, 0, 1)[..., None]  # [in][out][tap][1]
        h = fake(F.relu(F.conv_transpose2d(h, w, self.b[j], stride=(2, 1))), qo[j], 0)
        pooled = fake(M.GenderAgeNet.pool(h), self.bits["q0"], 0, torch.floor)
        z = F.linear(pooled, self.weight(j + 1), self.b[j + 1]) * self.scale + self.shift
        logits = F.linear(z, self.w[j + 2], self.b[j + 2])  # float output: its weights stay float here
        return (acts, pooled, logits) if capture else logits

    def folded(self) -> E.Folded:
        for L, w, b in zip(self.f.layers, self.w, self.b):
            L.w, L.b = w.detach().numpy().copy(), b.detach().numpy().copy()
        self.f.fc1_scale = self.scale.detach().numpy().copy()
        self.f.fc1_shift = self.shift.detach().numpy().copy()
        return self.f


def evaluate(net, clips, idx, var, target) -> float:
    net.eval()
    right = 0
    with torch.no_grad():
        for s in range(0, len(idx), 256):
            b = idx[s:s + 256]
            right += int((net(batch(clips, b, var, None)).argmax(1).numpy() == target[b]).sum())
    return right / max(len(idx), 1)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.finetune", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", required=True, help="CACHE_DIR with the checkpoints and the feature file")
    p.add_argument("--head", choices=sorted(HEADS), required=True)
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--seed", type=int, default=11)
    p.add_argument("--tag", default="", help="suffix of the checkpoint names (as given to the trainer)")
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    state = torch.load(os.path.join(a.cache, f"{a.head}{a.tag}_best.pt"))
    var = state["var"]
    net = M.GenderAgeNet(state["classes"])
    net.load_state_dict(state["model"])
    net.eval()
    clips = Clips(os.path.join(a.cache, "gender_age_features.npz"))
    train, val = clips.indices("train"), clips.indices("val")
    target = HEADS[a.head][1](clips.male, clips.age)
    calib = batch(clips, rng.choice(train, 512, replace=False), var, rng)
    folded = E.Folded(net)
    _, bits = E.quantise(folded, *E.activations(net, calib), var, a.head)
    q = QuantNet(folded, bits)
    best, best_state = evaluate(q, clips, val, var, target), None
    print(f"{a.head} quantised before fine-tuning: validation {best:.4f}", file=sys.stderr)
    opt = torch.optim.AdamW(q.parameters(), 2e-4, weight_decay=1e-4)
    for epoch in range(a.epochs):
        q.train()
        order = rng.permutation(train)
        for s in tqdm(range(len(order) // a.batch), desc=f"{a.head} fine-tune {epoch}", file=sys.stderr):
            b = order[s * a.batch:(s + 1) * a.batch]
            z = q(batch(clips, b, var, rng))
            loss = F.cross_entropy(z, torch.from_numpy(target[b])) + 0.1 * logit_penalty(z)
            opt.zero_grad()
            loss.backward()
            opt.step()
        acc = evaluate(q, clips, val, var, target)
        print(f"{a.head} fine-tune epoch {epoch}: validation {acc:.4f}", file=sys.stderr)
        if acc >= best:
            best, best_state = acc, {k: v.clone() for k, v in q.state_dict().items()}
    if best_state is not None:
        q.load_state_dict(best_state)
    q.eval()
    with torch.no_grad():
        acts, pooled, logits = q(calib, capture=True)
    sub, _ = E.quantise(q.folded(), acts, pooled, logits, var, a.head, fixed=bits)
    blob = writers.speaker_model("V2_AGEGDR", [sub], E.RESOURCE_TYPE[a.head])
    with open(a.out, "wb") as f:
        f.write(blob)
    print(f"{a.out}: {len(blob)} bytes, validation {best:.4f} through the 8-bit arithmetic", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
