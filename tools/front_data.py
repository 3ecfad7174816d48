"""Training data of the front-end networks: simulated scenes run through the front chain itself.

Each scene is run through the engine (libqel_front_features.so of a build) several times: for the
partition network the mixture, the talker's direct and early sound, its late reverberation and everything
else; for the echo-suppression network the mixture and the mixture without the loudspeaker's echo, with a
trained partition model loaded (the echo network sees the chain's finished beams). The network inputs come
from the mixture run; the targets from the band powers of the others:
  partition output b + 1: share of fixed beam b's band power that is the talker's direct and early sound
      (the first 50 ms), the talker's late reverberation left out of both sides (see partition_targets),
      times a taper of the talker's angle from the beam (1 within 30 degrees, 0 beyond 45), to the power 0.5;
      output 0 the same share on microphone 0, whatever the angle;
  echo suppression: min(1, sqrt(channel power without echo / channel power)), at least 0.05, of the
      chief beam (the talker's); every echo scene has the loudspeaker playing, overdriven in 30% of them.

    /usr/bin/python3 -m tools.front_data --speech SPEECH_DIR --split train --scenes 400 --workers 3
    /usr/bin/python3 -m tools.front_data --speech SPEECH_DIR --split train --model aes --partition PT6_BLOB
"""
from __future__ import annotations

import argparse
import ctypes
import os
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from tools import front_sim, nnblob, room

PT, AES, PERIOD = 768, 256, 1024
EXPONENT = 0.5


def passthrough_models(folder: str) -> tuple[str, str]:
    """Writes the pass-through partition and echo-suppression models into `folder`; returns their paths."""
    paths = []
    for model in ("pt6", "aes"):
        path = os.path.join(folder, f"mlp_{model}.blob")
        with open(path, "wb") as f:
            f.write(nnblob.carried_blob(model, 1, 0))
        paths.append(path)
    return paths[0], paths[1]


class Chain:
    """The engine's network inputs per period, computed by the library's own code. A network hands on its
    inputs normalised by its model's "mean" and "std": `plain` holds pass-through models ("mean" 0, "std"
    1), with which they come out as the raw features that training and the targets need."""

    def __init__(self, build: str):
        path = os.path.join(build, "tools", "native", "libqel_front_features.so")
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: build the project first (cmake --build --preset release)")
        self.lib = ctypes.CDLL(path)
        self.lib.qel_front_features_open.restype = ctypes.c_void_p
        self.lib.qel_front_features_open.argtypes = [ctypes.c_char_p]
        self.lib.qel_front_features_close.argtypes = [ctypes.c_void_p]
        f = ctypes.POINTER(ctypes.c_float)
        self.lib.qel_front_features.restype = ctypes.c_int
        self.lib.qel_front_features.argtypes = [ctypes.c_void_p, f, ctypes.c_int, f, f, f]
        self._folder = tempfile.TemporaryDirectory(prefix="qel-front-")
        self.plain = passthrough_models(self._folder.name)

    def run(self, frames: np.ndarray, chief: int, partition: str | None = None, agc: bool = False,
            aes: str | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """frames [n, 8] -> partition inputs [P, 2, 768], echo inputs [P, 2, 256], chief output [P * 1024].
        With `partition` or `aes` the engine runs that model file in place of the carried one; with `agc`
        the output channels pass the gain control, as in the product."""
        ini = f"[KOB]\nnOutNum = 1\nnChiefBeam = {chief}\n[MLP]\npartition_delay_on = false\n"
        if partition:
            ini += f"partition_model = {partition}\n"
        if aes:
            ini += f"aes_model = {aes}\n"
        if agc:
            ini += "[AGC]\nagc_on = true\n"
        h = self.lib.qel_front_features_open(ini.encode())
        if not h:
            raise RuntimeError("the engine did not start")
        try:
            periods = len(frames) // PERIOD
            x = np.ascontiguousarray(frames[: periods * PERIOD], dtype=np.float32)
            pt = np.zeros((periods, 2, PT), np.float32)
            aes = np.zeros((periods, 2, AES), np.float32)
            out = np.zeros(periods * PERIOD, np.float32)
            p = ctypes.POINTER(ctypes.c_float)
            got = self.lib.qel_front_features(h, x.ctypes.data_as(p), periods, pt.ctypes.data_as(p),
                                              aes.ctypes.data_as(p), out.ctypes.data_as(p))
            if got != periods:
                raise RuntimeError("the engine refused a block")
            return pt, aes, out
        finally:
            self.lib.qel_front_features_close(h)


LATENCY = 1280  # samples from a microphone to the chief output


def talker_through_chain(chain: Chain, x: np.ndarray, rng: np.random.Generator, music: list[str] = (),
                         music_share: float = 0.5, above_db: tuple[float, float] = (-5.0, 15.0),
                         noise=None, noise_share: float = 0.0, below_db: tuple[float, float] = (0.0, 20.0)
                         ) -> np.ndarray:
    """One utterance `x` spoken 0.5-3.5 m from the ring at any angle in a room of tools.room (RT60 0.15-0.9 s), as the
    chain's beam towards the talker hands it on with gain control, realigned to the direct sound: len(x)
    samples on the 16-bit scale. In `music_share` of the draws the device plays one of the `music` files
    (16 kHz WAV) for 4-8 s before and all through the utterance, its echo `above_db` louder than the
    talker at microphone 0 (the canceller has settled by then, as it has on a device that was playing).
    In `noise_share` of the other draws `noise(n, rng)` (n samples of any level) sounds from elsewhere in
    the same room, 0.5-3.5 m from the ring, `below_db` below the talker at microphone 0."""
    x = np.asarray(x, np.float64)
    rt60, angle, distance = rng.uniform(*room.RT60S), rng.uniform(0, 360), rng.uniform(0.5, 3.5)
    playing = bool(len(music)) and rng.random() < music_share
    lead = int(rng.uniform(4.0, 8.0) * front_sim.RATE) if playing else int(0.5 * front_sim.RATE)
    n = lead + len(x) + LATENCY + 2048
    s = np.zeros(n)
    s[lead : lead + len(x)] = x / (front_sim.rms(x) + 1e-9) * 0.05
    r = room.draw(rng, rt60, angle, distance)
    early, late = r.render(s, r.talker, rng, n)
    mics = early + late
    talk = float(np.mean(np.square(mics[0, lead : lead + len(x)]))) + 1e-12
    mics += room.diffuse_noise(rng, n) * np.sqrt(talk) * 10 ** (-rng.uniform(25, 50) / 20)
    refs = np.zeros((2, n), np.float32)
    if playing:
        track = front_sim.read(music[rng.integers(len(music))])
        start = rng.integers(max(1, len(track) - n))
        refs, echo = r.loudspeaker(np.resize(track[start : start + n], n), rng)
        echo *= np.sqrt(talk * 10 ** (rng.uniform(*above_db) / 10) / (np.mean(np.square(echo[0])) + 1e-12))
        mics += echo
    elif noise is not None and noise_share > 0.0 and rng.random() < noise_share:
        source, _ = r.place(rng, angle + rng.uniform(30.0, 330.0), rng.uniform(0.5, 3.5), "noise")
        early, late = r.render(np.asarray(noise(n, rng), np.float32), source, rng, n)
        other = early + late
        level = talk * 10 ** (-rng.uniform(*below_db) / 10) / (np.mean(np.square(other[0])) + 1e-12)
        mics += other * np.float32(np.sqrt(level))
    scale = 32768.0 * rng.uniform(0.03, 0.3) / np.sqrt(talk)
    chief = int(np.argmax(taper(angle)))
    _, _, out = chain.run(front_sim.interleave(mics * scale, refs * 32768.0, clip=True), chief, agc=True)
    at = lead + LATENCY + int(round(distance / front_sim.SOUND * front_sim.RATE))
    return np.pad(out[at : at + len(x)], (0, max(0, at + len(x) - len(out))))[: len(x)]


def taper(angle: float) -> np.ndarray:
    """Weight of each fixed beam b (towards 60 b degrees) for a talker at `angle`."""
    diff = np.abs((angle - 60.0 * np.arange(6) + 180.0) % 360.0 - 180.0)
    return np.clip((45.0 - diff) / 15.0, 0.0, 1.0)


def band_power(log_features: np.ndarray) -> np.ndarray:
    return np.maximum(np.exp(log_features) - 1.0, 0.0)


OVERDRIVE = 0.3  # echo scenes: share whose device plays loud into a loudspeaker that overdrives
# Partition scenes of a talker across a reverberant room, mostly above a point noise: there the fixed beams'
# powers differ little and the masks must still favour the beam that faces the talker.
FAR = dict(distances=(2.0, 4.0), rt60s=(0.4, 0.9), point_noise=0.9)


def make_scene(chain: Chain, corpus: front_sim.Corpus, seed: int, seconds: float, partition: str | None = None,
               music_share: float = 0.7, saturate: float = 0.15, overdrive: float = OVERDRIVE,
               far: dict | None = None, under_share: float = 0.0, under_db: tuple[float, float] = (0.0, 15.0)
               ) -> dict:
    """Partition inputs and targets, or with `partition` (a model file) echo-suppression inputs and targets;
    `music_share` and `saturate` as in front_sim.scene. Both come from raw features, whatever the build
    carries: the network being trained runs as its pass-through model (the partition network as well, for
    its own data). Echo scenes overdrive the loudspeaker in `overdrive` of them (front_sim.scene): the
    knee drawn over all devices distorts in few scenes, and a suppressor trained on them learns too little
    of the distortion that no canceller follows. `far` (partition scenes) overrides the talker's distances,
    the rooms' RT60s and the share of scenes with a point noise (front_sim.scene). In `under_share` of the
    scenes with an echo (every echo-suppression scene, some partition ones) the talker speaks under the
    music: the echo is set `under_db` above the talker at microphone 0 (as the room and the volume draw
    it, the echo lies mostly below the talker, and a voice under loud music is rare)."""
    rng = np.random.default_rng(seed)
    s = front_sim.scene(corpus, rng, seconds, echo=True if partition else None, music_share=music_share,
                        saturate=saturate, overdrive=overdrive if partition else 0.0,
                        **(far if far and not partition else {}))
    parts, refs = s["parts"], s["refs"]
    chief = int(np.argmax(taper(s["angle"])))
    mix = sum(parts.values())
    meta = np.array([s["angle"], s["distance"], s["rt60"], s["level_db"], chief], np.float32)
    talker = parts["target"] + parts["late"]
    if under_share > 0 and parts["echo"].any() and rng.random() < under_share:
        wanted = np.mean(np.square(talker[0], dtype=np.float64)) * 10 ** (rng.uniform(*under_db) / 10)
        parts["echo"] *= np.float32(np.sqrt(wanted / (np.mean(np.square(parts["echo"][0], dtype=np.float64)) + 1e-9)))
        mix = sum(parts.values())
    if partition:
        plain = chain.plain[1]
        _, aes, _ = chain.run(front_sim.interleave(mix, refs, s["clip"]), chief, partition, aes=plain)
        _, aes_c, _ = chain.run(front_sim.interleave(mix - parts["echo"], refs), chief, partition, aes=plain)
        _, aes_t, _ = chain.run(front_sim.interleave(talker, refs), chief, partition, aes=plain)
        return dict(meta=meta, **echo_targets(aes, aes_c, aes_t))
    zero = np.zeros_like(refs)
    raw = dict(partition=chain.plain[0], aes=chain.plain[1])
    pt, _, _ = chain.run(front_sim.interleave(mix, refs, s["clip"]), chief, **raw)
    # The band features (microphone 0, then fixed beams 0 .. 5) of the talker's direct and early sound,
    # of its late reverberation and of everything else, each run through the chain alone.
    bands = {}
    for name, x, r in (("target", parts["target"], zero), ("late", parts["late"], zero),
                       ("rest", parts["interference"] + parts["echo"], refs)):
        got, _, _ = chain.run(front_sim.interleave(x, r), chief, **raw)
        bands[name] = got[:, :, : 7 * 64]
    mask = partition_targets(bands["target"], bands["late"], bands["rest"], s["angle"])
    return dict(pt=pt.astype(np.float16), mask=mask, meta=meta,
                **{f"bands_{k}": v.astype(np.float16) for k, v in bands.items()})


def partition_targets(target: np.ndarray, late: np.ndarray, rest: np.ndarray, angle: float,
                      late_share: float = 0.0) -> np.ndarray:
    """Masks [P, 7, 128] from the band features [P, 2, 448] of the talker's direct and early sound, its late
    reverberation and the rest: per band, the talker's share of the power, times the beam's taper, to the
    power EXPONENT. The late reverberation counts `late_share` of its power against the talker (0: left
    out of both sides). It is not the talker's speech to keep, and it is not noise either: it follows the
    talker and dies away in the pauses, so an estimate of the noise that holds it takes the talker out of
    the eigenvector beams. Counted against the talker, it keeps the share of a talker a few metres away in
    a reverberant room (direct-to-reverberant ratio -12 dB at 3 m and RT60 0.6 s) far below the speech
    decision's threshold while the talker speaks."""
    power = lambda x: band_power(np.asarray(x, np.float64)).reshape(-1, 2, 7, 64)  # stored ones are float16
    t = power(target)
    other = power(rest) + late_share * power(late)
    share = t / (t + other + 1.0)
    weight = np.concatenate([[1.0], taper(angle)])[None, None, :, None]
    return ((share * weight) ** EXPONENT).transpose(0, 2, 1, 3).reshape(-1, 7, 128).astype(np.float16)


def echo_targets(aes: np.ndarray, aes_c: np.ndarray, aes_t: np.ndarray | None = None) -> dict:
    """Gains of the periods in which the echo network ran (the others keep 1 and are not trained on), and
    with the talker's own features `aes_t` its share of each band's power ("near")."""
    echoed = np.isfinite(aes[:, 0, 0])
    gain = np.ones((len(aes), 2, 128), np.float32)
    near = np.zeros((len(aes), 2, 128), np.float32)
    if echoed.any():
        total = band_power(aes[echoed, :, :128])
        clean = band_power(aes_c[echoed, :, :128]) if np.isfinite(aes_c[echoed]).all() else total
        gain[echoed] = np.clip(np.sqrt(clean / (total + 1.0)), 0.05, 1.0)
        if aes_t is not None and np.isfinite(aes_t[echoed]).all():
            near[echoed] = np.clip(band_power(aes_t[echoed, :, :128]) / (total + 1.0), 0.0, 1.0)
    aes = np.where(np.isfinite(aes), aes, 0.0)
    out = dict(aes=aes.astype(np.float16), gain=gain.astype(np.float16), echoed=echoed)
    if aes_t is not None:
        out["near"] = near.astype(np.float16)
    return out


_worker: dict = {}


def _init(build, speech, cache, split, partition, music_share, saturate, overdrive, far, under_share, under_db):
    _worker["chain"] = Chain(build)
    _worker["corpus"] = front_sim.Corpus(speech, cache, split, build=build)
    _worker["partition"] = partition
    _worker["mix"] = music_share, saturate, overdrive, far, under_share, under_db


def _one(job):
    seed, seconds, path = job
    if os.path.exists(path):
        return path
    d = make_scene(_worker["chain"], _worker["corpus"], seed, seconds, _worker["partition"], *_worker["mix"])
    np.savez(path + ".tmp.npz", **d)
    os.replace(path + ".tmp.npz", path)
    return path


def scene_arguments(p: argparse.ArgumentParser) -> None:
    """Where the speech, the derived data and the engine's build are."""
    p.add_argument("--speech", required=True, help="speech folder with index.tsv")
    p.add_argument("--cache", default="build/cache/fronttrain", help="decoded audio and derived data")
    p.add_argument("--build", default="build/release", help="build folder with the feature harness")


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_data", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    scene_arguments(p)
    p.add_argument("--split", choices=("train", "eval"), default="train")
    p.add_argument("--scenes", type=int, default=400)
    p.add_argument("--first", type=int, default=0, help="index of the first scene (its file name and seed)")
    p.add_argument("--music-share", type=float, default=0.7, help="scenes whose loudspeaker plays music, not speech")
    p.add_argument("--saturate", type=float, default=0.15, help="scenes whose microphones saturate")
    p.add_argument("--overdrive", type=float, default=OVERDRIVE,
                   help="echo scenes whose device plays loud into a loudspeaker that overdrives")
    p.add_argument("--under-music", type=float, default=0.0,
                   help="echo scenes whose talker speaks under the music (--under-db above it at microphone 0)")
    p.add_argument("--under-db", default="0,15", help="with --under-music: the echo's range above the talker (dB)")
    p.add_argument("--seconds", type=float, default=12.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--model", choices=("pt6", "aes"), default="pt6", help="the network whose data to build")
    p.add_argument("--partition", help="trained partition model file (required for aes)")
    p.add_argument("--far", action="store_true",
                   help="partition: far talkers (2-4 m) in reverberant rooms (RT60 0.4-0.9 s), a point noise in 90%%")
    a = p.parse_args(argv)
    if (a.model == "aes") != bool(a.partition):
        p.error("--partition goes with --model aes, and only with it")
    partition = os.path.abspath(a.partition) if a.partition else None
    if partition and not os.path.isfile(partition):
        p.error(f"{a.partition}: no such model file")
    if a.far and a.model != "pt6":
        p.error("--far goes with --model pt6")
    far = FAR if a.far else None
    folder = os.path.join(a.cache, "data" if a.model == "pt6" else "data_aes", a.split)
    os.makedirs(folder, exist_ok=True)
    base = a.seed * 1_000_000 + (500_000 if a.split == "eval" else 0) + (250_000 if a.model == "aes" else 0)
    jobs = [(base + i, a.seconds, os.path.join(folder, f"{i:05d}.npz")) for i in range(a.first, a.first + a.scenes)]
    with ProcessPoolExecutor(a.workers, initializer=_init,
                             initargs=(os.path.abspath(a.build), a.speech, a.cache, a.split, partition,
                                       a.music_share, a.saturate, a.overdrive, far, a.under_music,
                                       tuple(float(v) for v in a.under_db.split(",")))) as pool:
        for i, path in enumerate(pool.map(_one, jobs)):
            print(f"{i + 1}/{len(jobs)} {path}", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
