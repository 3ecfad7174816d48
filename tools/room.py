"""Rooms around the six-microphone ring: impulse responses and the sound of sources, noise and the device's
own loudspeaker in them, for every trainer and evaluation.

The responses come from the native simulator (tools/native/room_sim.cpp, the same code the C++ tests use):
shoebox rooms by image sources, every path with its own fractional delay and 1/(4 pi d) amplitude times the
reflection coefficient of each wall it met; a table top or shelf under the device reflects the paths that
reach it and shadows those from below; beyond 0.2 s a diffuse tail continues the image energy, decaying by
60 dB in the reverberation time, with the coherence sin(kd)/(kd) of a diffuse field between microphones.
The walls' absorptions are drawn per wall, then scaled so that the image energy decays in the asked RT60.

    rng = np.random.default_rng(seed)
    room = draw(rng, rt60=0.35, angle=40.0, distance=1.5)   # a talker 1.5 m away, 40 degrees from mic 0
    early, late = room.render(x, room.talker, rng, n)        # [6, n] each: direct + first 50 ms, the rest
    where, metres = room.place(rng, 200.0, 2.0, "noise")     # another source (drawn back if the room ends)
    refs, echo = room.loudspeaker(played, rng)               # references [2, n] and the echo [6, n]
    h = room.responses(where, rng)                           # [6, length] impulse responses
    noise = diffuse_noise(rng, n)                            # [6, n], unit power, the ring's coherence
    mics = mics * gains(rng) + self_noise(rng, n)            # gain mismatch, self-noise (16-bit scale)

Levels are relative to the source's free-field level at 1 m: the direct path of a response has amplitude
1/d (d in metres). Rooms span 3 x 3 x 2.4 m to 8 x 6 x 3.5 m and RT60 0.15 to 0.9 s; the device stands on a
table (0.45-0.8 m) or a shelf near a wall (0.9-1.8 m), its ring 5-20 cm above the top, its loudspeaker 3-12
cm from the ring; talkers are 0.5 to 4 m away with the mouth at a seated or standing height.

    /usr/bin/python3 -m tools.room --seed 3 --rt60 0.35 --distance 1.5   # one room's RT60 and DRR
"""
from __future__ import annotations

import argparse
import ctypes
import functools
import os
import sys
from dataclasses import dataclass, field

import numpy as np
from scipy.signal import fftconvolve

RATE = 16000
SOUND = 343.0
RADIUS = 0.035
MICS = 6
MIC_ANGLES = np.deg2rad(60.0 * np.arange(MICS))
EARLY = 0.050  # seconds after the direct sound counted as early
TAIL = 0.2  # seconds after emission where the image sources give way to the diffuse tail
SIZES = ((3.0, 3.0, 2.4), (8.0, 6.0, 3.5))
RT60S = (0.15, 0.9)
SEATED, STANDING = (1.0, 1.3), (1.45, 1.8)  # mouth heights, m
MARGIN = 0.25  # m that every source keeps from the walls

_native = None


def native() -> ctypes.CDLL:
    """The simulator's shared library, from QEL_BUILD_DIR (default build/release of this checkout)."""
    global _native
    if _native is None:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        build = os.environ.get("QEL_BUILD_DIR", os.path.join(root, "build", "release"))
        path = os.path.join(build, "tools", "native", "libqel_room.so")
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: build the project first (make release)")
        lib = ctypes.CDLL(path)
        d, f = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_float)
        lib.qel_room_walls.restype = ctypes.c_int
        lib.qel_room_walls.argtypes = [d, d, ctypes.c_double, ctypes.c_double, d]
        lib.qel_room_responses.restype = ctypes.c_int
        lib.qel_room_responses.argtypes = [d, d, d, ctypes.c_double, ctypes.c_double, d, d, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_uint64, f]
        _native = lib
    return _native


def _d(x) -> tuple[np.ndarray, ctypes.c_void_p]:
    """A contiguous float64 copy of x and a pointer to it (keep the copy while the pointer is in use)."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    return x, x.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def walls(size, weights, rt60: float) -> np.ndarray:
    """Pressure reflection coefficients of the walls x = 0, x = L, y = 0, y = W, floor, ceiling, for
    absorptions in the proportions of `weights`, so that the room's image energy decays in `rt60` s."""
    (s, sp), (_, wp) = _d(size), _d(weights)
    out, op = _d(np.zeros(6))
    if native().qel_room_walls(sp, wp, float(rt60), SOUND, op) != 0:
        raise ValueError(f"no walls for a room of {s} m and RT60 {rt60} s")
    return out


def responses(size, reflection, surface, source, mics, length: int, rt60: float, seed: int,
              tail: float = TAIL) -> np.ndarray:
    """[mics, length] impulse responses in pascal per unit source strength (direct path 1/(4 pi d)).
    surface: (height, x0, x1, y0, y1, reflection) of a table top or shelf, or None; rt60 0 renders image
    sources over the whole length (no tail)."""
    mics = np.atleast_2d(np.asarray(mics, np.float64))
    out = np.zeros((len(mics), int(length)), np.float32)
    args = [_d(size), _d(reflection), _d(np.zeros(6) if surface is None else surface)]
    src, m = _d(source), _d(mics)
    got = native().qel_room_responses(args[0][1], args[1][1], args[2][1], SOUND, float(RATE), src[1], m[1],
                                      len(mics), int(length), float(rt60), float(tail), int(seed) & (2**64 - 1),
                                      out.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
    if got != 0:
        raise ValueError("source or microphones outside the room, or bad room")
    return out


def ring(centre, yaw_deg: float = 0.0) -> np.ndarray:
    """[6, 3] microphone positions: microphone m at yaw + 60 m degrees on the 35 mm ring, horizontal."""
    a = np.deg2rad(yaw_deg) + MIC_ANGLES
    return np.asarray(centre, np.float64)[None, :] + RADIUS * np.stack([np.cos(a), np.sin(a), 0 * a], axis=1)


@dataclass
class Room:
    size: np.ndarray  # m
    reflection: np.ndarray  # of the six walls
    rt60: float
    centre: np.ndarray  # of the ring
    yaw: float  # degrees from the room's x axis to microphone 0
    surface: np.ndarray  # height, x0, x1, y0, y1, reflection of the table top or shelf under the device
    kind: str  # "table" or "shelf"
    speaker: np.ndarray  # the device's loudspeaker
    talker: np.ndarray = field(default_factory=lambda: np.zeros(3))

    @property
    def mics(self) -> np.ndarray:
        return ring(self.centre, self.yaw)

    @property
    def volume(self) -> float:
        return float(np.prod(self.size))

    def fits(self, p: np.ndarray) -> bool:
        return bool(np.all(p >= MARGIN) and np.all(p <= self.size - MARGIN))

    def point(self, angle: float, horizontal: float, height: float) -> np.ndarray:
        a = np.deg2rad(self.yaw + angle)
        return np.array([self.centre[0] + horizontal * np.cos(a), self.centre[1] + horizontal * np.sin(a), height])

    def place(self, rng: np.random.Generator, angle: float, distance: float, kind: str = "talker"
              ) -> tuple[np.ndarray, float]:
        """A source at azimuth `angle` (degrees from microphone 0) and `distance` m from the ring centre,
        at a talker's mouth height ("talker") or anywhere from 0.3 to 2 m ("noise"); drawn nearer along the
        same azimuth where the room ends. Returns the position and its distance."""
        for _ in range(20):
            z = rng.uniform(*(SEATED if rng.random() < 0.5 else STANDING)) if kind == "talker" else \
                rng.uniform(0.3, min(2.0, self.size[2] - MARGIN))
            dz = z - self.centre[2]
            if abs(dz) < 0.95 * distance:
                break
        else:
            dz = float(np.clip(0.0, MARGIN - self.centre[2], self.size[2] - MARGIN - self.centre[2]))
        horizontal = np.sqrt(max(distance**2 - dz**2, 0.0))
        while horizontal > 0.05 and not self.fits(self.point(angle, horizontal, self.centre[2] + dz)):
            horizontal *= 0.95
        p = self.point(angle, horizontal, self.centre[2] + dz)
        if not self.fits(p):  # right against the device
            p = self.point(angle, 0.05, self.centre[2] + max(dz, 0.05))
        return p, float(np.linalg.norm(p - self.centre))

    def responses(self, source, rng: np.random.Generator, length: int | None = None) -> np.ndarray:
        """[6, length] responses from `source` to the microphones, the direct path of amplitude 1/d.
        The default length runs 60 dB down the decay."""
        d = float(np.linalg.norm(np.asarray(source) - self.centre))
        if length is None:
            length = int((d / SOUND + self.rt60 + 0.02) * RATE)
        h = responses(self.size, self.reflection, self.surface, source, self.mics, length, self.rt60,
                      int(rng.integers(2**63)))
        return h * np.float32(4 * np.pi)

    def render(self, x: np.ndarray, source, rng: np.random.Generator, n: int | None = None
               ) -> tuple[np.ndarray, np.ndarray]:
        """`x` from `source` on the microphones: direct sound and early reflections (to 50 ms after the
        direct sound), and the rest of the reverberation, [6, n] each."""
        n = len(x) if n is None else n
        h = self.responses(source, rng)
        split = int(round((np.linalg.norm(np.asarray(source) - self.centre) / SOUND + EARLY) * RATE))
        x = np.asarray(x, np.float32)[None, :]
        early = fftconvolve(x, h[:, :split], axes=1)[:, :n]
        late = fftconvolve(x, h[:, split:], axes=1)[:, : max(0, n - split)]
        pad = lambda y, at: np.pad(y, ((0, 0), (at, max(0, n - at - y.shape[1]))))[:, :n]
        return pad(early, 0).astype(np.float32), pad(late, split).astype(np.float32)

    def loudspeaker(self, played: np.ndarray, rng: np.random.Generator, volume_db: float | None = None,
                    overdrive: bool | None = None, peak: float = 0.95) -> tuple[np.ndarray, np.ndarray]:
        """The device playing `played` at `volume_db` (drawn over -30 to 0 dB): references [2, n] (full
        scale 1, the content peaking at `peak` at 0 dB) and the echo on the microphones [6, n] with the
        room's whole reverberation. The loudspeaker overdrives: a soft limit k tanh(x / k) that the
        references do not show, its knee k drawn per device over 0.45 to 2 of full scale (0.45 to 0.6 with
        overdrive True, none with False), so that it distorts only at the upper volumes."""
        n = len(played)
        volume_db = rng.uniform(-30.0, 0.0) if volume_db is None else volume_db
        refs = np.asarray(played, np.float64) / (np.max(np.abs(played)) + 1e-9) * peak * 10 ** (volume_db / 20)
        knee = {True: rng.uniform(0.45, 0.6), False: None, None: rng.uniform(0.45, 2.0)}[overdrive]
        emitted = refs if knee is None else knee * np.tanh(refs / knee)
        early, late = self.render(emitted.astype(np.float32), self.speaker, rng, n)
        coupling = rng.uniform(0.02, 0.12)
        return np.repeat(refs[None].astype(np.float32), 2, axis=0), (early + late) * np.float32(coupling)


def draw(rng: np.random.Generator, rt60: float | None = None, angle: float | None = None,
         distance: float | None = None, kind: str | None = None) -> Room:
    """A random room of RT60 `rt60` (drawn over 0.15-0.9 s) with the device on a table or shelf, and a
    talker (Room.talker) at `angle` degrees from microphone 0 and `distance` m from the ring (drawn over
    0 to 360 and 0.5 to 4)."""
    rt60 = rng.uniform(*RT60S) if rt60 is None else float(rt60)
    angle = rng.uniform(0, 360) if angle is None else float(angle)
    distance = rng.uniform(0.5, 4.0) if distance is None else float(distance)
    for _ in range(1000):
        size = rng.uniform(*SIZES)
        k = kind or ("table" if rng.random() < 0.7 else "shelf")
        if k == "table":
            top = rng.uniform(0.45, 0.8)
            w, d = rng.uniform(0.6, 1.8), rng.uniform(0.5, 1.0)
            x0, y0 = rng.uniform(0.0, size[0] - w), rng.uniform(0.0, size[1] - d)
            rect = np.array([x0, x0 + w, y0, y0 + d])
            centre = np.array([rng.uniform(x0 + 0.1, x0 + w - 0.1), rng.uniform(y0 + 0.1, y0 + d - 0.1), 0.0])
        else:
            top = rng.uniform(0.9, 1.8)
            depth, length = rng.uniform(0.25, 0.4), rng.uniform(0.8, 2.0)
            along = rng.uniform(0.0, size[1] - length)
            from_wall = rng.uniform(0.1, depth - 0.08)
            rect = np.array([0.0, depth, along, along + length])
            centre = np.array([from_wall, rng.uniform(along + 0.1, along + length - 0.1), 0.0])
            if rng.random() < 0.5:  # the shelf on the opposite wall
                rect = np.array([size[0] - depth, size[0], along, along + length])
                centre[0] = size[0] - from_wall
        centre[2] = top + rng.uniform(0.05, 0.2)
        if centre[2] > size[2] - 0.5:
            continue
        yaw = rng.uniform(0, 360)
        surface = np.array([top, *rect, rng.uniform(0.8, 0.95)])
        spk_d = rng.uniform(0.03, 0.12)
        dz = -rng.uniform(0.0, min(spk_d, centre[2] - top - 0.01))
        a = rng.uniform(0, 2 * np.pi)
        speaker = centre + np.array([np.sqrt(spk_d**2 - dz**2) * np.cos(a), np.sqrt(spk_d**2 - dz**2) * np.sin(a), dz])
        if np.any(speaker <= 0.0) or np.any(speaker >= size):  # a shelf's device can face the wall
            continue
        room = Room(size, np.zeros(6), rt60, centre, yaw, surface, k, speaker)
        placed = False
        for _ in range(10):
            z = rng.uniform(*(SEATED if rng.random() < 0.5 else STANDING))
            dz = z - centre[2]
            if abs(dz) >= 0.95 * distance:
                continue
            p = room.point(angle, np.sqrt(distance**2 - dz**2), z)
            if room.fits(p):
                room.talker, placed = p, True
                break
        if not placed:
            continue
        # Absorption per wall: walls of plaster, glass or curtains, a floor of wood or carpet, a ceiling.
        weights = rng.uniform(0.3, 3.0, 6)
        room.reflection = walls(size, weights, rt60)
        return room
    raise ValueError(f"no room holds a talker {distance} m from the device")


def diffuse_noise(rng: np.random.Generator, n: int, mics: np.ndarray | None = None, pole: float | None = None
                  ) -> np.ndarray:
    """[6, n] noise of unit power with the coherence of a diffuse field between the microphones,
    sin(kd)/(kd), coloured by a first-order low-pass (its pole drawn over 0 to 0.97)."""
    mics = ring(np.zeros(3)) if mics is None else np.asarray(mics, np.float64)
    size = 1 << int(np.ceil(np.log2(max(n, 2))))
    f = np.fft.rfftfreq(size, 1.0 / RATE)
    root = _coherence_root(size, mics.tobytes())
    z = (rng.standard_normal((len(f), len(mics))) + 1j * rng.standard_normal((len(f), len(mics)))) / np.sqrt(2)
    spec = np.einsum("fij,fj->if", root[np.arange(len(f)) // 64], z)
    pole = rng.uniform(0.0, 0.97) if pole is None else pole
    spec *= 1.0 / (1.0 - pole * np.exp(-2j * np.pi * f / RATE))[None, :]
    x = np.fft.irfft(spec, size, axis=1)[:, :n]
    return (x / (np.sqrt(np.mean(np.square(x))) + 1e-12)).astype(np.float32)


@functools.lru_cache(maxsize=16)
def _coherence_root(size: int, mics: bytes) -> np.ndarray:
    """Square roots of the diffuse coherence matrices on every 64th bin of a transform of `size`."""
    at = np.frombuffer(mics, np.float64).reshape(-1, 3)
    dist = np.linalg.norm(at[:, None, :] - at[None, :, :], axis=2)
    grid = np.fft.rfftfreq(size, 1.0 / RATE)[::64]
    gamma = np.sinc(2 * grid[:, None, None] * dist[None] / SOUND)  # np.sinc(x) = sin(pi x)/(pi x)
    val, vec = np.linalg.eigh(gamma)
    return np.einsum("fie,fe,fje->fij", vec, np.sqrt(np.clip(val, 0.0, None)), vec)


def plane_wave(x: np.ndarray, angle: float, n: int | None = None) -> np.ndarray:
    """[6, n]: a far source at azimuth `angle` degrees in free field, exact fractional delays (the ring's
    centre at delay 0)."""
    n = len(x) if n is None else n
    size = 1 << int(np.ceil(np.log2(n + RATE)))
    w = 2 * np.pi * np.fft.rfftfreq(size, 1.0 / RATE)
    delay = -RADIUS * np.cos(np.deg2rad(angle) - MIC_ANGLES) / SOUND
    spec = np.fft.rfft(np.asarray(x, np.float64), size)[None, :] * np.exp(-1j * w[None, :] * delay[:, None])
    return np.fft.irfft(spec, size)[:, :n].astype(np.float32)


def gains(rng: np.random.Generator, spread_db: float = 2.0) -> np.ndarray:
    """[6, 1] microphone sensitivities, each within +-spread_db of nominal."""
    return (10 ** (rng.uniform(-spread_db, spread_db, MICS) / 20))[:, None].astype(np.float32)


def self_noise(rng: np.random.Generator, n: int) -> np.ndarray:
    """[6, n] microphone self-noise on the 16-bit scale: white, 0.5 to 4 steps rms (about -96 to -78 dBFS)."""
    return (rng.standard_normal((MICS, n)) * rng.uniform(0.5, 4.0)).astype(np.float32)


def decay_time(h: np.ndarray, top: float = -5.0, bottom: float = -35.0) -> float:
    """RT60 of a response by Schroeder's backward integration: the fitted slope from `top` to `bottom` dB."""
    e = np.cumsum(np.square(np.asarray(h, np.float64))[::-1])[::-1]
    db = 10 * np.log10(e / e[0] + 1e-30)
    i = np.flatnonzero((db <= top) & (db >= bottom))
    slope = np.polyfit(i / RATE, db[i], 1)[0]
    return -60.0 / slope


def critical_distance(volume: float, rt60: float) -> float:
    """Distance where direct and reverberant energy are equal in a diffuse field (Sabine absorption)."""
    return 0.057 * np.sqrt(volume / rt60)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.room", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rooms", type=int, default=1, help="rooms to draw")
    p.add_argument("--rt60", type=float, help="seconds (default drawn over 0.15-0.9)")
    p.add_argument("--distance", type=float, help="talker distance, m (default drawn over 0.5-4)")
    a = p.parse_args(argv)
    rng = np.random.default_rng(a.seed)
    for _ in range(a.rooms):
        room = draw(rng, a.rt60, distance=a.distance)
        h = room.responses(room.talker, rng)
        free = responses(room.size, np.zeros(6), None, room.talker, room.mics, h.shape[1], 0.0, 0) * 4 * np.pi
        drr = 10 * np.log10(np.sum(free**2) / np.sum((h - free) ** 2))
        d = float(np.linalg.norm(room.talker - room.centre))
        law = 20 * np.log10(critical_distance(room.volume, room.rt60) / d)
        rt = np.mean([decay_time(x) for x in h])
        print(f"{room.size[0]:.1f} x {room.size[1]:.1f} x {room.size[2]:.1f} m, {room.kind} at "
              f"{room.centre[2]:.2f} m, talker {d:.2f} m: RT60 {room.rt60:.2f} s set, {rt:.2f} s measured; "
              f"DRR {drr:+.1f} dB (diffuse-field law {law:+.1f} dB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
