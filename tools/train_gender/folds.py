"""Pools the fold files of tools.train_gender.train (--folds K) to compare settings and to choose the
decision threshold of the two classes on speakers that each fold's network never heard.

    /usr/bin/python3 -m tools.train_gender.folds --cache CACHE_DIR --head age --tags cv0,cv1

For every setting and epoch: the accuracy of the pooled fold clips at the network's own decision, the
threshold on the logit difference (second class less first) that is best on the pool, and the accuracy
that choosing it brings to clips it was not chosen on (chosen on the other folds, applied to each fold in
turn). The threshold of the last epoch of the first setting is printed as the export's --threshold.

A tag without fold files reads the validation logits of a plain run (NAME_TAG_val.npz) instead; its
speakers are then dealt into five groups for the "chosen on the others" column.
"""
from __future__ import annotations

import argparse
import glob
import os
import sys

import numpy as np

CHILD_MAX_AGE = 12


def load(cache: str, head: str, tag: str) -> dict:
    files = sorted(glob.glob(os.path.join(cache, f"{head}_{tag}_fold*.npz")))
    if not files:
        files = glob.glob(os.path.join(cache, f"{head}_{tag}_val.npz"))
    if not files:
        raise SystemExit(f"no fold files for {head}_{tag}")
    parts = [np.load(f) for f in files]
    epochs = min(len(p["logits"]) for p in parts)
    if len(parts) == 1:
        speakers = sorted(set(parts[0]["group"]))
        fold = np.array([speakers.index(g) % 5 for g in parts[0]["group"]])
    else:
        fold = np.concatenate([np.full(len(p["target"]), k) for k, p in enumerate(parts)])
    return dict(files=len(files), epochs=epochs, fold=fold,
                d=np.concatenate([p["logits"][:epochs, :, 1] - p["logits"][:epochs, :, 0] for p in parts], 1),
                target=np.concatenate([p["target"] for p in parts]),
                age=np.concatenate([p["age"] for p in parts]),
                group=np.concatenate([p["group"] for p in parts]))


def best_threshold(d: np.ndarray, target: np.ndarray) -> float:
    """The threshold t (second class when d > t) with the most right; the middle of the widest best run."""
    order = np.argsort(d)
    ds, ts = d[order], target[order]
    # Right answers with t just below ds[k]: the first k said first class, the rest second.
    right = np.concatenate([[0], np.cumsum(ts == 0)]) + np.concatenate([np.cumsum((ts == 1)[::-1])[::-1], [0]])
    cuts = np.concatenate([[ds[0] - 1.0], (ds[:-1] + ds[1:]) / 2, [ds[-1] + 1.0]])
    top = np.flatnonzero(right == right.max())
    return float(cuts[top[len(top) // 2]])


def accuracy(d, target, t=0.0) -> float:
    return float(((d > t).astype(np.int64) == target).mean())


def cross_fitted(d, target, fold) -> float:
    right = 0
    for k in np.unique(fold):
        t = best_threshold(d[fold != k], target[fold != k])
        right += int((((d[fold == k] > t).astype(np.int64)) == target[fold == k]).sum())
    return right / len(d)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.folds", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", required=True, help="CACHE_DIR with the fold files")
    p.add_argument("--head", default="age")
    p.add_argument("--tags", required=True, help="comma-separated checkpoint tags (without the underscore)")
    p.add_argument("--ages", action="store_true", help="also the last epoch's accuracy by age")
    a = p.parse_args(argv)
    for tag in a.tags.split(","):
        r = load(a.cache, a.head, tag)
        d, target = r["d"], r["target"]
        speakers = len(set(r["group"]))
        first = int((target == 0).sum())
        print(f"{tag}: {r['files']} folds, {speakers} speakers, {len(target)} clips ({first} of the first class)")
        for e in range(r["epochs"]):
            t = best_threshold(d[e], target)
            print(f"  epoch {e:2d}: {accuracy(d[e], target):.4f} at 0, {accuracy(d[e], target, t):.4f} at {t:+.3f},"
                  f" chosen on the other folds {cross_fitted(d[e], target, r['fold']):.4f}")
        last = d[-1]
        t = best_threshold(last, target)
        said = last > t
        print(f"  last epoch at {t:+.3f}: first class right {np.mean(~said[target == 0]):.3f},"
              f" second {np.mean(said[target == 1]):.3f}; --threshold {t:.3f}")
        if a.ages:
            for age in np.unique(r["age"]):
                k = r["age"] == age
                print(f"    age {age:2d}: {accuracy(last[k], target[k], t):.3f} of {int(k.sum())} clips"
                      f" ({len(set(r['group'][k]))} speakers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
