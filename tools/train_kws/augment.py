"""Acoustic variety for training: speed, level over 40 dB, additive noise and rooms (tools.room)."""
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
    """The talker in a room of tools.room (RT60 0.15-0.9 s, 0.5-4 m away) as microphone 0 hears it: the
    direct sound at the level of x and at its time, then the room's reflections and reverberation."""
    from tools import room as rooms

    r = rooms.draw(rng)
    distance = float(np.linalg.norm(r.talker - r.centre))
    h = r.responses(r.talker, rng)[0] * distance
    return fftconvolve(x, h[int(distance / rooms.SOUND * RATE):])[: len(x)]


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
    from tools import front_sim, room

    n = len(x) + CHAIN_LATENCY + 2048
    angle, distance = rng.uniform(0, 360), rng.uniform(0.5, 3.5)
    r = room.draw(rng, rng.uniform(*room.RT60S), angle, distance)
    x = x / (np.abs(x).max() + 1e-9) * distance  # the direct sound at about full level on the ring
    early, late = r.render(x, r.talker, rng, n)
    mics = early + late + room.diffuse_noise(rng, n) * 10 ** rng.uniform(-4, -2)
    refs = np.zeros((2, n), np.float32)
    if music and rng.random() < 0.4:
        piece = read_pcm(music[rng.integers(len(music))]).astype(np.float32) / 32768
        start = rng.integers(max(len(piece) - n, 1))
        refs, echo = r.loudspeaker(np.resize(piece[start:start + n], n), rng)
        mics += echo
    scale = 32768.0 * 10 ** rng.uniform(-1.2, 0)
    chief = int(round(angle / 60)) % 6
    _, _, out = chain.run(front_sim.interleave(mics * scale, refs * 32768.0, clip=True), chief)
    shift = CHAIN_LATENCY + int(round(distance / front_sim.SOUND * RATE))
    return np.asarray(out[shift:shift + len(x)], dtype=np.float64)
