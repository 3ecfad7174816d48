"""Measures a partition model in the engine on held-out scenes (speakers of held-out groups, rooms drawn
from seeds that training never uses), beside the carried model.

Per scene the engine runs with three selected outputs. A period is a speech period when the talker's
direct and early sound is most of microphone 0's power (ground truth from the scene's components), a
noise-only period when it is almost none of it. Reported: how often the talker's beam is among the three
chosen in speech periods, and how often its speech flag is set in speech and in noise-only periods.

    /usr/bin/python3 -m tools.front_eval --speech SPEECH_DIR --model build/cache/fronttrain/mlp_pt6.blob
"""
from __future__ import annotations

import argparse
import ctypes
import sys

import numpy as np

from tools import front_data, front_sim

INFO = 24


def run(chain: front_data.Chain, frames: np.ndarray, model: str | None) -> np.ndarray:
    """Per period: 6 energies, 6 chosen beams, 12 speech flags."""
    lib = chain.lib
    p = ctypes.POINTER(ctypes.c_float)
    lib.qel_front_features_period_info.argtypes = [ctypes.c_void_p, p]
    ini = "[KOB]\nnOutNum = 3\n[MLP]\npartition_delay_on = false\n"
    if model:
        ini += f"partition_model = {model}\n"
    h = lib.qel_front_features_open(ini.encode())
    if not h:
        raise RuntimeError("the engine did not start (model refused?)")
    try:
        periods = len(frames) // front_data.PERIOD
        info = np.zeros((periods, INFO), np.float32)
        pt = np.zeros((1, 2, front_data.PT), np.float32)
        aes = np.zeros((1, 2, front_data.AES), np.float32)
        for i in range(periods):
            block = np.ascontiguousarray(frames[i * front_data.PERIOD : (i + 1) * front_data.PERIOD])
            if lib.qel_front_features(h, block.ctypes.data_as(p), 1, pt.ctypes.data_as(p), aes.ctypes.data_as(p),
                                      None) != 1:
                raise RuntimeError("the engine refused a block")
            lib.qel_front_features_period_info(h, info[i].ctypes.data_as(p))
        return info
    finally:
        lib.qel_front_features_close(h)


def measure(chain, corpus, seeds, seconds, models) -> dict:
    counts = {m: np.zeros(5) for m in models}  # chosen, speech periods, flag in speech, flag in noise, noise
    for seed in seeds:
        rng = np.random.default_rng(seed)
        s = front_sim.scene(corpus, rng, seconds)
        parts, refs = s["parts"], s["refs"]
        mix = sum(parts.values())
        frames = front_sim.interleave(mix, refs, s["clip"])
        beam = int(np.argmax(front_data.taper(s["angle"])))
        zero = np.zeros_like(refs)
        pt_t, _, _ = chain.run(front_sim.interleave(parts["target"], zero), 0)
        pt_m, _, _ = chain.run(frames, 0)
        share = front_data.band_power(pt_t[:, :, :64]).sum(axis=(1, 2)) / (
            front_data.band_power(pt_m[:, :, :64]).sum(axis=(1, 2)) + 1.0)
        speech, noise = share > 0.5, share < 0.05
        speech[:16] = noise[:16] = False  # the first second: the canceller and the energies settle
        for m in models:
            info = run(chain, frames, None if m == "carried" else m)
            chosen = (info[:, 6:9] == beam).any(axis=1)
            flag = info[:, 12 + 2 * beam : 14 + 2 * beam].max(axis=1) > 0
            counts[m] += [np.sum(chosen & speech), speech.sum(), np.sum(flag & speech), np.sum(flag & noise),
                          noise.sum()]
    return counts


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_eval", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    front_data.scene_arguments(p)
    p.add_argument("--model", help="partition model blob to measure beside the carried one")
    p.add_argument("--scenes", type=int, default=20)
    p.add_argument("--seconds", type=float, default=12.0)
    p.add_argument("--seed", type=int, default=7, help="scene seeds; training data uses 1")
    a = p.parse_args(argv)
    chain = front_data.Chain(a.build)
    corpus = front_sim.Corpus(a.speech, a.cache, "eval", build=a.build)
    seeds = [a.seed * 1_000_000 + 500_000 + i for i in range(a.scenes)]
    models = ["carried"] + ([a.model] if a.model else [])
    counts = measure(chain, corpus, seeds, a.seconds, models)
    print("model | talker's beam chosen (speech) | flag in speech | flag in noise only | periods speech/noise")
    for m, c in counts.items():
        print(f"{m} | {c[0] / max(c[1], 1):.1%} | {c[2] / max(c[1], 1):.1%} | {c[3] / max(c[4], 1):.1%} | "
              f"{int(c[1])}/{int(c[4])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
