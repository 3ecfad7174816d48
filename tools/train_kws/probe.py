"""How well a checkpoint spots a keyword on groups left out of training, searched as the library does.

    /usr/bin/python3 -m tools.train_kws.probe --build build/release --cache CACHE_DIR [--split eval]

The float network's posteriors become the library's 16-bit scores, 256 ln(posterior / prior), normalised
by the engine's integer log-softmax (--exact-softmax: exactly). A filler
loop takes, every frame, the best score less the filler weight when that is positive; a keyword line of
the word's states (each held at most 20 frames) enters from the filler and advances by Viterbi steps.
A frame is a candidate when the line's last state holds the best token and the line's score beats the
filler; its confidence is the mean over the line's states of each state's mean frame score. A clip's
figure is its best candidate's confidence. As in the library's evaluation streams, every clip follows a
second of their quiet (its context moves the scores of a clip's first words). The network scores blocks of
8 frames, so its scores of a clip also depend on where the clip's frames fall in those blocks (a clip's
confidence moves by up to ~150 between block phases); every clip is therefore scored at several phases
(PHASES: frames of quiet added ahead), each a trial of its own, as clips fall at any phase in a stream.
Positives are the split's recordings of the keyword;
negatives its recordings of other phrases and sentences (those that contain the keyword are left out),
with the never-trained phrase added on the evaluation split. It prints the share of positives that wake
at the thresholds giving 0, 1 and 10 false wake-ups an hour of negative audio, and at fixed thresholds.
The figures of record come from the exported model through the library's own decoder.
"""
import argparse
import json
import os

import numpy as np
import torch

from tools.train_kws.augment import read_pcm
from tools.train_kws.lexicon import Lexicon
from tools.train_kws.model import KeywordNet, quantise_for_training
from tools.train_kws.native import FrontEnd
from tools.train_kws.states import SILENCE_STATE, STATE_COUNT, word_states

EMPTY = -1073741823
MAX_STATE_FRAMES = 20
FILLER_WEIGHT = 512
PRIOR_FLOOR = 1e-5
THRESHOLDS = (600, 800, 1000, 1200, 1400)


WARM_UP = 32  # frames of the normalised zero (the features' mean) that the engine feeds before a stream
PHASES = (0, 2, 4, 6)  # frames of quiet that put a clip at different places in the network's 8-frame blocks
QUIET_FRAMES = 100  # the second of quiet ahead of every clip


def quiet_leads(front):
    """Features of the quiet that comes before every clip, one lead for each phase."""
    from tools import eval_wake
    quiet = front.log_mel(eval_wake.quiet(np.random.default_rng(0), (QUIET_FRAMES + max(PHASES) + 2) * 160))
    return [quiet[len(quiet) - QUIET_FRAMES - k:].astype(np.float32) for k in PHASES]


@torch.no_grad()
def batched_log_posteriors(model, entries, feats, batch=16, head="main", warm_up=0, before=None):
    """Log posteriors of whole utterances, run in batches of similar length; warm_up frames of the
    features' mean go first, as the engine starts a stream, then the frames before (if any): both are
    dropped from the output."""
    model.eval()
    order = sorted(entries, key=lambda e: len(feats[e["id"]]))
    lead = np.repeat(model.mean.numpy()[None].astype(np.float32), warm_up, 0)
    if before is not None:
        lead = np.concatenate([lead, np.asarray(before, dtype=np.float32)])
    skip = len(lead)
    for i in range(0, len(order), batch):
        group = order[i:i + batch]
        longest = max(len(feats[e["id"]]) for e in group) + skip
        longest += (-longest) % 8
        x = np.stack([np.concatenate([lead, f, np.repeat(f[-1:], longest - len(f) - skip, 0)])
                      for f in (feats[e["id"]].astype(np.float32) for e in group)])
        out = torch.log_softmax(model(torch.from_numpy(x), head), -1).numpy()
        for e, o in zip(group, out):
            yield e, o[skip:skip + len(feats[e["id"]])]


def library_scores(log_post, log_prior, engine_softmax=True):
    """The 16-bit frame scores: 256 ln(posterior / prior), priors floored. With engine_softmax the
    posteriors are normalised as the engine does it, by its integer log-softmax on 10 fraction bits,
    whose log-add table stops correcting at a difference of 3 nats (every state of a flat frame scores
    a little high); otherwise exactly."""
    prior = np.maximum(log_prior, np.log(PRIOR_FLOOR))
    if engine_softmax:
        from tools.train_kws.export import int_log_softmax
        pri = np.round(-1024.0 * prior).astype(np.int64)
        return np.clip(int_log_softmax(np.floor(np.asarray(log_post, dtype=np.float64) * 1024)) + (pri >> 2),
                       -32768, 32767)
    return np.clip(np.round(256 * (log_post - prior)), -32768, 32767).astype(np.int64)


def keyword_line(scores, states, filler_weight=FILLER_WEIGHT):
    """Best confidence of the keyword line over a clip (None when no frame is a candidate)."""
    n = len(states)
    score = np.full(n, EMPTY, dtype=np.int64)
    total = np.zeros(n, dtype=np.int64)
    frames = np.zeros(n, dtype=np.int64)
    average = np.zeros(n, dtype=np.int64)
    filler, best = 0, None
    line = scores[:, states]
    fill_steps = np.maximum(scores.max(axis=1) - filler_weight, 0)
    for t in range(len(scores)):
        filler += int(fill_steps[t])
        # every state takes its predecessor's path when that is strictly better (old values throughout)
        take = np.zeros(n, dtype=bool)
        take[1:] = score[:-1] > score[1:]
        if take.any():
            src = np.nonzero(take)[0] - 1
            mean = np.where(frames[src] > 0, np.fix(total[src] / np.maximum(frames[src], 1)), 0).astype(np.int64)
            score[take] = score[src]
            average[take] = average[src] + mean
            total[take] = 0
            frames[take] = 0
        if filler > score[0]:
            score[0], average[0], total[0], frames[0] = filler, 0, 0, 0
        live = score > EMPTY
        v = line[t]
        frames[live] += 1
        score[live] += v[live]
        total[live] += v[live]
        score[live & (frames > MAX_STATE_FRAMES)] = EMPTY
        z = score[-1]
        if z > EMPTY and z >= score[:-1].max() and z > filler and frames[-1] > 0:
            c = int(np.fix((average[-1] + np.fix(total[-1] / frames[-1])) / n))
            best = c if best is None else max(best, c)
    return best


def keyword_lines(keyword):
    """State lines of a keyword: its words' states in a row and, for a phrase, a second line with
    silence between the words."""
    names = Lexicon.words_of(keyword)
    words = [word_states(p, n) for p, n in zip(Lexicon().phones(keyword), names)]
    lines = [[s for w in words for s in w]]
    if len(words) > 1:
        lines.append([s for w in words for s in w + [SILENCE_STATE]][:-1])
    return lines


def best_confidence(scores, lines):
    """The best confidence of any of the lines over one clip's scores; -inf when none beat the filler."""
    found = [c for c in (keyword_line(scores, line) for line in lines) if c is not None]
    return max(found) if found else -np.inf


def clip_figures(posteriors, entries, log_prior, keyword, engine_softmax=True):
    """(confidences, frames) of every clip from its log posteriors: one confidence for each phase the
    clip was scored at (posteriors: one dict by utterance id, or a list of them, one a phase)."""
    phases = posteriors if isinstance(posteriors, (list, tuple)) else [posteriors]
    lines = keyword_lines(keyword)
    return {e["id"]: ([best_confidence(library_scores(p[e["id"]], log_prior, engine_softmax), lines) for p in phases],
                      len(phases[0][e["id"]])) for e in entries}


def detection_at(false_per_hour, pos, neg, neg_hours):
    """Share of positives above the lowest threshold that lets at most false_per_hour * hours through."""
    allowed = int(np.floor(false_per_hour * neg_hours))
    neg = np.sort(neg)[::-1]
    threshold = neg[allowed] if allowed < len(neg) else -np.inf
    return float(np.mean(pos > threshold)), float(threshold)


def probe_entries(entries, split, keyword):
    """Positives and negatives of a split (the never-trained phrase joins the evaluation split)."""
    splits = {split} | ({"excluded"} if split == "eval" else set())
    chosen = [e for e in entries if e["source"] in ("words", "sentences") and e["split"] in splits]
    pos = [e for e in chosen if e["text"] == keyword]
    neg = [e for e in chosen if keyword not in " ".join(Lexicon.words_of(e["text"]))]
    return pos, neg


def summarise(figures, pos, neg):
    """Figures of (confidences, frames) by clip: every confidence a trial (one a phase), so a negative clip
    scored at four phases counts four times its length."""
    p = np.concatenate([np.atleast_1d(figures[e["id"]][0]) for e in pos]).astype(np.float64)
    n = np.concatenate([np.atleast_1d(figures[e["id"]][0]) for e in neg]).astype(np.float64)
    hours = sum(figures[e["id"]][1] * np.size(figures[e["id"]][0]) for e in neg) / 100 / 3600
    out = dict(positives=len(pos), negatives=len(neg), negative_hours=round(hours, 3))
    for rate in (0, 1, 10):
        detected, threshold = detection_at(rate, p, n, hours)
        out[f"wake_at_{rate}_per_hour"] = round(detected, 4)
        out[f"threshold_at_{rate}_per_hour"] = threshold if np.isfinite(threshold) else None
    out["at_threshold"] = {str(t): dict(wake=round(float(np.mean(p > t)), 4),
                                        false_per_hour=round(float(np.sum(n > t)) / max(hours, 1e-9), 2))
                           for t in THRESHOLDS}
    return out


def probe(posteriors, entries, log_prior, split, keyword="computer", engine_softmax=True):
    """Figures of a split from the log posteriors of its clips (a dict by utterance id, or a list of them,
    one a phase)."""
    pos, neg = probe_entries(entries, split, keyword)
    return summarise(clip_figures(posteriors, pos + neg, log_prior, keyword, engine_softmax), pos, neg)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("--cache", required=True)
    p.add_argument("--checkpoint", default=None, help="default: CACHE/ckpt/last.pt")
    p.add_argument("--keyword", default="computer")
    p.add_argument("--split", default="eval", choices=("eval", "dev"))
    p.add_argument("--head", default="main", choices=("main", "multitask"))
    p.add_argument("--quantised", action="store_true", help="score the network on the export's 8-bit grids")
    p.add_argument("--warm-up", type=int, default=WARM_UP, help="frames of the features' mean before each clip")
    p.add_argument("--exact-softmax", action="store_true", help="normalise exactly, not as the engine does")
    a = p.parse_args(argv)
    torch.set_num_threads(2)
    state = torch.load(a.checkpoint or os.path.join(a.cache, "ckpt", "last.pt"))
    model = KeywordNet(state.get("states", STATE_COUNT), mean=state["mean"], std=state["std"],
                       multitask=state.get("multitask", False))
    model.load_state_dict(state["model"])
    if a.quantised:
        quantise_for_training(model)
    with open(os.path.join(a.cache, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    pos, neg = probe_entries(entries, a.split, a.keyword)
    front = FrontEnd(a.build)
    feats = {e["id"]: front.log_mel(read_pcm(e["wav"])).astype(np.float16) for e in pos + neg}
    posteriors = [{e["id"]: post for e, post in batched_log_posteriors(model, pos + neg, feats, head=a.head,
                                                                     warm_up=a.warm_up, before=lead)}
                  for lead in quiet_leads(front)]
    r = summarise(clip_figures(posteriors, pos + neg, state["log_prior"], a.keyword, not a.exact_softmax), pos, neg)
    print(f"checkpoint after epoch {state['epoch']}")
    print(f"{r['positives']} '{a.keyword}' clips; {r['negatives']} other clips, {r['negative_hours'] * 60:.1f} minutes")
    for rate in (0, 1, 10):
        print(f"  at {rate} false an hour: {100 * r[f'wake_at_{rate}_per_hour']:.1f}% wake "
              f"(threshold {r[f'threshold_at_{rate}_per_hour']})")
    for t, v in r["at_threshold"].items():
        print(f"  threshold {t}: {100 * v['wake']:.1f}% wake, {v['false_per_hour']} false an hour")


if __name__ == "__main__":
    main()
