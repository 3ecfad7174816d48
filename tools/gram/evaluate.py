"""Custom wake words from text, through the library's exports: the grapheme-to-phoneme model's phone error
rate on words held out of its training and of the grammar, the grammar's size and load time, the codes of
refused requests, and, with the sample acoustic model, how often real recordings of a phrase that the
model never heard ("smart mirror"), by speakers held out of training, wake it at the default threshold
against false wake-ups an hour (in quiet, and on microphone 0 in a room of tools.room 1.5 m from the ring at
RT60 0.35 s, 10 dB above a point noise, the false wake-ups from the other speech in the same rooms), and
whether an invented name (spoken by espeak-ng voices: there are no
recordings of one) wakes. Beside the default threshold it prints the phrase's curve: the same recordings
with the threshold given in the text as its "nCM" setting, so that each point is a real run of the library.
"""
import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

GRAMMAR = "resources/sample/gram.bin"
PACKAGE = "resources/sample/wake.pkg"
PHRASE = "smart mirror"
INVENTED = "kelvaro"
GOAL_PER, GOAL_RECALL, GOAL_FALSE_PER_HOUR = 0.15, 0.80, 1.0
CURVE = (600, 700, 800, 850, 900, 950, 1000, 1050, 1100, 1200)


def add_arguments(group):
    group.add_argument("--grammar", default=GRAMMAR, help="grammar resource (default: the sample)")
    group.add_argument("--custom-package", default=PACKAGE, help="acoustic model package for the wake-up part")
    group.add_argument("--custom-limit", type=int, default=0, help="at most this many clips of each kind (0: all)")
    group.add_argument("--custom-thresholds", default=",".join(map(str, CURVE)),
                       help="thresholds of the phrase's curve, each given with the text (empty: no curve)")


EVENT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                         ctypes.c_void_p)


class Library:
    def __init__(self, build):
        self.lib = ctypes.CDLL(os.path.join(build, "libqel_vuv6_vivara.so"))
        L = self.lib
        L.KOBNewModern.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_char_p, EVENT,
                                   ctypes.c_void_p]
        L.KOBGenerKeyword.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_int)]
        L.KOBAddKeywordRes.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        L.KOBAudioWrite.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
        L.KOBDestroy.argtypes = [ctypes.c_void_p]
        L.KOBSetShowLog(5)
        self.events = []
        self.callback = EVENT(self._on_event)

    def _on_event(self, kind, data, length, extra, extra_length, user):
        if kind == 100 and data:
            self.events.append(json.loads(ctypes.string_at(data, length).decode("utf-8", "replace")))
        return 0

    def new(self, config):
        handle = ctypes.c_void_p()
        ret = self.lib.KOBNewModern(ctypes.byref(handle), config.encode(), b"", self.callback, None)
        return ret, handle

    def gener(self, handle, text, room=65536):
        out = ctypes.create_string_buffer(room)
        n = ctypes.c_int(room)
        raw = text.encode()
        ret = self.lib.KOBGenerKeyword(handle, raw, len(raw), out, ctypes.byref(n))
        return ret, out.raw[:n.value] if ret == 0 else b""

    def write(self, handle, pcm, block=512):
        pcm = np.ascontiguousarray(np.concatenate([pcm, np.zeros((-len(pcm)) % block, np.int16)]), dtype="<i2")
        for start in range(0, len(pcm), block):
            ret = self.lib.KOBAudioWrite(handle, pcm[start:start + block].ctypes.data, 2 * block)
            if ret != 0:
                raise RuntimeError(f"KOBAudioWrite failed with {ret}")


def generator_config(grammar, extra=""):
    return (f"[qel_demo_cfg]\nlog_level = 5\n[kob]\nkob_enable = 0\ninput_audio_unit = 2\n[zuv]\ngener_keyword_enable = 1\n"
            f"gram_path = {os.path.abspath(grammar)}\n{extra}")


def keyword_states(resource):
    """The state lists of a saved keyword resource (its substituted text, then its digest)."""
    from tools.zres import codec
    text = codec.unsubstitute(resource[:-32]).decode("utf-8", "replace")
    return [[int(x) for x in line.split(",")[0].split() if int(x) >= 0] for line in text.splitlines() if line]


def phones_of(states):
    from tools.train_kws.lexicon import PHONES
    from tools.train_kws.states import STATES_PER_PHONE
    return [PHONES[s // STATES_PER_PHONE] for s in states[::STATES_PER_PHONE] if s < len(PHONES) * STATES_PER_PHONE]


def grapheme_to_phoneme(lib, grammar):
    from tools.gram import g2p
    _, held_out = g2p.split(g2p.read_dictionary())
    ret, h = lib.new(generator_config(grammar))
    if ret != 0:
        print(f"KOBNewModern with the generator failed with {ret}")
        return 1
    hyps, refused = {}, 0
    try:
        for word in sorted(held_out):
            r, res = lib.gener(h, word)
            if r != 0:
                refused += 1
                hyps[word] = []
                continue
            hyps[word] = phones_of(keyword_states(res)[0])
    finally:
        lib.lib.KOBDestroy(h)
    per = g2p.phone_error_rate(hyps, held_out)
    exact = sum(min(g2p.edit_distance(hyps[w], r) for r in held_out[w]) == 0 for w in hyps)
    print(f"grapheme-to-phoneme, {len(held_out)} words held out of training and of the grammar, through "
          f"KOBGenerKeyword: phone error rate {100 * per:.1f}% (goal under {100 * GOAL_PER:.0f}%), "
          f"{100 * exact / len(hyps):.1f}% of words exact, {refused} refused")
    return 0 if per < GOAL_PER else 1


def size_and_load(lib, grammar):
    best = None
    for _ in range(5):
        t = time.perf_counter()
        ret, h = lib.new(generator_config(grammar))
        dt = time.perf_counter() - t
        if ret != 0:
            print(f"KOBNewModern with the generator failed with {ret}")
            return 1
        lib.lib.KOBDestroy(h)
        best = dt if best is None else min(best, dt)
    print(f"grammar {os.path.getsize(grammar) / 1e6:.2f} MB; KOBNewModern with only the generator (engine start "
          f"and grammar load) {1000 * best:.0f} ms, best of 5 (goal: load under 200 ms)")
    return 0


def refusals(lib, grammar, handle=None):
    """The codes of requests that must be refused; each must leave the instance working."""
    own = handle is None
    if own:
        _, handle = lib.new(generator_config(grammar))
    cases = [("empty text", "", 65536), ("commas only", " , ,", 65536), ("over-long text", "a" * 200, 65536),
             ("unpronounceable text", "!?#", 65536), ("digits in English", "r2d2", 65536),
             ("short buffer", PHRASE, 40)]
    codes = {}
    for what, text, room in cases:
        codes[what] = lib.gener(handle, text, room)[0]
    if own:
        lib.lib.KOBDestroy(handle)
    with tempfile.TemporaryDirectory() as tmp:
        bad = os.path.join(tmp, "gram.bin")
        shutil.copy(grammar, bad)
        with open(bad, "r+b") as f:
            f.seek(os.path.getsize(bad) // 2)
            b = f.read(1)
            f.seek(-1, 1)
            f.write(bytes([b[0] ^ 0x55]))
        ret, h = lib.new(generator_config(bad))
        if ret == 0:
            lib.lib.KOBDestroy(h)
        codes["damaged grammar (KOBNewModern)"] = ret
    print("refused requests: " + ", ".join(f"{k} {v}" for k, v in codes.items()))
    return 0 if all(v != 0 for v in codes.values()) else 1


def espeak(text, voice, speed):
    from scipy.io import wavfile
    from scipy.signal import resample_poly
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "v.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", path, text], check=True,
                       stdout=subprocess.DEVNULL)
        rate, x = wavfile.read(path)
    y = resample_poly(x.astype(np.float64), 16000, rate)
    return np.clip(y * 0.6, -32768, 32767).astype(np.int16)


SLACK_S = 0.5  # a wake-up counts for a clip when it starts within the clip or this near it


def read_index(speech):
    with open(os.path.join(speech, "index.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


def clip(speech, cache, row):
    from scipy.io import wavfile
    from tools.train_kws import corpus
    dst = os.path.join(cache, os.path.splitext(row["file"])[0] + ".wav")
    _, x = wavfile.read(corpus.decode(os.path.join(speech, row["file"]), dst))
    return x if x.ndim == 1 else x[:, 0]


def stream(clips, seed):
    """The clips joined with a second of faint noise between them; their (start, end) in seconds."""
    rng = np.random.default_rng(seed)
    parts, spans, at = [], [], 0
    for x in clips:
        gap = rng.normal(0, 3, 16000).astype(np.int16)
        parts += [gap, x.astype(np.int16)]
        at += len(gap)
        spans.append((at / 16000, (at + len(x)) / 16000))
        at += len(x)
    parts.append(np.zeros(16000, np.int16))
    return np.concatenate(parts), spans


def room_stream(clips, seed):
    """Microphone 0 of the clips each from a new angle 1.5 m away at RT60 0.35 s, 10 dB above a point noise
    (the scenes of tools.front_wake); 16-bit audio and the clips' (start, end) in seconds."""
    from tools import front_wake
    _, mic0, spans, _ = front_wake.scenes(clips, None, np.random.default_rng(seed), "noise")
    return np.round(mic0).astype(np.int16), spans


def wake_config(package, grammar):
    """One wake-up channel straight from 16-bit mono audio, with the keyword generator."""
    config = (f"[qel_demo_cfg]\nlog_level = 5\n[kob]\nkob_enable = 0\ninput_audio_unit = 2\n[zuv]\nzuv_enable = 1\nzuv_num = 1\n"
              f"res_path = {os.path.abspath(package)}\ngener_keyword_enable = 1\n"
              f"gram_path = {os.path.abspath(grammar)}\n")
    zuv_cfg = os.path.join(os.path.dirname(package), "zuv.cfg")  # the model's engine settings, if any
    if os.path.exists(zuv_cfg):
        config += f"zuv_cfg = {os.path.abspath(zuv_cfg)}\n"
    return config


def run_word(lib, package, grammar, pcm, spans, text, bad_requests=False, add=True):
    """Wake-ups of the keyword added by text over one stream: (clips woken, wake-ups, all events)."""
    word = text.split(";")[0]  # the name that the wake-ups report
    lib.events = []
    ret, h = lib.new(wake_config(package, grammar))
    if ret != 0:
        raise RuntimeError(f"KOBNewModern failed with {ret}")
    try:
        r, res = lib.gener(h, text) if add else (0, b"")
        if add and (r != 0 or lib.lib.KOBAddKeywordRes(h, res, len(res)) != 0):
            raise RuntimeError(f"\"{text}\" was not added ({r})")
        if bad_requests:
            refusals(lib, grammar, h)
        lib.write(h, pcm)
    finally:
        lib.lib.KOBDestroy(h)
    events = [(e.get("zuv", e).get("keyword", ""), int(e.get("zuv", e)["start_ms"]) / 1000.0) for e in lib.events]
    times = [t for k, t in events if k == word]
    woke = sum(any(s - SLACK_S <= t <= e + SLACK_S for t in times) for s, e in spans)
    return woke, len(times), events


def curve_point(job):
    build, package, grammar, threshold, pos, spans, neg = job
    lib = Library(build)
    text = f"{PHRASE};nCM:{threshold}"
    woke, _, _ = run_word(lib, package, grammar, pos, spans, text)
    _, false, _ = run_word(lib, package, grammar, neg, [], text)
    return threshold, woke, false


def curve(args, package, grammar, pos, neg, hours):
    """The phrase's wake rate against false wake-ups an hour at each threshold of --custom-thresholds."""
    thresholds = [int(t) for t in args.custom_thresholds.split(",") if t.strip()]
    if not thresholds:
        return
    pos_pcm, spans = stream(pos, 1)
    neg_pcm, _ = stream(neg, 2)
    jobs = [(args.build, package, grammar, t, pos_pcm, spans, neg_pcm) for t in thresholds]
    with ProcessPoolExecutor(getattr(args, "workers", 4)) as pool:
        rows = list(pool.map(curve_point, jobs))
    print(f"\"{PHRASE}\" by text with its threshold given in the text (\"{PHRASE};nCM:T\"), the same recordings:")
    print("| threshold | wake rate | false wake-ups | per hour |\n|---|---|---|---|")
    for t, woke, false in rows:
        print(f"| {t} | {100 * woke / max(len(pos), 1):.1f}% | {false} | {false / max(hours, 1e-9):.2f} |")


def wake(args, lib, grammar):
    package = args.custom_package
    if not args.speech:
        print(f"no --speech folder: \"{PHRASE}\" is measured on recordings, skipped")
        return 0
    if not os.path.exists(package):
        print(f"{package} is missing: the wake-up part is not measured")
        return 0
    from tools.train_kws import corpus
    rows = read_index(args.speech)
    held_out = lambda g: corpus.split_of(g, getattr(corpus, "EVAL_PERCENT", 20), getattr(corpus, "DEV_PERCENT", 20))
    # Only the held-out speakers: the model trained on the other speakers' speech, and the trainer chooses
    # among its checkpoints on the dev groups' recordings of the phrase.
    pos_rows = [r for r in rows if r["text"].strip().lower() == PHRASE and held_out(r["group"]) == "eval"]
    neg_rows = [r for r in rows if held_out(r["group"]) == "eval" and PHRASE not in r["text"].lower()
                and "computer" not in r["text"].lower()]
    if args.custom_limit:
        pos_rows, neg_rows = pos_rows[:args.custom_limit], neg_rows[:args.custom_limit]
    cache = os.path.join(args.build, "evaluate", "wav")
    pos = [clip(args.speech, cache, r) for r in pos_rows]
    neg = [clip(args.speech, cache, r) for r in neg_rows]
    invented = [espeak(INVENTED, v, s) for v in ("en-us", "en-gb", "en-gb-scotland", "en-us+f2", "en-gb+f3")
                for s in (130, 160)]
    hours = sum(len(x) for x in neg) / 16000 / 3600

    def run(clips, seed, word, bad_requests=False, add=True):
        pcm, spans = stream(clips, seed)
        return run_word(lib, package, grammar, pcm, spans, word, bad_requests=bad_requests, add=add)

    hit, _, _ = run(pos, 1, PHRASE, bad_requests=True)
    _, false, _ = run(neg, 2, PHRASE)
    recall = hit / max(len(pos), 1)
    print(f"\"{PHRASE}\" added by text, default threshold, {len(pos)} real recordings of held-out speakers (a "
          f"phrase the model never heard): {100 * recall:.1f}% wake under the text given; {false} false wake-ups in "
          f"{hours:.2f} h of held-out speakers' other speech ({false / max(hours, 1e-9):.2f} an hour); the wake-ups came after "
          f"the refused requests above; goal {100 * GOAL_RECALL:.0f}% at {GOAL_FALSE_PER_HOUR:g} an hour")
    curve(args, package, grammar, pos, neg, hours)
    pcm, spans = room_stream(pos, 5)
    room_hit, _, _ = run_word(lib, package, grammar, pcm, spans, PHRASE)
    pcm, _ = room_stream(neg, 6)
    _, room_false, _ = run_word(lib, package, grammar, pcm, [], PHRASE)
    print(f"the same in rooms (microphone 0, 1.5 m, RT60 0.35 s, 10 dB above a point noise): "
          f"{100 * room_hit / max(len(pos), 1):.1f}% wake, {room_false} false wake-ups "
          f"({room_false / max(hours, 1e-9):.2f} an hour)")
    # The package's own word goes on waking after refused requests as before them.
    own = [clip(args.speech, cache, r) for r in rows if r["text"].strip().lower() == "computer"
           and held_out(r["group"]) == "eval"]
    before, _, _ = run(own, 4, "computer", add=False)
    after, _, _ = run(own, 4, "computer", bad_requests=True, add=False)
    print(f"the sample word \"computer\", {len(own)} held-out recordings: {before} wake without requests, {after} "
          f"after the refused requests")
    inv, _, _ = run(invented, 3, INVENTED)
    print(f"invented name \"{INVENTED}\" (spelt by the grapheme-to-phoneme model): {inv} of {len(invented)} "
          f"espeak-ng renderings wake")
    return 0 if recall >= GOAL_RECALL and false / max(hours, 1e-9) <= GOAL_FALSE_PER_HOUR else 1


def run(args):
    grammar = args.grammar
    if not os.path.exists(grammar):
        print(f"{grammar} is missing: python3 -m tools.gram build {grammar}")
        return 1
    lib = Library(args.build)
    status = size_and_load(lib, grammar)
    status |= grapheme_to_phoneme(lib, grammar)
    status |= refusals(lib, grammar)
    status |= wake(args, lib, grammar)
    return status
