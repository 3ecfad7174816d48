"""Trains the gender network (female, male) and the age network (child, middle, old) on the clips that
tools.train_gender.data wrote, and keeps each one's best epoch on the validation speakers.

    OMP_NUM_THREADS=2 nice -n 5 /usr/bin/python3 -m tools.train_gender.train --cache CACHE_DIR

With --folds K --fold I it trains instead on the training speakers outside fold I of K (folds of whole
speakers, children and adults dealt out evenly) and, after every epoch, writes the float logits of fold
I's clips (their dry rendering, first second) to NAME TAG_foldI.npz; tools.train_gender.folds pools the K
files to choose settings, epochs and the decision threshold on many more speakers than validation has.

--frames LOW-HIGH trains on inputs of a random length in that range (one per batch), as a wake word's
length varies; --val-frames and --val-kind say what the epochs are judged on (the loudest stretch of that
many frames of the validation clips as recorded, or as rendered by tools.train_gender.data --val-kinds).
The validation logits of every epoch go to NAME TAG_val.npz, in the fold files' form, so that
tools.train_gender.folds can choose the epoch and threshold on them. --init starts from a checkpoint.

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

from tools.train_gender.data import KINDS, VARIANTS
from tools.train_gender.model import GenderAgeNet

FRAMES = 98  # one second of 10 ms frames
CHILD_MAX_AGE = 12
LOGIT_LOW, LOGIT_HIGH = -7.0, 9.0  # the engine's softmax table spans these
MASK_FRAMES = 12
MASK_BANDS = 4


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
    """The clips of one or more feature files (comma-separated paths); the renderings of a later file count
    as further variants of its training clips."""

    def __init__(self, paths: str):
        parts = [np.load(path) for path in paths.split(",")]
        self.lengths = np.concatenate([z["lengths"] for z in parts])
        self.offsets = np.concatenate([[0], np.cumsum(self.lengths)])
        self.features = np.concatenate([z["features"] for z in parts]) if len(parts) > 1 else parts[0]["features"]
        self.split, self.male, self.age, self.group = (np.concatenate([z[k] for z in parts])
                                                       for k in ("split", "male", "age", "group"))
        self.variant = np.concatenate([self.variants_of(z) + VARIANTS * k for k, z in enumerate(parts)])
        self.kind = np.concatenate([self.kinds_of(z) for z in parts])

    @staticmethod
    def variants_of(z) -> np.ndarray:
        if "variant" in z:
            return z["variant"]
        # Each training sentence was rendered VARIANTS times in a row (dry first); the others once, as recorded.
        train = z["split"] == "train"
        out = np.zeros(len(train), np.int32)
        out[train] = np.arange(int(train.sum())) % VARIANTS
        return out

    @classmethod
    def kinds_of(cls, z) -> np.ndarray:
        if "kind" in z:
            return z["kind"].astype(str)
        train = z["split"] == "train"
        return np.where(train, np.array(KINDS)[cls.variants_of(z) % VARIANTS], "recorded")

    def frames(self, i: int) -> np.ndarray:
        return self.features[self.offsets[i]:self.offsets[i + 1]]

    def indices(self, split: str) -> np.ndarray:
        return np.flatnonzero((self.split == split) & (self.lengths >= FRAMES))


def fold_of_speakers(groups: np.ndarray, child: np.ndarray, folds: int, seed: int = 11) -> dict:
    """Fold number of every speaker: children and adults are each shuffled and dealt out in turn."""
    out = {}
    rng = np.random.default_rng(seed)
    for kind in (True, False):
        names = sorted({g for g, c in zip(groups, child) if c == kind})
        for k, g in enumerate(rng.permutation(names)):
            out[str(g)] = k % folds
    return out


def band_scale(clips: Clips, train: np.ndarray) -> np.ndarray:
    """var = 2048 / sigma of each band (nats) over the training clips' mean-removed frames."""
    x = np.concatenate([utterance_mean_removed(clips.frames(i)) for i in train[:3000]]) / 16384.0
    return np.round(2048.0 / np.maximum(x.std(0), 0.05)).astype(np.int64)


def loudest_start(f: np.ndarray, frames: int) -> int:
    """First frame of the loudest stretch of `frames` frames (by the frames' summed band power)."""
    if len(f) <= frames:
        return 0
    power = np.exp((f.astype(np.float64) - f.max()) / 16384.0).sum(1)
    return int(np.argmax(np.convolve(power, np.ones(frames), "valid")))


def batch(clips: Clips, idx: np.ndarray, var: np.ndarray, rng: np.random.Generator | None,
          masks: int = 0, band_masks: int = 0, frames: int = FRAMES) -> torch.Tensor:
    """Network inputs of `frames` frames; with rng a random stretch of each clip, `masks` stretches of up to
    MASK_FRAMES frames and `band_masks` of up to MASK_BANDS bands (of the normalised input) set to zero;
    without, its first second, or its loudest stretch when shorter."""
    out = np.zeros((len(idx), 1, frames, 40), np.float32)
    for k, i in enumerate(idx):
        f = clips.frames(i)
        if rng is not None:
            s = int(rng.integers(0, len(f) - frames + 1))
        else:
            s = 0 if frames == FRAMES else loudest_start(f, frames)
        out[k, 0] = network_input(utterance_mean_removed(f[s:s + frames]), var)
        for _ in range(masks if rng is not None else 0):
            w = int(rng.integers(1, min(MASK_FRAMES, frames // 4) + 1))
            t = int(rng.integers(0, frames - w + 1))
            out[k, 0, t:t + w] = 0.0
        for _ in range(band_masks if rng is not None else 0):
            w = int(rng.integers(1, MASK_BANDS + 1))
            f0 = int(rng.integers(0, 40 - w + 1))
            out[k, 0, :, f0:f0 + w] = 0.0
    return torch.from_numpy(out)


def logit_penalty(z: torch.Tensor) -> torch.Tensor:
    return (F.relu(z - LOGIT_HIGH + 1) ** 2 + F.relu(LOGIT_LOW + 1 - z) ** 2).mean()


def logits_of(net, clips, idx, var, frames: int = FRAMES) -> np.ndarray:
    net.eval()
    with torch.no_grad():
        return np.concatenate([net(batch(clips, idx[s:s + 256], var, None, frames=frames)).numpy()
                               for s in range(0, len(idx), 256)]) if len(idx) else np.zeros((0, 2), np.float32)


def accuracy(z: np.ndarray, target: np.ndarray) -> float:
    """As the export decides: between the first two classes only (the third, "old", is never a target)."""
    return float(((z[:, 1] > z[:, 0]).astype(np.int64) == target).mean()) if len(z) else 0.0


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
    p.add_argument("--band-masks", type=int, default=0, help="band masks on each training input")
    p.add_argument("--features", default="gender_age_features.npz",
                   help="the feature files in CACHE_DIR (comma-separated: further renderings of the training clips)")
    p.add_argument("--balance", action="store_true", help="weigh the classes of the training clips equally")
    p.add_argument("--frames", default=f"{FRAMES}-{FRAMES}",
                   help="LOW-HIGH: length of the training inputs in frames, drawn for every batch")
    p.add_argument("--val-frames", type=int, default=FRAMES, help="length of the validation inputs")
    p.add_argument("--val-kind", default="recorded",
                   help="validation clips: as recorded, or a rendering of them (room, chain; in folds also dry)")
    p.add_argument("--init", default="", help="checkpoint to start from (its band scale is kept)")
    p.add_argument("--folds", type=int, default=0, help="train on the training speakers outside one fold of K")
    p.add_argument("--fold", type=int, default=0, help="the fold left out (0 .. K-1)")
    a = p.parse_args(argv)
    low_frames, high_frames = (int(v) for v in a.frames.split("-"))
    if not 40 <= low_frames <= high_frames <= FRAMES:
        p.error(f"--frames {a.frames}: lengths from 40 to {FRAMES} frames")
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    clips = Clips(",".join(os.path.join(a.cache, f) for f in a.features.split(",")))
    train, all_val = clips.indices("train"), clips.indices("val")
    keep = np.zeros(len(clips.age), bool)
    for span in a.train_ages.split(","):
        low, high = (int(v) for v in span.split("-"))
        keep |= (clips.age >= low) & (clips.age <= high)
    left_out = np.isin(clips.group, [g for g in a.exclude.split(",") if g])
    if a.folds:
        # Every training speaker is measured in its fold, as labelled, so that all settings meet one pool.
        fold = fold_of_speakers(clips.group[train], clips.age[train] <= CHILD_MAX_AGE, a.folds)
        mine = np.array([fold[str(g)] == a.fold for g in clips.group[train]])
        kind = "dry" if a.val_kind == "recorded" else a.val_kind
        first = clips.variant[train] == 0 if kind == "dry" else clips.kind[train] == kind
        all_val = train[mine & first]
        train = train[~mine]
    else:
        all_val = all_val[~left_out[all_val] & (clips.kind[all_val] == a.val_kind)]
    if not len(all_val):
        p.error(f"no validation clips of the kind {a.val_kind!r}")
    train = train[(keep & ~left_out)[train]]
    init = torch.load(a.init) if a.init else None
    var = init["var"] if init else band_scale(clips, train)
    for name in a.heads.split(","):
        classes, target_of = HEADS[name]
        # Gender is what adults are asked; the age network is judged on everyone.
        val = all_val[clips.age[all_val] > CHILD_MAX_AGE] if name == "gender" else all_val
        target = target_of(clips.male, clips.age)
        net = GenderAgeNet(classes, a.dropout)
        if init:
            if init["classes"] != classes:
                p.error(f"--init {a.init}: {init['classes']} classes, {name} has {classes}")
            net.load_state_dict(init["model"])
        counts = np.bincount(target[train], minlength=classes).astype(np.float64)
        weight = torch.tensor(np.where(counts > 0, counts.sum() / np.maximum(counts, 1) / (counts > 0).sum(), 0.0)
                              if a.balance else np.ones(classes), dtype=torch.float32)
        opt = torch.optim.AdamW(net.parameters(), a.lr, weight_decay=a.weight_decay)
        steps = a.epochs * (len(train) // a.batch)
        sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=steps)
        best = -1.0
        fold_logits = []
        for epoch in range(a.epochs):
            net.train()
            order = rng.permutation(train)
            bar = tqdm(range(len(order) // a.batch), desc=f"{name} {epoch}", file=sys.stderr)
            for s in bar:
                b = order[s * a.batch:(s + 1) * a.batch]
                frames = int(rng.integers(low_frames, high_frames + 1))
                z = net(batch(clips, b, var, rng, a.masks, a.band_masks, frames))
                loss = F.cross_entropy(z, torch.from_numpy(target[b]), weight) + 0.1 * logit_penalty(z)
                opt.zero_grad()
                loss.backward()
                opt.step()
                sched.step()
                bar.set_postfix(loss=f"{loss.item():.3f}")
            z = logits_of(net, clips, val, var, a.val_frames)
            acc = accuracy(z, target[val])
            print(f"{name} epoch {epoch}: validation accuracy {acc:.4f}", file=sys.stderr)
            state = dict(model=net.state_dict(), var=var, classes=classes, epoch=epoch, val=acc)
            fold_logits.append(z)
            np.savez(os.path.join(a.cache, f"{name}{a.tag}_" + (f"fold{a.fold}" if a.folds else "val") + ".npz"),
                     logits=np.stack(fold_logits), clip=val, group=clips.group[val], age=clips.age[val],
                     male=clips.male[val], target=target[val])
            if a.folds:
                torch.save(state, os.path.join(a.cache, f"{name}{a.tag}_fold{a.fold}.pt"))
                continue
            torch.save(state, os.path.join(a.cache, f"{name}{a.tag}_last.pt"))
            torch.save(state, os.path.join(a.cache, f"{name}{a.tag}_e{epoch}.pt"))
            if acc >= best:
                best = acc
                torch.save(state, os.path.join(a.cache, f"{name}{a.tag}_best.pt"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
