"""The acoustic-model export: the 8-bit model in the engine against the float records it came from, and
the filler, keyword and package texts."""
import copy
import os
import struct
import unittest

import numpy as np

from tools.train_kws import export
from tools.zres import codec, writers

BUILD = os.environ.get("QEL_BUILD_DIR", "build/release")


class EngineAgainstFloat(unittest.TestCase):
    def test_engine_equals_the_integer_emulation_of_its_records(self):
        rng = np.random.default_rng(2)
        for model in (export.random_model(5), export.random_model(7, head=True)):
            data, ints = export.model_bytes(model)
            feats = np.round((model.mean + model.std * rng.normal(0, 1.5, (333, 16))) * 2 ** 14)
            got = export.engine_scores(BUILD, data, feats, model.states)
            np.testing.assert_array_equal(got, export.integer_scores(model, feats, ints))
            self.assertIsNone(export.first_difference(model, data, feats, BUILD))
        # The unit trace finds the first unit a damaged record changes.
        model = export.random_model(5)
        broken = copy.deepcopy(model)
        broken.records[17].weight = broken.records[17].weight.transpose(0, 2, 1).copy()
        data, _ = export.model_bytes(broken)
        self.assertEqual(export.first_difference(model, data, feats, BUILD)["unit"], 6)

    def test_engine_scores_follow_the_float_model_without_delay(self):
        model = export.random_model(5)
        data, ints = export.model_bytes(model)
        rng = np.random.default_rng(1)
        feats = [model.mean + model.std * rng.normal(0, 1.2, (400, 16)) for _ in range(3)]
        got = export.agreement(model, data, feats, BUILD)
        self.assertEqual(got["lag"], 0)
        self.assertEqual(got["integer_exact"], 1.0)
        self.assertGreater(got["argmax"], 0.95)
        # What 8-bit weights and activations and the integer softmax cost this random model (0.20).
        self.assertLess(got["mean_error"], 0.25)  # nats
        # Files written with the kernels' axes or the expanded frames in the wrong order do not pass.
        wrong = [copy.deepcopy(model) for _ in range(2)]
        for r in wrong[0].records:
            if r.kind in ("entry", "dw"):
                r.weight = r.weight.transpose(0, 2, 1).copy()
        wrong[1].records[58].weight = wrong[1].records[58].weight[:, :, ::-1].copy()
        for w in wrong:
            broken, _ = export.model_bytes(w)
            self.assertGreater(export.agreement(model, broken, feats, BUILD)["mean_error"], 0.5)

    def test_the_general_offset_moves_the_general_phone_states_alone(self):
        from tools.train_kws.states import PHONE_STATES, STATE_COUNT
        model = export.random_model(4, states=STATE_COUNT)
        feats = np.round((model.mean + model.std * np.random.default_rng(3).normal(0, 1.5, (120, 16))) * 2 ** 14)
        base = export.engine_scores(BUILD, export.model_bytes(model, offset=-25)[0], feats, model.states)
        offsets = export.state_offsets(model.states, -25, 275)
        got = export.engine_scores(BUILD, export.model_bytes(model, offset=offsets)[0], feats, model.states)
        # the custom words' states take their own offset; the sample word's own and silence keep the other
        np.testing.assert_array_equal(got[:, :PHONE_STATES] - base[:, :PHONE_STATES], 300)
        np.testing.assert_array_equal(got[:, PHONE_STATES:], base[:, PHONE_STATES:])

    def test_records_keep_their_sums_exact_and_biases_round(self):
        model = export.random_model(6)
        ints, variables, text = export.quantise(model)
        for k, r in enumerate(ints):
            if r.kind in ("pw", "scores"):
                self.assertLessEqual(r.weight_bits + 4, 14)
        self.assertEqual(ints[59].weight_bits + 4, 10)  # the scores total 10 fraction bits
        self.assertIn("name: conv0 ", text)
        self.assertEqual(sum("conv0" in line for line in text.splitlines()), 2)  # conv0 and conv1's bottom
        self.assertEqual(text.count("concate"), 21 * 2)
        pri = next(v for v in variables if v.name == "pri")
        values = np.frombuffer(pri.data, dtype="<i4")
        np.testing.assert_array_equal(values, np.round(-1024 * np.log(np.maximum(model.priors, 1e-5))))
        self.assertTrue((values > 0).all())


class FineTune(unittest.TestCase):
    """The fine-tune's network computes what the engine computes, before and after it learns."""

    def test_the_tuned_network_is_the_exported_one(self):
        import tempfile
        import torch
        from tools.train_kws import finetune
        from tools.train_kws.model import KeywordNet
        torch.manual_seed(3)
        rng = np.random.default_rng(4)
        keyword_net = KeywordNet(20, bands=16, widths=(8, 16, 32, 64), mean=torch.full((16,), -8.0),
                                 std=torch.full((16,), 2.0), multitask=True).eval()
        for m in keyword_net.modules():  # gains that keep the random network's activations off zero
            if isinstance(m, torch.nn.BatchNorm2d):
                torch.nn.init.uniform_(m.weight, 1.0, 3.0)
                torch.nn.init.uniform_(m.bias, -0.3, 0.5)
        priors = rng.dirichlet(np.ones(20))
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "net.pt")
            torch.save(dict(model=keyword_net.state_dict(), mean=keyword_net.mean, std=keyword_net.std,
                            log_prior=np.log(priors), states=20, multitask=True, widths=(8, 16, 32, 64)), source)
            model = export.float_model(keyword_net, priors)
            net = finetune.EngineNet(model, export.quantise(model)[0])
            feats = np.round((-8.0 + 2.0 * rng.normal(0, 1.5, (1, 96, 16))) * 2 ** 14) / 2 ** 14
            # the emulation runs on into 24 steps of the features' mean, as the engine's flush does
            x = torch.tensor(np.concatenate([feats, np.full((1, 24, 16), -8.0)], 1))
            check = lambda m, bits: np.testing.assert_array_equal(
                net(x)[0][0, :96].detach().numpy() * 1024,
                export.integer_forward(m, feats[0] * 2 ** 14, export.quantise(m, bits=bits)[0], warm_up=0))
            check(model, None)
            opt = torch.optim.SGD(net.parameters(), lr=0.2)
            main, head = net(x)
            y = torch.tensor(rng.integers(0, 20, 120))
            (torch.nn.functional.cross_entropy(main[0], y) + torch.nn.functional.cross_entropy(head[0], y)).backward()
            opt.step()
            net.keep_to_grids()
            moved = sum(float((w - torch.tensor(i.values[:w.shape[0]] / 2.0 ** i.weight_bits)).abs().sum())
                        for w, i in zip(net.weights, export.quantise(model)[0]))
            self.assertGreater(moved, 1.0)
            tuned = os.path.join(tmp, "tuned.pt")
            finetune.save_checkpoint(net, source, tuned, {})
            loaded, loaded_priors, info = export.load_checkpoint(tuned)
            self.assertEqual(info["grids"], net.bits)
            # Stored and read back as a checkpoint, the export on the tuned grids is the tuned network.
            check(export.float_model(loaded, loaded_priors), info["grids"])


class Texts(unittest.TestCase):
    def test_filler_has_a_line_per_state_and_the_weight(self):
        lines = export.filler_text(3, ["sil", "k0", "k1"]).splitlines()
        self.assertEqual(lines, ["0,512,sil", "1,512,k0", "2,512,k1"])

    def test_a_phrase_gets_a_second_line_with_silence(self):
        states = {"hey": [1, 2], "computer": [3, 4, 5]}.get
        text = export.keyword_lines("hey computer", states, 9)
        first, second = text.splitlines()
        self.assertTrue(first.startswith("1 2 -1 3 4 5 -1 ,"))
        self.assertTrue(second.startswith("1 2 9 -1 3 4 5 -1 ,"))
        self.assertIn('"Keyword":hey computer', first)
        self.assertEqual(len(export.keyword_lines("computer", states, 9).splitlines()), 1)

    def test_package_records_point_at_their_blocks(self):
        pkg = writers.resource_package([("ZUV_MLP", b"abc"), ("ZUV_FILLER", b"defg")])
        self.assertEqual(pkg[32:41], b"v3.17.7.0")
        self.assertEqual(struct.unpack_from("<i", pkg, 48)[0], 2)
        size, offset = struct.unpack_from("<ii", pkg, 52 + 28 + 20)
        self.assertEqual(pkg[offset:offset + size], b"defg")
        self.assertEqual(len(pkg), 160)


if __name__ == "__main__":
    unittest.main()
