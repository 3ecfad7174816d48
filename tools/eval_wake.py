"""The sample wake word on held-out speakers: how many real "computer" recordings wake the library, against
how many false wake-ups an hour of other speech gives, on one channel ("kob_enable" 0, "zuv_num" 1).

Positive clips are the held-out groups' "computer" recordings, negatives the held-out groups' other
recordings (sentences that contain "computer" are left out). Groups are split as the keyword trainer
splits them. Clips are joined into one stream each, with a second of quiet between them; a wake-up
counts for a positive clip when it falls within the clip (half a second of slack either side), and every
wake-up in the negative stream is a false one. The acoustic model scores blocks of 8 frames and a clip's
scores depend on where it falls in them, so the positive stream runs at four block phases (PHASES: the
stream delayed by 0, 2, 4 and 6 frames) and a clip counts as the share of them that wake; the negative
stream, an hour of clips at every phase, runs once. The keyword threshold is swept by writing the keyword
with each threshold; each point is a real run. --calibrate measures the trainer's dev groups (never trained
on) instead and prints the score offset that puts the operating point at the default threshold of 1000.
"""
import ctypes
import json
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
from scipy.io import wavfile

RATE = 16000
BLOCK = 512
SAMPLE = "resources/sample/wake.pkg"
SAMPLE_ENGINE_CFG = "resources/sample/zuv.cfg"
KEYWORD = "computer"
THRESHOLDS = (700, 800, 850, 900, 925, 950, 975, 1000, 1025, 1050, 1075, 1100, 1150, 1200, 1300)
GOAL_RECALL, GOAL_FALSE_PER_HOUR = 0.95, 1.0
GAP_S = 1.0
SLACK_S = 0.5
FRAME = 160
PHASES = (0, 2, 4, 6)


def add_arguments(group):
    group.add_argument("--package", default=SAMPLE, help="wake-up resource package (default: the sample)")
    group.add_argument("--engine-cfg", default=SAMPLE_ENGINE_CFG, help="the wake-up engine's settings file")
    group.add_argument("--calibrate", action="store_true", help="measure the trainer's dev groups and print the calibration offset")
    group.add_argument("--plot", help="PNG of misses against false wake-ups (default: BUILD/evaluate/wake.png)")
    group.add_argument("--workers", type=int, default=4, help="parallel runs of the library")
    group.add_argument("--limit", type=int, default=0, help="at most this many clips of each kind (0: all)")
    group.add_argument("--thresholds", help="comma-separated keyword thresholds to run (default: "
                       + ",".join(map(str, THRESHOLDS)) + ")")


# ---- the library ----

LOG_SINK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int)
EVENT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                         ctypes.c_void_p)


def product_config(package, engine_cfg=SAMPLE_ENGINE_CFG):
    """One wake-up channel straight from 16-bit mono audio, no front engine."""
    return ("[kob]\nkob_enable = 0\ninput_audio_unit = 2\n[zuv]\nzuv_enable = 1\nzuv_num = 1\n"
            f"res_path = {os.path.abspath(package)}\nzuv_cfg = {os.path.abspath(engine_cfg)}\n")


class Library:
    def __init__(self, build):
        path = os.path.join(build, "libqel_vuv6_vivara.so")
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: build the library first")
        self.lib = ctypes.CDLL(path)
        self.lib.KOBNewModern.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_char_p, EVENT,
                                          ctypes.c_void_p]
        self.lib.KOBAudioWrite.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
        self.lib.KOBDestroy.argtypes = [ctypes.c_void_p]
        self._sink = LOG_SINK(lambda text, length: None)  # the library's log is not needed here
        self.lib.ResLogCB(self._sink)
        self.lib.KOBSetShowLog(4)

    def wakeups(self, config, pcm):
        """The wake-up events (parsed JSON) of one run over 16-bit mono PCM."""
        events = []

        def on_event(kind, data, length, extra, extra_length, user):
            if kind == 100 and data:
                events.append(json.loads(ctypes.string_at(data, length).decode("utf-8", "replace")))
            return 0

        callback = EVENT(on_event)
        handle = ctypes.c_void_p()
        ret = self.lib.KOBNewModern(ctypes.byref(handle), config.encode(), b"", callback, None)
        if ret != 0:
            raise RuntimeError(f"KOBNewModern failed with {ret}")
        try:
            pcm = np.ascontiguousarray(pcm, dtype="<i2")
            pcm = np.concatenate([pcm, np.zeros((-len(pcm)) % BLOCK, dtype="<i2")])
            for start in range(0, len(pcm), BLOCK):
                block = pcm[start:start + BLOCK]
                ret = self.lib.KOBAudioWrite(handle, block.ctypes.data, 2 * BLOCK)
                if ret != 0:
                    raise RuntimeError(f"KOBAudioWrite failed with {ret}")
        finally:
            self.lib.KOBDestroy(handle)
        return events


# ---- the recordings ----

def read_index(speech):
    with open(os.path.join(speech, "index.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


def split_clips(rows, split):
    """(positives, negatives) of the trainer's split ("eval": held-out groups, "dev": the calibration groups)."""
    from tools.train_kws import corpus
    pos, neg = [], []
    for r in rows:
        text = r["text"].strip().lower()
        if text in corpus.EXCLUDED_PHRASES:
            continue
        if corpus.split_of(r["group"], corpus.EVAL_PERCENT, corpus.DEV_PERCENT) != split:
            continue
        if r["file"].startswith("words/") and text == KEYWORD:
            pos.append(r)
        elif KEYWORD not in text:
            neg.append(r)
    return pos, neg


def decode(speech, cache, row):
    dst = os.path.join(cache, os.path.splitext(row["file"])[0] + ".wav")
    if not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        subprocess.run(["opusdec", "--quiet", "--rate", "16000", os.path.join(speech, row["file"]), dst],
                       check=True)
    rate, x = wavfile.read(dst)
    return x if x.ndim == 1 else x[:, 0]


def quiet(rng, samples=int(GAP_S * RATE)):
    """The quiet put between clips: faint noise, far below any recording's own floor."""
    return rng.normal(0, 3, samples).astype(np.int16)


def stream(clips, seed):
    """The clips joined with quiet between them; their (start, end) in seconds."""
    rng = np.random.default_rng(seed)
    parts, spans, at = [], [], 0
    for x in clips:
        gap = quiet(rng)
        parts += [gap, x.astype(np.int16)]
        at += len(gap)
        spans.append((at / RATE, (at + len(x)) / RATE))
        at += len(x)
    parts.append(np.zeros(int(GAP_S * RATE), dtype=np.int16))
    return np.concatenate(parts), spans


# ---- one threshold ----

def package_threshold(package):
    """The keyword's own threshold ("CM") in a package's keyword resource (1000 when it names none)."""
    import re
    from tools.train_kws import export
    from tools.zres import codec
    with open(package, "rb") as f:
        _, blocks = export.package_blocks(f.read())
    text = b"".join(codec.unsubstitute(b[:-32]) for kind, b in blocks if kind == "ZUV_KEYWORD")
    found = re.search(rb'"CM":(\d+)', text)
    return int(found.group(1)) if found else 1000


def keyword_package(package, threshold, out):
    """The package with its keyword written at another threshold."""
    from tools.train_kws import export
    with open(package, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(export.rekey(data, export.keyword_block(KEYWORD, threshold)))


def run_threshold(job):
    build, package, engine_cfg, threshold, pos_pcm, pos_spans, neg_pcm, tmp = job
    lib = Library(build)
    path = os.path.join(tmp, f"wake_{threshold}.pkg")
    keyword_package(package, threshold, path)
    config = product_config(path, engine_cfg)
    times = lambda events: [int(e.get("zuv", e)["start_ms"]) / 1000.0 for e in events]
    woke = 0
    for k in PHASES:
        lead = k * FRAME / RATE
        hits = times(lib.wakeups(config, np.concatenate([np.zeros(k * FRAME, dtype=np.int16), pos_pcm])))
        woke += sum(any(s + lead - SLACK_S <= t <= e + lead + SLACK_S for t in hits) for s, e in pos_spans)
    false = len(lib.wakeups(config, neg_pcm))
    return threshold, woke / len(PHASES), false


def measure(args, calibrate):
    if not args.speech:
        print("no --speech folder: the wake word is measured on recordings, skipped")
        return None
    if not os.path.exists(args.package):
        print(f"{args.package} is missing: nothing to measure")
        return None
    cache = os.path.join(args.build, "evaluate", "wav")
    pos_rows, neg_rows = split_clips(read_index(args.speech), "dev" if calibrate else "eval")
    if args.limit:
        pos_rows, neg_rows = pos_rows[:args.limit], neg_rows[:args.limit]
    with ThreadPoolExecutor(args.workers) as pool:
        pos = list(pool.map(lambda r: decode(args.speech, cache, r), pos_rows))
        neg = list(pool.map(lambda r: decode(args.speech, cache, r), neg_rows))
    pos_pcm, pos_spans = stream(pos, 1)
    neg_pcm, _ = stream(neg, 2)
    hours = sum(len(x) for x in neg) / RATE / 3600.0
    groups = len({r["group"] for r in pos_rows + neg_rows})
    with tempfile.TemporaryDirectory() as tmp:
        thresholds = [int(t) for t in args.thresholds.split(",")] if args.thresholds else THRESHOLDS
        jobs = [(args.build, args.package, args.engine_cfg, t, pos_pcm, pos_spans, neg_pcm, tmp) for t in thresholds]
        with ProcessPoolExecutor(args.workers) as pool:
            rows = sorted(pool.map(run_threshold, jobs))
    return dict(positives=len(pos), negatives=len(neg), hours=hours, groups=groups,
                rows=[dict(threshold=t, recall=w / max(len(pos), 1), false_per_hour=f / hours, false=f)
                      for t, w, f in rows])


def table(result, title):
    lines = [title,
             f"{result['positives']} \"computer\" clips and {result['negatives']} other clips "
             f"({result['hours']:.2f} h) from {result['groups']} groups",
             "| threshold | wake rate | false wake-ups | per hour |", "|---|---|---|---|"]
    for r in result["rows"]:
        lines.append(f"| {r['threshold']} | {100 * r['recall']:.1f}% | {r['false']} | {r['false_per_hour']:.2f} |")
    return "\n".join(lines)


def plot(result, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    rows = result["rows"]
    fig, ax = plt.subplots(figsize=(5, 4))
    ax.plot([r["false_per_hour"] for r in rows], [100 * (1 - r["recall"]) for r in rows], "o-")
    for r in rows:
        ax.annotate(str(r["threshold"]), (r["false_per_hour"], 100 * (1 - r["recall"])), fontsize=7)
    ax.axvline(GOAL_FALSE_PER_HOUR, ls=":", c="grey")
    ax.axhline(100 * (1 - GOAL_RECALL), ls=":", c="grey")
    ax.set_xlabel("false wake-ups per hour")
    ax.set_ylabel("missed \"computer\" recordings (%)")
    ax.set_xscale("symlog", linthresh=1)
    ax.set_xlim(left=0)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=120)
    print(f"plot -> {path}")


def operating_point(rows):
    """The threshold with the highest wake rate at no more than the goal's false wake-ups an hour."""
    fit = [r for r in rows if r["false_per_hour"] <= GOAL_FALSE_PER_HOUR]
    return max(fit, key=lambda r: (r["recall"], r["threshold"]) if fit else None) if fit else None


def run(args):
    if args.calibrate:
        result = measure(args, True)
        if result is None:
            return 0
        print(table(result, "the trainer's dev groups"))
        best = operating_point(result["rows"])
        if best is None:
            print("no threshold keeps within the false wake-up goal")
            return 1
        print(f"operating point {best['threshold']}: score offset {1000 - best['threshold']} "
              f"(export --offset) moves it to 1000")
        return 0
    result = measure(args, False)
    if result is None:
        return 0
    print(table(result, "held-out groups"))
    plot(result, args.plot or os.path.join(args.build, "evaluate", "wake.png"))
    own = package_threshold(args.package)
    at = next((r for r in result["rows"] if r["threshold"] == own), None)
    if at:
        met = at["recall"] >= GOAL_RECALL and at["false_per_hour"] <= GOAL_FALSE_PER_HOUR
        print(f"at the package's threshold {own}: {100 * at['recall']:.1f}% wake, {at['false_per_hour']:.2f} false "
              f"an hour; goal {100 * GOAL_RECALL:.0f}% at {GOAL_FALSE_PER_HOUR:g}: {'met' if met else 'not met'}")
    return 0
