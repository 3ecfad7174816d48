"""The gender and age export: a network written by the exporter and run by the engine's own 8-bit network
decides as the float network does, with no ties in the engine's coarse softmax."""
import ctypes
import os
import tempfile
import unittest

import numpy as np
import torch

from tools.train_gender import export as E
from tools.train_gender import model as M
from tools.train_gender.train import Clips, batch, network_input, utterance_mean_removed
from tools.zres import codec, writers

BUILD = os.environ.get("QEL_BUILD_DIR", "build/release")
FRAMES = 98


def engine_scores(blob: bytes, model_type: str, classes: int, utterances) -> np.ndarray:
    lib = ctypes.CDLL(os.path.join(BUILD, "tools", "native", "libqel_gender_age.so"))
    lib.qel_gender_age_open.restype = ctypes.c_void_p
    lib.qel_gender_age_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
    lib.qel_gender_age_scores.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lib.qel_gender_age_close.argtypes = [ctypes.c_void_p]
    handle = lib.qel_gender_age_open(blob, len(blob), model_type.encode(), codec.DEFAULT_PASSWORD)
    if not handle:
        raise RuntimeError("the engine refuses the model")
    out = np.zeros((len(utterances), classes), np.float32)
    for k, f in enumerate(utterances):
        f = np.ascontiguousarray(f, np.int32)
        if lib.qel_gender_age_scores(handle, f.ctypes.data, len(f), out[k].ctypes.data) != 0:
            raise RuntimeError("the network gave a code")
    lib.qel_gender_age_close(handle)
    return out


class ExportAgainstFloat(unittest.TestCase):
    def test_engine_decides_as_the_float_network_without_ties(self):
        torch.manual_seed(2)
        rng = np.random.default_rng(2)
        # Log bands in Q14: a slow spectral shape with frame-to-frame variation, as speech has.
        shape = rng.normal(0, 2.0, 40)
        utterances = [np.round((shape + rng.normal(0, 1.0, (FRAMES, 40)) + rng.normal(0, 1.5)) * 16384)
                      .astype(np.int32) for _ in range(96)]
        var = np.full(40, 2048, np.int64)
        x = torch.from_numpy(np.stack([network_input(utterance_mean_removed(f), var) for f in utterances])[:, None])
        for head, classes in (("gender", 2), ("age", 3)):
            with self.subTest(head=head):
                net = M.GenderAgeNet(classes)
                net.train()
                with torch.no_grad():  # batch-norm statistics of these inputs
                    for _ in range(20):
                        net(x)
                net.eval()
                sub, _ = E.quantise(E.Folded(net), *E.activations(net, x), var, head)
                blob = writers.speaker_model("V2_AGEGDR", [sub], E.RESOURCE_TYPE[head])
                got = engine_scores(blob, E.RESOURCE_TYPE[head], classes, utterances)
                with torch.no_grad():
                    want = net(x).numpy()
                self.assertEqual(int((got[:, 0] == got[:, 1]).sum()), 0)  # the first two classes never tie
                decided = got[:, 1] > got[:, 0]
                self.assertGreater(float((decided == (want[:, 1] > want[:, 0])).mean()), 0.85)
                np.testing.assert_allclose(got.sum(1), 1.0, atol=1e-4)
                if classes == 3:
                    self.assertTrue(np.all(got[:, 2] == 0))  # "old" is never a target

    def test_threshold_moves_the_engines_decision_with_the_float_one(self):
        torch.manual_seed(3)
        rng = np.random.default_rng(3)
        # Utterances with a 4 Hz swell of any depth in bands 5-15, the second class when it is deep. After a
        # short training run the float network's logit difference (second less first) separates the two,
        # though not at 0; a threshold between them must make the engine separate them too.
        swell = np.zeros((FRAMES, 40))
        swell[:, 5:16] = np.sin(np.arange(FRAMES) * 2 * np.pi * 4 / 98)[:, None]
        depth = rng.uniform(0.0, 1.5, 128)
        kinds = (depth > 0.75).astype(np.int64)
        utterances = [np.round((rng.normal(0, 1.0, (FRAMES, 40)) + h * swell) * 16384).astype(np.int32)
                      for h in depth]
        var = np.full(40, 2048, np.int64)
        x = torch.from_numpy(np.stack([network_input(utterance_mean_removed(f), var) for f in utterances])[:, None])
        net = M.GenderAgeNet(3)
        opt = torch.optim.Adam(net.parameters(), 3e-3)
        net.train()
        for _ in range(30):
            loss = torch.nn.functional.cross_entropy(net(x), torch.from_numpy(kinds))
            opt.zero_grad()
            loss.backward()
            opt.step()
        with torch.no_grad():  # batch-norm statistics of the trained network
            for _ in range(20):
                net(x)
        net.eval()
        with torch.no_grad():
            want = net(x).numpy()
        d = want[:, 1] - want[:, 0]
        low, high = float(d[kinds == 0].max()), float(d[kinds == 1].min())
        self.assertLess(low, high)
        for t in (0.0, (low + high) / 2):
            with self.subTest(threshold=t):
                sub, _ = E.quantise(E.Folded(net), *E.activations(net, x), var, "age", threshold=t)
                blob = writers.speaker_model("V2_AGEGDR", [sub], E.RESOURCE_TYPE["age"])
                got = engine_scores(blob, E.RESOURCE_TYPE["age"], 3, utterances)
                decided = got[:, 1] > got[:, 0]
                self.assertGreater(float((decided == (d > t)).mean()), 0.95)
        self.assertGreater(float((decided == kinds.astype(bool)).mean()), 0.95)


class Inputs(unittest.TestCase):
    def test_short_inputs_take_the_loudest_stretch_and_files_without_kinds_get_them(self):
        rng = np.random.default_rng(4)
        quiet = rng.normal(-6.0, 0.5, (120, 40))
        quiet[37:107] += 5.0  # the loud stretch: 70 frames from frame 37
        clip = np.round(quiet * 16384).astype(np.int32)
        var = np.full(40, 2048, np.int64)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "f.npz")
            # A file of the earlier form, without "variant" or "kind": two training clips of one rendering
            # order (dry, room, chain, chain) and a validation clip.
            np.savez(path, features=np.concatenate([clip] * 5), lengths=np.full(5, 120, np.int32),
                     split=np.array(["train"] * 4 + ["val"]), group=np.array(["s1"] * 4 + ["s2"]),
                     male=np.zeros(5, bool), age=np.full(5, 30, np.int32))
            clips = Clips(path)
        self.assertEqual(list(clips.kind), ["dry", "room", "chain", "chain", "recorded"])
        got = batch(clips, np.array([4]), var, None, frames=70)
        want = network_input(utterance_mean_removed(clip[37:107]), var)
        np.testing.assert_array_equal(got[0, 0].numpy(), want)
        self.assertEqual(tuple(batch(clips, np.array([0, 1]), var, rng, masks=2, frames=55).shape), (2, 1, 55, 40))


if __name__ == "__main__":
    unittest.main()
