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
