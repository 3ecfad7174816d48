"""Measures the carried gender and age networks through the library's exports, on one second of speech
from each clip of the speakers held out of training (the "test" groups of tools.train_gender.data).

    /usr/bin/python3 -m tools.train_gender.evaluate --speech SPEECH_DIR --cache CACHE_DIR --build BUILD_DIR

An instance without front engine (kob_enable 0) and with gender_enable 1 is fed each second in writes of
random sizes; KOBGetGenderResult then gives the scores. Gender is judged on adults (over 12), child against
adult on everyone; a tie counts as wrong.
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import sys

import numpy as np
from scipy.io import wavfile
from tqdm import tqdm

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
        data = pcm.astype("<i2").tobytes()
        at = 0
        while at < len(data):
            n = int(rng.integers(1, 1500)) * 2
            if self.lib.KOBAudioWrite(self.handle, data[at:at + n], len(data[at:at + n])) != 0:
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


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.train_gender.evaluate", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", required=True, help="SPEECH_DIR with index.tsv")
    p.add_argument("--cache", required=True, help="CACHE_DIR with the decoded audio of tools.train_gender.data")
    p.add_argument("--build", default="build/release")
    p.add_argument("--split", default="test")
    p.add_argument("--seed", type=int, default=5)
    p.add_argument("--exclude", default="",
                   help="speaker groups (comma-separated) also reported apart, such as those whose labels"
                        " contradict their voices")
    a = p.parse_args(argv)
    rng = np.random.default_rng(a.seed)
    lib = Library(a.build)
    left_out = {g for g in a.exclude.split(",") if g}
    counts = {False: [0, 0, 0, 0], True: [0, 0, 0, 0]}  # by "left out": gender right, n, age right, n
    speakers = set()
    for r in tqdm([r for r in read_index(a.speech) if split_of(r["group"]) == a.split], file=sys.stderr):
        wav = os.path.join(a.cache, "wav", os.path.basename(r["file"]).rsplit(".", 1)[0] + ".wav")
        _, x = wavfile.read(wav)
        s = lib.scores(loudest(x.astype(np.float32), 1.0, None), rng)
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
    lib.close()

    def show(title, g_right, g_n, a_right, a_n):
        print(title)
        print(f"  gender of adults: {g_right / max(g_n, 1):.4f} ({g_right}/{g_n})")
        print(f"  child against adult: {a_right / max(a_n, 1):.4f} ({a_right}/{a_n})")

    total = [x + y for x, y in zip(counts[False], counts[True])]
    show(f"{len(speakers)} held-out speakers, {total[3]} clips of one second", *total)
    if left_out & speakers:
        show(f"without the {len(left_out & speakers)} speakers left out", *counts[False])
    return 0


if __name__ == "__main__":
    sys.exit(main())
