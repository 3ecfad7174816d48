"""Trains the keyword acoustic model on the shipped front end's features, resumably.

    OMP_NUM_THREADS=3 nohup /usr/bin/python3 -m tools.train_kws.train --build build/release \\
        --cache CACHE_DIR > CACHE_DIR/train.out 2>&1 &

Labels: flite speech from its phone times; real and espeak-ng speech from a flat start, then by forced
alignment with the model every few epochs. Held-out groups are aligned the same way (with their own
transcripts) and scored for frame accuracy; they are never trained on. A checkpoint after every epoch
(model, optimiser, schedule, labels, random states) lets --resume carry on where a run stopped.
"""
import argparse
import json
import logging
import os
import sys
import time

import numpy as np
import torch
from scipy.io import wavfile
from torch.utils.data import DataLoader, Dataset
from tqdm import tqdm

from tools.train_kws import augment
from tools.train_kws.align import flat_start, forced_align, labels_from_times
from tools.train_kws.model import KeywordNet
from tools.train_kws.native import FrontEnd, Viterbi
from tools.train_kws.states import SILENCE_STATE, STATE_COUNT

CROP = 256  # frames a training example, a multiple of the network's 8


def read_pcm(path):
    rate, x = wavfile.read(path)
    if rate != 16000:
        raise ValueError(f"{path}: {rate} Hz, 16000 expected")
    return x if x.ndim == 1 else x[:, 0]


class Examples(Dataset):
    """Random crops of augmented utterances, with features from the shipped front end."""

    def __init__(self, entries, labels, build, seed, epoch, music):
        self.entries, self.labels, self.build, self.seed, self.epoch = entries, labels, build, seed, epoch
        self.music = music
        self.front = None

    def __len__(self):
        return len(self.entries)

    def __getitem__(self, i):
        if self.front is None:
            self.front = FrontEnd(self.build)
        rng = np.random.default_rng((self.seed, self.epoch, i))
        e = self.entries[i]
        x = read_pcm(e["wav"]).astype(np.float64)
        labels = self.labels[e["id"]]
        x, factor = augment.speed(x, rng)
        if rng.random() < 0.4:
            x = augment.room(x, rng)
        if rng.random() < 0.6:
            kind = rng.random()
            if kind < 0.35:
                other = self.entries[rng.integers(len(self.entries))]
                noise = np.resize(read_pcm(other["wav"]).astype(np.float64), len(x))
            elif kind < 0.7 and self.music:
                piece = read_pcm(self.music[rng.integers(len(self.music))])
                start = rng.integers(max(len(piece) - len(x), 1))
                noise = np.resize(piece[start:start + len(x)].astype(np.float64), len(x))
            else:
                noise = augment.coloured_noise(len(x), rng)
            x = augment.mix(x, noise, rng.uniform(0, 30))
        x = augment.level(x, rng)
        x = x + rng.standard_normal(len(x)) * rng.uniform(0.5, 4)  # a microphone's own noise floor
        feats = self.front.log_mel(augment.to_pcm(x))
        n = len(feats)
        src = np.minimum(np.round(np.arange(n) * factor).astype(int), len(labels) - 1)
        y = labels[src].astype(np.int64)
        if n >= CROP:
            start = rng.integers(n - CROP + 1)
            feats, y = feats[start:start + CROP], y[start:start + CROP]
        else:
            pad = CROP - n
            feats = np.concatenate([feats, np.repeat(feats[-1:], pad, 0)])
            y = np.concatenate([y, np.full(pad, -100)])  # padding is not scored
        return torch.from_numpy(feats), torch.from_numpy(y)


def clean_features(entries, front):
    out = {}
    for e in tqdm(entries, desc="features", file=sys.stderr, mininterval=5):
        out[e["id"]] = front.log_mel(read_pcm(e["wav"])).astype(np.float16)
    return out


def initial_labels(entries, feats):
    labels = {}
    for e in entries:
        f = feats[e["id"]].astype(np.float32)
        labels[e["id"]] = labels_from_times(e["times"], len(f)) if "times" in e else flat_start(f, e["phones"])
    return labels


@torch.no_grad()
def batched_log_posteriors(model, entries, feats, batch=16):
    """Log posteriors of whole utterances, run in batches of similar length."""
    model.eval()
    order = sorted(entries, key=lambda e: len(feats[e["id"]]))
    for i in range(0, len(order), batch):
        group = order[i:i + batch]
        longest = max(len(feats[e["id"]]) for e in group)
        longest += (-longest) % 8
        x = np.stack([np.concatenate([f, np.repeat(f[-1:], longest - len(f), 0)])
                      for f in (feats[e["id"]].astype(np.float32) for e in group)])
        out = torch.log_softmax(model(torch.from_numpy(x)), -1).numpy()
        for e, o in zip(group, out):
            yield e, o[:len(feats[e["id"]])]


def realign(model, entries, feats, labels, log_prior, viterbi):
    changed = failed = 0
    todo = [e for e in entries if "times" not in e]
    for e, post in tqdm(batched_log_posteriors(model, todo, feats), total=len(todo), desc="align", file=sys.stderr,
                        mininterval=5):
        path = forced_align(post - log_prior, e["phones"], viterbi)
        if path is None:
            failed += 1
            continue
        changed += int((path != labels[e["id"]]).mean() > 0.02)
        labels[e["id"]] = path
    return changed, failed


def frame_accuracy(model, entries, feats, labels):
    right = total = speech_right = speech_total = 0
    for e, post in batched_log_posteriors(model, entries, feats):
        pred = post.argmax(-1)
        y = labels[e["id"]]
        right += int((pred == y).sum())
        total += len(y)
        sp = y != SILENCE_STATE
        speech_right += int((pred[sp] == y[sp]).sum())
        speech_total += int(sp.sum())
    return right / max(total, 1), speech_right / max(speech_total, 1)


def state_log_prior(labels, entries):
    counts = np.ones(STATE_COUNT)
    for e in entries:
        counts += np.bincount(labels[e["id"]], minlength=STATE_COUNT)
    return np.log(counts / counts.sum()).astype(np.float32)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release", help="build folder holding tools/native")
    p.add_argument("--cache", required=True, help="folder of manifest.jsonl; checkpoints and logs go here")
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--realign", default="3,6,10,15,20", help="epochs after which to realign")
    p.add_argument("--batch", type=int, default=32)
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--threads", type=int, default=3, help="torch threads (the loader adds --workers)")
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--resume", action="store_true", help="carry on from the last checkpoint")
    p.add_argument("--no-multitask", dest="multitask", action="store_false", help="leave out the multitask head")
    a = p.parse_args(argv)

    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    ckpt_dir = os.path.join(a.cache, "ckpt")
    os.makedirs(ckpt_dir, exist_ok=True)
    logging.basicConfig(filename=os.path.join(a.cache, "train.log"), level=logging.INFO,
                        format="%(asctime)s %(message)s")
    log = logging.getLogger("train")

    with open(os.path.join(a.cache, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    train = [e for e in entries if e["split"] == "train"]
    held = [e for e in entries if e["split"] == "eval"]
    front = FrontEnd(a.build)
    viterbi = Viterbi(a.build)
    music_dir = os.path.join(a.cache, "music")
    music = sorted(os.path.join(music_dir, n) for n in os.listdir(music_dir)) if os.path.isdir(music_dir) else []
    feats = clean_features(train + held, front)

    last = os.path.join(ckpt_dir, "last.pt")
    if a.resume and os.path.exists(last):
        state = torch.load(last)
        labels, start_epoch = state["labels"], state["epoch"] + 1
        new = [e for e in train + held if e["id"] not in labels]  # utterances added since the run began
        labels.update(initial_labels(new, feats))
        model = KeywordNet(STATE_COUNT, mean=state["mean"], std=state["std"], multitask=state.get("multitask", False))
    else:
        labels = initial_labels(train + held, feats)
        stacked = np.concatenate([feats[e["id"]] for e in train[::10]]).astype(np.float32)
        mean, std = stacked.mean(0), stacked.std(0) + 1e-3
        model = KeywordNet(STATE_COUNT, mean=mean, std=std, multitask=a.multitask)
        state, start_epoch = None, 0
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    steps_per_epoch = (len(train) + a.batch - 1) // a.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=a.epochs * steps_per_epoch, pct_start=0.1)
    if state is not None:
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        torch.set_rng_state(state["torch_rng"])
        log.info("resumed after epoch %d", state["epoch"])
    realign_after = {int(x) for x in a.realign.split(",") if x}
    params = sum(p.numel() for p in model.parameters())
    log.info("%d training and %d held-out utterances, %d states, %d parameters", len(train), len(held),
             STATE_COUNT, params)

    for epoch in range(start_epoch, a.epochs):
        model.train()
        loader = DataLoader(Examples(train, labels, a.build, a.seed, epoch, music), batch_size=a.batch, shuffle=True,
                            num_workers=a.workers, drop_last=False,
                            generator=torch.Generator().manual_seed(a.seed * 1000 + epoch))
        t0, total, count = time.time(), 0.0, 0
        bar = tqdm(loader, desc=f"epoch {epoch}", file=sys.stderr, mininterval=10)
        for x, y in bar:
            heads = model(x, "both") if model.multitask is not None else (model(x),)
            loss = sum(torch.nn.functional.cross_entropy(h.reshape(-1, STATE_COUNT), y.reshape(-1), ignore_index=-100)
                       for h in heads)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total, count = total + loss.item(), count + 1
            bar.set_postfix(loss=f"{total / count:.3f}")
        log_prior = state_log_prior(labels, train)
        if epoch + 1 in realign_after:
            changed, failed = realign(model, train + held, feats, labels, log_prior, viterbi)
            log.info("epoch %d: realigned, %d utterances changed, %d failed", epoch, changed, failed)
            log_prior = state_log_prior(labels, train)
        acc, speech_acc = frame_accuracy(model, held, feats, labels)
        log.info("epoch %d: loss %.3f, held-out frame accuracy %.3f (speech frames %.3f), %.0f s", epoch,
                 total / max(count, 1), acc, speech_acc, time.time() - t0)
        state = dict(model=model.state_dict(), opt=opt.state_dict(), sched=sched.state_dict(), epoch=epoch,
                     labels=labels, mean=model.mean, std=model.std, log_prior=log_prior,
                     multitask=model.multitask is not None,
                     torch_rng=torch.get_rng_state(), accuracy=acc, speech_accuracy=speech_acc)
        torch.save(state, last + ".tmp")
        os.replace(last + ".tmp", last)


if __name__ == "__main__":
    main()
