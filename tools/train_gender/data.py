"""Training and evaluation clips of the gender and age networks, as 40-band features of the shipped code.

    /usr/bin/python3 -m tools.train_gender.data --speech SPEECH_DIR --cache CACHE_DIR --build BUILD_DIR

With --train-only --seed N --out FILE it renders the training clips once more, with other rooms, noises
and cuts, into a second file that the trainer takes beside the first (--features). --kinds says what each
training clip is rendered as (dry, room or chain, once per entry); --val-kinds renders every validation
clip so as well (beside the clip as recorded), so that epochs and thresholds can be chosen on validation
speakers heard through a room and the chain.

Speakers are split by group (test 20%, validation 10%, training the rest), never by clip. Every clip is
cut to wake-word length (1.0 to 1.5 s of its loudest speech) and, for training, rendered several times:
dry, in a simulated room with noise, and through the six-microphone room and the front chain (the
library's own engine, whose chief beam is what the wake-up engine hears). The features are those the
voiceprint module is pushed: 40 natural-log bands in Q14 from the shipped fixed-point front end.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.io import wavfile
from tqdm import tqdm

from tools.train_kws import augment
from tools.train_kws.native import Q14, FrontEnd

RATE = 16000
CHILD_MAX_AGE = 12
VARIANTS = 4  # training renderings per clip by default: dry, room + noise, front chain, front chain
KINDS = ("dry", "room", "chain", "chain")


def split_of(group: str) -> str:
    h = int(hashlib.sha1(("gender-age:" + group).encode()).hexdigest(), 16) % 100
    return "test" if h < 20 else "val" if h < 30 else "train"


def read_index(speech_dir: str) -> list[dict]:
    rows = []
    with open(os.path.join(speech_dir, "index.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            if r.get("gender") in ("f", "m") and r.get("age", "").isdigit():
                rows.append(r)
    return rows


def decode(src: str, dst: str) -> np.ndarray:
    if not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        subprocess.run(["opusdec", "--quiet", "--rate", "16000", src, dst], check=True)
    rate, x = wavfile.read(dst)
    if rate != RATE:
        raise ValueError(f"{src}: {rate} Hz")
    return x.astype(np.float32)


def loudest(x: np.ndarray, seconds: float, rng: np.random.Generator | None) -> np.ndarray:
    """A window of `seconds`: the loudest one, or (with rng) a random one among the loud ones."""
    n = int(seconds * RATE)
    if len(x) <= n:
        return np.pad(x, (0, n - len(x)))
    hop = 160
    power = np.convolve(x.astype(np.float64) ** 2, np.ones(hop), "valid")[::hop]
    win = max(1, n // hop)
    energy = np.convolve(power, np.ones(win), "valid")
    if rng is None:
        start = int(np.argmax(energy))
    else:
        loud = np.flatnonzero(energy >= 0.6 * energy.max())
        start = int(rng.choice(loud))
    start = min(start * hop, len(x) - n)
    return x[start:start + n]


_worker: dict = {}


def _init(build: str):
    _worker["fea"] = FrontEnd(build, bands=40)
    _worker["build"] = build


def front_chain(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """The clip spoken in a room to the six microphones, with noise, through the front engine's chief beam."""
    from tools import front_sim, room
    from tools.front_data import Chain, taper
    if "chain" not in _worker:
        _worker["chain"] = Chain(_worker["build"])
    pad = int(0.5 * RATE)  # the engine's beams and trackers settle first
    y = np.concatenate([np.zeros(pad, np.float32), x, np.zeros(2048, np.float32)])
    n = len(y)
    angle, distance, rt60 = rng.uniform(0, 360), rng.uniform(0.5, 4.0), rng.uniform(*room.RT60S)
    r = room.draw(rng, rt60, angle, distance)
    early, late = r.render(y / 32768.0, r.talker, rng, n)
    noise = room.diffuse_noise(rng, n) * 0.002 * 10 ** (rng.uniform(-25, 10) / 20)
    mics = (early + late + noise) * 32768.0 * rng.uniform(0.5, 4.0)
    refs = np.zeros((2, n), np.float32)
    _, _, out = _worker["chain"].run(front_sim.interleave(mics, refs, clip=True), int(np.argmax(taper(angle))))
    delay = 1280  # the chief beam's latency in samples
    got = out[pad + delay:pad + delay + len(x)]
    return np.pad(got, (0, len(x) - len(got)))


def render(x: np.ndarray, kind: str, rng: np.random.Generator) -> np.ndarray:
    if kind == "dry":
        return augment.level(x, rng)
    if kind == "room":
        y = augment.room(x, rng)
        y = augment.mix(y, augment.coloured_noise(len(y), rng), rng.uniform(5, 30))
        return augment.level(y, rng)
    return front_chain(x, rng)


def features(pcm: np.ndarray) -> np.ndarray:
    return np.round(_worker["fea"].log_mel(augment.to_pcm(pcm)) * Q14).astype(np.int32)


def _one(job):
    wav, split, seed, kinds = job
    rng = np.random.default_rng(seed)
    _, x = wavfile.read(wav)
    x = x.astype(np.float32)
    out = []
    if split == "train":
        for kind in kinds:
            clip = loudest(x, rng.uniform(1.0, 1.5), rng)
            out.append(features(render(clip, kind, rng)))
    else:
        out.append(features(loudest(x, 1.0, None)))  # one second of the clip's speech, as recorded
        for kind in kinds:  # and, if asked, its loudest 1.5 s rendered, so that cuts of it can be chosen
            out.append(features(render(loudest(x, 1.5, None), kind, rng)))
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.data", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", required=True, help="SPEECH_DIR with index.tsv")
    p.add_argument("--cache", required=True, help="CACHE_DIR for decoded audio and the feature file")
    p.add_argument("--build", default="build/release", help="build folder with tools/native")
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--out", default="gender_age_features.npz", help="the feature file written in CACHE_DIR")
    p.add_argument("--train-only", action="store_true", help="render the training clips only"
                   " (and the validation clips if --val-kinds is given)")
    p.add_argument("--kinds", default=",".join(KINDS),
                   help="renderings of each training clip, comma-separated among dry, room, chain")
    p.add_argument("--val-kinds", default="", help="renderings of each validation clip beside it as recorded")
    a = p.parse_args(argv)
    kinds = {"train": [k for k in a.kinds.split(",") if k], "val": [k for k in a.val_kinds.split(",") if k]}
    for k in kinds["train"] + kinds["val"]:
        if k not in ("dry", "room", "chain"):
            p.error(f"unknown rendering {k!r}")
    rows = read_index(a.speech)
    jobs, meta = [], []
    for i, r in enumerate(tqdm(rows, desc="decode", file=sys.stderr)):
        wav = os.path.join(a.cache, "wav", os.path.basename(r["file"]).rsplit(".", 1)[0] + ".wav")
        decode(os.path.join(a.speech, r["file"]), wav)
        split = split_of(r["group"])
        if a.train_only and not (split == "train" or split == "val" and kinds["val"]):
            continue
        jobs.append((wav, split, a.seed * 100003 + i, kinds.get(split, [])))
        meta.append((r["group"], split, r["gender"] == "m", int(r["age"])))
    feats, rows_out, variants, kind_of = [], [], [], []
    with ProcessPoolExecutor(a.workers, initializer=_init, initargs=(a.build,)) as ex:
        for (group, split, male, age), got in tqdm(zip(meta, ex.map(_one, jobs, chunksize=8)), total=len(jobs),
                                                   desc="features", file=sys.stderr):
            names = kinds["train"] if split == "train" else ["recorded"] + kinds["val"]
            for v, f in enumerate(got):
                feats.append(f)
                rows_out.append((group, split, male, age))
                variants.append(v)
                kind_of.append(names[v])
    lengths = np.array([len(f) for f in feats], np.int32)
    np.savez(os.path.join(a.cache, a.out), features=np.concatenate(feats), lengths=lengths,
             variant=np.array(variants, np.int32), kind=np.array(kind_of),
             group=np.array([r[0] for r in rows_out]), split=np.array([r[1] for r in rows_out]),
             male=np.array([r[2] for r in rows_out]), age=np.array([r[3] for r in rows_out], np.int32))
    print(f"{len(feats)} clips, {lengths.sum()} frames", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
