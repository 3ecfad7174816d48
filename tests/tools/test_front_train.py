"""The front-end trainers against the engine of this build: the simulated ring agrees with the fixed beams,
and the trainer's simulated arithmetic is the engine's, through a blob of the carried graph."""
import ctypes
import os
import tempfile
import unittest
from unittest import mock

import numpy as np
import torch

from tools import front_data, front_sim, front_train, nnblob, room


class Harness(unittest.TestCase):
    def setUp(self):
        self.chain = front_data.Chain(os.environ.get("QEL_BUILD_DIR", "build/release"))

    def test_a_plane_wave_is_loudest_in_the_beam_facing_it(self):
        rng = np.random.default_rng(1)
        for angle in (0.0, 100.0, 300.0):
            x = rng.standard_normal(16000 * 2).astype(np.float32) * 0.1
            mics = room.plane_wave(x, angle) * 10000.0
            pt, aes, _ = self.chain.run(front_sim.interleave(mics, np.zeros((2, len(x)), np.float32)), 0)
            power = front_data.band_power(pt[8:, :, 64:448]).reshape(-1, 2, 6, 64)[..., 5:40].sum(axis=(0, 1, 3))
            self.assertEqual(int(np.argmax(power)), int(np.argmax(front_data.taper(angle))), angle)
            self.assertTrue(np.isnan(aes).all())  # no reference: the echo network never ran

    def test_scene_data_is_the_same_whatever_models_the_build_carries(self):
        # A network hands on its inputs normalised by its model's "mean" and "std": the data builder must
        # read raw features (and targets from them), not ones normalised by what the build carries.
        rng, n = np.random.default_rng(3), 16000 * 3
        wave = lambda level, angle: room.plane_wave(rng.standard_normal(n).astype(np.float32) * level, angle) * 10000.0
        fake = dict(parts={"target": wave(0.1, 100.0), "late": np.zeros((6, n), np.float32),
                           "interference": wave(0.03, 250.0), "echo": np.zeros((6, n), np.float32)},
                    refs=np.zeros((2, n), np.float32), angle=100.0, distance=1.0, rt60=0.3, level_db=0.0, clip=False)
        graph, _, features = nnblob.carried_graph("pt6")
        skewed = nnblob.write_blob(graph, front_train.records(front_train.Net("pt6"), np.full(features, 3.0, np.float32),
                                                              np.full(features, 0.5, np.float32)))
        real = self.chain.run
        with tempfile.NamedTemporaryFile(suffix=".blob") as f, mock.patch.object(front_sim, "scene", lambda *a, **k: fake):
            f.write(skewed)
            f.flush()

            def carrying(frames, chief, partition=None, agc=False, aes=None):  # a build carrying `skewed`
                return real(frames, chief, partition or f.name, agc, aes)

            frames = front_sim.interleave(fake["parts"]["target"], fake["refs"])
            self.assertGreater(np.abs(carrying(frames, 1)[0] - real(frames, 1, self.chain.plain[0])[0]).max(), 1.0)
            plain = front_data.make_scene(self.chain, None, 1, 3.0)
            with mock.patch.object(self.chain, "run", carrying):
                carried = front_data.make_scene(self.chain, None, 1, 3.0)
        np.testing.assert_array_equal(plain["pt"], carried["pt"])
        np.testing.assert_array_equal(plain["mask"], carried["mask"])
        self.assertGreater(float(plain["mask"][:, 2].max()), 0.5)  # the talker's beam passes

    def test_the_talkers_late_reverberation_counts_on_neither_side_of_its_share(self):
        # Far from the ring in a reverberant room the talker's late sound is louder than its direct and early
        # sound; counted against it, the talker's beam would never read as speech while it speaks.
        rng, n = np.random.default_rng(4), 16000 * 3
        wave = lambda level, angle: room.plane_wave(rng.standard_normal(n).astype(np.float32) * level, angle) * 10000.0
        fake = dict(parts={"target": wave(0.1, 100.0), "late": wave(0.4, 100.0), "interference": wave(0.03, 250.0),
                           "echo": np.zeros((6, n), np.float32)},
                    refs=np.zeros((2, n), np.float32), angle=100.0, distance=3.0, rt60=0.6, level_db=0.0, clip=False)
        with mock.patch.object(front_sim, "scene", lambda *a, **k: fake):
            d = front_data.make_scene(self.chain, None, 1, 3.0)
        mask = d["mask"][8:].astype(np.float32).reshape(-1, 7, 2, 64)[..., 5:40]
        self.assertGreater(float(np.median(mask[:, 3])), 0.85)  # output 3: beam 2, facing the talker
        self.assertEqual(float(mask[:, 5].max()), 0.0)  # beam 4 faces the noise: tapered out
        counted = front_data.partition_targets(d["bands_target"], d["bands_late"], d["bands_rest"], 100.0, 1.0)
        self.assertLess(float(np.median(counted.astype(np.float32).reshape(-1, 7, 2, 64)[8:, 3, :, 5:40])), 0.4)

    def test_taper_of_the_beams(self):
        np.testing.assert_allclose(front_data.taper(0.0), [1, 0, 0, 0, 0, 0])
        np.testing.assert_allclose(front_data.taper(100.0), [0, 1 / 3, 1, 0, 0, 0])
        np.testing.assert_allclose(front_data.taper(320.0), [1 / 3, 0, 0, 0, 0, 1])

    def test_trained_graph_runs_in_the_engine_as_in_training(self):
        torch.manual_seed(0)
        net = front_train.Net("pt6")
        with torch.no_grad():
            for m in net.mem.values():
                m.weight.mul_(10.0)
        graph, _, features = nnblob.carried_graph("pt6")
        blob = nnblob.write_blob(graph, front_train.records(net, np.zeros(features, np.float32),
                                                            np.ones(features, np.float32)))
        lib, p = self.chain.lib, ctypes.POINTER(ctypes.c_float)
        lib.qel_front_features_partition_output.argtypes = [ctypes.c_void_p, p]
        with tempfile.NamedTemporaryFile(suffix=".blob") as f:
            f.write(blob)
            f.flush()
            ini = f"[KOB]\nnOutNum = 1\n[MLP]\npartition_delay_on = false\npartition_model = {f.name}\n"
            h = lib.qel_front_features_open(ini.encode())
        self.assertTrue(h)
        rng = np.random.default_rng(2)
        periods = 30
        x = (rng.standard_normal((periods * 1024, 8)) * 3000).astype(np.float32)
        feats, outs = [], []
        try:
            for i in range(periods):
                pt = np.zeros((1, 2, 768), np.float32)
                aes = np.zeros((1, 2, 256), np.float32)
                block = np.ascontiguousarray(x[i * 1024 : (i + 1) * 1024])
                self.assertEqual(lib.qel_front_features(h, block.ctypes.data_as(p), 1, pt.ctypes.data_as(p),
                                                        aes.ctypes.data_as(p), None), 1)
                o = np.zeros(7 * 128, np.float32)
                self.assertEqual(lib.qel_front_features_partition_output(h, o.ctypes.data_as(p)), 0)
                feats.append(pt[0])
                outs.append(o.reshape(7, 128))
        finally:
            lib.qel_front_features_close(h)
        with torch.no_grad():
            want = net(torch.from_numpy(np.stack(feats)[None]))[0].numpy()
        got = np.stack(outs)
        self.assertGreater(got.std(), 0.05)  # the memories and heads do move the outputs
        # Equal but for rare ties at a rounding edge, which move one 8-bit level.
        self.assertLess(np.mean(np.abs(got - want)), 1e-4)
        self.assertLess(np.max(np.abs(got - want)), 0.03)

    def test_partition_loss_prices_the_engines_speech_decisions(self):
        rules = front_train.SpeechRules(os.environ.get("QEL_BUILD_DIR", "build/release"))
        weight = torch.ones(1, 1)

        def cost(pred: float, target: float, missed: float = 1.0, tracker: float = 0.0, strong: float = 0.0) -> float:
            full = lambda v: torch.full((1, 1, 7, 128), v)
            return float(front_train.loss_of("pt6", full(pred), full(target), weight, rules, missed=missed, pause=1.0,
                                             tracker=tracker, strong=strong))

        # In a pause a mask under the flag's level but over the tracker's bin level in every bin still
        # hands the pause to the speech estimate, and costs far more than its own error; well under both
        # levels only the error counts.
        self.assertGreater(cost(0.18, 0.0) - cost(0.08, 0.0), 20.0)
        self.assertLess(cost(0.08, 0.0) - cost(0.04, 0.0), 0.1)
        # Just missing a speech decision costs about `missed` times as much as with weight 1 (the masks'
        # own error aside); a decision made in a pause costs the same whatever the weight.
        step = lambda missed: cost(0.19, 0.5, missed) - cost(0.21, 0.5, missed)
        self.assertAlmostEqual(step(4.0) / step(1.0), 4.0, delta=0.2)
        self.assertAlmostEqual(cost(0.21, 0.0, 4.0), cost(0.21, 0.0), places=4)
        # Priced by the talker's share of the bins (the squared target), a miss costs extra in proportion
        # to it (0.81 at 0.9 against 0.25 at 0.5), and a decision made in a pause nothing extra.
        strong = lambda pred, target: cost(pred, target, strong=4.0) - cost(pred, target)
        self.assertGreater(strong(0.19, 0.5), 0.5)
        self.assertAlmostEqual(strong(0.19, 0.9) / strong(0.19, 0.5), 0.81 / 0.25, delta=0.01)
        self.assertAlmostEqual(strong(0.21, 0.0), 0.0, places=6)
        # In speech, a mask under both of the tracker's levels hands the talker to the noise estimate and
        # costs far more once that is priced; one under the flag's level but over the bin level in every
        # bin is still taken for speech, and costs no more than before; nor does one in a pause.
        extra = lambda pred, target: cost(pred, target, tracker=1.0) - cost(pred, target)
        self.assertGreater(extra(0.1, 0.5), 5.0)
        self.assertLess(extra(0.18, 0.5), 0.05)
        self.assertAlmostEqual(extra(0.1, 0.0), 0.0, places=6)

    def test_echo_loss_protects_the_talkers_bands(self):
        # The talker's share of each band comes from its own run through the chain.
        total = np.full((3, 2, 256), np.log1p(1000.0), np.float32)
        talker = np.full((3, 2, 256), np.log1p(250.0), np.float32)
        shares = front_data.echo_targets(total, total, talker)["near"].astype(np.float32)
        np.testing.assert_allclose(shares, 0.25, atol=1e-3)
        weight = torch.ones(1, 1)

        def cost(pred: float, gain: float, near: float, near_end: float = 0.0, leftover: float = 0.0) -> float:
            target = torch.cat([torch.full((1, 1, 1, 256), gain), torch.full((1, 1, 1, 256), near)], dim=2)
            return float(front_train.loss_of("aes", torch.full((1, 1, 1, 256), pred), target, weight,
                                             near_end=near_end, leftover=leftover))

        # Without either weight: lost speech three times leftover echo, whatever the shares.
        self.assertAlmostEqual(cost(0.4, 0.6, 0.9), 3.0 * 0.04, places=6)
        self.assertAlmostEqual(cost(0.8, 0.6, 0.9), 0.04, places=6)
        # A gain taken below its target costs more the larger the talker's share; leftover echo where the
        # talker has no share costs more with `leftover`, and none extra where the band is all the talker's.
        self.assertAlmostEqual(cost(0.4, 0.6, 0.5, near_end=4.0) / cost(0.4, 0.6, 0.5), 3.0, places=5)
        self.assertAlmostEqual(cost(0.4, 0.6, 0.0, near_end=4.0), cost(0.4, 0.6, 0.0), places=6)
        self.assertAlmostEqual(cost(0.8, 0.6, 0.0, leftover=2.0) / cost(0.8, 0.6, 0.0), 3.0, places=5)
        self.assertAlmostEqual(cost(0.8, 0.6, 1.0, leftover=2.0), cost(0.8, 0.6, 1.0), places=6)

    def test_beam_choice_loss_follows_the_engines_masked_energies(self):
        rules = front_train.SpeechRules(os.environ.get("QEL_BUILD_DIR", "build/release"))
        periods = 40
        raw = np.zeros((1, periods, 2, 768), np.float32)
        power = np.array([1.0, 1.0, 4.0, 1.0, 8.0, 1.0]) * 1e6  # beam 4 (the noise) is the loudest
        raw[..., 64:448] = np.log1p(np.repeat(power, 64))
        ranking = front_train.Ranking(torch.from_numpy(raw), [2])
        target = torch.zeros(1, periods, 7, 128)
        target[:, :, 3] = 0.8  # the talker speaks throughout, facing beam 2
        even = torch.full((1, periods, 7, 128), 0.5)
        aimed = even.clone()
        aimed[:, :, 5] = 0.3  # beam 4 masked down: 0.36 of its power against beam 2's 1.0 passes
        speech = periods - front_train.RANK_WARMUP
        # With even masks the loudest raw beam wins, as with the pass-through network; masks that take
        # the noise's beam down hand the choice to the talker's beam and cost less.
        self.assertEqual(ranking.first(even, target, rules), (0.0, float(speech)))
        self.assertEqual(ranking.first(aimed, target, rules), (float(speech), float(speech)))
        self.assertLess(float(ranking.loss(aimed, target, rules)), float(ranking.loss(even, target, rules)))
        # The energies are the engine's: squared masks times the band powers, smoothed over half periods.
        e = ranking.energies(even, rules)[0, -1]
        np.testing.assert_allclose(e.numpy() / e[0].item(), power / power[0], rtol=1e-5)
        settled = 0.25 * 1e6 * float(rules.energy.sum()) * (1.0 - 0.94 ** (2 * periods))
        self.assertAlmostEqual(e[0].item() / settled, 1.0, places=5)
        # In pauses nothing is scored, but for the periods just after the talker's speech: the choice is
        # read once the word has ended.
        self.assertEqual(ranking.first(aimed, torch.zeros_like(target), rules), (0.0, 0.0))
        word = torch.zeros_like(target)
        word[:, 20:30, 3] = 0.8
        after = front_train.Ranking(torch.from_numpy(raw), [2], after=5)
        self.assertEqual(ranking.first(aimed, word, rules), (10.0, 10.0))
        self.assertEqual(after.first(aimed, word, rules), (15.0, 15.0))

    def test_a_carried_blob_loads_into_the_trainer_and_writes_back_the_same(self):
        with open("resources/carried/mlp_pt6.blob", "rb") as f:
            blob = f.read()
        graph, records = nnblob.read_blob(blob)
        net = front_train.Net("pt6")
        mean, inv_std = front_train.from_records(net, records)
        self.assertEqual(nnblob.write_blob(graph, front_train.records(net, mean, inv_std)), blob)


if __name__ == "__main__":
    unittest.main()
