"""A joint-sequence grapheme-to-phoneme model: words and their pronunciations are cut into graphones
(one or two letters with zero to two phones), the cuts are learnt by expectation maximisation, and a
back-off n-gram over graphones, with interpolated Kneser-Ney discounting, is compiled into the weighted
transducer that the device searches (letters in, phones out).

Trained on the CMU pronouncing dictionary as Debian's pocketsphinx-en-us ships it. One word in twenty
(chosen by a hash of the word) is held out of training and of the grammar's dictionary, and the phone
error rate is measured on those words.
"""
from __future__ import annotations

import hashlib
import math
import re
import struct
from collections import defaultdict

from tools.train_kws.lexicon import DICTIONARY, PHONES, entries

# The letter-phone shapes a graphone may take: (letters, phones).
SHAPES = ((1, 0), (1, 1), (1, 2), (2, 1))
COST_SCALE = 1 << 17  # costs are -ln p in units of 2^-17
MAX_COST = (1 << 24) - 1
BOS, EOS = ("<s>", ()), ("</s>", ())
WORD = re.compile(r"^[a-z]+$")


def held_out(word: str) -> bool:
    return hashlib.md5(word.encode()).digest()[0] % 20 == 0


def read_dictionary(path=DICTIONARY):
    """Word -> list of pronunciations (phone tuples without stress), for words of letters a-z."""
    words = defaultdict(list)
    index = {p: i for i, p in enumerate(PHONES)}
    for word, phones in entries(path):
        phones = tuple(phones)
        if WORD.match(word) and all(p in index for p in phones) and phones not in words[word]:
            words[word].append(phones)
    return dict(words)


def split(words):
    train = {w: p for w, p in words.items() if not held_out(w)}
    test = {w: p for w, p in words.items() if held_out(w)}
    return train, test


# ---- alignment ---------------------------------------------------------------------------------------

def _paths(word, phones):
    """Graphone segmentations as DP edges: for each (i, j), the shapes that fit."""
    n, m = len(word), len(phones)
    for i in range(n + 1):
        for j in range(m + 1):
            for a, b in SHAPES:
                if i + a <= n and j + b <= m:
                    yield i, j, a, b


def align(pairs, iterations=5, log=print):
    """EM over graphone segmentations of (word, phones) pairs; returns the unigram graphone weights."""
    prob = defaultdict(lambda: 1e-3)
    for it in range(iterations):
        counts = defaultdict(float)
        total_ll = 0.0
        for word, phones in pairs:
            n, m = len(word), len(phones)
            fwd = [[0.0] * (m + 1) for _ in range(n + 1)]
            fwd[0][0] = 1.0
            for i in range(n + 1):
                row = fwd[i]
                for j in range(m + 1):
                    f = row[j]
                    if f == 0.0:
                        continue
                    for a, b in SHAPES:
                        if i + a <= n and j + b <= m:
                            g = (word[i:i + a], phones[j:j + b])
                            fwd[i + a][j + b] += f * prob[g]
            z = fwd[n][m]
            if z <= 0.0:
                continue
            total_ll += math.log(z)
            bwd = [[0.0] * (m + 1) for _ in range(n + 1)]
            bwd[n][m] = 1.0
            for i in range(n, -1, -1):
                for j in range(m, -1, -1):
                    s = bwd[i][j]
                    for a, b in SHAPES:
                        if i + a <= n and j + b <= m:
                            nb = bwd[i + a][j + b]
                            if nb:
                                g = (word[i:i + a], phones[j:j + b])
                                pg = prob[g]
                                s += pg * nb
                                f = fwd[i][j]
                                if f:
                                    counts[g] += f * pg * nb / z
                    bwd[i][j] = s if (i, j) != (n, m) else 1.0
        norm = sum(counts.values())
        prob = defaultdict(lambda: 1e-12, {g: c / norm for g, c in counts.items() if c / norm > 1e-7})
        log(f"alignment iteration {it + 1}: log-likelihood {total_ll:.1f}, {len(prob)} graphones")
    return prob


def viterbi(word, phones, prob):
    """The most probable graphone cut of one pair, or None."""
    n, m = len(word), len(phones)
    best = {(0, 0): (0.0, None)}
    for i in range(n + 1):
        for j in range(m + 1):
            cur = best.get((i, j))
            if cur is None:
                continue
            for a, b in SHAPES:
                if i + a <= n and j + b <= m:
                    g = (word[i:i + a], phones[j:j + b])
                    p = prob.get(g)
                    if not p:
                        continue
                    s = cur[0] - math.log(p)
                    k = (i + a, j + b)
                    if k not in best or s < best[k][0]:
                        best[k] = (s, (i, j, g))
    if (n, m) not in best:
        return None
    out, k = [], (n, m)
    while k != (0, 0):
        i, j, g = best[k][1]
        out.append(g)
        k = (i, j)
    return out[::-1]


# ---- the n-gram --------------------------------------------------------------------------------------

class NGram:
    """Interpolated Kneser-Ney over graphone sequences, held in back-off form."""

    def __init__(self, sequences, order=4, prune=1):
        self.order = order
        counts = [defaultdict(int) for _ in range(order + 1)]  # counts[k][(h..., w)] for k-grams
        for seq in sequences:
            s = [BOS] + seq + [EOS]
            for k in range(1, order + 1):
                for i in range(max(1, k - 1) if k > 1 else 1, len(s)):
                    if i - k + 1 < 0:
                        continue
                    counts[k][tuple(s[i - k + 1:i + 1])] += 1
        # Lower orders use continuation counts (the number of distinct left contexts).
        cont = [defaultdict(int) for _ in range(order + 1)]
        for k in range(2, order + 1):
            for gram in counts[k]:
                cont[k - 1][gram[1:]] += 1
        use = [None] + [cont[k] if k < order else counts[k] for k in range(1, order + 1)]
        # Grams that start with <s> have no left context: their own counts stand.
        for k in range(1, order):
            for gram, c in counts[k].items():
                if gram[0] == BOS:
                    use[k][gram] = c
        if prune > 0:
            use[order] = {g: c for g, c in use[order].items() if c > prune}
        self.prob = {}
        self.backoff = {}
        vocab = [g for g in use[1] if g != (BOS,)]
        total = sum(use[1][g] for g in vocab)
        uni = {g[0]: use[1][g] / total for g in vocab}
        self.prob[()] = uni
        for k in range(2, order + 1):
            by_hist = defaultdict(dict)
            for gram, c in use[k].items():
                by_hist[gram[:-1]][gram[-1]] = c
            n1 = sum(1 for c in use[k].values() if c == 1)
            n2 = sum(1 for c in use[k].values() if c == 2)
            d = n1 / (n1 + 2 * n2) if n1 + 2 * n2 else 0.5
            for h, nexts in by_hist.items():
                lower = h[1:]
                if lower not in self.prob and lower != ():
                    continue
                tot = sum(nexts.values())
                gamma = d * len(nexts) / tot
                probs = {w: max(c - d, 0) / tot + gamma * self.p(w, lower) for w, c in nexts.items()}
                self.prob[h] = probs
        for h, probs in self.prob.items():
            if h == ():
                continue
            lower = h[1:]
            num = 1.0 - sum(probs.values())
            den = 1.0 - sum(self.p(w, lower) for w in probs)
            self.backoff[h] = max(num, 1e-12) / max(den, 1e-12)

    def prob_backoff(self, w, h):
        weight = 1.0
        while True:
            probs = self.prob.get(h)
            if probs is not None and w in probs:
                return weight * probs[w]
            if h == ():
                return 1e-12
            weight *= self.backoff.get(h, 1.0)
            h = h[1:]

    # Inside the estimation every lower history that is reached holds the graphone explicitly.
    p = prob_backoff


# ---- the transducer ----------------------------------------------------------------------------------

def letter_text(letters: str) -> str:
    return "|".join(letters)


def phone_text(phones) -> str:
    index = {p: i for i, p in enumerate(PHONES)}
    return "|".join(str(index[p]) for p in phones)


def cost(p: float) -> int:
    return min(MAX_COST, max(0, round(-math.log(max(p, 1e-300)) * COST_SCALE)))


def compile_fst(model: NGram):
    """Letter symbols, phone symbols, states (lists of (input, output, cost, dest)) and final costs."""
    letters, phones = ["<eps>"], ["<eps>", "<r1>", "<r2>"]
    lid, pid = {}, {}

    def lsym(t):
        if t not in lid:
            lid[t] = len(letters)
            letters.append(t)
        return lid[t]

    def psym(t):
        if not t:
            return 0
        if t not in pid:
            pid[t] = len(phones)
            phones.append(t)
        return pid[t]

    hists = sorted(model.prob.keys(), key=lambda h: (len(h), str(h)))
    start = (BOS,)
    order = [start] + [h for h in hists if h != start]
    state = {h: i for i, h in enumerate(order)}

    def dest(h):
        while h not in state:
            h = h[1:]
        return state[h]

    arcs = []
    finals = {}
    for h in order:
        out = []
        for w, p in model.prob.get(h, {}).items():
            if w == EOS:
                continue
            nh = (h + (w,))[-(model.order - 1):] if model.order > 1 else ()
            out.append((lsym(letter_text(w[0])), psym(phone_text(w[1])), cost(p), dest(nh)))
        if h != ():
            out.append((0, 0, cost(model.backoff.get(h, 1.0)), dest(h[1:])))
        out.sort(key=lambda a: (a[0], a[1]))
        arcs.append(out)
        finals[state[h]] = cost(model.prob_backoff(EOS, h))
    return letters, phones, arcs, finals


def _section(data: bytes) -> bytes:
    head = bytearray(128)
    struct.pack_into("<HH", head, 0, 1, 128)
    struct.pack_into("<Q", head, 96, len(data))
    return bytes(head) + data


def model_block(letters, phones, arcs, finals) -> bytes:
    """The model payload: letter symbols, phone symbols, states and final states, each with a header."""
    if len(letters) > 1023 or len(phones) > 1023 or len(arcs) >= 1 << 20:
        raise ValueError("the model exceeds the transducer's label or state range")
    syms = lambda table: b"".join(t.encode() + b"\0" for t in table)
    states = bytearray()
    for out in arcs:
        states += struct.pack("<i", len(out))
        for i, o, c, d in out:
            states += struct.pack("<Q", c | d << 24 | i << 44 | o << 54)
    fin = b"".join(struct.pack("<ii", s, c) for s, c in sorted(finals.items()))
    return _section(syms(letters)) + _section(syms(phones)) + _section(bytes(states)) + _section(fin)


def decode(word, letters, phones, arcs, finals):
    """The cheapest phone string of a word through the transducer (the device's search, in Python)."""
    lid = {t: i for i, t in enumerate(letters)}
    n = len(word)
    best = [dict() for _ in range(n + 1)]
    best[0][0] = (0, None)
    for i in range(n + 1):
        # Back-off arcs first, in order of falling history length (they lead to shorter histories).
        layer = best[i]
        pending = sorted(layer, key=lambda s: -s)
        seen = set()
        while pending:
            s = pending.pop(0)
            if s in seen:
                continue
            seen.add(s)
            c0 = layer[s][0]
            for li, po, c, d in arcs[s]:
                if li == 0:
                    if d not in layer or c0 + c < layer[d][0]:
                        layer[d] = (c0 + c, (i, s, 0))
                        pending.append(d)
        for s, (c0, _) in list(layer.items()):
            for li, po, c, d in arcs[s]:
                if li == 0:
                    continue
                k = len(letters[li].split("|"))
                if word[i:i + k] != letters[li].replace("|", ""):
                    continue
                nxt = best[i + k]
                if d not in nxt or c0 + c < nxt[d][0]:
                    nxt[d] = (c0 + c, (i, s, po))
    end = [(c + finals.get(s, MAX_COST), s) for s, (c, _) in best[n].items() if s in finals]
    if not end:
        return None
    _, s = min(end)
    out, i = [], n
    while best[i][s][1] is not None:
        pi, ps, po = best[i][s][1]
        if po >= 3:
            out.append(phones[po])
        i, s = pi, ps
    ids = [int(t) for grp in reversed(out) for t in grp.split("|") if t]
    return [PHONES[k] for k in ids]


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


def phone_error_rate(hyps, refs):
    """Edits against the closest reference pronunciation, over the phones of that reference."""
    errors = phones = 0
    for word, hyp in hyps.items():
        best = min(refs[word], key=lambda r: (edit_distance(hyp or [], r), len(r)))
        errors += edit_distance(hyp or [], best)
        phones += len(best)
    return errors / max(phones, 1)


def train(words, order=3, prune=0, em_words=8000, iterations=5, log=print):
    pairs = [(w, p) for w, ps in sorted(words.items()) for p in ps]
    step = max(1, len(pairs) // em_words)
    prob = align(pairs[::step], iterations, log)
    seqs = []
    for w, p in pairs:
        cut = viterbi(w, p, prob)
        if cut is not None:
            seqs.append([(a, b) for a, b in cut])
    log(f"{len(seqs)} of {len(pairs)} pronunciations aligned")
    model = NGram(seqs, order=order, prune=prune)
    log(f"{len(model.prob)} histories, {sum(len(v) for v in model.prob.values())} n-grams")
    return compile_fst(model)
