"""The keyword trainer's pieces: the native features, the labels and the forced alignment."""
import os
import unittest

import numpy as np

from tools.train_kws.lexicon import Lexicon
from tools.train_kws.align import flat_start, forced_align, labels_from_times, state_sequence
from tools.train_kws.native import FrontEnd, Viterbi
from tools.train_kws.states import SILENCE_STATE, STATE_COUNT, phone_states


class NativeFeatures(unittest.TestCase):
    def setUp(self):
        self.front = FrontEnd(os.environ.get("QEL_BUILD_DIR", "build/release"))

    def test_frames_and_silence_floor(self):
        # ln(2 * 2^-14) in every band of a silent frame; 400 + 160 k samples give k + 1 frames.
        f = self.front.log_mel(np.zeros(400 + 160 * 3, dtype=np.int16))
        self.assertEqual(f.shape, (4, 64))
        np.testing.assert_allclose(f, -147635 / 16384.0)
        self.assertEqual(len(self.front.log_mel(np.zeros(399, dtype=np.int16))), 0)

    def test_a_tone_lands_in_its_band(self):
        t = np.arange(16000) / 16000.0
        f = self.front.log_mel((8000 * np.sin(2 * np.pi * 1000 * t)).astype(np.int16))
        mel = lambda hz: 1127 * np.log(1 + hz / 700)
        expected = mel(1000) / mel(8000) * 65 - 1  # band whose centre is nearest 1 kHz
        self.assertLessEqual(abs(int(np.argmax(f[50])) - expected), 1)


class Pronunciations(unittest.TestCase):
    def test_dictionary_words_and_compounds(self):
        lexicon = Lexicon()
        self.assertEqual(lexicon.phones("Computer!"), [["k", "ah", "m", "p", "y", "uw", "t", "er"]])
        self.assertEqual(lexicon.phones("snowboy"), [["s", "n", "ow", "b", "oy"]])
        self.assertIsNone(lexicon.phones("computer xqzt"))


class Labels(unittest.TestCase):
    def test_states_and_times(self):
        self.assertNotEqual(STATE_COUNT % 8, 0)
        self.assertEqual(SILENCE_STATE, STATE_COUNT - 1)
        # 20 frames: pause to 0.05 s, "k" to 0.11 s, then pause. Frame t is centred at (160 t + 200) / 16000.
        labels = labels_from_times([("pau", 0.05), ("k", 0.11), ("pau", 0.3)], 20)
        k = phone_states("k")
        self.assertEqual(list(labels[:4]), [SILENCE_STATE] * 4)
        self.assertEqual(list(labels[4:10]), [k[0], k[0], k[1], k[1], k[2], k[2]])
        self.assertTrue((labels[10:] == SILENCE_STATE).all())

    def test_forced_alignment_finds_a_planted_path(self):
        words = [["k", "ah"], ["m"]]
        states, optional = state_sequence(words)
        rng = np.random.default_rng(0)
        # Silence, the states of "k ah" with random durations, no pause, "m", silence.
        truth = [SILENCE_STATE] * 5
        for s in states[1:-1]:
            if s != SILENCE_STATE:
                truth += [s] * int(rng.integers(2, 6))
        truth += [SILENCE_STATE] * 4
        truth = np.asarray(truth)
        ll = rng.normal(-3.0, 0.3, (len(truth), STATE_COUNT))
        ll[np.arange(len(truth)), truth] += 2.0
        native = Viterbi(os.environ.get("QEL_BUILD_DIR", "build/release"))
        for viterbi in (None, native):
            np.testing.assert_array_equal(forced_align(ll, words, viterbi), truth)
            self.assertIsNone(forced_align(ll[:5], words, viterbi))  # fewer frames than states
        # Both searches agree on paths that the scores leave open.
        for seed in range(5):
            noise = np.random.default_rng(seed).normal(-3.0, 1.0, (40, STATE_COUNT))
            np.testing.assert_array_equal(forced_align(noise, words), forced_align(noise, words, native))

    def test_flat_start_spreads_the_states_over_the_loud_part(self):
        feats = np.full((60, 64), -5.0, dtype=np.float32)
        feats[20:44] = 3.0
        labels = flat_start(feats, [["k", "ah"]])
        self.assertTrue((labels[:20] == SILENCE_STATE).all() and (labels[44:] == SILENCE_STATE).all())
        self.assertEqual(list(np.unique(labels[20:44], return_counts=True)[1]), [4] * 6)


class Network(unittest.TestCase):
    def test_scores_every_frame_and_looks_ahead_a_bounded_time(self):
        import torch
        from tools.train_kws.model import KeywordNet

        torch.manual_seed(0)
        model = KeywordNet(STATE_COUNT)
        x = torch.randn(1, 160, 64)
        with torch.no_grad():  # normalisation statistics of this input, so that signals carry through
            for m in model.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.momentum = None
            model(x, "both")
        model.eval()
        main, multitask = model(x, "both")
        self.assertEqual(tuple(main.shape), (1, 160, STATE_COUNT))
        self.assertEqual(tuple(multitask.shape), (1, 160, STATE_COUNT))
        # A change at frame 100 reaches back at most 24 frames plus the 8-frame output block, as a
        # streaming executor with one row of look-ahead on the strided records allows, and reaches on.
        y = x.clone()
        y[0, 100] += 5.0
        changed = (model(y) - main).abs().amax(dim=2)[0] > 1e-5
        self.assertFalse(bool(changed[:72].any()))
        self.assertTrue(bool(changed[100:].all()))


if __name__ == "__main__":
    unittest.main()
