"""The general phone states' score offset, from phrases of the dev groups that the network never heard.

    /usr/bin/python3 -m tools.train_kws.calibrate --build build/release --cache CACHE_DIR --checkpoint CKPT

Custom words are spelled with the general phone states, whose scores need not sit on the scale of the
sample keyword's own states. This takes two-word phrases of 6 to 10 phones, the length of a wake word,
from the dev groups' sentences: none of them in the text of a training utterance, none holding a word of
the recorded phrases. Each is searched as a keyword line over every dev recording (the probe's search, as
the library runs it), and its threshold at one false wake-up an hour is read from the recordings that do
not hold it. The offset that moves the median of those thresholds to the default threshold is printed:
it is the export's --general-offset.
"""
import argparse
import json
import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import torch

from tools.train_kws.augment import read_pcm
from tools.train_kws.lexicon import Lexicon
from tools.train_kws.model import KeywordNet
from tools.train_kws.native import FrontEnd
from tools.train_kws.probe import WARM_UP, batched_log_posteriors, detection_at, keyword_line, library_scores
from tools.train_kws.states import phone_states

DEFAULT_THRESHOLD = 1000
PHONES = (6, 10)


def words_line(words):
    return " " + " ".join(words) + " "


def candidate_phrases(entries, lexicon, count, seed=0):
    """Up to count two-word phrases of the dev sentences, in a seeded order: every word of at least two
    phones, PHONES phones in all, neither word in a recorded phrase and the pair in no training text."""
    heard = {p for e in entries if e["split"] == "train" for p in zip(Lexicon.words_of(e["text"]),
                                                                          Lexicon.words_of(e["text"])[1:])}
    avoid = {w for e in entries if e["source"] == "words" for w in Lexicon.words_of(e["text"])}
    found = set()
    for e in entries:
        if e["split"] != "dev" or e["source"] != "sentences":
            continue
        words = Lexicon.words_of(e["text"])
        for pair in zip(words, words[1:]):
            if pair in heard or avoid & set(pair):
                continue
            phones = lexicon.phones(" ".join(pair))
            if phones and min(map(len, phones)) >= 2 and PHONES[0] <= sum(map(len, phones)) <= PHONES[1]:
                found.add(" ".join(pair))
    order = sorted(found)
    np.random.default_rng(seed).shuffle(order)
    return order[:count]


_SCORES = {}


def _confidences(job):
    phrase, line = job
    return phrase, {i: (c if c is not None else -np.inf) for i, c in
                    ((i, keyword_line(s, line)) for i, s in _SCORES.items())}


def calibrate(scores, texts, hours, phrases, lexicon, workers=4):
    """(rows, offset): each phrase's threshold at one false wake-up an hour and its recordings' confidences;
    the offset that puts the median threshold at the default. scores and texts by utterance id; hours of all."""
    _SCORES.clear()
    _SCORES.update(scores)
    jobs = [(p, [s for w in lexicon.phones(p) for ph in w for s in phone_states(ph)]) for p in phrases]
    with ProcessPoolExecutor(workers) as pool:
        found = list(pool.map(_confidences, jobs))
    rows = []
    for phrase, conf in found:
        holds = {i for i, t in texts.items() if words_line(phrase.split()) in words_line(Lexicon.words_of(t))}
        neg = np.asarray([c for i, c in conf.items() if i not in holds])
        pos = np.asarray([c for i, c in conf.items() if i in holds])
        _, threshold = detection_at(1, pos, neg, hours * len(neg) / len(conf))
        rows.append(dict(phrase=phrase, threshold=threshold, positives=[float(c) for c in pos]))
    offset = int(round(DEFAULT_THRESHOLD - np.median([r["threshold"] for r in rows])))
    return rows, offset


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("--cache", required=True, help="the trainer's data folder (manifest.jsonl)")
    p.add_argument("--checkpoint", required=True)
    p.add_argument("--phrases", type=int, default=40)
    p.add_argument("--workers", type=int, default=4)
    a = p.parse_args(argv)
    torch.set_num_threads(2)
    with open(os.path.join(a.cache, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    lexicon = Lexicon()
    phrases = candidate_phrases(entries, lexicon, a.phrases)
    dev = [e for e in entries if e["split"] == "dev" and e["source"] in ("words", "sentences")]
    state = torch.load(a.checkpoint, map_location="cpu", weights_only=False)
    model = KeywordNet(state["states"], mean=torch.as_tensor(state["mean"]), std=torch.as_tensor(state["std"]),
                       multitask=state.get("multitask", True))
    model.load_state_dict(state["model"])
    front = FrontEnd(a.build)
    feats = {e["id"]: front.log_mel(read_pcm(e["wav"])).astype(np.float16) for e in dev}
    scores = {e["id"]: library_scores(post, state["log_prior"]).astype(np.int32)
              for e, post in batched_log_posteriors(model, dev, feats, warm_up=WARM_UP)}
    hours = sum(len(s) for s in scores.values()) / 100 / 3600
    rows, offset = calibrate(scores, {e["id"]: e["text"] for e in dev}, hours, phrases, lexicon, a.workers)
    print(f"{len(rows)} unheard phrases of the dev sentences over {len(dev)} dev recordings ({hours:.2f} h)")
    print("| phrase | threshold at 1 false an hour | its recordings' confidences |\n|---|---|---|")
    for r in rows:
        print(f"| {r['phrase']} | {r['threshold']:.0f} | {', '.join(f'{c:.0f}' for c in r['positives'])} |")
    t = np.asarray([r["threshold"] for r in rows])
    print(f"thresholds: median {np.median(t):.0f}, quartiles {np.percentile(t, 25):.0f}-{np.percentile(t, 75):.0f}")
    own = sum(c > r["threshold"] for r in rows for c in r["positives"])
    at_median = sum(c > np.median(t) for r in rows for c in r["positives"])
    total = sum(len(r["positives"]) for r in rows)
    print(f"the phrases' {total} recordings: {own} wake at their own phrase's threshold, {at_median} at the median "
          f"(the default threshold once offset)")
    print(f"general offset {offset} (export --general-offset) moves the median to {DEFAULT_THRESHOLD}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
