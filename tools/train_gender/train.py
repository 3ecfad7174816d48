"""Trains the gender network (female, male) and the age network (child, middle, old) on the clips that
tools.train_gender.data wrote, and keeps each one's best epoch on the validation speakers.

    OMP_NUM_THREADS=2 nice -n 5 /usr/bin/python3 -m tools.train_gender.train --cache CACHE_DIR

Nobody in the data is older than 43, so "old" is never a target: its score is not validated.
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import torch
from torch.nn import functional as F
from tqdm import tqdm

from tools.train_gender.model import GenderAgeNet

FRAMES = 98  # one second of 10 ms frames
CHILD_MAX_AGE = 12
LOGIT_LOW, LOGIT_HIGH = -7.0, 9.0  # the engine's softmax table spans these
MASK_FRAMES = 12


def gender_target(male, age):
    return male.astype(np.int64)


def age_target(male, age):
    return np.where(age <= CHILD_MAX_AGE, 0, 1).astype(np.int64)  # child, middle; "old" never occurs


HEADS = {"gender": (2, gender_target), "age": (3, age_target)}


def utterance_mean_removed(frames: np.ndarray) -> np.ndarray:
    """What the voiceprint store does: the integer column mean (truncated) taken from every frame."""
    total = frames.astype(np.int64).sum(0)
    mean = np.trunc(total / len(frames)).astype(np.int64)
    return frames.astype(np.int64) - mean


def network_input(frames: np.ndarray, var: np.ndarray) -> np.ndarray:
    """The engine's input stage: ((x - mean) * var) >> 20 in 32 bits, low 16 bits saturated to 8, /32."""
    y = (frames * var[None, :]).astype(np.int64)
    y = ((y + 2 ** 31) % 2 ** 32 - 2 ** 31) >> 20
    y16 = (y + 2 ** 15) % 2 ** 16 - 2 ** 15
    return np.clip(y16, -128, 127).astype(np.float32) / 32.0


class Clips:
    def __init__(self, path: str):
        z = np.load(path)
        self.lengths = z["lengths"]
        self.offsets = np.concatenate([[0], np.cumsum(self.lengths)])
        self.features = z["features"]
        self.split, self.male, self.age, self.group = z["split"], z["male"], z["age"], z["group"]

    def frames(self, i: int) -> np.ndarray:
        return self.features[self.offsets[i]:self.offsets[i + 1]]

    def indices(self, split: str) -> np.ndarray:
        return np.flatnonzero((self.split == split) & (self.lengths >= FRAMES))


def band_scale(clips: Clips, train: np.ndarray) -> np.ndarray:
    """var = 2048 / sigma of each band (nats) over the training clips' mean-removed frames."""
    x = np.concatenate([utterance_mean_removed(clips.frames(i)) for i in train[:3000]]) / 16384.0
    return np.round(2048.0 / np.maximum(x.std(0), 0.05)).astype(np.int64)


def batch(clips: Clips, idx: np.ndarray, var: np.ndarray, rng: np.random.Generator | None,
          masks: int = 0) -> torch.Tensor:
    """Network inputs of one second; with rng a random second of each clip and `masks` stretches of up to
    MASK_FRAMES frames (of the normalised input) set to zero."""
    out = np.zeros((len(idx), 1, FRAMES, 40), np.float32)
    for k, i in enumerate(idx):
        f = clips.frames(i)
        s = 0 if rng is None else int(rng.integers(0, len(f) - FRAMES + 1))
        out[k, 0] = network_input(utterance_mean_removed(f[s:s + FRAMES]), var)
        for _ in range(masks if rng is not None else 0):
            w = int(rng.integers(1, MASK_FRAMES + 1))
            t = int(rng.integers(0, FRAMES - w + 1))
            out[k, 0, t:t + w] = 0.0
    return torch.from_numpy(out)


def logit_penalty(z: torch.Tensor) -> torch.Tensor:
    return (F.relu(z - LOGIT_HIGH + 1) ** 2 + F.relu(LOGIT_LOW + 1 - z) ** 2).mean()


def evaluate(net, clips, idx, var, target) -> float:
    net.eval()
    right = 0
    with torch.no_grad():
        for s in range(0, len(idx), 256):
            b = idx[s:s + 256]
            pred = net(batch(clips, b, var, None)).argmax(1).numpy()
            right += int((pred == target[b]).sum())
    return right / max(len(idx), 1)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.train", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", required=True, help="CACHE_DIR holding gender_age_features.npz")
    p.add_argument("--epochs", type=int, default=12)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--seed", type=int, default=3)
    p.add_argument("--heads", default="gender,age")
    p.add_argument("--dropout", type=float, default=0.0)
    p.add_argument("--weight-decay", type=float, default=1e-3)
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--tag", default="", help="suffix of the checkpoint names")
    p.add_argument("--train-ages", default="0-999",
                   help="ages (years, LOW-HIGH[,LOW-HIGH]) whose clips are trained on; the validation keeps all")
    p.add_argument("--exclude", default="",
                   help="speaker groups (comma-separated) left out of training and validation, such as those"
                        " whose labels contradict their voices")
    p.add_argument("--masks", type=int, default=0, help="time masks on each training input")
    p.add_argument("--balance", action="store_true", help="weigh the classes of the training clips equally")
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    clips = Clips(os.path.join(a.cache, "gender_age_features.npz"))
    train, all_val = clips.indices("train"), clips.indices("val")
    keep = np.zeros(len(clips.age), bool)
    for span in a.train_ages.split(","):
        low, high = (int(v) for v in span.split("-"))
        keep |= (clips.age >= low) & (clips.age <= high)
    left_out = np.isin(clips.group, [g for g in a.exclude.split(",") if g])
    train = train[(keep & ~left_out)[train]]
    all_val = all_val[~left_out[all_val]]
    var = band_scale(clips, train)
    for name in a.heads.split(","):
        classes, target_of = HEADS[name]
        # Gender is what adults are asked; the age network is judged on everyone.
        val = all_val[clips.age[all_val] > CHILD_MAX_AGE] if name == "gender" else all_val
        target = target_of(clips.male, clips.age)
        net = GenderAgeNet(classes, a.dropout)
        counts = np.bincount(target[train], minlength=classes).astype(np.float64)
        weight = torch.tensor(np.where(counts > 0, counts.sum() / np.maximum(counts, 1) / (counts > 0).sum(), 0.0)
                              if a.balance else np.ones(classes), dtype=torch.float32)
        opt = torch.optim.AdamW(net.parameters(), a.lr, weight_decay=a.weight_decay)
        steps = a.epochs * (len(train) // a.batch)
        sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=steps)
        best = -1.0
        for epoch in range(a.epochs):
            net.train()
            order = rng.permutation(train)
            bar = tqdm(range(len(order) // a.batch), desc=f"{name} {epoch}", file=sys.stderr)
            for s in bar:
                b = order[s * a.batch:(s + 1) * a.batch]
                z = net(batch(clips, b, var, rng, a.masks))
                loss = F.cross_entropy(z, torch.from_numpy(target[b]), weight) + 0.1 * logit_penalty(z)
                opt.zero_grad()
                loss.backward()
                opt.step()
                sched.step()
                bar.set_postfix(loss=f"{loss.item():.3f}")
            acc = evaluate(net, clips, val, var, target)
            print(f"{name} epoch {epoch}: validation accuracy {acc:.4f}", file=sys.stderr)
            state = dict(model=net.state_dict(), var=var, classes=classes, epoch=epoch, val=acc)
            torch.save(state, os.path.join(a.cache, f"{name}{a.tag}_last.pt"))
            if acc >= best:
                best = acc
                torch.save(state, os.path.join(a.cache, f"{name}{a.tag}_best.pt"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
