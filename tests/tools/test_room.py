"""The room simulator against the physics it claims: decay, direct-to-reverberant ratio, the diffuse tail's
level and coherence, the table's reflection, and the scenes built on it."""
import unittest

import numpy as np
from scipy.signal import csd, welch

from tools import front_sim, room


def free_standing(size, rt60, distance, weights, seed=1, length=None):
    """Responses [6, n] of a source `distance` m from a ring in the room's interior (no table), and the
    direct paths alone."""
    size = np.asarray(size, float)
    centre = np.array([0.3 * size[0] + 0.2, 0.4 * size[1], 1.0])
    source = centre + distance * np.array([0.9, np.sqrt(0.18), 0.1])
    mics = room.ring(centre)
    length = length or int((rt60 + 0.1) * room.RATE)
    beta = room.walls(size, weights, rt60)
    h = room.responses(size, beta, None, source, mics, length, rt60, seed)
    free = room.responses(size, np.zeros(6), None, source, mics, length, 0.0, 0)
    return h, free


class RoomPhysics(unittest.TestCase):
    def test_decay_follows_the_reverberation_time(self):
        # Schroeder's backward integration of the rendered responses, -5 to -35 dB, walls absorbing unevenly.
        rng = np.random.default_rng(3)
        for size in ((3.0, 3.0, 2.4), (5.0, 4.0, 2.7), (8.0, 6.0, 3.5)):
            for rt60 in (0.15, 0.35, 0.6, 0.9):
                h, _ = free_standing(size, rt60, 1.5, rng.uniform(0.3, 3.0, 6))
                measured = np.mean([room.decay_time(x) for x in h])
                self.assertLess(abs(measured / rt60 - 1), 0.1, f"{size} RT60 {rt60}: {measured:.3f} s")

    def test_direct_to_reverberant_ratio_follows_the_diffuse_field(self):
        # 10 log10 of the diffuse field's energy ratio: S a / (16 pi r^2 (1 - a)), a from Eyring's formula.
        rng = np.random.default_rng(4)
        for size, rt60, r in (((5.0, 4.0, 2.7), 0.35, 1.5), ((5.0, 4.0, 2.7), 0.6, 3.0), ((3.0, 3.0, 2.4), 0.6, 1.0),
                              ((8.0, 6.0, 3.5), 0.9, 3.0), ((8.0, 6.0, 3.5), 0.6, 1.5), ((6.0, 5.0, 3.0), 0.5, 2.0)):
            h, free = free_standing(size, rt60, r, rng.uniform(0.3, 3.0, 6))
            drr = 10 * np.log10(np.sum(free.astype(float) ** 2) / np.sum((h - free).astype(float) ** 2))
            v, s = np.prod(size), 2 * (size[0] * size[1] + size[0] * size[2] + size[1] * size[2])
            a = 1 - np.exp(-24 * np.log(10) * v / (room.SOUND * s * rt60))
            law = 10 * np.log10(s * a / (16 * np.pi * r**2 * (1 - a)))
            self.assertLess(abs(drr - law), 2.0, f"{size} RT60 {rt60} at {r} m: {drr:.1f} dB, law {law:.1f} dB")
            # ... and the critical-distance law, which leaves out the first reflection's absorption.
            sabine = 20 * np.log10(room.critical_distance(v, rt60) / r)
            self.assertLess(abs(drr - sabine), 2.0, f"{size} RT60 {rt60} at {r} m: {drr:.1f} dB, {sabine:.1f} dB")

    def test_the_tail_continues_the_image_energy(self):
        # Images rendered on past the tail's start against the tail: the same energy in the next 100 ms.
        size, rt60 = (4.0, 3.5, 2.5), 0.9
        weights = np.ones(6)
        h, _ = free_standing(size, rt60, 2.0, weights, length=int(0.3 * room.RATE))
        beta = room.walls(size, weights, rt60)
        centre = np.array([0.3 * size[0] + 0.2, 0.4 * size[1], 1.0])
        images = room.responses(size, beta, None, centre + 2.0 * np.array([0.9, np.sqrt(0.18), 0.1]),
                                room.ring(centre), int(0.3 * room.RATE), 0.0, 0)
        for t0, t1 in ((0.21, 0.25), (0.25, 0.3)):
            cut = slice(int(t0 * room.RATE), int(t1 * room.RATE))
            ratio = 10 * np.log10(np.sum(h[:, cut].astype(float) ** 2) / np.sum(images[:, cut].astype(float) ** 2))
            self.assertLess(abs(ratio), 1.0, f"{t0}-{t1} s: tail {ratio:+.2f} dB against the images")

    def test_tail_and_diffuse_noise_have_the_coherence_of_a_diffuse_field(self):
        size, rt60 = (5.0, 4.0, 2.7), 0.9
        beta = room.walls(size, np.ones(6), rt60)
        centre = np.array([2.0, 1.8, 1.0])
        mics = room.ring(centre)
        n = int(0.9 * room.RATE)
        start = int(0.22 * room.RATE)
        t = np.arange(n - start) / room.RATE
        tails = [room.responses(size, beta, None, centre + [1.5, 0.5, 0.3], mics, n, rt60, seed)[:, start:]
                 * np.exp(3 * np.log(10) * t / rt60) for seed in range(12)]
        fields = {"tail": np.concatenate(tails, axis=1),
                  "diffuse noise": room.diffuse_noise(np.random.default_rng(5), 10 * room.RATE, mics, 0.0)}
        for name, x in fields.items():
            for other in (1, 2, 3):
                d = np.linalg.norm(mics[0] - mics[other])
                f, sxy = csd(x[0], x[other], fs=room.RATE, nperseg=256)
                _, sxx = welch(x[0], fs=room.RATE, nperseg=256)
                _, syy = welch(x[other], fs=room.RATE, nperseg=256)
                got = np.real(sxy) / np.sqrt(sxx * syy)
                want = np.sinc(2 * f * d / room.SOUND)
                band = (f > 200) & (f < 7000)
                self.assertLess(np.max(np.abs(got - want)[band]), 0.15, f"{name}, microphones 0 and {other}")

    def test_the_table_reflects_and_shadows_the_floor(self):
        # Only the floor and a table reflect: the table's reflection arrives at its mirror path's delay, and
        # the floor's reflection, which would pass through the table, is gone.
        size = np.array([5.0, 4.0, 2.7])
        floor_only = np.array([0, 0, 0, 0, 0.9, 0])
        centre = np.array([2.5, 2.0, 0.8])
        mics = room.ring(centre)
        source = centre + [1.0, 0.0, 0.8]
        table = np.array([0.7, 2.0, 3.0, 1.5, 2.5, 0.9])
        n = 2000
        bare = room.responses(size, floor_only, None, source, mics, n, 0.0, 0)
        on_table = room.responses(size, floor_only, table, source, mics, n, 0.0, 0)
        at = lambda p: int(round(np.linalg.norm(p - mics[0]) / room.SOUND * room.RATE))
        mirror_table = source * [1, 1, -1] + [0, 0, 2 * table[0]]
        mirror_floor = source * [1, 1, -1]
        peak = lambda h, i: np.max(np.abs(h[0, i - 2 : i + 3]))
        want = 0.9 / (4 * np.pi * np.linalg.norm(mirror_table - mics[0]))
        self.assertAlmostEqual(peak(on_table - bare, at(mirror_table)) / want, 1.0, delta=0.15)
        self.assertGreater(peak(bare, at(mirror_floor)), 0.5 * 0.9 / (4 * np.pi * np.linalg.norm(mirror_floor - mics[0])))
        self.assertLess(peak(on_table, at(mirror_floor)), 0.05 * peak(bare, at(mirror_floor)))

    def test_bad_rooms_are_refused(self):
        size = np.array([5.0, 4.0, 2.7])
        for source, rt60 in (([6.0, 1.0, 1.0], 0.5), ([1.0, 1.0, 1.0], -0.5)):
            with self.assertRaises(ValueError):
                room.responses(size, np.full(6, 0.8), None, source, room.ring([2, 2, 1]), 100, rt60, 0)
        with self.assertRaises(ValueError):
            room.walls(size, np.zeros(6), 0.5)


class FakeCorpus:
    def track(self, rng, seconds, pause):
        return (rng.standard_normal(int(seconds * room.RATE)) * 0.05).astype(np.float32)

    def loudspeaker(self, rng, seconds, share):
        return (rng.standard_normal(int(seconds * room.RATE)) * 0.1).astype(np.float32)


class Scenes(unittest.TestCase):
    def test_rooms_hold_the_device_and_the_talker(self):
        rng = np.random.default_rng(7)
        for _ in range(40):
            angle, distance = rng.uniform(0, 360), rng.uniform(0.5, 4.0)
            r = room.draw(rng, angle=angle, distance=distance)
            self.assertTrue(np.all(r.size >= [3, 3, 2.4]) and np.all(r.size <= [8, 6, 3.5]))
            self.assertAlmostEqual(np.linalg.norm(r.talker - r.centre), distance, places=6)
            seen = np.rad2deg(np.arctan2(*(r.talker - r.centre)[1::-1])) - r.yaw
            self.assertAlmostEqual((seen - angle + 180) % 360 - 180, 0.0, places=6)
            self.assertTrue(0.03 - 1e-9 <= np.linalg.norm(r.speaker - r.centre) <= 0.12 + 1e-9)
            self.assertGreater(r.centre[2], r.surface[0])  # the ring above its table or shelf
            self.assertGreater(r.speaker[2], r.surface[0])
        # A device on a shelf near the wall still has its loudspeaker in the room: its echo can be rendered.
        for seed in (370, 1196, 1803):  # draws that once put it behind the wall
            r = room.draw(np.random.default_rng(seed), kind="shelf")
            self.assertTrue(np.all(r.speaker > 0) and np.all(r.speaker < r.size), seed)
            r.responses(r.speaker, np.random.default_rng(seed))

    def test_scene_is_seeded_and_split_at_the_early_sound(self):
        a = front_sim.scene(FakeCorpus(), np.random.default_rng(11), seconds=3.0, echo=True)
        b = front_sim.scene(FakeCorpus(), np.random.default_rng(11), seconds=3.0, echo=True)
        for k in ("target", "late", "interference", "echo"):
            self.assertEqual(a["parts"][k].shape, (6, 3 * room.RATE))
            np.testing.assert_array_equal(a["parts"][k], b["parts"][k])
        self.assertLessEqual(np.max(np.abs(a["refs"])), 32768 * 0.95 * 10 ** (a["volume_db"] / 20) + 1e-3)
        self.assertTrue(-30 <= a["volume_db"] <= 0)
        # Overdriven devices play at the top of their volume; without them the draws are as they were.
        for seed in range(3):
            driven = front_sim.scene(FakeCorpus(), np.random.default_rng(seed), seconds=1.0, echo=True, overdrive=1.0)
            self.assertTrue(-6 <= driven["volume_db"] <= 0)
        c = front_sim.scene(FakeCorpus(), np.random.default_rng(11), seconds=3.0, echo=True, overdrive=0.0)
        np.testing.assert_array_equal(a["parts"]["echo"], c["parts"]["echo"])
        # The late part is the response past 50 ms after the direct sound, nothing before.
        r = a["room"]
        x = np.zeros(3 * room.RATE, np.float32)
        x[100] = 1
        early, late = r.render(x, r.talker, np.random.default_rng(0))
        split = 100 + int(round((a["distance"] / room.SOUND + room.EARLY) * room.RATE))
        tiny = 1e-5 * np.max(np.abs(early))
        self.assertLess(np.max(np.abs(late[:, :split])), tiny)
        self.assertLess(np.max(np.abs(early[:, split:])), tiny)
        self.assertGreater(np.max(np.abs(late)), 100 * tiny)


if __name__ == "__main__":
    unittest.main()
