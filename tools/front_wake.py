"""The sample wake word through the whole library with the front chain: real "computer" recordings of the
held-out groups, each from a new angle in a room of its own, 1.5 m from the ring at RT60 0.35 s and again 3 m
from it at RT60 0.6 s (ROOMS), once 10 dB above a point noise
and once 10 dB below the device's own music, beside microphone 0 alone (the wake-up engine on one channel,
no front engine) and, given a build of the library that carries the pass-through front models, beside
that. Also music alone, to count false wake-ups, and how far below the echo at microphone 0 the output
handed to the host lies with the music alone and with the device's speech alone, gain control off (the
echo scenes of tools.front_eval).

A clip wakes when a wake-up falls within it (half a second of slack either side); its angle counts as
right when it lies within 15 degrees of the talker's.

    /usr/bin/python3 -m tools.front_wake --speech SPEECH_DIR --wake-cache CACHE_DIR [--passthrough-build DIR]

Settings are chosen on the keyword trainer's dev groups instead (two groups: each clip several times, each
time from a new angle in a room of its own), in rooms drawn from other seeds than the held-out rows':

    /usr/bin/python3 -m tools.front_wake --speech SPEECH_DIR --wake-split dev --wake-repeats 4

With both builds, each row also counts the clips that only one of them wakes; --wake-list writes every
clip's outcome in each (and on microphone 0 alone), so that the clips one build loses can be listed and
rendered again (the rows' seeds are in the file):

    /usr/bin/python3 -m tools.front_wake --speech SPEECH_DIR --passthrough-build DIR --wake-repeats 3 \
        --wake-seed 500 --wake-conditions music,overdriven --wake-only --wake-list FILE
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import sys
import tempfile

import numpy as np
from scipy.signal import oaconvolve
from tqdm import tqdm

from tools import eval_wake, front_eval, front_sim, room

RATE = 16000
BLOCK = 512
GAP_S = 2.0
ROOMS = ((1.5, 0.35), (3.0, 0.6))  # talker's distance (m) and the room's RT60 (s) of the wake rows
SPLIT_SEEDS = {"eval": 0, "dev": 1000}  # dev rows draw their rooms and angles apart from the held-out ones


def product_config() -> str:
    """The committed product configuration of the sample, with its files named absolutely."""
    with open("resources/sample/product.ini", encoding="utf-8") as f:
        text = f.read()
    for name in ("resources/sample/wake.pkg", "resources/sample/zuv.cfg"):
        text = text.replace(name, os.path.abspath(name))
    return text


def wakeups(lib: eval_wake.Library, config: str, frames: np.ndarray) -> list[dict]:
    """Wake-up events of one run over eight channels ([n, 8], 16-bit scale) written as 32-bit samples."""
    return library_run(lib, config, frames)[0]


def library_run(lib: eval_wake.Library, config: str, frames: np.ndarray) -> tuple[list[dict], np.ndarray]:
    """Wake-up events and the output audio handed to the host (16-bit scale) of one run over eight
    channels ([n, 8], 16-bit scale) written as 32-bit samples."""
    events, audio = [], []

    def on_event(kind, data, length, extra, extra_length, user):
        if kind == 100 and data:
            events.append(json.loads(ctypes.string_at(data, length).decode("utf-8", "replace")))
        elif kind == 200 and data:
            audio.append(np.frombuffer(ctypes.string_at(data, length), "<i2").astype(np.float32))
        return 0

    callback = eval_wake.EVENT(on_event)
    handle = ctypes.c_void_p()
    if lib.lib.KOBNewModern(ctypes.byref(handle), config.encode(), b"", callback, None) != 0:
        raise RuntimeError("KOBNewModern failed")
    try:
        pcm = (np.clip(frames, -32768, 32767) * 65536.0).astype("<i4")
        pcm = np.concatenate([pcm, np.zeros(((-len(pcm)) % BLOCK, 8), "<i4")])
        for start in range(0, len(pcm), BLOCK):
            block = np.ascontiguousarray(pcm[start : start + BLOCK])
            if lib.lib.KOBAudioWrite(handle, block.ctypes.data, block.nbytes) != 0:
                raise RuntimeError("KOBAudioWrite failed")
    finally:
        lib.lib.KOBDestroy(handle)
    return events, np.concatenate(audio) if audio else np.zeros(0, np.float32)


PEAK = 10 ** (-1 / 20)  # the loudest microphone sample of a scene within range, at most this of full scale


def scenes(clips, corpus, rng, condition: str, within_range: bool = True, distance: float = 1.5,
           rt60: float = 0.35):
    """Eight-channel stream [n, 8], microphone 0 [n], spans (s, e) and angles of the clips, each clip
    `distance` m from the ring in a room of tools.room of its own at RT60 `rt60`. The talker's
    speech comes at a tenth of full scale, lowered where needed to keep the microphones within range
    (unless not `within_range`: then they saturate where the music overdrives them)."""
    talk = [x.astype(np.float64) / 32768.0 for x in clips]
    n = int(sum(len(x) + GAP_S * RATE for x in talk) + GAP_S * RATE)
    mics = np.zeros((6, n), np.float32)
    spans, angles, at, power = [], [], int(GAP_S * RATE), []
    for x in talk:
        angle = rng.uniform(0, 360)
        r = room.draw(rng, rt60, angle, distance)  # each clip in a room of its own
        e, l = r.render(x / (front_sim.rms(x) + 1e-9) * 0.05, r.talker, rng, len(x) + 4000)
        mics[:, at : at + e.shape[1]] += e + l
        power.append(np.mean(np.square(e[0] + l[0])))
        spans.append((at / RATE, (at + len(x)) / RATE))
        angles.append(angle)
        at += len(x) + int(GAP_S * RATE)
    talk_power = float(np.mean(power))
    refs = np.zeros((2, n), np.float32)
    if condition == "noise":
        r = room.draw(rng, rt60, rng.uniform(0, 360), 2.0)
        e, l = r.render(front_sim.coloured_noise(rng, n), r.talker, rng, n)
        other = (e + l) * np.sqrt(talk_power / 10 / np.mean(np.square(e[0] + l[0])))
    else:
        refs, other = music_echo(corpus, rng, n, rt60)
        other *= np.sqrt(talk_power * 10 / np.mean(np.square(other[0])))
        if condition == "music alone":
            mics[:] = 0
    floor = rng.standard_normal((6, n)).astype(np.float32) * np.sqrt(talk_power) * 10 ** (-50 / 20)
    total = mics + other + floor
    scale = 32768.0 * 0.1 / np.sqrt(talk_power)
    if within_range:
        scale = min(scale, 32768.0 * PEAK / float(np.max(np.abs(total))))
    total = np.clip(total * scale, -32768.0, 32767.0)
    return front_sim.interleave(total, refs * 32768.0), total[0], spans, angles


def echo_through_library(libraries: dict, corpus, seeds, seconds: float) -> dict:
    """Per library: how far below the echo at microphone 0 the output handed to the host lies after the
    first 10 s, with the music alone and with the device's speech alone, gain control off (dB, mean and
    worst scene). The echo scenes of tools.front_eval, lowered where needed to keep the microphones within
    range."""
    config = product_config()
    assert "[kobEngine]\n" in config
    config = config.replace("[kobEngine]\n", "[kobEngine]\nagc_on = 0\n")
    late = int(10 * RATE)
    got = {m: dict(echo=[], spoken=[]) for m in libraries}
    for seed in tqdm(seeds, desc="echo scenes through the library", file=sys.stderr):
        s = front_eval.echo_scene(corpus, seed, seconds)
        for key, mics, refs in (("echo", s["echo"], s["refs"]), ("spoken", s["speech"], s["speech_refs"])):
            total = mics + s["floor"]
            scale = min(1.0, 32768.0 * PEAK / float(np.max(np.abs(total))))
            p_in = float(np.mean(np.square(mics[0, late:].astype(np.float64) * scale)))
            for m, lib in libraries.items():
                _, audio = library_run(lib, config, front_sim.interleave(total * scale, refs))
                p_out = float(np.mean(np.square(audio[late:].astype(np.float64))))
                got[m][key].append(10 * np.log10(p_in / max(p_out, 1e-9)))
    return {m: {k: (float(np.mean(v)), float(np.min(v))) for k, v in r.items()} for m, r in got.items()}


def music_echo(corpus, rng, n, rt60):
    """References [2, n] and the echo [6, n] of music tracks one after another, through one room."""
    parts, got = [], 0
    while got < n:
        x = front_sim.read(corpus.music[rng.integers(len(corpus.music))])
        parts.append(x)
        got += len(x)
    played = np.concatenate(parts)[:n]
    played = played / (np.max(np.abs(played)) + 1e-9) * 0.9
    r = room.draw(rng, rt60)
    response = r.responses(r.speaker, rng)
    echo = np.stack([oaconvolve(played, h)[:n] for h in response]).astype(np.float32)
    return np.repeat(played[None].astype(np.float32), 2, axis=0), echo


def outcomes(events, spans, angles) -> list[tuple[bool, bool]]:
    """Per clip: whether it woke, and whether a beam's angle came within 15 degrees of the talker's (a
    wake-up comes as one result without a beam and one with it)."""
    times = [(int(e["zuv"]["start_ms"]) / 1000.0, int(e["zuv"].get("angle", -1))) for e in events]
    got = []
    for (s, e), a in zip(spans, angles):
        hit = [ang for t, ang in times if s - 0.5 <= t <= e + 0.5]
        aimed = [ang for ang in hit if ang >= 0]
        got.append((bool(hit), bool(aimed) and abs((aimed[0] - a + 180.0) % 360.0 - 180.0) <= 15.0))
    return got


def add_arguments(p) -> None:
    p.add_argument("--wake-cache", default="build/cache/fronttrain", help="decoded audio")
    p.add_argument("--wake-music-minutes", type=float, default=20.0, help="music alone, for false wake-ups")
    p.add_argument("--wake-limit", type=int, default=0, help="at most this many clips (0: all)")
    p.add_argument("--wake-split", choices=("eval", "dev"), default="eval",
                   help="the keyword trainer's held-out groups (eval) or its dev groups, in rooms of other seeds, "
                        "for choosing settings")
    p.add_argument("--wake-repeats", type=int, default=1,
                   help="each clip this many times, each time from a new angle in a room of its own")
    p.add_argument("--passthrough-build", help="build folder of a library carrying the pass-through front models")
    p.add_argument("--wake-conditions", default="noise,music,overdriven",
                   help="the wake rows' conditions to run (comma-separated)")
    p.add_argument("--wake-list", help="write every clip's outcome in every build to this file (JSON lines)")
    p.add_argument("--wake-seed", type=int, default=0,
                   help="added to the wake rows' room seeds: rooms apart from those of the standard rows")
    p.add_argument("--wake-only", action="store_true", help="the wake rows alone: no echo scenes, no music alone")


def run(a) -> int:
    if not a.speech:
        print("wake word through the front chain: skipped (needs --speech SPEECH_DIR)")
        return 0
    if not os.path.exists(eval_wake.SAMPLE):
        print(f"{eval_wake.SAMPLE} is missing: nothing to measure")
        return 0
    lib = eval_wake.Library(a.build)
    plain = eval_wake.Library(a.passthrough_build) if a.passthrough_build else None
    split = getattr(a, "wake_split", "eval")
    pos_rows, _ = eval_wake.split_clips(eval_wake.read_index(a.speech), split)
    pos_rows = pos_rows[: a.wake_limit] if a.wake_limit else pos_rows
    clips = [eval_wake.decode(a.speech, os.path.join(a.wake_cache, "wav"), r) for r in pos_rows]
    clips *= max(1, getattr(a, "wake_repeats", 1))
    corpus = front_sim.Corpus(a.speech, a.wake_cache, split, build=a.build)
    config = product_config()
    mono = eval_wake.product_config(os.path.abspath(eval_wake.SAMPLE), os.path.abspath(eval_wake.SAMPLE_ENGINE_CFG))
    groups = len({r["group"] for r in pos_rows})
    labels = {"noise": "10 dB above a point noise", "music": "10 dB below the device's music",
              "overdriven": "the same, microphones overdriven by the music"}
    wanted = getattr(a, "wake_conditions", "noise,music,overdriven").split(",")
    listing = open(a.wake_list, "w", encoding="utf-8") if getattr(a, "wake_list", None) else None
    rows = pos_rows * max(1, getattr(a, "wake_repeats", 1))
    for distance, rt60 in ROOMS:
        kind = "held-out" if split == "eval" else "dev"
        print(f"{len(clips)} {kind} \"computer\" clips ({groups} groups), {distance:g} m, RT60 {rt60:g} s")
        plain_columns = "woke, pass-through front models | its angle within 15 degrees | " if plain else ""
        print(f"| condition | woke, six microphones | its angle within 15 degrees | {plain_columns}"
              "woke, microphone 0 alone |")
        print(f"|---|---|---|{'---|---|' if plain else ''}---|")
        only = []
        for condition in tqdm([c for c in labels if c in wanted], file=sys.stderr):
            seed = (40 if condition == "noise" else 41) + (0 if distance == ROOMS[0][0] else 100) + SPLIT_SEEDS[split]
            seed += getattr(a, "wake_seed", 0)
            frames, mic0, spans, angles = scenes(clips, corpus, np.random.default_rng(seed),
                                                 "noise" if condition == "noise" else "music",
                                                 condition != "overdriven", distance, rt60)
            row = f"| {labels[condition]} |"
            got = {}
            for name, library in (("trained", lib), ("pass-through", plain)) if plain else (("trained", lib),):
                got[name] = outcomes(wakeups(library, config, frames), spans, angles)
                woke, right = sum(w for w, _ in got[name]), sum(r for _, r in got[name])
                row += f" {woke / len(spans):.1%} | {right / max(woke, 1):.1%} |"
            got["microphone 0"] = outcomes(lib.wakeups(mono, np.round(mic0).astype("<i2")), spans, [0] * len(spans))
            alone = sum(w for w, _ in got["microphone 0"])
            print(f"{row} {alone / len(spans):.1%} |", flush=True)
            for i, (r, span, angle) in enumerate(zip(rows, spans, angles)):
                if listing:
                    listing.write(json.dumps(dict(
                        file=r["file"], group=r["group"], repeat=i // len(pos_rows), distance=distance,
                        condition=condition, seed=seed, index=i, start=span[0], end=span[1], angle=angle,
                        woke={k: v[i][0] for k, v in got.items()}, aimed={k: v[i][1] for k, v in got.items()})) + "\n")
            if plain:
                alone_t = sum(t and not p for (t, _), (p, _) in zip(got["trained"], got["pass-through"]))
                alone_p = sum(p and not t for (t, _), (p, _) in zip(got["trained"], got["pass-through"]))
                only.append(f"{labels[condition]}: woken by the trained networks alone {alone_t}, by the "
                            f"pass-through ones alone {alone_p}")
        if only:
            print("\n" + "\n".join(only) + "\n")
    if listing:
        listing.close()
    if getattr(a, "wake_only", False):
        return 0
    libraries = {"trained": lib, "pass-through": plain} if plain else {"trained": lib}
    base = getattr(a, "front_seed", 7) * 1_000_000 + 500_000
    echo_seeds = [base + 1000 + i for i in range(max(2, getattr(a, "front_scenes", 30) // 3))]
    echoes = echo_through_library(libraries, corpus, echo_seeds, getattr(a, "front_seconds", 20.0))
    print(f"\nThrough the library, gain control off ({len(echo_seeds)} echo scenes of tools.front_eval):")
    print("| output to the host | trained | pass-through | microphone 0 |")
    print("|---|---|---|---|")
    for key, label in (("echo", "music alone after 10 s: below the echo at microphone 0 (goal 40 dB)"),
                       ("spoken", "the device's speech alone after 10 s: below its echo at microphone 0 (dB)")):
        for i, what in enumerate((label, "the same, worst scene")):
            cells = [f"{echoes[m][key][i]:.1f}" if m in echoes else "-" for m in ("trained", "pass-through")]
            print(f"| {what} | {cells[0]} | {cells[1]} | 0.0 |")
    rng = np.random.default_rng(50)
    n = int(a.wake_music_minutes * 60 * RATE)
    refs, echo = music_echo(corpus, rng, n, 0.35)
    echo *= 32768.0 * 0.3 / np.sqrt(np.mean(np.square(echo[0])))
    floor = rng.standard_normal((6, n)).astype(np.float32) * 3.0
    false = len(wakeups(lib, config, front_sim.interleave(echo + floor, refs * 32768.0)))
    print(f"music alone, {a.wake_music_minutes:.0f} minutes: {false} wake-up results")
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_wake", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", help="speech folder with index.tsv")
    p.add_argument("--build", default="build/release", help="build folder holding the library")
    add_arguments(p)
    return run(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
