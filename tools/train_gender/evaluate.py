"""Measures the carried gender and age networks through the library's exports, on one second of speech
from each clip of the speakers held out of training (the "test" groups of tools.train_gender.data).

    /usr/bin/python3 -m tools.train_gender.evaluate --speech SPEECH_DIR --cache CACHE_DIR --build BUILD_DIR

An instance without front engine (kob_enable 0) and with gender_enable 1 is fed each second in writes of
random sizes; KOBGetGenderResult then gives the scores. Gender is judged on adults (over 12), child against
adult on everyone; a tie counts as wrong.

With --front each clip is first spoken in a simulated room to the six microphones, with diffuse noise, and
run through the library's front engine; what is measured is then the loudest --seconds (0.7: a wake word's
length) of its chief beam, the audio that a wake-up hands to the two networks. It is also a topic of
tools.evaluate ("gender"), which measures both ways.
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import sys

import numpy as np
from tqdm import tqdm

from tools.train_gender import data
from tools.train_gender.data import CHILD_MAX_AGE, loudest, read_index, split_of

CONFIG = b"[kob]\nkob_enable = 0\n[zuv]\nzuv_enable = 0\n[gender]\ngender_enable = 1\n"
WAKEUP_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)


class Library:
    def __init__(self, build: str):
        self.lib = ctypes.CDLL(os.path.join(build, "libqel_vuv6_vivara.so"))
        self._cb = WAKEUP_CB(lambda *a: None)
        self.handle = ctypes.c_void_p()
        r = self.lib.KOBNew(ctypes.byref(self.handle), b"sn", self._cb, None, None, CONFIG, None)
        if r != 0:
            raise RuntimeError(f"KOBNew: {r}")

    def scores(self, pcm: np.ndarray, rng: np.random.Generator) -> dict:
        raw = np.clip(np.round(pcm), -32768, 32767).astype("<i2").tobytes()
        at = 0
        while at < len(raw):
            n = int(rng.integers(1, 1500)) * 2
            if self.lib.KOBAudioWrite(self.handle, raw[at:at + n], len(raw[at:at + n])) != 0:
                raise RuntimeError("KOBAudioWrite refused")
            at += n
        buf = ctypes.create_string_buffer(4096)
        length = ctypes.c_int()
        if self.lib.KOBGetGenderResult(self.handle, buf, 4096, ctypes.byref(length)) != 0:
            raise RuntimeError("KOBGetGenderResult refused")
        out = {}
        for element in json.loads(buf.value.decode())["rlt"]:
            for k in ("age", "gender"):
                if k in element:
                    out.update({name: float(v) for name, v in element[k][0].items()})
        return out

    def close(self):
        self.lib.KOBDestroy(self.handle)


def measure(speech: str, cache: str, build: str, split: str = "test", seed: int = 5, exclude: str = "",
            seconds: float = 1.0, front: bool = False) -> dict:
    """Prints and returns the counts: by "left out", [gender right, adults, age right, clips]."""
    rng = np.random.default_rng(seed)
    room = np.random.default_rng(seed + 1)
    if front:
        data._init(build)
    lib = Library(build)
    left_out = {g for g in exclude.split(",") if g}
    counts = {False: [0, 0, 0, 0], True: [0, 0, 0, 0]}  # by "left out": gender right, n, age right, n
    speakers = set()
    # The front chain's pieces depend on the seed alone: kept, so that other networks meet the same ones.
    kept = os.path.join(cache, f"front_pieces_{split}_{seed}_{seconds:g}.npz")
    pieces = dict(np.load(kept)) if front and os.path.exists(kept) else {}
    try:
        for r in tqdm([r for r in read_index(speech) if split_of(r["group"]) == split], file=sys.stderr):
            wav = os.path.join(cache, "wav", os.path.basename(r["file"]).rsplit(".", 1)[0] + ".wav")
            x = data.decode(os.path.join(speech, r["file"]), wav)
            if front and r["file"] not in pieces:
                pieces[r["file"]] = loudest(data.front_chain(loudest(x, 1.5, None), room), seconds, None)
            s = lib.scores(pieces[r["file"]] if front else loudest(x, seconds, None), rng)
            speakers.add(r["group"])
            c = counts[r["group"] in left_out]
            child = int(r["age"]) <= CHILD_MAX_AGE
            said_child = s["child"] > max(s["middle"], s["old"])
            c[2] += said_child == child
            c[3] += 1
            if not child:
                male = r["gender"] == "m"
                c[0] += (s["male"] > s["female"]) if male else (s["female"] > s["male"])
                c[1] += 1
    finally:
        lib.close()
        if front:
            np.savez(kept, **pieces)

    def show(title, g_right, g_n, a_right, a_n):
        print(title)
        print(f"  gender of adults: {g_right / max(g_n, 1):.4f} ({g_right}/{g_n})")
        print(f"  child against adult: {a_right / max(a_n, 1):.4f} ({a_right}/{a_n})")

    total = [x + y for x, y in zip(counts[False], counts[True])]
    way = f"{seconds:g} s of the front chain's chief beam" if front else f"{seconds:g} s as recorded"
    show(f"{len(speakers)} held-out speakers, {total[3]} clips, {way}", *total)
    if left_out & speakers:
        show(f"without the {len(left_out & speakers)} speakers left out", *counts[False])
    return counts


# Held-out speakers whose labels contradict their voices (the model card names them): reported apart too.
CONTRADICTING = "s2451,s3023,s5015,s5029,s5220,s6048"


def add_arguments(group) -> None:
    group.add_argument("--gender-cache", default="build/cache/gender", help="decoded audio of the sentences")
    group.add_argument("--gender-exclude", default=CONTRADICTING, help="speakers also reported apart")


def run(a) -> int:
    """The tools.evaluate topic: one second as recorded, then a wake word's length through the front chain."""
    if not a.speech:
        print("gender and age: skipped (needs --speech SPEECH_DIR)")
        return 0
    measure(a.speech, a.gender_cache, a.build, exclude=a.gender_exclude)
    measure(a.speech, a.gender_cache, a.build, exclude=a.gender_exclude, seconds=0.7, front=True)
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.evaluate", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", required=True, help="SPEECH_DIR with index.tsv")
    p.add_argument("--cache", required=True, help="CACHE_DIR for the decoded audio")
    p.add_argument("--build", default="build/release")
    p.add_argument("--split", default="test")
    p.add_argument("--seed", type=int, default=5)
    p.add_argument("--exclude", default="",
                   help="speaker groups (comma-separated) also reported apart, such as those whose labels"
                        " contradict their voices")
    p.add_argument("--seconds", type=float, default=1.0, help="length of each measured piece")
    p.add_argument("--front", action="store_true", help="through a room and the front chain first")
    a = p.parse_args(argv)
    measure(a.speech, a.cache, a.build, a.split, a.seed, a.exclude, a.seconds, a.front)
    return 0


if __name__ == "__main__":
    sys.exit(main())
