"""Scenes around the six-microphone ring, for training and measuring the front-end networks.

A scene is a few seconds of eight channels at 16 kHz: microphone m (0 .. 5) at 60 m degrees on a 35 mm
radius, then two loudspeaker references. It comes as separate components on the microphones, so that the
front chain can be run on each: "target" (direct sound and early reflections of the talker, first 50 ms),
"late" (the talker's late reverberation), "interference" (second talker, point and diffuse noise, the
microphones' self-noise) and "echo" (the device's loudspeaker as the microphones hear it). Every source
sounds in one room of tools.room (image sources and a diffuse tail, RT60 0.15-0.9 s, the device on a
table or shelf); the microphones differ in gain by up to 2 dB.

    s = scene(corpus, rng)   # s["parts"][name]: [6, n]; s["refs"]: [2, n]; s["clip"]: saturate the sum
                             # metadata: angle, distance, rt60, level_db, volume_db (None: silent), room

    /usr/bin/python3 -m tools.front_sim --speech SPEECH_DIR --out /tmp/scene.npz --seed 3
"""
from __future__ import annotations

import argparse
import glob
import os
import sys
from dataclasses import dataclass

import numpy as np
from scipy.io import wavfile
from scipy.signal import lfilter

from tools import room
from tools.train_kws.corpus import decode, held_out

RATE = room.RATE
SOUND = room.SOUND
RADIUS = room.RADIUS
MICS = room.MICS
MIC_ANGLES = room.MIC_ANGLES
EARLY = room.EARLY  # seconds of the talker counted as direct and early sound
MUSIC = "/usr/share/asterisk/moh"
PROMPTS = "/usr/share/asterisk/sounds/en"


@dataclass
class Talker:
    angle: float  # degrees, 0 = microphone 0's direction
    distance: float
    level_db: float


class Corpus:
    """Speech clips split by group (held-out groups for evaluation) and loudspeaker material."""

    def __init__(self, speech_dir: str, cache: str, split: str, percent: int = 15, build: str | None = None):
        self.cache = cache
        self.speech_dir = speech_dir
        rows = []
        with open(os.path.join(speech_dir, "index.tsv"), encoding="utf-8") as f:
            header = f.readline().rstrip("\n").split("\t")
            for line in f:
                r = dict(zip(header, line.rstrip("\n").split("\t")))
                if r["file"].startswith("sentences/") and held_out(r["group"], percent) == (split == "eval"):
                    rows.append(r)
        self.clips = [r["file"] for r in rows]
        self.groups = sorted({r["group"] for r in rows})
        self.music = sorted(glob.glob(os.path.join(cache, "music", "*.wav")))
        self.build = build
        if not self.music and build:
            from tools.train_kws.native import decode_g722

            os.makedirs(os.path.join(cache, "music"), exist_ok=True)
            for src in sorted(glob.glob(os.path.join(MUSIC, "*.g722"))):
                dst = os.path.join(cache, "music", os.path.basename(src)[:-5] + ".wav")
                wavfile.write(dst, RATE, decode_g722(build, src))
                self.music.append(dst)
        self.prompts = sorted(glob.glob(os.path.join(PROMPTS, "*.g722")))

    def speech(self, rng: np.random.Generator) -> np.ndarray:
        f = self.clips[rng.integers(len(self.clips))]
        wav = decode(os.path.join(self.speech_dir, f), os.path.join(self.cache, "wav", f[:-5] + ".wav"))
        return read(wav)

    def loudspeaker(self, rng: np.random.Generator, seconds: float, music_share: float = 0.7) -> np.ndarray:
        """Music (in `music_share` of the draws), or speech (prompts), as played by the device."""
        n = int(seconds * RATE)
        if self.music and rng.random() < music_share:
            x = read(self.music[rng.integers(len(self.music))])
            start = rng.integers(max(1, len(x) - n))
            x = x[start : start + n]
        elif self.build and self.prompts:
            from tools.train_kws.native import decode_g722

            parts, total = [], 0
            while total < n:
                p = decode_g722(self.build, self.prompts[rng.integers(len(self.prompts))]).astype(np.float32)
                parts.append(p / 32768.0)
                total += len(p)
            x = np.concatenate(parts)
        else:
            x = self.track(rng, seconds, 0.1)
        return fit(x, n)

    def track(self, rng: np.random.Generator, seconds: float, pause: float) -> np.ndarray:
        """Clips one after another with pauses of up to `pause` seconds (and one long pause sometimes)."""
        n = int(seconds * RATE)
        out = np.zeros(n, np.float32)
        pos = int(rng.uniform(0, 1.0) * RATE)
        while pos < n:
            x = self.speech(rng)
            x = x / (rms(x) + 1e-9) * 0.05
            m = min(len(x), n - pos)
            out[pos : pos + m] = x[:m]
            pos += m + int(rng.uniform(0.2, pause) * RATE)
            if rng.random() < 0.2:
                pos += int(rng.uniform(1.0, 3.0) * RATE)
        return out


def read(path: str) -> np.ndarray:
    rate, x = wavfile.read(path)
    if rate != RATE:
        raise ValueError(f"{path}: {rate} Hz")
    x = x.astype(np.float32)
    if x.ndim > 1:
        x = x.mean(axis=1)
    return x / 32768.0


def rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x)))) if len(x) else 0.0


def fit(x: np.ndarray, n: int) -> np.ndarray:
    return np.pad(x, (0, max(0, n - len(x))))[:n].astype(np.float32)


def coloured_noise(rng: np.random.Generator, n: int) -> np.ndarray:
    x = rng.standard_normal(n)
    pole = rng.uniform(0.0, 0.97)
    x = lfilter([1.0], [1.0, -pole], x)
    return (x / (rms(x) + 1e-12)).astype(np.float32)


def scene(corpus: Corpus, rng: np.random.Generator, seconds: float = 12.0, echo: bool | None = None,
          music_share: float = 0.7, saturate: float = 0.15, overdrive: float = 0.0,
          distances: tuple[float, float] = (0.5, 4.0), rt60s: tuple[float, float] = room.RT60S,
          point_noise: float = 0.6) -> dict:
    """One random scene in a room of tools.room: components on the microphones [6, n] at 16-bit scale,
    references [2, n], metadata. The loudspeaker plays (in 60% of the scenes, or as `echo` says) music in
    `music_share` of its scenes, else speech, at a device volume over 30 dB; in `overdrive` of its scenes
    the device plays at the top 6 dB of its volume into a loudspeaker that overdrives (knee 0.45-0.6 of full
    scale), else into one of any knee; the microphones saturate at the 16-bit range in `saturate` of all
    scenes. The talker stands `distances` m from the ring in a room whose RT60 is drawn over `rt60s`; a
    point noise sounds in `point_noise` of the scenes."""
    n = int(seconds * RATE)
    rt60 = rng.uniform(*rt60s)
    talker = Talker(rng.uniform(0, 360), rng.uniform(*distances), rng.uniform(-12.0, 12.0))
    r = room.draw(rng, rt60, talker.angle, talker.distance)
    s = corpus.track(rng, seconds, 1.5) * 10 ** (talker.level_db / 20)
    target, late = r.render(s, r.talker, rng, n)
    interference = np.zeros((MICS, n), np.float32)
    if rng.random() < 0.5:  # a second talker elsewhere
        where, _ = r.place(rng, talker.angle + rng.uniform(60, 300), rng.uniform(0.7, 4.0))
        e, l = r.render(corpus.track(rng, seconds, 2.0) * 10 ** (rng.uniform(-15, 6) / 20), where, rng, n)
        interference += e + l
    if rng.random() < point_noise:  # a point noise
        where, _ = r.place(rng, rng.uniform(0, 360), rng.uniform(1.0, 4.0), "noise")
        e, l = r.render(coloured_noise(rng, n) * 0.02 * 10 ** (rng.uniform(-20, 5) / 20), where, rng, n)
        interference += e + l
    interference += room.diffuse_noise(rng, n) * 0.002 * 10 ** (rng.uniform(-25, 10) / 20)
    refs = np.zeros((2, n), np.float32)
    echo_mics = np.zeros((MICS, n), np.float32)
    volume_db = None
    if (echo is None and rng.random() < 0.6) or echo:
        driven = overdrive > 0 and rng.random() < overdrive
        volume_db = rng.uniform(-6.0, 0.0) if driven else rng.uniform(-30.0, 0.0)
        refs, echo_mics = r.loudspeaker(corpus.loudspeaker(rng, seconds, music_share), rng, volume_db,
                                        True if driven else None)
    gains = room.gains(rng)
    scale = 32768.0 * rng.uniform(0.3, 1.5)
    parts = {k: v * gains * scale for k, v in
             (("target", target), ("late", late), ("interference", interference), ("echo", echo_mics))}
    parts["interference"] += room.self_noise(rng, n) * gains
    clip = rng.random() < saturate
    return dict(parts=parts, refs=refs * 32768.0, clip=clip, angle=talker.angle, distance=talker.distance,
                rt60=rt60, level_db=talker.level_db, volume_db=volume_db, room=r)


def interleave(mics: np.ndarray, refs: np.ndarray, clip: bool = False) -> np.ndarray:
    """[n, 8] float32 engine input; with clip the microphones saturate at the 16-bit range."""
    if clip:
        mics = np.clip(mics, -32768.0, 32767.0)
    return np.ascontiguousarray(np.concatenate([mics, refs]).T, dtype=np.float32)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_sim", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", required=True, help="speech folder with index.tsv")
    p.add_argument("--cache", default="build/cache/fronttrain", help="decoded audio and derived data")
    p.add_argument("--build", default="build/release", help="build folder (music decoder)")
    p.add_argument("--split", choices=("train", "eval"), default="train")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--seconds", type=float, default=12.0)
    p.add_argument("--out", required=True, help="npz file of the scene's components")
    a = p.parse_args(argv)
    rng = np.random.default_rng(a.seed)
    s = scene(Corpus(a.speech, a.cache, a.split, build=a.build), rng, a.seconds)
    np.savez_compressed(a.out, refs=s["refs"], **s["parts"])
    print(f"{a.out}: angle {s['angle']:.0f}, {s['distance']:.1f} m, RT60 {s['rt60']:.2f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
