"""The keyword trainer's pieces: the native features, the labels and the forced alignment."""
import os
import unittest

import numpy as np

from tools.train_kws.lexicon import Lexicon
from tools.train_kws.align import flat_start, forced_align, labels_from_times, state_sequence
from tools.train_kws.native import FrontEnd, Viterbi
from tools.train_kws.states import (KEYWORDS, PHONE_STATES, SILENCE_STATE, STATE_COUNT, keyword_states,
                                    phone_states, word_states)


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

    def test_the_keyword_takes_its_own_states_and_other_words_the_phones(self):
        lexicon = Lexicon()
        for word, phones in KEYWORDS.items():
            self.assertEqual(tuple(lexicon.phones(word)[0]), phones)
        own = keyword_states("computer")
        self.assertEqual((own[0], own[-1] + 1, len(own)), (PHONE_STATES, SILENCE_STATE, 24))
        self.assertEqual(word_states(["k", "ah", "m"], "come"), phone_states("k") + phone_states("ah") + phone_states("m"))
        # flite times of "my computer": the keyword's phones take its states, "my" and a bare "k" the phones'.
        times = [("pau", 0.05), ("m", 0.08), ("ay", 0.11)] + [(p, 0.11 + 0.03 * (i + 1)) for i, p in
                                                              enumerate(("k", "ax", "m", "p", "y", "uw", "t", "er"))]
        times += [("k", 0.41), ("pau", 0.6)]
        labels = labels_from_times(times, 60, ["my", "computer"])
        centre = lambda sec: int(round((sec * 16000 - 200) / 160))
        self.assertEqual(labels[centre(0.065)], phone_states("m")[1])
        self.assertEqual(labels[centre(0.125)], own[1])
        self.assertEqual(labels[centre(0.335)], own[-2])
        self.assertIn(labels[centre(0.395)], phone_states("k"))
        # Without the word in the text the same phones keep the general states.
        self.assertEqual(labels_from_times(times, 60, ["my", "compute", "her"])[centre(0.125)], phone_states("k")[1])

    def test_keyword_draws_relabelled_on_general_states_move_their_prior_share(self):
        from tools.train_kws.train import GENERAL, state_log_prior
        own = keyword_states("computer")
        word = [s for p in KEYWORDS["computer"] for s in phone_states(p)]
        np.testing.assert_array_equal(GENERAL[own], word)
        np.testing.assert_array_equal(GENERAL[:PHONE_STATES], np.arange(PHONE_STATES))
        self.assertEqual(GENERAL[SILENCE_STATE], SILENCE_STATE)
        # one utterance: the keyword's own states ten frames each, silence forty
        labels = {"u": np.asarray([SILENCE_STATE] * 40 + [s for s in own for _ in range(10)], dtype=np.int16)}
        for share in (0.0, 0.25, 1.0):
            prior = np.exp(state_log_prior(labels, [{"id": "u"}], share))
            self.assertAlmostEqual(prior.sum(), 1.0, places=5)
            total = 280 + STATE_COUNT  # frames plus the one count every state starts with
            self.assertAlmostEqual(prior[own[0]], (1 + 10 * (1 - share)) / total, places=6)
            # "k" appears once in the word: its first state takes the share of own[0]
            self.assertAlmostEqual(prior[phone_states("k")[0]], (1 + 10 * share) / total, places=6)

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


class FrontChainAudio(unittest.TestCase):
    def test_the_chief_beam_comes_back_aligned_with_the_talker(self):
        from tools.front_data import Chain
        from tools.train_kws.augment import through_front

        rng = np.random.default_rng(4)
        x = np.zeros(24000)
        x[8000:16000] = rng.standard_normal(8000) * np.hanning(8000) * 3000  # a burst in silence
        y = through_front(x, np.random.default_rng(1), Chain(os.environ.get("QEL_BUILD_DIR", "build/release")))
        self.assertEqual(len(y), len(x))
        lags = range(-160, 161)
        c = [abs(np.dot(y[max(l, 0):len(y) + min(l, 0)], x[max(-l, 0):len(x) - max(l, 0)])) for l in lags]
        self.assertLessEqual(abs(lags[int(np.argmax(c))]), 4)
        self.assertGreater(np.sqrt(np.mean(y[9000:15000] ** 2)), 10 * np.sqrt(np.mean(y[:6000] ** 2)))


    def test_a_noise_in_the_room_reaches_the_pauses_only_in_its_share(self):
        from tools import front_sim
        from tools.front_data import Chain, talker_through_chain

        chain = Chain(os.environ.get("QEL_BUILD_DIR", "build/release"))
        x = np.zeros(16000)
        x[4000:12000] = np.random.default_rng(3).standard_normal(8000) * np.hanning(8000) * 3000
        noise = lambda n, rng: front_sim.coloured_noise(rng, n)  # noqa: E731
        gaps = {}
        for share in (0.0, 1.0):
            y = talker_through_chain(chain, x, np.random.default_rng(5), (), noise=noise, noise_share=share,
                                     below_db=(10.0, 10.0))
            gaps[share] = 20 * np.log10(np.sqrt(np.mean(y[5000:11000] ** 2) / np.mean(y[500:3500] ** 2)))
        plain = talker_through_chain(chain, x, np.random.default_rng(5), ())
        np.testing.assert_array_equal(plain, talker_through_chain(chain, x, np.random.default_rng(5), (),
                                                                  noise=noise, noise_share=0.0))
        self.assertGreater(gaps[0.0], 30.0)
        self.assertTrue(0.0 < gaps[1.0] < 20.0, gaps)

class KeywordProbe(unittest.TestCase):
    """The probe's search, as the library scores a keyword line against the filler."""

    def planted(self, hold, rest=-400):
        """Scores of 5 states over 60 frames: state 4 best everywhere at 700, the line 0-1-2 planted
        from frame 20 at 2000 for hold frames each."""
        scores = np.full((60, 5), rest, dtype=np.int64)
        scores[:, 4] = 700
        for k in range(3):
            scores[20 + k * hold:20 + (k + 1) * hold, k] = 2000
        return scores

    def test_a_planted_keyword_beats_the_filler_and_reports_its_mean(self):
        from tools.train_kws.probe import keyword_line
        scores = self.planted(5)
        # every state holds 2000 for its five frames: the line's confidence is exactly 2000
        self.assertEqual(keyword_line(scores, [0, 1, 2]), 2000)
        # a line whose last state scores -400 still beats the filler right after the planted two: the mean
        # of its states' means
        self.assertEqual(keyword_line(scores, [0, 1, 3]), (2000 + 2000 - 400) // 3)
        # a line that never scores above the filler is no candidate
        self.assertIsNone(keyword_line(scores, [3, 3, 3]))
        # the filler weight takes nothing from a frame whose best score is below it
        self.assertEqual(keyword_line(scores, [0, 1, 2], filler_weight=5000), 2000)

    def test_a_state_held_over_twenty_frames_dies(self):
        from tools.train_kws.probe import keyword_line
        self.assertIsNotNone(keyword_line(self.planted(12), [0, 1, 2]))
        # 25 frames a state: the path must leave each state early, so the mean falls below 2000
        c = keyword_line(self.planted(25), [0, 1, 2])
        self.assertTrue(c is None or c < 2000)

    def test_detection_counts_false_wake_ups_per_hour(self):
        from tools.train_kws.probe import detection_at
        pos = np.asarray([5.0, 4.0, 3.0, 2.0])
        neg = np.asarray([4.5, 2.5, 1.0, -np.inf])
        self.assertEqual(detection_at(0, pos, neg, 0.5)[0], 0.25)   # above the best negative
        self.assertEqual(detection_at(2, pos, neg, 0.5)[0], 0.75)   # one false allowed in half an hour
        self.assertEqual(detection_at(100, pos, neg, 0.5)[0], 1.0)

    def test_every_block_phase_of_a_clip_is_a_trial_of_its_own(self):
        from tools.train_kws.probe import summarise
        pos, neg = [dict(id="a"), dict(id="b")], [dict(id="n")]
        # "b" wakes at one phase of four; the negative, a quarter of an hour, at one
        figures = {"a": ([1500] * 4, 300), "b": ([1500, 900, 900, 900], 300),
                   "n": ([1000, -np.inf, -np.inf, -np.inf], 90000)}
        r = summarise(figures, pos, neg)
        self.assertEqual((r["positives"], r["negatives"], r["negative_hours"]), (2, 1, 1.0))
        self.assertEqual(r["at_threshold"]["1200"]["wake"], 0.625)
        self.assertEqual(r["at_threshold"]["800"]["false_per_hour"], 1.0)
        self.assertEqual(r["wake_at_0_per_hour"], 0.625)
        self.assertEqual(r["wake_at_1_per_hour"], 1.0)

    def test_scores_are_normalised_as_the_engine_normalises_them(self):
        from tools.train_kws.probe import library_scores
        prior = np.log(np.full(142, 1 / 142))
        peaked = np.full(142, -12.0)
        peaked[7] = 0.0
        flat = np.linspace(0.0, -6.0, 142)  # many states between 3 and 6 nats below the best
        frames = np.stack([peaked, flat])
        post = frames - np.log(np.exp(frames).sum(1, keepdims=True))
        engine = library_scores(post, prior)
        exact = library_scores(post, prior, engine_softmax=False)
        # the log-add table adds nothing for a term 3 nats or more below the running sum, which on a flat
        # frame soon passes the best term: its states all score high
        self.assertLessEqual(np.abs(engine[0] - exact[0]).max(), 2)
        lift = (engine[1] - exact[1]) / 256
        self.assertTrue((lift > 0.3).all() and (lift < 1.0).all(), lift)
        self.assertLess(np.ptp(lift), 0.02)

    def test_the_never_trained_phrase_chooses_no_checkpoint(self):
        from tools.train_kws.train import better
        figures = lambda keyword, phrase: dict(wake_at_1_per_hour=keyword, wake_at_10_per_hour=0.9,
                                               custom=dict(wake_at_1_per_hour=phrase, wake_at_10_per_hour=phrase))
        # the phrase's recordings are the custom words' test: a far better phrase figure does not outweigh the
        # keyword's
        self.assertTrue(better(figures(0.75, 0.1), figures(0.70, 0.6)))
        self.assertFalse(better(figures(0.70, 0.6), figures(0.75, 0.1)))


class GeneralCalibration(unittest.TestCase):
    """The general states' offset, from phrases of the dev sentences that no training text holds."""

    def test_phrases_are_unheard_pairs_of_wake_word_length(self):
        from tools.train_kws.calibrate import candidate_phrases
        entry = lambda text, split, source="sentences": dict(text=text, split=split, source=source)
        entries = [entry("the good mother sang", "dev"), entry("a good mother", "train"),
                   entry("my old socks and thin white gloves", "dev"), entry("thin white", "dev", "words"),
                   entry("extraordinary circumstances", "dev")]
        # "good mother" is heard in training; "and thin" and "white gloves" hold a word of a recorded phrase;
        # "the good" and "my old" have too few phones, the last pair too many
        self.assertEqual(sorted(candidate_phrases(entries, Lexicon(), 10)),
                         ["mother sang", "old socks", "socks and"])

    def test_the_offset_puts_the_median_phrase_at_the_default_threshold(self):
        from tools.train_kws.calibrate import calibrate
        lexicon = Lexicon()
        states = [s for w in lexicon.phones("old socks") for p in w for s in phone_states(p)]

        def clip(level):
            scores = np.full((120, STATE_COUNT), -400, dtype=np.int32)
            scores[:, SILENCE_STATE] = 700
            for k, s in enumerate(states):
                scores[20 + 4 * k:24 + 4 * k, s] = level
            return scores
        scores = {"pos": clip(1500), "a": clip(600), "b": clip(700), "c": clip(650)}
        texts = {"pos": "my old socks", "a": "a", "b": "b", "c": "c"}
        # an hour and a half of audio: one false wake-up an hour allows the best of the three other clips
        rows, offset = calibrate(scores, texts, 1.5, ["old socks"], lexicon, workers=1)
        self.assertEqual((rows[0]["threshold"], rows[0]["positives"]), (650, [1500]))
        self.assertEqual(offset, 350)


class NegativeCalibration(unittest.TestCase):
    """Placing the operating point on the dev groups' other speech under several conditions."""

    def test_the_lowest_threshold_within_the_target_over_all_conditions_together(self):
        from tools.wake_negatives import operating_point
        hours = {"quiet": 1.0, "music": 3.0}
        cases = [  # false wake-ups by threshold in each condition, expected point
            ({"quiet": {900: 3, 1000: 2, 1100: 0}, "music": {900: 0, 1000: 0, 1100: 0}}, 1000),
            # the longer condition weighs by its hours: three in four hours is over half an hour's worth
            ({"quiet": {900: 3, 1000: 0, 1100: 0}, "music": {900: 0, 1000: 3, 1100: 1}}, 1100),
            ({"quiet": {900: 3, 1000: 3, 1100: 3}, "music": {900: 0, 1000: 0, 1100: 0}}, None),
        ]
        for false, expected in cases:
            self.assertEqual(operating_point([1100, 900, 1000], false, hours, 0.5), expected)

    def test_a_wake_up_is_counted_once_and_a_phrases_own_recordings_are_no_false_ones(self):
        from tools.wake_negatives import tally, wake_ups
        # early and full results of one wake-up, and two beams' instances, start together
        self.assertEqual(wake_ups([10.0, 10.0, 10.3, 20.0, 21.6]), 3)
        events = {1000: [("old_socks", 2.0), ("old_socks", 2.1), ("old_socks", 9.0), ("white_gloves", 15.0)]}
        results = [("quiet", (events, 1.0, [(1.5, 3.0), (8.5, 9.5)], 0)),
                   ("room", (events, 1.0, [(1.5, 3.0), (8.5, 9.5)], 0))]
        holds = lambda chunk, i: i == 0  # the first clip holds the phrase
        false, woke = tally(results, "old_socks", holds)
        self.assertEqual(false, {"quiet": {1000: 1}, "room": {1000: 1}})
        self.assertEqual(woke, {1000: 1})  # recordings woken are counted in quiet only
        false, _ = tally(results, "")
        self.assertEqual(false["quiet"][1000], 3)


    def test_the_summary_reads_the_keywords_own_threshold_from_the_package(self):
        import tempfile
        from tools import eval_wake
        with tempfile.TemporaryDirectory() as tmp:
            for threshold in (950, 1050, 1234):
                path = os.path.join(tmp, f"wake_{threshold}.pkg")
                eval_wake.keyword_package("resources/sample/wake.pkg", threshold, path)
                self.assertEqual(eval_wake.package_threshold(path), threshold)


class UnheardPhrases(unittest.TestCase):
    def test_held_out_renderings_share_no_voice_and_rate_with_the_dev_ones(self):
        # offsets are placed on the dev renderings; a held-out one said alike would be measured on them
        from tools.gram import phrases
        sets = {split: phrases.render("view glass", split) for split in ("dev", "eval")}
        self.assertFalse({n for n, _ in sets["dev"]} & {n for n, _ in sets["eval"]})
        voice = lambda name: name.split()[1].split("+")[0]
        self.assertFalse({voice(n) for n, _ in sets["dev"]} & {voice(n) for n, _ in sets["eval"]})
        for split, clips in sets.items():
            self.assertEqual(len({n for n, _ in clips}), len(clips))
            for name, x in clips:  # the phrase at 16 kHz, between 0.4 and 3 s, at the common peak
                self.assertEqual(x.dtype, np.int16)
                self.assertTrue(0.4 * 16000 < len(x) < 3 * 16000, name)
                self.assertAlmostEqual(np.abs(x.astype(float)).max(), phrases.PEAK, delta=1)

    def test_renderings_in_a_voice_of_the_training_corpus_are_told_apart(self):
        from tools.gram import phrases
        for name, trained in (("flite kal16 1.0", True), ("flite rms 1.3", True), ("espeak-ng en-us 130", True),
                              ("espeak-ng en-gb-x-rp 160", True), ("espeak-ng en-029+f2 140", True),
                              ("espeak-ng en-us+f3 130", False), ("espeak-ng en-gb-scotland+m2 160", False),
                              ("espeak-ng en-us-nyc 140", False), ("espeak-ng en-us-nyc+m3 175", False)):
            self.assertEqual(phrases.trained_voice(name), trained, name)
        # of the held-out renderings only the espeak-ng variants +f3 and +m2 (16 of 28) are never trained on
        names = [n for n, _ in phrases.render("view glass", "eval")]
        self.assertEqual(sum(not phrases.trained_voice(n) for n in names), 16)


class Network(unittest.TestCase):
    def test_records_follow_the_executors_units(self):
        import torch
        from tools.train_kws.model import KeywordNet

        model = KeywordNet(STATE_COUNT)
        convs = [m for m in model.modules() if isinstance(m, (torch.nn.Conv2d, torch.nn.ConvTranspose2d))]
        self.assertEqual(len(convs), 63)
        depthwise = [i for i, c in enumerate(convs) if c.groups > 1]
        # two-branch units at 1, 9, 21, 51; two-stage split units put depthwise records at 15, 17, 29, 31, 37, 39
        self.assertEqual(depthwise, [1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23] + list(range(25, 51, 2)) +
                         [51, 53, 55])
        widths = {i: convs[i].in_channels for i in (1, 5, 9, 13, 15, 17, 21, 25, 29, 31, 33, 51, 55)}
        self.assertEqual(widths, {1: 16, 5: 16, 9: 32, 13: 32, 15: 32, 17: 32, 21: 64, 25: 64, 29: 64, 31: 64,
                                  33: 64, 51: 128, 55: 128})
        self.assertEqual((convs[57].in_channels, convs[57].kernel_size), (256, (1, 8)))
        self.assertEqual((convs[58].kernel_size, convs[58].stride), ((8, 1), (8, 1)))
        for i, ahead in ((1, 1), (5, 0), (9, 1), (21, 1), (31, 0), (33, 1), (35, 1), (37, 0)):
            pad = [m for m in model.modules() if isinstance(m, torch.nn.Sequential) and m[1] is convs[i]][0][0]
            self.assertEqual(pad.padding[2:], (2 - ahead, ahead), i)

    def test_the_quantised_network_keeps_its_parameters_and_uses_the_export_grid(self):
        import copy
        import torch
        from tools.train_kws import model as net

        torch.manual_seed(1)
        plain = net.KeywordNet(STATE_COUNT)
        for m in plain.modules():  # statistics that differ by channel, as after training
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_var.uniform_(0.1, 4.0)
                m.running_mean.normal_(0, 0.5)
        quant = net.quantise_for_training(copy.deepcopy(plain))
        self.assertEqual(list(quant.state_dict()), list(plain.state_dict()))
        dw = quant.body[1][0].a[0][1]  # record 9
        w, _ = net._fold(dw, dw._bn, 0)
        q = net._fake_quant(w).detach()
        step = 2.0 ** -np.floor(np.log2(127 / float(w.abs().max())))
        np.testing.assert_allclose(q.numpy() / step, np.round(q.numpy() / step), atol=1e-4)
        self.assertLessEqual(float(q.abs().max()) / step, 127)
        plain.eval(), quant.eval()
        x = torch.randn(1, 64, 64) * 2
        with torch.no_grad():
            a, b = torch.log_softmax(plain(x), -1), torch.log_softmax(quant(x), -1)
        self.assertGreater(float((a - b).abs().max()), 0.0)  # rounding shows
        self.assertLess(float((a - b).abs().mean()), 0.5)   # but the network is the same one

    def test_state_weights_fit_six_fraction_bits_and_the_block_sum(self):
        import torch
        from tools.train_kws.model import STATE_WEIGHT_MAX, KeywordNet

        model = KeywordNet(STATE_COUNT)
        with torch.no_grad():
            model.states.weight.normal_(0, 3)
        model.limit_state_weights()
        w = model.states.weight.view(STATE_COUNT, -1, 8)
        self.assertLessEqual(float(w.abs().max()), STATE_WEIGHT_MAX)
        self.assertLessEqual(float(w.abs().sum(2).max()), 255 / 64 + 1e-5)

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


class RecogniserAlignment(unittest.TestCase):
    def test_phone_times_follow_the_synthesisers_own(self):
        # flite says where each phone of its own speech ends; the aligner, told only the phones, finds
        # the same boundaries to within a few frames, also after a quiet lead-in, which
        # the recogniser must count as time rather than drop.
        import tempfile
        from scipy.io import wavfile
        from tools.train_kws import sphinx_align
        from tools.train_kws.corpus import flite_one
        from tools.train_kws.states import FLITE_PHONES
        from tools.train_kws.lexicon import SILENCE

        rng = np.random.default_rng(5)
        with tempfile.TemporaryDirectory() as folder:
            dst = os.path.join(folder, "u")
            truth = flite_one(("she sells fresh fish by the shore", "kal16", 1.2, dst))
            truth = [(FLITE_PHONES.get(p, p), end) for p, end in truth]
            phones = [p for p, _ in truth if p != SILENCE]
            expected = np.asarray([end for p, end in truth if p != SILENCE])
            _, speech = wavfile.read(dst + ".wav")
            sphinx_align._start(sphinx_align._dictionary(folder))
            for lead in (0.0, 1.5):
                with self.subTest(lead=lead):
                    quiet = np.round(rng.standard_normal(int(lead * 16000)) * 3).astype(np.int16)
                    wavfile.write(dst + "_lead.wav", 16000, np.concatenate([quiet, speech]))
                    key, times = sphinx_align.align({"id": "u", "wav": dst + "_lead.wav", "phones": [phones]})
                    self.assertEqual(key, "u")
                    self.assertEqual([p for p, _ in times if p != SILENCE], phones)
                    found = np.asarray([end for p, end in times if p != SILENCE])
                    error = np.abs(found - lead - expected)
                    self.assertLess(np.median(error), 0.015)
                    self.assertLess(np.percentile(error, 90), 0.05)

if __name__ == "__main__":
    unittest.main()
