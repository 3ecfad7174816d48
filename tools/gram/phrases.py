"""Phrases that no recording here holds, added by text: synthetic renderings of each phrase against other
speech, through the library's exports at the default threshold, in quiet on one channel, for one or more
packages in the same run.

    /usr/bin/python3 -m tools.gram.phrases --speech SPEECH_DIR --packages A.pkg,B.pkg [--split dev]

Each phrase is rendered by espeak-ng and flite in several voices and rates. The voices fall into two sets:
"dev" renderings, on which offsets may be placed, and "eval" renderings, of other espeak-ng voices and
variants and other flite voices and rates, which are only measured. False wake-ups come from the other
recordings of the same split's groups (tools.eval_wake's negatives: the held-out groups for "eval", the
calibration groups for "dev"). The renderings run at the four block phases of tools.eval_wake and a
rendering counts as the share of them that wake; each phrase is a keyword of its own, added by text alone.

The keyword trainer's corpus speaks with synthetic voices too (tools.train_kws.corpus), some of them those of
the renderings: a rate on those is a claim about voices the model has heard, so each phrase's rate is given
again on the renderings whose voice the corpus never uses.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from tqdm import tqdm

from tools import eval_wake
from tools.gram import evaluate
from tools.train_kws import corpus

PHRASES = ("jarvis", "view glass")
# (espeak-ng voices, variants, speeds; flite voices, duration stretches) of each set of renderings
VOICES = {
    "dev": (("en-029", "en-gb-x-gbclan", "en-us-nyc"), ("", "+f2", "+m3"), (140, 175), ("awb", "slt"), (0.9, 1.2)),
    "eval": (("en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp"), ("", "+f3", "+m2"), (130, 160), ("kal16", "rms"),
             (1.0, 1.3)),
}
PEAK = 0.5 * 32768


def trained_voice(name):
    """Whether the keyword trainer's corpus speaks with the voice of the rendering of this name (an espeak-ng
    voice with its variant, a flite voice; rates and pitches aside)."""
    tool, voice = name.split()[:2]
    if tool == "flite":
        return voice in corpus.FLITE_VOICES
    base, plus, variant = voice.partition("+")
    return base in corpus.ESPEAK_VOICES and plus + variant in corpus.ESPEAK_VARIANTS


def _resampled(path):
    from scipy.io import wavfile
    from scipy.signal import resample_poly
    rate, x = wavfile.read(path)
    y = resample_poly(x.astype(np.float64), 16000, rate) if rate != 16000 else x.astype(np.float64)
    return np.round(y * PEAK / max(np.abs(y).max(), 1.0)).astype(np.int16)


def render(text, split):
    """The phrase in every voice and rate of one set: [(name, 16 kHz 16-bit audio)]."""
    voices, variants, speeds, flites, stretches = VOICES[split]
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "r.wav")
        for v in voices:
            for var in variants:
                for s in speeds:
                    subprocess.run(["espeak-ng", "-v", v + var, "-s", str(s), "-w", path, text], check=True,
                                   stdout=subprocess.DEVNULL)
                    out.append((f"espeak-ng {v}{var} {s}", _resampled(path)))
        for v in flites:
            for st in stretches:
                subprocess.run(["flite", "-voice", v, "--setf", f"duration_stretch={st}", "-t", text, "-o", path],
                               check=True, stdout=subprocess.DEVNULL)
                out.append((f"flite {v} {st}", _resampled(path)))
    return out


def _run(job):
    """(package, phrase, kind, woke per clip or None, wake-ups) of one stream."""
    build, package, phrase, kind, pcm, spans = job
    lib = evaluate.Library(build)
    if kind == "negatives":
        from tools.wake_negatives import wake_ups
        _, _, events = evaluate.run_word(lib, package, evaluate.GRAMMAR, pcm, [], phrase)
        return package, phrase, kind, None, wake_ups([t for w, t in events if w == phrase])
    woke = np.zeros(len(spans))
    for k in eval_wake.PHASES:
        lead = k * eval_wake.FRAME
        padded = np.concatenate([np.zeros(lead, np.int16), pcm])
        moved = [(s + lead / 16000, e + lead / 16000) for s, e in spans]
        _, _, events = evaluate.run_word(lib, package, evaluate.GRAMMAR, padded, moved, phrase)
        times = [t for w, t in events if w == phrase]
        woke += [any(s - evaluate.SLACK_S <= t <= e + evaluate.SLACK_S for t in times) for s, e in moved]
    return package, phrase, kind, woke / len(eval_wake.PHASES), None


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m tools.gram.phrases", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("--speech", required=True, help="folder of recordings with index.tsv")
    p.add_argument("--packages", default=eval_wake.SAMPLE, help="comma-separated wake-up packages")
    p.add_argument("--phrases", default=",".join(PHRASES))
    p.add_argument("--split", choices=("dev", "eval"), default="eval")
    p.add_argument("--per-rendering", action="store_true", help="print which renderings wake")
    p.add_argument("--workers", type=int, default=2)
    a = p.parse_args(argv)
    packages = [x for x in a.packages.split(",") if x]
    phrases = [x for x in a.phrases.split(",") if x]
    rows = eval_wake.read_index(a.speech)
    held = [r["file"] for r in rows if any(f in r["text"].lower() for f in phrases)]
    if held:  # then the phrase is no longer unheard: its recordings are measured by tools.gram.evaluate
        print(f"{len(held)} recordings hold a phrase (such as {held[0]}); choose others", file=sys.stderr)
        return 1
    _, neg_rows = eval_wake.split_clips(rows, a.split)
    cache = os.path.join(a.build, "evaluate", "wav")
    neg = [eval_wake.decode(a.speech, cache, r) for r in neg_rows]
    hours = sum(len(x) for x in neg) / 16000 / 3600
    neg_pcm, _ = eval_wake.stream(neg, 2)
    jobs, names = [], {}
    for phrase in phrases:
        clips = render(phrase, a.split)
        names[phrase] = [n for n, _ in clips]
        pcm, spans = eval_wake.stream([x for _, x in clips], 1)
        for package in packages:
            jobs.append((a.build, package, phrase, "renderings", pcm, spans))
            jobs.append((a.build, package, phrase, "negatives", neg_pcm, []))
    with ProcessPoolExecutor(a.workers) as pool:
        results = list(tqdm(pool.map(_run, jobs), total=len(jobs), desc="runs", file=sys.stderr))
    woke = {(pk, ph): w for pk, ph, kind, w, _ in results if kind == "renderings"}
    false = {(pk, ph): f for pk, ph, kind, _, f in results if kind == "negatives"}
    print(f"{a.split} renderings, default threshold, quiet, one channel; false wake-ups in {hours:.2f} h of the "
          f"{a.split} groups' other recordings")
    print("| package | phrase | renderings | woke | false wake-ups | per hour | renderings of untrained voices | woke |\n"
          "|---|---|---|---|---|---|---|---|")
    for package in packages:
        for phrase in phrases:
            w = woke[package, phrase]
            unheard = np.array([not trained_voice(n) for n in names[phrase]])
            rate = f"{100 * w[unheard].mean():.1f}%" if unheard.any() else "-"
            print(f"| {package} | {phrase} | {len(w)} | {100 * w.mean():.1f}% | {false[package, phrase]} | "
                  f"{false[package, phrase] / hours:.2f} | {unheard.sum()} | {rate} |")
            if a.per_rendering:
                print("  " + ", ".join(f"{n}: {x:.2f}" for n, x in zip(names[phrase], w) if x > 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
