"""Acoustic variety for training: speed, level over 40 dB, additive noise and room reverberation."""
import numpy as np
from scipy.io import wavfile
from scipy.signal import fftconvolve, lfilter, resample_poly

RATE = 16000
SPEEDS = ((1, 1), (9, 10), (10, 9), (19, 20), (20, 19), (17, 20), (20, 17))  # (up, down): speed down/up


def read_pcm(path):
    rate, x = wavfile.read(path)
    if rate != RATE:
        raise ValueError(f"{path}: {rate} Hz, {RATE} expected")
    return x if x.ndim == 1 else x[:, 0]


def speed(x, rng):
    up, down = SPEEDS[rng.integers(len(SPEEDS))]
    if up == down:
        return x, 1.0
    return resample_poly(x, up, down), down / up  # factor > 1: faster, fewer frames


def room(x, rng):
    """A diffuse tail of decaying noise after a direct path, reverberation time 0.15 to 0.8 s."""
    rt60 = rng.uniform(0.15, 0.8)
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    tail = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    tail[: int(0.003 * RATE)] = 0
    ir = tail * rng.uniform(0.05, 0.4) / np.sqrt((tail ** 2).sum() + 1e-9)
    ir[0] = 1.0
    return fftconvolve(x, ir)[: len(x)]


def coloured_noise(n, rng):
    white = rng.standard_normal(n)
    pole = rng.uniform(0.0, 0.98)
    return lfilter([1.0], [1.0, -pole], white)


def mix(x, noise, snr_db):
    px = np.mean(x ** 2) + 1e-9
    pn = np.mean(noise ** 2) + 1e-9
    return x + noise * np.sqrt(px / pn / 10 ** (snr_db / 10))


def level(x, rng):
    """Peak from -45 to -3 dB of full scale: a 40 dB range, since nothing normalises the level later."""
    peak = np.abs(x).max() + 1e-9
    return x * (32767 * 10 ** (rng.uniform(-45, -3) / 20) / peak)


def to_pcm(x):
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


CHAIN_LATENCY = 1280  # samples from a microphone to the front chain's chief beam


def through_front(x, rng, chain, music=None):
    """The talker somewhere around the ring in a room, optionally over music from the loudspeaker, as the
    front chain's chief beam hands it on (realigned to the direct sound). chain: tools.front_data.Chain."""
    from tools import front_sim

    n = len(x) + CHAIN_LATENCY + 2048
    rt60 = rng.uniform(0.15, 0.7)
    angle, distance = rng.uniform(0, 360), rng.uniform(0.5, 3.5)
    direct = 1.0 / distance
    arrivals = [(direct, angle, distance / front_sim.SOUND)]
    for _ in range(3):
        path = distance + rng.uniform(0.3, 3.0)
        arrivals.append((rng.uniform(0.3, 0.8) / path, rng.uniform(0, 360), path / front_sim.SOUND))
    x = x / (np.abs(x).max() + 1e-9) * distance  # the direct sound at about full level on the ring
    mics = front_sim.spatialise(x, arrivals, n)
    mics += front_sim.late_field(x, rt60, np.sqrt(rt60 / 0.5) * rng.uniform(0.25, 0.45),
                                 distance / front_sim.SOUND + 0.05, rng, n, directions=4)
    mics += front_sim.diffuse_noise(rng, n, directions=4) * 10 ** rng.uniform(-4, -2)
    refs = np.zeros((2, n), np.float32)
    if music and rng.random() < 0.4:
        piece = read_pcm(music[rng.integers(len(music))]).astype(np.float32) / 32768
        start = rng.integers(max(len(piece) - n, 1))
        played = np.resize(piece[start:start + n], n) * rng.uniform(0.3, 0.9) / (np.abs(piece).max() + 1e-9)
        refs[:] = played
        mics += front_sim.spatialise(played, [(rng.uniform(0.02, 0.1), rng.uniform(0, 360), 0.0003),
                                              (0.01, rng.uniform(0, 360), 0.004)], n)
    scale = 32768.0 * 10 ** rng.uniform(-1.2, 0)
    chief = int(round(angle / 60)) % 6
    _, _, out = chain.run(front_sim.interleave(mics * scale, refs * 32768.0, clip=True), chief)
    shift = CHAIN_LATENCY + int(round(distance / front_sim.SOUND * RATE))
    return np.asarray(out[shift:shift + len(x)], dtype=np.float64)
