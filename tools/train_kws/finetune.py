"""Fine-tunes a trained keyword network as the engine computes it, so that the exported model is the one
optimised: the normalisations folded, every record's weights and biases on the grids the export gives
them, activations rounded and saturated to their 8 bits, the entry reading one step ahead as the engine's
blocks give it, the scores on 10 fraction bits. Rounding passes the gradient straight through.

    OMP_NUM_THREADS=3 /usr/bin/python3 -m tools.train_kws.finetune --build build/release --data DATA \\
        --checkpoint OUT/best.pt --labels OUT/ckpt/last.pt --out OUT_FT --steps 300

writes OUT_FT/best.pt (a checkpoint the export reads, with the grids it was tuned on) after every
probe on the dev groups that improves on the start, with the probe's figures in OUT_FT/best.json. The
probe scores the exported model through the engine's own network (export.engine_scores).
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F
from torch.utils.data import DataLoader

from tools.train_kws import export
from tools.train_kws.states import STATE_COUNT


def _ste(y, q):
    return y + (q - y).detach()


def _grid(w, bits, limit):
    return _ste(w, torch.clamp(torch.round(w.detach() * 2.0 ** bits), -limit, limit) / 2.0 ** bits)


def _act(y, relu):
    """An activation as the engine keeps it: rounded to 4 fraction bits and saturated to 8 bits."""
    y = torch.clamp(y, 0.0 if relu else export.ACT_LOW, export.ACT_HIGH)
    return _ste(y, torch.floor(y.detach() * 2 ** export.ACT_BITS + 0.5) / 2 ** export.ACT_BITS)


class EngineNet(nn.Module):
    """The exported records as trainable float weights, run with the engine's arithmetic."""

    def __init__(self, model: export.FloatModel, ints):
        super().__init__()
        self.model = model
        self.kinds = [r.kind for r in model.records]
        self.bits = [r.weight_bits for r in ints]
        self.in_bits = [export.INPUT_BITS] + [export.ACT_BITS] * (len(ints) - 1)
        # The weights start as the export stores them (blocks it scaled included).
        start = [i.values[:r.weight.shape[0]].astype(np.float64) / 2.0 ** i.weight_bits
                 for r, i in zip(model.records, ints)]
        self.weights = nn.ParameterList([nn.Parameter(torch.tensor(w, dtype=torch.float32)) for w in start])
        self.biases = nn.ParameterList([nn.Parameter(torch.tensor(r.bias, dtype=torch.float32))
                                        for r in model.records])
        self.register_buffer("mean_q", torch.tensor(np.round(model.mean * 2 ** export.FEATURE_BITS)))
        self.register_buffer("var_q", torch.tensor(np.round(512.0 / np.maximum(model.std, 1e-3))))

    def w(self, k):
        limit = 32767 if self.kinds[k] == "entry" else 127
        return _grid(self.weights[k], self.bits[k], limit)

    def b(self, k):
        step = 2.0 ** (self.in_bits[k] + self.bits[k])
        return _ste(self.biases[k], torch.round(self.biases[k].detach() * step) / step)

    def dw(self, x, k, stride, ahead, relu=False):
        c = x.shape[1]
        top = 2 - ahead if stride[0] == 1 else 1
        bottom = ahead if stride[0] == 1 else 1
        x = F.pad(x, (1, 1, top, bottom))
        w = self.w(k)
        groups = c if self.kinds[k] == "dw" else 1
        y = F.conv2d(x, w.unsqueeze(1), self.b(k), stride=stride, groups=groups)
        return _act(y, relu)

    def pw(self, x, k, relu=True):
        return _act(F.conv2d(x, self.w(k)[:, :, None, None], self.b(k)), relu)

    def forward(self, feats):
        """feats [batch, frames, bands] in nats -> the q10-exact logits [batch, frames, states] in nats of
        the main head and of the multitask head (None without it)."""
        with torch.no_grad():
            q = torch.round(feats.double() * 2 ** export.FEATURE_BITS)
            z = (torch.floor((q - self.mean_q) * self.var_q / 2 ** 13) / 2 ** export.INPUT_BITS).float()
        x = self.dw(z.unsqueeze(1), 0, (1, 1), export.ENTRY_AHEAD, relu=True)
        rec = self.model.records
        for kind, first, n in export.unit_records():
            if kind == "down":
                stride = rec[first].stride
                ahead = lambda k: 1 if k in export.LOOK_AHEAD else 0
                parts = [self.pw(self.dw(x, k, stride, ahead(k)), k + 1) for k in (first, first + 2)]
                x = torch.cat(parts, 1)
            else:
                h = x.shape[1] // 2
                y = x[:, :h]
                for k in range(first, first + n, 2):
                    y = self.pw(self.dw(y, k, (1, 1), 1 if k in export.LOOK_AHEAD else 0), k + 1)
                x = torch.cat([y, x[:, h:]], 1)
            b, c, t, m = x.shape
            x = x.view(b, 2, c // 2, t, m).transpose(1, 2).reshape(b, c, t, m)
        e = self.w(57)                                           # [96, channels, cols]
        emb = _act(torch.einsum("bctm,ocm->bot", x, e) + self.b(57)[None, :, None], False)
        d = self.w(58)                                           # [96, 64, 8]
        wide = _act(torch.einsum("bot,ocf->btfc", emb, d) + self.b(58), False)
        frames = wide.reshape(wide.shape[0], -1, wide.shape[3])  # [batch, frames, 64]
        main = frames @ self.w(59).T + self.b(59)
        if len(rec) != export.HEAD_RECORDS:
            return main, None
        h1 = _act(frames @ self.w(60).T + self.b(60), True)
        h2 = _act(h1 @ self.w(61).T + self.b(61), False)
        return main, h2 @ self.w(62).T + self.b(62)

    @torch.no_grad()
    def keep_to_grids(self):
        """After a step: weights within their 8 (16) bits, and every pointwise block of 8 inputs within
        255 codes, so that the export keeps the grids and no 16-bit sum wraps."""
        for k, kind in enumerate(self.kinds):
            w = self.weights[k]
            step = 2.0 ** -self.bits[k]
            w.clamp_(-(32767 if kind == "entry" else 127) * step, (32767 if kind == "entry" else 127) * step)
            if kind in ("pw", "scores") and w.shape[1] >= 8:
                full = w.shape[1] // 8 * 8
                blocks = w[:, :full].view(w.shape[0], -1, 8)
                total = torch.round(blocks.abs() / step).sum(2, keepdim=True)
                blocks.mul_(torch.clamp(255 / (total + 1e-9), max=1.0) * 0.999 + (total <= 255) * 0.001)

    def float_model(self):
        records = [export.FloatRecord(r.kind, self.weights[k].detach().double().numpy().copy(),
                                      self.biases[k].detach().double().numpy().copy(), r.stride)
                   for k, r in enumerate(self.model.records)]
        return export.FloatModel(self.model.mean, self.model.std, records, self.model.priors)


def save_checkpoint(net: EngineNet, source, path, extra):
    """A checkpoint the export reads: the source's KeywordNet with every convolution holding its folded
    record and every normalisation the identity, and the grids the fine-tune kept."""
    import copy
    from tools.train_kws.model import KeywordNet
    state = torch.load(source, map_location="cpu", weights_only=False)
    keyword_net = KeywordNet(state["states"], bands=len(state["mean"]),
                             widths=tuple(state.get("widths", (16, 32, 64, 128))), mean=torch.as_tensor(state["mean"]),
                             std=torch.as_tensor(state["std"]), multitask=state.get("multitask", True))
    keyword_net.load_state_dict(state["model"])
    convs, norms = export.convolutions(keyword_net)
    model = net.float_model()
    with torch.no_grad():
        for conv, r in zip(convs, model.records):
            w = torch.tensor(r.weight, dtype=conv.weight.dtype)
            if r.kind in ("entry", "dw"):
                w = w.unsqueeze(1)
            elif r.kind in ("pw", "scores"):
                w = w[:, :, None, None]
            elif r.kind == "exit":
                w = w.unsqueeze(2)
            else:
                w = w.unsqueeze(3)
            conv.weight.copy_(w.reshape(conv.weight.shape))
            b = torch.tensor(r.bias, dtype=conv.weight.dtype)
            bn = norms.get(id(conv))
            if bn is None:
                conv.bias.copy_(b)
            else:
                if conv.bias is not None:
                    conv.bias.zero_()
                bn.weight.fill_(1.0)
                bn.bias.copy_(b)
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
    out = copy.copy({k: v for k, v in state.items() if k not in ("opt", "sched", "labels", "torch_rng")})
    out.update(model=keyword_net.state_dict(), grids=list(net.bits), **extra)
    torch.save(out, path + ".tmp")
    os.replace(path + ".tmp", path)


def engine_figures(build, model: export.FloatModel, grids, pos, neg, feats, leads, keyword="computer"):
    """Probe figures of the exported model scored by the engine itself over the clips' features, each
    clip after each of the leads (probe.quiet_leads)."""
    from tools.train_kws.probe import best_confidence, keyword_lines, summarise
    data = export.model_bytes(model, bits=grids)[0]
    lines = keyword_lines(keyword)
    figures = {}
    for e in pos + neg:
        f = feats[e["id"]].astype(np.float64)
        confidences = []
        for lead in leads:
            q14 = np.round(np.concatenate([lead, f]) * 2 ** export.FEATURE_BITS)
            scores = export.engine_scores(build, data, q14, model.states)[len(lead):]
            confidences.append(best_confidence(scores.astype(np.int64), lines))
        figures[e["id"]] = (confidences, len(f))
    return summarise(figures, pos, neg)


def main(argv=None):
    from tools.train_kws import train
    from tools.train_kws.native import FrontEnd
    from tools.train_kws.probe import probe_entries, quiet_leads
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("--data", required=True, help="the corpus folder (manifest.jsonl)")
    p.add_argument("--checkpoint", required=True, help="the trained network (best.pt)")
    p.add_argument("--labels", required=True, help="a checkpoint of the same run holding its frame labels")
    p.add_argument("--out", required=True)
    p.add_argument("--steps", type=int, default=300)
    p.add_argument("--probe-every", type=int, default=100)
    p.add_argument("--lr", type=float, default=1e-4)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--crop", type=int, default=160)
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--synthetic-share", type=float, default=0.15)
    p.add_argument("--front-share", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args(argv)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.out, exist_ok=True)
    keyword_net, priors, _ = export.load_checkpoint(a.checkpoint)
    start = export.float_model(keyword_net, priors)
    ints = export.quantise(start)[0]
    net = EngineNet(start, ints)
    grids = list(net.bits)
    labels = torch.load(a.labels, map_location="cpu", weights_only=False)["labels"]
    state = torch.load(a.checkpoint, map_location="cpu", weights_only=False)
    with open(os.path.join(a.data, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    pos, neg = probe_entries(entries, "dev", "computer")
    front = FrontEnd(a.build)
    feats = {e["id"]: front.log_mel(train.read_pcm(e["wav"])).astype(np.float32) for e in pos + neg}
    leads = quiet_leads(front)

    def measure():
        t = time.time()
        figures = engine_figures(a.build, net.float_model(), grids, pos, neg, feats, leads)
        print(f"dev probe ({time.time() - t:.0f} s): {json.dumps(figures)}", flush=True)
        return figures

    best = measure()
    trainable = [e for e in entries if e["split"] == "train" and e["id"] in labels]
    synthetic = [e for e in trainable if e["source"] in ("flite", "espeak")]
    recorded = [e for e in trainable if e["source"] not in ("flite", "espeak")]
    drawn = [e for e in recorded for _ in range(train.repeats(e, 8, 3))]
    rng = np.random.default_rng(a.seed)
    items = drawn + [synthetic[i] for i in rng.permutation(len(synthetic))[:int(a.synthetic_share * len(synthetic))]]
    music_dir = os.path.join(a.data, "music")
    music = sorted(os.path.join(music_dir, n) for n in os.listdir(music_dir)) if os.path.isdir(music_dir) else []
    loader = DataLoader(train.Examples(items, labels, a.build, a.seed, 100, music, a.crop, a.front_share),
                        batch_size=a.batch, shuffle=True, num_workers=a.workers, drop_last=True,
                        generator=torch.Generator().manual_seed(a.seed))
    opt = torch.optim.Adam(net.parameters(), lr=a.lr)
    step, total, t0 = 0, 0.0, time.time()
    net.train()
    while step < a.steps:
        for x, y in loader:
            heads = [h for h in net(x) if h is not None]
            loss = sum(F.cross_entropy(h.reshape(-1, STATE_COUNT).float(), y.reshape(-1), ignore_index=-100,
                                       label_smoothing=0.05) for h in heads)
            opt.zero_grad()
            loss.backward()
            opt.step()
            net.keep_to_grids()
            step += 1
            total += loss.item()
            if step % 20 == 0:
                print(f"step {step}: loss {total / 20:.3f}, {(time.time() - t0) / step:.1f} s a step", flush=True)
                total = 0.0
            if step % a.probe_every == 0 or step == a.steps:
                figures = measure()
                if train.better(figures, best):
                    best = figures
                    save_checkpoint(net, a.checkpoint, os.path.join(a.out, "best.pt"), dict(finetune_steps=step))
                    with open(os.path.join(a.out, "best.json"), "w") as f:
                        json.dump(dict(step=step, dev_probe=figures, source=a.checkpoint,
                                       command="python3 -m tools.train_kws.finetune " + " ".join(
                                           argv if argv is not None else sys.argv[1:])), f, indent=1)
                    print(f"step {step}: new best on the dev groups", flush=True)
            if step >= a.steps:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
