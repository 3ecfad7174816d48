"""A first look at how well a checkpoint spots a keyword on the held-out groups.

    /usr/bin/python3 -m tools.train_kws.probe --build build/release --cache CACHE_DIR

This scores the float network's posteriors directly: for each clip, the best stretch of the keyword's
states against the best state of every frame (a filler of all states), per keyword frame. Positives are
held-out recordings of the keyword; negatives the held-out recordings of other phrases and sentences
(sentences that contain the keyword are left out) and the excluded phrase. It prints the share of
positives detected at the thresholds that give 0, 1 and 10 false detections an hour of negative audio.
The figures of record come from the exported model through the library's own decoder.
"""
import argparse
import json
import os

import numpy as np
import torch

from tools.train_kws.align import state_sequence
from tools.train_kws.lexicon import Lexicon
from tools.train_kws.model import KeywordNet
from tools.train_kws.native import FrontEnd, Viterbi
from tools.train_kws.states import STATE_COUNT
from tools.train_kws.train import batched_log_posteriors, read_pcm


def keyword_confidence(log_likelihood, keyword_phones, viterbi):
    """Mean per-frame score of the keyword's best stretch against the all-state filler (at most 0)."""
    states, _ = state_sequence([keyword_phones])
    states = states[1:-1]  # the keyword alone, between two filler positions
    filler = log_likelihood.max(axis=1, keepdims=True)
    score = np.concatenate([filler, log_likelihood[:, states], filler], axis=1)
    optional = np.zeros(score.shape[1], dtype=bool)
    optional[0] = optional[-1] = True
    path = viterbi.path(score, optional)
    if path is None:
        return -np.inf
    inside = (path > 0) & (path < score.shape[1] - 1)
    frames = np.nonzero(inside)[0]
    if len(frames) == 0:
        return -np.inf
    gap = score[frames, path[frames]] - filler[frames, 0]
    return float(gap.mean())


def detection_at(false_per_hour, pos, neg, neg_hours):
    """Share of positives above the lowest threshold that lets at most false_per_hour * hours through."""
    allowed = int(np.floor(false_per_hour * neg_hours))
    neg = np.sort(neg)[::-1]
    threshold = neg[allowed] if allowed < len(neg) else -np.inf
    return float(np.mean(pos > threshold)), float(threshold)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("--cache", required=True)
    p.add_argument("--checkpoint", default=None, help="default: CACHE/ckpt/last.pt")
    p.add_argument("--keyword", default="computer")
    a = p.parse_args(argv)
    torch.set_num_threads(2)
    state = torch.load(a.checkpoint or os.path.join(a.cache, "ckpt", "last.pt"))
    model = KeywordNet(STATE_COUNT, mean=state["mean"], std=state["std"], multitask=state.get("multitask", False))
    model.load_state_dict(state["model"])
    log_prior = state["log_prior"]
    with open(os.path.join(a.cache, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    chosen = [e for e in entries if e["source"] in ("words", "sentences") and e["split"] in ("eval", "excluded")]
    front, viterbi = FrontEnd(a.build), Viterbi(a.build)
    feats = {e["id"]: front.log_mel(read_pcm(e["wav"])).astype(np.float16) for e in chosen}
    keyword = Lexicon().phones(a.keyword)[0]
    pos, neg, neg_frames = [], [], 0
    for e, post in batched_log_posteriors(model, chosen, feats):
        c = keyword_confidence(post - log_prior, keyword, viterbi)
        if e["text"] == a.keyword:
            pos.append(c)
        elif a.keyword not in e["text"].split():
            neg.append(c)
            neg_frames += len(post)
    pos, neg = np.asarray(pos), np.asarray(neg)
    hours = neg_frames / 100 / 3600
    print(f"checkpoint after epoch {state['epoch']}: held-out frame accuracy {state['accuracy']:.3f}")
    print(f"{len(pos)} held-out '{a.keyword}' clips; {len(neg)} other clips, {hours * 60:.1f} minutes")
    for rate in (0.0, 1.0, 10.0):
        detected, threshold = detection_at(rate, pos, neg, hours)
        print(f"  at {rate:.0f} false an hour: {100 * detected:.1f}% detected (threshold {threshold:.3f})")


if __name__ == "__main__":
    main()
