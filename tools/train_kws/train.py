"""Trains the keyword acoustic model on the shipped front end's features, resumably.

    OMP_WAIT_POLICY=PASSIVE OMP_NUM_THREADS=6 nohup /usr/bin/python3 -m tools.train_kws.train \\
        --build build/release --data DATA_DIR --out CACHE_DIR --seed 1 > CACHE_DIR/train.out 2>&1 &

(On a loaded machine torch's threads that wait by spinning make every step up to ten times slower;
OMP_WAIT_POLICY=PASSIVE lets them sleep.)

DATA_DIR is what tools.train_kws.corpus built. Labels: flite speech from its phone times; real and
espeak-ng speech from a flat start, then by forced alignment with the model every few epochs. An epoch
draws every real recording (the keyword's, the other phrases' and the sentences' as often as asked), and
a share of the synthetic ones, each with fresh speed, room, noise or music and level; a share of the
keyword's draws is labelled with its phones' general states. The dev groups choose the best epoch, by
the keyword and by the never-trained phrase spelled with the general states; the held-out groups are
neither trained on nor looked at. A checkpoint after every epoch (model, optimiser, schedule, labels,
random states) lets --resume carry on where a run stopped; the best one by the dev groups' probes goes
to CACHE_DIR/best.pt with its figures, states and priors in CACHE_DIR/best.json.
"""
import argparse
import json
import logging
import os
import sys
import time

import numpy as np
import torch
from torch.utils.data import DataLoader, Dataset
from tqdm import tqdm

from tools.train_kws import augment
from tools.train_kws.align import flat_start, forced_align, labels_from_times
from tools.train_kws.augment import read_pcm
from tools.train_kws.corpus import DEV_PERCENT, EVAL_PERCENT, split_of
from tools.train_kws.lexicon import Lexicon
from tools.train_kws.model import KeywordNet, quantise_for_training
from tools.train_kws.native import FrontEnd, Viterbi
from tools.train_kws.probe import batched_log_posteriors, probe, quiet_leads
from tools.train_kws.states import (KEYWORDS, PHONE_STATES, SILENCE_STATE, STATE_COUNT, keyword_states, phone_states,
                                    state_name)

CUSTOM_PHRASE = "smart mirror"  # recorded, never trained on
CROP = 192  # frames a training example by default, a multiple of the network's 8


def names_of(e):
    return Lexicon.words_of(e["text"])


def repeats(e, keyword_repeat, phrase_repeat, sentence_repeat=1):
    """How often a real utterance is drawn in an epoch: recordings of the keyword so that its own
    states stay trained, those of the other phrases, and read sentences and prompts, which carry most
    of the phones that other words are spelled with."""
    if e["source"] == "words":
        return keyword_repeat if e["text"] in KEYWORDS else phrase_repeat
    if e["source"] == "sentences" and set(names_of(e)) & set(KEYWORDS):
        return keyword_repeat
    return sentence_repeat


def general_map():
    """State -> the general state of the same phone and position (the keyword's own states onto their
    phones' states, every other state onto itself)."""
    out = np.arange(STATE_COUNT)
    for word, phones in KEYWORDS.items():
        own = keyword_states(word)
        for k, phone in enumerate(phones):
            out[own[3 * k:3 * k + 3]] = phone_states(phone)
    return out


GENERAL = general_map()


class Examples(Dataset):
    """Random crops of augmented utterances, with features from the shipped front end."""

    def __init__(self, entries, labels, build, seed, epoch, music, crop=CROP, front_share=0.0, general_share=0.0,
                 room_share=0.4, chain_noise_share=0.0):
        self.entries, self.labels, self.build, self.seed, self.epoch = entries, labels, build, seed, epoch
        self.crop, self.front_share, self.general_share = crop, front_share, general_share
        self.room_share, self.chain_noise_share = room_share, chain_noise_share
        self.music = music
        self.front = self.chain = None

    def __len__(self):
        return len(self.entries)

    def __getitem__(self, i):
        if self.front is None:
            self.front = FrontEnd(self.build)
        rng = np.random.default_rng((self.seed, self.epoch, i))
        e = self.entries[i]
        x = read_pcm(e["wav"]).astype(np.float64)
        labels = self.labels[e["id"]]
        if rng.random() < self.general_share:
            labels = GENERAL[labels]  # the keyword's phones teach their general states too
        x, factor = augment.speed(x, rng)
        chained = rng.random() < self.front_share
        if chained:
            if self.chain is None:
                from tools.front_data import Chain
                self.chain = Chain(self.build)
            x = through_chain(x, rng, self.chain, self.music, self.noise, self.chain_noise_share)
        elif rng.random() < self.room_share:
            x = augment.room(x, rng)
        if not chained and rng.random() < 0.6:
            x = augment.mix(x, self.noise(len(x), rng), rng.uniform(0, 30))
        x = augment.level(x, rng)
        x = x + rng.standard_normal(len(x)) * rng.uniform(0.5, 4)  # a microphone's own noise floor
        feats = self.front.log_mel(augment.to_pcm(x))
        n = len(feats)
        src = np.minimum(np.round(np.arange(n) * factor).astype(int), len(labels) - 1)
        y = labels[src].astype(np.int64)
        if n >= self.crop:
            start = rng.integers(n - self.crop + 1)
            feats, y = feats[start:start + self.crop], y[start:start + self.crop]
        else:
            pad = self.crop - n
            feats = np.concatenate([feats, np.repeat(feats[-1:], pad, 0)])
            y = np.concatenate([y, np.full(pad, -100)])  # padding is not scored
        return torch.from_numpy(feats), torch.from_numpy(y)

    def noise(self, n, rng):
        """n samples of another training utterance, a piece of the music or coloured noise."""
        kind = rng.random()
        if kind < 0.35:
            other = self.entries[rng.integers(len(self.entries))]
            return np.resize(read_pcm(other["wav"]).astype(np.float64), n)
        if kind < 0.7 and self.music:
            piece = read_pcm(self.music[rng.integers(len(self.music))])
            start = rng.integers(max(len(piece) - n, 1))
            return np.resize(piece[start:start + n].astype(np.float64), n)
        return augment.coloured_noise(n, rng)


def through_chain(x, rng, chain, music, noise=None, noise_share=0.0):
    """The talker as the front chain's beam hands it on, over the device's music in some draws and a noise
    elsewhere in the room in `noise_share` of the others."""
    from tools import front_data
    if hasattr(front_data, "talker_through_chain"):
        return front_data.talker_through_chain(chain, x, rng, music, music_share=0.5, noise=noise,
                                               noise_share=noise_share)
    return augment.through_front(x, rng, chain, music)


def clean_features(entries, front):
    out = {}
    for e in tqdm(entries, desc="features", file=sys.stderr, mininterval=5):
        out[e["id"]] = front.log_mel(read_pcm(e["wav"])).astype(np.float16)
    return out


def read_times(path):
    with open(path) as f:
        return {r["id"]: r["times"] for r in map(json.loads, f)}


def initial_labels(entries, feats):
    labels = {}
    for e in entries:
        f = feats[e["id"]].astype(np.float32)
        labels[e["id"]] = (labels_from_times(e["times"], len(f), names_of(e)) if "times" in e
                           else flat_start(f, e["phones"], names_of(e)))
    return labels


def realign(model, entries, feats, labels, log_prior, viterbi):
    changed = failed = 0
    todo = [e for e in entries if "times" not in e]
    for e, post in tqdm(batched_log_posteriors(model, todo, feats), total=len(todo), desc="align", file=sys.stderr,
                        mininterval=5):
        path = forced_align(post - log_prior, e["phones"], viterbi, names_of(e))
        if path is None:
            failed += 1
            continue
        changed += int((path != labels[e["id"]]).mean() > 0.02)
        labels[e["id"]] = path
    return changed, failed


def frame_accuracy(posteriors, entries, labels):
    right = total = speech_right = speech_total = 0
    for e in entries:
        pred = posteriors[e["id"]].argmax(-1)
        y = labels[e["id"]]
        right += int((pred == y).sum())
        total += len(y)
        sp = y != SILENCE_STATE
        speech_right += int((pred[sp] == y[sp]).sum())
        speech_total += int(sp.sum())
    return right / max(total, 1), speech_right / max(speech_total, 1)


def state_log_prior(labels, entries, general_share=0.0):
    """Log state priors of the training draw (entries repeated as an epoch draws them, the keyword's
    own states given to their phones' general states in general_share of the draws)."""
    counts = np.ones(STATE_COUNT)
    for e in entries:
        own = np.bincount(labels[e["id"]], minlength=STATE_COUNT)
        counts += (1 - general_share) * own + general_share * np.bincount(GENERAL, weights=own, minlength=STATE_COUNT)
    return np.log(counts / counts.sum()).astype(np.float32)


def save_atomic(obj, path):
    torch.save(obj, path + ".tmp")
    os.replace(path + ".tmp", path)


def better(a, b):
    """Whether dev probe figures a beat b: the keyword's wake-up share at 1 false an hour, then at 10. The
    never-trained phrase's figure is only logged: it is the custom words' test, so it chooses nothing."""
    def key(r):
        return r["wake_at_1_per_hour"], r["wake_at_10_per_hour"]
    return b is None or key(a) > key(b)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release", help="build folder holding tools/native")
    p.add_argument("--data", required=True, help="folder of manifest.jsonl and the audio it names")
    p.add_argument("--out", required=True, help="folder for checkpoints and logs")
    p.add_argument("--epochs", type=int, default=12)
    p.add_argument("--realign", default="2,4,7,10", help="epochs after which to realign")
    p.add_argument("--batch", type=int, default=32)
    p.add_argument("--crop", type=int, default=CROP, help="frames an example, a multiple of 8")
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--label-smoothing", type=float, default=0.05)
    p.add_argument("--keyword-repeat", type=int, default=8, help="draws an epoch of each real keyword recording")
    p.add_argument("--phrase-repeat", type=int, default=3, help="draws an epoch of each other real phrase")
    p.add_argument("--sentence-repeat", type=int, default=1, help="draws an epoch of each real sentence and prompt")
    p.add_argument("--general-share", type=float, default=0.0,
                   help="share of draws of keyword recordings labelled with the general states of its phones")
    p.add_argument("--synthetic-share", type=float, default=0.5, help="share of synthetic utterances drawn an epoch")
    p.add_argument("--probe-every", type=int, default=1, help="epochs between dev-group measurements (and the last)")
    p.add_argument("--threads", type=int, default=3, help="torch threads (the loader adds --workers)")
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--resume", action="store_true", help="carry on from the last checkpoint")
    p.add_argument("--quantised", action="store_true",
                   help="train the 8-bit network the export makes: folded normalisations, weights and activations on "
                        "their grids (for fine-tuning a trained network)")
    p.add_argument("--stop-after", type=int, help="stop after this many epochs of the schedule")
    p.add_argument("--init", help="start from this checkpoint's network and labels, with a fresh schedule")
    p.add_argument("--front-share", type=float, default=0.1,
                   help="share of examples that pass through the front chain from a simulated room")
    p.add_argument("--chain-noise-share", type=float, default=0.0,
                   help="share of the examples through the chain without music that a noise in the room meets")
    p.add_argument("--room-share", type=float, default=0.4,
                   help="share of the other examples heard on one microphone in a simulated room")
    p.add_argument("--times", help="phone times of recorded utterances (tools.train_kws.sphinx_align; by default "
                                    "DATA/aligned.jsonl when it exists), kept in place of flat starts and realignment")
    p.add_argument("--no-multitask", dest="multitask", action="store_false", help="leave out the multitask head")
    a = p.parse_args(argv)

    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.out, exist_ok=True)
    logging.basicConfig(filename=os.path.join(a.out, "train.log"), level=logging.INFO,
                        format="%(asctime)s %(message)s")
    log = logging.getLogger("train")
    command = "python3 -m tools.train_kws.train " + " ".join(argv if argv is not None else sys.argv[1:])
    log.info("%s", command)

    with open(os.path.join(a.data, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    times_path = a.times or os.path.join(a.data, "aligned.jsonl")
    aligned = read_times(times_path) if a.times or os.path.exists(times_path) else {}
    entries = [dict(e, times=aligned[e["id"]]) if "times" not in e and e["id"] in aligned else e for e in entries]
    train = [e for e in entries if e["split"] == "train"]
    dev = [e for e in entries if e["split"] == "dev"]
    held = [e for e in entries if e["split"] == "eval"]
    excluded = [e for e in entries if e["split"] == "excluded"]
    # the never-trained phrase's recordings of the dev groups measure words spelled with the general states
    custom_dev = [e for e in excluded if e["text"] == CUSTOM_PHRASE
                  and split_of(e["group"], EVAL_PERCENT, DEV_PERCENT) == "dev"]
    dev_sentences = [e for e in dev if e["source"] == "sentences" and not set(names_of(e)) & set(KEYWORDS)]
    # the probes' clips, scored after the evaluation streams' quiet at each block phase
    probed = [e for e in dev + custom_dev if e["source"] in ("words", "sentences")]
    front = FrontEnd(a.build)
    leads = quiet_leads(front)
    viterbi = Viterbi(a.build)
    music_dir = os.path.join(a.data, "music")
    music = sorted(os.path.join(music_dir, n) for n in os.listdir(music_dir)) if os.path.isdir(music_dir) else []
    feats = clean_features(train + dev + custom_dev, front)
    synthetic = [e for e in train if e["source"] in ("flite", "espeak")]
    recorded = [e for e in train if e["source"] not in ("flite", "espeak")]
    drawn = [e for e in recorded for _ in range(repeats(e, a.keyword_repeat, a.phrase_repeat, a.sentence_repeat))]

    ckpt_dir = os.path.join(a.out, "ckpt")
    os.makedirs(ckpt_dir, exist_ok=True)
    last = os.path.join(ckpt_dir, "last.pt")
    best_figures = None
    if a.resume and os.path.exists(last):
        state = torch.load(last)
        labels, start_epoch = state["labels"], state["epoch"] + 1
        new = [e for e in train + dev if e["id"] not in labels]  # utterances added since the run began
        labels.update(initial_labels(new, feats))
        model = KeywordNet(STATE_COUNT, mean=state["mean"], std=state["std"], multitask=state.get("multitask", False))
        best_figures = state.get("best_dev")
    elif a.init:
        state = torch.load(a.init)
        labels = state["labels"]
        labels.update(initial_labels([e for e in train + dev if e["id"] not in labels or e["id"] in aligned], feats))
        model = KeywordNet(STATE_COUNT, mean=state["mean"], std=state["std"], multitask=state.get("multitask", False))
        model.load_state_dict(state["model"])
        state, start_epoch = None, 0
        log.info("network and labels from %s", a.init)
    else:
        labels = initial_labels(train + dev, feats)
        stacked = np.concatenate([feats[e["id"]] for e in train[::10]]).astype(np.float32)
        mean, std = stacked.mean(0), stacked.std(0) + 1e-3
        model = KeywordNet(STATE_COUNT, mean=mean, std=std, multitask=a.multitask)
        state, start_epoch = None, 0
    if a.quantised:
        quantise_for_training(model)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    per_epoch = len(drawn) + int(a.synthetic_share * len(synthetic))
    steps_per_epoch = (per_epoch + a.batch - 1) // a.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=a.epochs * steps_per_epoch, pct_start=0.1)
    if state is not None:
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        torch.set_rng_state(state["torch_rng"])
        log.info("resumed after epoch %d", state["epoch"])
    realign_after = {int(x) for x in a.realign.split(",") if x}
    params = sum(p.numel() for p in model.parameters())
    log.info("%d utterances with aligned phone times from %s", len(aligned), times_path)
    log.info("%d training utterances (%d drawn an epoch), %d dev, %d held-out; %d states, %d parameters",
             len(train), per_epoch, len(dev), len(held), STATE_COUNT, params)

    end = min(a.epochs, a.stop_after or a.epochs)
    for epoch in range(start_epoch, end):
        model.train()
        pick = np.random.default_rng((a.seed, epoch)).permutation(len(synthetic))[:per_epoch - len(drawn)]
        items = drawn + [synthetic[i] for i in pick]
        examples = Examples(items, labels, a.build, a.seed, epoch, music, a.crop, a.front_share, a.general_share,
                            a.room_share, a.chain_noise_share)
        loader = DataLoader(examples,
                            batch_size=a.batch, shuffle=True,
                            num_workers=a.workers, drop_last=False, persistent_workers=False,
                            generator=torch.Generator().manual_seed(a.seed * 1000 + epoch))
        t0, total, count = time.time(), 0.0, 0
        bar = tqdm(loader, desc=f"epoch {epoch}", file=sys.stderr, mininterval=30)
        for x, y in bar:
            heads = model(x, "both") if model.multitask is not None else (model(x),)
            loss = sum(torch.nn.functional.cross_entropy(h.reshape(-1, STATE_COUNT), y.reshape(-1), ignore_index=-100,
                                                         label_smoothing=a.label_smoothing)
                       for h in heads)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            model.limit_state_weights()
            total, count = total + loss.item(), count + 1
            bar.set_postfix(loss=f"{total / count:.3f}")
        log_prior = state_log_prior(labels, items, a.general_share)
        if epoch + 1 in realign_after:
            changed, failed = realign(model, train + dev, feats, labels, log_prior, viterbi)
            log.info("epoch %d: realigned, %d utterances changed, %d failed", epoch, changed, failed)
            log_prior = state_log_prior(labels, items, a.general_share)
        if (epoch + 1) % a.probe_every and epoch + 1 != end:
            save_atomic(dict(model=model.state_dict(), opt=opt.state_dict(), sched=sched.state_dict(), epoch=epoch,
                             labels=labels, mean=model.mean, std=model.std, log_prior=log_prior, states=STATE_COUNT,
                             multitask=model.multitask is not None, best_dev=best_figures,
                             torch_rng=torch.get_rng_state()), last)
            log.info("epoch %d: loss %.3f, %.0f s", epoch, total / max(count, 1), time.time() - t0)
            continue
        posteriors = {e["id"]: post for e, post in batched_log_posteriors(model, dev + custom_dev, feats)}
        dev_acc, _ = frame_accuracy(posteriors, dev, labels)
        acc, speech_acc = frame_accuracy(posteriors, dev_sentences, labels)
        phased = [{e["id"]: post for e, post in batched_log_posteriors(model, probed, feats, before=lead)}
                  for lead in leads]
        dev_figures = probe(phased, entries, log_prior, "dev")
        dev_figures["custom"] = probe(phased, dev + [dict(e, split="dev") for e in custom_dev], log_prior, "dev",
                                      CUSTOM_PHRASE)
        log.info("epoch %d: loss %.3f, dev frame accuracy %.3f; dev sentences %.3f (speech frames %.3f), %.0f s",
                 epoch, total / max(count, 1), dev_acc, acc, speech_acc, time.time() - t0)
        log.info("epoch %d: dev probe %s", epoch, json.dumps(dev_figures))
        improved = better(dev_figures, best_figures)
        if improved:
            best_figures = dev_figures
        state = dict(model=model.state_dict(), opt=opt.state_dict(), sched=sched.state_dict(), epoch=epoch,
                     labels=labels, mean=model.mean, std=model.std, log_prior=log_prior, states=STATE_COUNT,
                     multitask=model.multitask is not None, best_dev=best_figures,
                     torch_rng=torch.get_rng_state(), accuracy=acc, speech_accuracy=speech_acc)
        save_atomic(state, last)
        if improved:
            card = dict(epoch=epoch, command=command, dev_frame_accuracy=round(dev_acc, 4),
                        dev_sentence_frame_accuracy=round(acc, 4), dev_sentence_speech_frame_accuracy=round(speech_acc, 4),
                        dev_probe=dev_figures, parameters=params,
                        states=[state_name(k) for k in range(STATE_COUNT)], phone_states=PHONE_STATES,
                        keywords={w: list(p) for w, p in KEYWORDS.items()}, silence_state=SILENCE_STATE,
                        mean=model.mean.tolist(), std=model.std.tolist(), log_prior=log_prior.tolist())
            save_atomic({k: v for k, v in state.items() if k not in ("opt", "sched", "labels", "torch_rng")},
                        os.path.join(a.out, "best.pt"))
            with open(os.path.join(a.out, "best.json.tmp"), "w") as f:
                json.dump(card, f, indent=1)
            os.replace(os.path.join(a.out, "best.json.tmp"), os.path.join(a.out, "best.json"))
            log.info("epoch %d: new best on the dev groups", epoch)


if __name__ == "__main__":
    main()
