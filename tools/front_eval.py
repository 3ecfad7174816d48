"""Measures the front engine's two networks through the engine, on held-out speakers (groups that training
never sees) in rooms drawn from seeds that training never uses, each beside the pass-through models and
beside microphone 0 alone.

Beam figures (scenes of a talker 1-3 m away, a point noise at another angle 10 dB below the talker at
microphone 0, a faint diffuse floor, in rooms of tools.room at RT60 0.15-0.9 s; three selected outputs and
the talker's beam as the chief beam). A period is a speech period when the talker's direct and early sound
is most of microphone 0's power (from a run of that component alone), a noise-only period when it is almost
none of it:
  chosen    how often the talker's beam is among the three chosen, in speech periods;
  flag      how often its speech flag (either half) is set, in speech and in noise-only periods;
  SNR       output power in speech periods over that in noise-only periods, less one, in dB: of the chief
            output, and of microphone 0.
Echo figures (the loudspeaker near the ring plays music, clipped in half the scenes; gain control off):
  echo      music alone: echo power at microphone 0 over the chief output's power, after the first 10 s;
            the same with recorded speech played instead of music;
  talker    double talk (talker 1.5 m away, 10 dB below the echo at microphone 0): what the talker loses to
            the suppressor, the power-weighted mean over its bands of the squared gains that the suppressor
            applied in the double-talk run, the talker's band powers taken from a run of the talker alone
            with the references playing (the chain's chief output, before suppression).
Eigenvector-beam figures (the beam scenes' kind, other seeds), from the talker's beam's tracker:
  ready     the time from the start of the scene until its first sweep of all bins has finished;
  noise     how much further down than the talker's fixed beam its weights put the point noise, relative
            to the talker: the weights held at the end of the scene and the fixed beam's applied to the
            talker's direct and early sound alone and to the point noise alone (1024-point spectra of
            the microphones, bins 10 .. 329), each bin scaled so that the talker comes out as in the
            fixed beam: the fixed beam's noise power over the eigenvector beam's, in dB.

    /usr/bin/python3 -m tools.front_eval --speech SPEECH_DIR --front-cache CACHE_DIR
    /usr/bin/python3 -m tools.front_eval --speech SPEECH_DIR --partition PT6_BLOB --aes AES_BLOB
"""
from __future__ import annotations

import argparse
import ctypes
import os
import sys
import tempfile

import numpy as np
from tqdm import tqdm

from tools import front_data, front_sim, room
from tools.front_data import passthrough_models

INFO = 24
LATENCY = 1280  # samples from the input to the chief output
FP = ctypes.POINTER(ctypes.c_float)


class Engine:
    """One engine of the harness with the given model files (None: the carried models)."""

    def __init__(self, chain: front_data.Chain, outputs: int, chief: int, partition: str | None,
                 aes: str | None, agc: bool = False):
        self.lib = chain.lib
        self.lib.qel_front_features_period_info.argtypes = [ctypes.c_void_p, FP]
        self.lib.qel_front_features_aes_gains.argtypes = [ctypes.c_void_p, FP]
        self.lib.qel_front_features_gevd.argtypes = [ctypes.c_void_p, ctypes.c_int, FP, FP]
        ini = (f"[KOB]\nnOutNum = {outputs}\nnChiefBeam = {chief}\n[MLP]\npartition_delay_on = false\n"
               f"[AGC]\nagc_on = {'true' if agc else 'false'}\n")
        if partition:
            ini = ini.replace("[MLP]\n", f"[MLP]\npartition_model = {partition}\n")
        if aes:
            ini = ini.replace("[MLP]\n", f"[MLP]\naes_model = {aes}\n")
        self.h = self.lib.qel_front_features_open(ini.encode())
        if not self.h:
            raise RuntimeError("the engine did not start (model refused?)")

    def close(self):
        self.lib.qel_front_features_close(self.h)

    def tracker(self, beam: int, weights: bool = False) -> tuple[np.ndarray, np.ndarray | None]:
        """Beam `beam`'s eigenvector tracker: (ready, sweeps, noise frames, speech frames) and, with
        `weights`, its weights [6, 513] (complex)."""
        state = np.zeros(4, np.float32)
        w = np.zeros(2 * 6 * 513, np.float32) if weights else None
        if self.lib.qel_front_features_gevd(self.h, beam, state.ctypes.data_as(FP),
                                            w.ctypes.data_as(FP) if weights else None) != 0:
            raise RuntimeError("no such tracker")
        return state, (w[: 6 * 513] + 1j * w[6 * 513 :]).reshape(6, 513) if weights else None

    def run(self, frames: np.ndarray, beam: int | None = None) -> dict:
        """Per period: info [P, 24], echo features [P, 2, 256], echo gains [P, 2, 128] (NaN where the
        suppressor did not run); the chief output [P * 1024]; with `beam`, that beam's tracker state
        [P, 4] after each period."""
        periods = len(frames) // front_data.PERIOD
        info = np.zeros((periods, INFO), np.float32)
        feats = np.zeros((periods, 2, front_data.AES), np.float32)
        gains = np.full((periods, 2, 128), np.nan, np.float32)
        out = np.zeros(periods * front_data.PERIOD, np.float32)
        pt = np.zeros((1, 2, front_data.PT), np.float32)
        tracked = np.zeros((periods, 4), np.float32)
        for i in range(periods):
            block = np.ascontiguousarray(frames[i * front_data.PERIOD : (i + 1) * front_data.PERIOD])
            o = out[i * front_data.PERIOD :]
            if self.lib.qel_front_features(self.h, block.ctypes.data_as(FP), 1, pt.ctypes.data_as(FP),
                                           feats[i : i + 1].ctypes.data_as(FP), o.ctypes.data_as(FP)) != 1:
                raise RuntimeError("the engine refused a block")
            self.lib.qel_front_features_period_info(self.h, info[i].ctypes.data_as(FP))
            self.lib.qel_front_features_aes_gains(self.h, gains[i].ctypes.data_as(FP))
            if beam is not None:
                tracked[i] = self.tracker(beam)[0]
        return dict(info=info, feats=feats, gains=gains, out=out, tracker=tracked)


def run_once(chain, frames, outputs, chief, partition, aes) -> dict:
    e = Engine(chain, outputs, chief, partition, aes)
    try:
        return e.run(frames)
    finally:
        e.close()


def period_power(x: np.ndarray, periods: int, shift: int = 0) -> np.ndarray:
    """Mean power of each 1024-sample period of x, read `shift` samples later."""
    y = np.pad(x[shift:], (0, max(0, periods * front_data.PERIOD + shift - len(x))))[: periods * front_data.PERIOD]
    return np.mean(np.square(y.astype(np.float64)).reshape(periods, -1), axis=1)


def mic0_share(chain, target: np.ndarray, mix: np.ndarray, refs: np.ndarray) -> np.ndarray:
    """Per period, the talker's direct and early sound's share of microphone 0's band power, as the chain
    sees it."""
    pt_t, _, _ = chain.run(front_sim.interleave(target, np.zeros_like(refs)), 0)
    pt_m, _, _ = chain.run(front_sim.interleave(mix, refs), 0)
    return front_data.band_power(pt_t[:, :, :64]).sum(axis=(1, 2)) / (
        front_data.band_power(pt_m[:, :, :64]).sum(axis=(1, 2)) + 1.0)


def noisy_scene(corpus: front_sim.Corpus, rng: np.random.Generator, seconds: float, snr_db: float) -> dict:
    n = int(seconds * front_sim.RATE)
    rt60 = rng.uniform(*room.RT60S)
    angle, distance = rng.uniform(0, 360), rng.uniform(1.0, 3.0)
    s = corpus.track(rng, seconds, 1.5)
    r = room.draw(rng, rt60, angle, distance)
    target, late = r.render(s, r.talker, rng, n)
    where, _ = r.place(rng, angle + rng.uniform(60, 300), rng.uniform(1.0, 3.0), "noise")
    e, l = r.render(front_sim.coloured_noise(rng, n), where, rng, n)
    active = np.repeat(np.abs(s).reshape(-1, 160).max(axis=1) > 1e-3, 160)
    talk = np.mean(np.square(target[0] + late[0])[active[: n]])
    noise = (e + l) * np.sqrt(talk / (np.mean(np.square(e[0] + l[0])) * 10 ** (snr_db / 10)))
    floor = room.diffuse_noise(rng, n) * np.sqrt(talk) * 10 ** (-40 / 20)
    scale = 32768.0 * rng.uniform(0.5, 1.0) / (np.sqrt(talk) * 8.0)
    return dict(target=target * scale, rest=(late + noise + floor) * scale, noise=noise * scale, angle=angle)


def beam_figures(chain, corpus, seeds, seconds, models: dict) -> dict:
    """Per model: chosen, flag in speech, flag in noise, output SNR; and microphone 0's SNR."""
    sums = {m: np.zeros(6) for m in models}  # chosen, speech periods, flag|speech, flag|noise, noise, snr sum
    mic_snr = []
    for seed in tqdm(seeds, desc="beam scenes", file=sys.stderr):
        rng = np.random.default_rng(seed)
        s = noisy_scene(corpus, rng, seconds, 10.0)
        mix = s["target"] + s["rest"]
        refs = np.zeros((2, mix.shape[1]), np.float32)
        share = mic0_share(chain, s["target"], mix, refs)
        speech, noise = share > 0.5, share < 0.05
        speech[:16] = noise[:16] = False  # the first second: the energies and the canceller settle
        if speech.sum() < 5 or noise.sum() < 5:
            continue
        beam = int(np.argmax(front_data.taper(s["angle"])))
        frames = front_sim.interleave(mix, refs)
        p_mic = period_power(mix[0], len(share))
        mic_snr.append(snr_of(p_mic, speech, noise))
        for m, (pt, aes) in models.items():
            r = run_once(chain, frames, 3, beam, pt, aes)
            info = r["info"]
            chosen = (info[:, 6:9] == beam).any(axis=1)
            flag = info[:, 12 + 2 * beam : 14 + 2 * beam].max(axis=1) > 0
            p_out = period_power(r["out"], len(share), LATENCY)
            sums[m] += [np.sum(chosen & speech), speech.sum(), np.sum(flag & speech), np.sum(flag & noise),
                        noise.sum(), snr_of(p_out, speech, noise)]
    scenes = max(len(mic_snr), 1)
    out = {m: dict(chosen=c[0] / max(c[1], 1), flag_speech=c[2] / max(c[1], 1), flag_noise=c[3] / max(c[4], 1),
                   snr=c[5] / scenes, periods=(int(c[1]), int(c[4]))) for m, c in sums.items()}
    out["microphone 0"] = dict(snr=float(np.mean(mic_snr)) if mic_snr else float("nan"))
    return out


def spectra(x: np.ndarray) -> np.ndarray:
    """[C, n] -> [C, frames, 513]: 1024-point spectra, hop 512, periodic Hann window."""
    size, hop = 1024, 512
    frames = (x.shape[-1] - size) // hop + 1
    at = np.arange(size)[None, :] + hop * np.arange(frames)[:, None]
    return np.fft.rfft(x[..., at] * np.hanning(size + 1)[:-1], axis=-1)


def fixed_weights(chain, beam: int) -> np.ndarray:
    w = np.zeros(2 * 6 * 513, np.float32)
    chain.lib.qel_front_fixed_weights.argtypes = [ctypes.c_int, FP]
    if chain.lib.qel_front_fixed_weights(beam, w.ctypes.data_as(FP)) != 0:
        raise RuntimeError("no such beam")
    return (w[: 6 * 513] + 1j * w[6 * 513 :]).reshape(6, 513)


def bin_power(weights: np.ndarray, x: np.ndarray) -> np.ndarray:
    """Mean power per bin (10 .. 329) of y = sum_m conj(W_m) X_m, X the spectra [6, frames, 513]."""
    y = np.einsum("mk,mtk->tk", np.conj(weights[:, 10:330]), x[:, :, 10:330])
    return np.mean(np.square(np.abs(y)), axis=0)


def noise_down(weights: np.ndarray, fixed: np.ndarray, talker: np.ndarray, noise: np.ndarray) -> float:
    """How much less of the noise than the fixed beam the weights let through, each bin scaled so that the
    talker comes out as in the fixed beam (dB)."""
    scale = bin_power(fixed, talker) / np.maximum(bin_power(weights, talker), 1e-30)
    return float(10 * np.log10(np.sum(bin_power(fixed, noise)) / np.sum(bin_power(weights, noise) * scale)))


def gevd_figures(chain, corpus, seeds, seconds, models: dict) -> dict:
    """Per model: when the talker's eigenvector beam is ready (seconds from the start of a scene of speech
    and pauses), and how much further down than its fixed beam it puts the point noise, relative to the
    talker (dB), with the weights it holds at the end of the scene applied to the talker's direct and
    early sound and to the point noise alone."""
    ready = {m: [] for m in models}
    gain = {m: [] for m in models}
    for seed in tqdm(seeds, desc="eigenvector beams", file=sys.stderr):
        rng = np.random.default_rng(seed)
        s = noisy_scene(corpus, rng, seconds, 10.0)
        mix = s["target"] + s["rest"]
        beam = int(np.argmax(front_data.taper(s["angle"])))
        frames = front_sim.interleave(mix, np.zeros((2, mix.shape[1]), np.float32))
        talker, noise = spectra(s["target"]), spectra(s["noise"])
        fixed = fixed_weights(chain, beam)
        for m, (pt, aes) in models.items():
            e = Engine(chain, 3, beam, pt, aes)
            try:
                r = e.run(frames, beam)
                w = e.tracker(beam, True)[1]
            finally:
                e.close()
            got = np.flatnonzero(r["tracker"][:, 0] > 0)
            ready[m].append((got[0] + 1) * front_data.PERIOD / front_sim.RATE if len(got) else np.inf)
            if len(got):
                gain[m].append(noise_down(w, fixed, talker, noise))
    out = {}
    for m in models:
        t = np.array(ready[m])
        out[m] = dict(ready_share=float(np.mean(t <= 15.0)), ready_median=float(np.median(t)),
                      ready_worst=float(np.max(t)))
        if gain[m]:
            out[m].update(noise_down=float(np.mean(gain[m])), noise_down_worst=float(np.min(gain[m])))
    return out


def snr_of(power: np.ndarray, speech: np.ndarray, noise: np.ndarray) -> float:
    n = max(float(np.mean(power[noise])), 1e-9)
    return 10 * np.log10(max(float(np.mean(power[speech])) / n - 1.0, 1e-3))


def echo_scene(corpus, seed: int, seconds: float) -> dict:
    """One echo scene: the music's echo at the microphones and its references, a faint diffuse floor, the
    device's own speech through the same kind of room, and a talker 1.5 m away 10 dB below the music's echo
    at microphone 0 (all [channels, n] on the 16-bit scale), with the talker's beam."""
    rng = np.random.default_rng(seed)
    n = int(seconds * front_sim.RATE)
    rt60 = rng.uniform(*room.RT60S)
    angle = rng.uniform(0, 360)
    r = room.draw(rng, rt60, angle, 1.5)
    music = front_sim.read(corpus.music[rng.integers(len(corpus.music))]) if corpus.music else \
        corpus.track(rng, seconds, 0.3)
    start = rng.integers(max(1, len(music) - n))
    refs, echo_mics = r.loudspeaker(front_sim.fit(music[start : start + n], n), rng, 0.0, bool(seed % 2), 0.9)
    echo_mics = echo_mics * (32768.0 * 0.25 / (np.sqrt(np.mean(np.square(echo_mics[0]))) + 1e-9))
    floor = room.diffuse_noise(rng, n) * np.sqrt(np.mean(np.square(echo_mics[0]))) * 10 ** (-60 / 20)
    # The device's own speech instead of music, through the same kind of room (draws of its own).
    r2 = np.random.default_rng((seed, 1))
    speech_refs, speech_mics = r.loudspeaker(corpus.loudspeaker(r2, seconds, 0.0), r2, 0.0, bool(seed % 2), 0.9)
    speech_mics *= 32768.0 * 0.25 / (np.sqrt(np.mean(np.square(speech_mics[0]))) + 1e-9)
    target, rev = r.render(corpus.track(rng, seconds, 1.0), r.talker, rng, n)
    talker = target + rev
    talker *= np.sqrt(np.mean(np.square(echo_mics[0])) / 10 / (np.mean(np.square(talker[0])) + 1e-9))
    return dict(echo=echo_mics, refs=refs * 32768.0, floor=floor, speech=speech_mics,
                speech_refs=speech_refs * 32768.0, talker=talker, beam=int(np.argmax(front_data.taper(angle))))


def echo_figures(chain, corpus, seeds, seconds, models: dict) -> dict:
    """Per model: echo below the echo at microphone 0 after 10 s (music alone), talker's loss in double
    talk (dB)."""
    echo = {m: [] for m in models}
    spoken = {m: [] for m in models}
    loss = {m: [] for m in models}
    passthrough = models.get("pass-through")
    for seed in tqdm(seeds, desc="echo scenes", file=sys.stderr):
        s = echo_scene(corpus, seed, seconds)
        echo_mics, refs, floor, talker, beam = s["echo"], s["refs"], s["floor"], s["talker"], s["beam"]
        speech_mics, speech_refs = s["speech"], s["speech_refs"]
        n = echo_mics.shape[1]
        periods = n // front_data.PERIOD
        late = np.arange(periods) >= int(10 * front_sim.RATE / front_data.PERIOD)
        p_echo = period_power(echo_mics[0], periods)[late].mean()
        p_speech = period_power(speech_mics[0], periods)[late].mean()
        for m, (pt, aes) in models.items():
            r = run_once(chain, front_sim.interleave(echo_mics + floor, refs), 1, 0, pt, aes)
            echo[m].append(10 * np.log10(p_echo / max(period_power(r["out"], periods, LATENCY)[late].mean(),
                                                      1e-9)))
            r = run_once(chain, front_sim.interleave(speech_mics + floor, speech_refs), 1, 0, pt, aes)
            spoken[m].append(10 * np.log10(p_speech / max(period_power(r["out"], periods, LATENCY)[late].mean(),
                                                          1e-9)))
            dt = run_once(chain, front_sim.interleave(talker + echo_mics + floor, refs), 1, beam, pt, aes)
            # The talker's band powers in the chief output, read by the pass-through suppressor (raw features).
            alone = run_once(chain, front_sim.interleave(talker + floor, refs), 1, beam, pt,
                             passthrough[1] if passthrough else aes)
            p_talk = front_data.band_power(alone["feats"][:, :, :128])
            g = dt["gains"]
            ok = np.isfinite(g[:, 0, 0]) & np.isfinite(alone["feats"][:, 0, 0]) & \
                (np.arange(periods) >= int(5 * front_sim.RATE / front_data.PERIOD))
            kept = float(np.sum(np.square(g[ok]) * p_talk[ok])) / max(float(np.sum(p_talk[ok])), 1e-9)
            loss[m].append(-10 * np.log10(max(kept, 1e-9)))
    out = {m: dict(echo=float(np.mean(echo[m])), echo_worst=float(np.min(echo[m])),
                   spoken=float(np.mean(spoken[m])), spoken_worst=float(np.min(spoken[m])),
                   talker_loss=float(np.mean(loss[m])), talker_loss_worst=float(np.max(loss[m]))) for m in models}
    out["microphone 0"] = dict(echo=0.0, echo_worst=0.0, spoken=0.0, spoken_worst=0.0, talker_loss=0.0,
                               talker_loss_worst=0.0)
    return out


def evaluate(speech: str, cache: str, build: str, scenes: int = 30, seconds: float = 20.0, seed: int = 7,
             partition: str | None = None, aes: str | None = None, out=sys.stdout) -> dict:
    """Prints the front networks' table and returns its figures."""
    chain = front_data.Chain(build)
    corpus = front_sim.Corpus(speech, cache, "eval", build=build)
    with tempfile.TemporaryDirectory() as tmp:
        models = {"trained": (partition, aes), "pass-through": passthrough_models(tmp)}
        base = seed * 1_000_000 + 500_000
        beams = beam_figures(chain, corpus, [base + i for i in range(scenes)], seconds, models)
        echoes = echo_figures(chain, corpus, [base + 1000 + i for i in range(max(2, scenes // 3))], seconds,
                              models)
        gevds = gevd_figures(chain, corpus, [base + 2000 + i for i in range(max(2, scenes // 3))], seconds,
                             models)
    gevds["microphone 0"] = {}
    rows = [
        ("talker's beam among the three chosen, speech periods (goal 95%)", "chosen", "{:.1%}", beams),
        ("its speech flag, speech periods", "flag_speech", "{:.1%}", beams),
        ("its speech flag, noise-only periods (goal under 10%)", "flag_noise", "{:.1%}", beams),
        ("output SNR, point noise 10 dB below the talker (dB)", "snr", "{:+.1f}", beams),
        ("music alone after 10 s: below the echo at microphone 0 (goal 40 dB)", "echo", "{:.1f}", echoes),
        ("the same, worst scene", "echo_worst", "{:.1f}", echoes),
        ("the device's speech alone after 10 s: below its echo at microphone 0 (dB)", "spoken", "{:.1f}", echoes),
        ("the same, worst scene", "spoken_worst", "{:.1f}", echoes),
        ("double talk: talker's loss to the suppressor (goal under 3 dB)", "talker_loss", "{:.2f}", echoes),
        ("the same, worst scene", "talker_loss_worst", "{:.2f}", echoes),
        ("talker's eigenvector beam ready within 15 s of speech and pauses (scenes)", "ready_share", "{:.0%}",
         gevds),
        ("its ready time, median (s)", "ready_median", "{:.1f}", gevds),
        ("the same, worst scene (s)", "ready_worst", "{:.1f}", gevds),
        ("point noise further down than in the fixed beam, once ready (goal 10 dB)", "noise_down", "{:.1f}",
         gevds),
        ("the same, worst scene", "noise_down_worst", "{:.1f}", gevds),
    ]
    print("| front networks | trained | pass-through | microphone 0 |", file=out)
    print("|---|---|---|---|", file=out)
    for label, key, fmt, table in rows:
        cells = [("never" if np.isinf(table[m][key]) else fmt.format(table[m][key])) if key in table[m] else "-"
                 for m in ("trained", "pass-through", "microphone 0")]
        print(f"| {label} | " + " | ".join(cells) + " |", file=out)
    sp, no = beams["trained"]["periods"]
    print(f"({scenes} beam scenes, {sp} speech and {no} noise-only periods; {max(2, scenes // 3)} echo scenes "
          f"and as many eigenvector-beam scenes; {seconds:.0f} s each)", file=out)
    return dict(beams=beams, echoes=echoes, gevds=gevds)


def add_arguments(p) -> None:
    p.add_argument("--partition", help="partition model file to measure in place of the carried one")
    p.add_argument("--aes", help="echo-suppression model file to measure in place of the carried one")
    p.add_argument("--front-scenes", type=int, default=30, help="beam scenes (a third as many echo scenes)")
    p.add_argument("--front-seconds", type=float, default=20.0)
    p.add_argument("--front-cache", default="build/cache/fronttrain", help="decoded audio")
    p.add_argument("--front-seed", type=int, default=7, help="scene seeds; training data uses 1")


def run(a) -> int:
    """The front networks' section of the evaluation (needs the speech folder)."""
    if not a.speech:
        print("front networks: skipped (needs --speech SPEECH_DIR)")
        return 0
    evaluate(a.speech, a.front_cache, a.build, a.front_scenes, a.front_seconds, a.front_seed, a.partition, a.aes)
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_eval", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", help="speech folder with index.tsv")
    p.add_argument("--build", default="build/release", help="build folder with the feature harness")
    add_arguments(p)
    return run(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
