"""The sample keyword's false wake-ups on more hours than the dev groups' plain speech gives, and the
keyword offset that puts the operating point at the default threshold.

    /usr/bin/python3 -m tools.wake_negatives --speech SPEECH_DIR --cache CACHE_DIR --package PACKAGE

The dev groups' other recordings (never trained on, and no held-out speaker) are run through the library
under several conditions, each a real run at every threshold:
- "quiet": one channel, the clips joined with faint quiet, as `tools.evaluate --calibrate` runs them;
- "quiet, 20 dB down": the same stream 20 dB lower (the features are not normalised for level);
- "room": one channel, microphone 0 of the clips each from a new angle 1.5 m away at RT60 0.35 s, 10 dB
  above a point noise (the scenes of tools.front_wake);
- "room, front chain": the same scenes' six microphones through the product configuration (the front
  engine and three wake-up instances);
- "music, front chain": the clips 10 dB below the device's music, through the product configuration;
- "far room, front chain" and "far music, front chain": the same two scenes with the talker 3 m away at
  RT60 0.6 s (the second room of tools.front_wake);
- "music alone, front chain": the device's music with no talker, at two levels.
The music is the same Debian music that the evaluation and the trainer's background use: there is no
other. The dev groups' "computer" recordings, at four block phases in quiet, give the wake rate.

The operating point is the lowest threshold at which the false wake-ups of all conditions together stay
within --target an hour (half the goal of one an hour, for a margin); the offset printed moves it to 1000 (add it to the package's export --offset). Scenes are kept under CACHE_DIR and reused.

    /usr/bin/python3 -m tools.wake_negatives --speech SPEECH_DIR --cache CACHE_DIR --package PACKAGE \
        --phrases 12 --data DATA

places the general phone states the same way: the unheard dev phrases of tools.train_kws.calibrate
become keywords of their own, all in one package (a wake-up of one may briefly hide another's), and
each phrase's operating point is read from the wake-ups outside the recordings that hold it; the offset
printed moves the phrases' median to 1000 (add it to the export's --general-offset).
"""
import argparse
import os
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from tools import eval_wake, front_sim, front_wake

RATE = 16000
THRESHOLDS = (950, 1000, 1050, 1100, 1150, 1200, 1250)
CHUNK_CLIPS = 60  # dev clips a scene (about four minutes)
MUSIC_CHUNK_S = 300.0
MERGE_S = 1.5  # events this close together are one wake-up (early and full results, several beams)
SPEECH_CONDITIONS = ("quiet", "quiet, 20 dB down", "room", "room, front chain", "music, front chain",
                     "far room, front chain", "far music, front chain")
GROUPS = ("quiet", "room", "music", "alone", "far room", "far music")  # the scenes' kinds, in seed order
MUSIC_ALONE = "music alone, front chain"


def wake_ups(times):
    """Distinct wake-ups among the engine's results (start times in seconds): the two results of one
    wake-up, and the instances on several beams that hear it, start together."""
    count, last = 0, None
    for t in sorted(times):
        if last is None or t - last > MERGE_S:
            count += 1
        last = t
    return count


def operating_point(thresholds, false, hours, target):
    """The lowest threshold at which all conditions together give at most target false wake-ups an hour
    (each condition's hour or so is too little to hold it to the goal alone). false[condition][threshold]
    counts, hours[condition]."""
    total = sum(hours.values())
    for t in sorted(thresholds):
        if sum(f[t] for f in false.values()) / total <= target:
            return t
    return None


# ---- scenes ----

def _scene(condition_group, chunk, clips, music_level, cache, build, speech):
    """Eight-channel frames (or None) and the one-channel stream of one chunk, cached as 16-bit audio."""
    path = os.path.join(cache, f"{condition_group}_{chunk}.npz")
    if os.path.exists(path):
        with np.load(path) as z:
            return (z["frames"] if z["frames"].size else None), z["mono"]
    seed = 7100 + 100 * GROUPS.index(condition_group) + chunk
    rng = np.random.default_rng(seed)
    frames = None
    if condition_group == "quiet":
        mono, _ = eval_wake.stream(clips, seed)
    elif condition_group != "alone":
        corpus = front_sim.Corpus(speech, cache, "eval", build=build)
        (distance, rt60), = [r for r in front_wake.ROOMS if (r[0] > 2) == condition_group.startswith("far")]
        frames, mic0, _, _ = front_wake.scenes(clips, corpus, rng, "noise" if condition_group.endswith("room")
                                               else "music", distance=distance, rt60=rt60)
        mono = np.round(mic0)
    else:
        corpus = front_sim.Corpus(speech, cache, "eval", build=build)
        n = int(MUSIC_CHUNK_S * RATE)
        refs, echo = front_wake.music_echo(corpus, rng, n, 0.35)
        echo *= 32768.0 * music_level / np.sqrt(np.mean(np.square(echo[0])))
        floor = rng.standard_normal((6, n)).astype(np.float32) * 3.0
        frames = front_sim.interleave(np.clip(echo + floor, -32768, 32767), refs * 32768.0)
        mono = np.zeros(0)
    frames = None if frames is None else np.round(frames).astype(np.int16)
    mono = np.asarray(mono).astype(np.int16)
    part = path[:-4] + f".{os.getpid()}.part.npz"  # another run on the same cache never reads half a scene
    np.savez(part, frames=frames if frames is not None else np.zeros(0, np.int16), mono=mono)
    os.replace(part, path)
    return frames, mono


def _chain_config(package, engine_cfg):
    with open("resources/sample/product.ini", encoding="utf-8") as f:
        text = f.read()
    return text.replace("resources/sample/wake.pkg", os.path.abspath(package)).replace(
        "resources/sample/zuv.cfg", os.path.abspath(engine_cfg))


def _spans(clips, first_gap, gap):
    """(start, end) in seconds of clips laid one after another, the first after first_gap samples."""
    spans, at = [], first_gap
    for x in clips:
        spans.append((at / RATE, (at + len(x)) / RATE))
        at += len(x) + gap
    return spans


def _run_chunk(job):
    """Per condition of one chunk: {threshold: [(keyword, start s)]}, its hours and its clips' spans."""
    build, speech, packages, engine_cfg, group, chunk, clips, level, cache = job
    frames, mono = _scene(group, chunk, clips, level, cache, build, speech)
    lib = eval_wake.Library(build)
    quiet = int(eval_wake.GAP_S * RATE)
    spans = {"quiet": _spans(clips or [], quiet, quiet),
             "room": _spans(clips or [], int(front_wake.GAP_S * RATE), int(front_wake.GAP_S * RATE))}
    spans["music"] = spans["far room"] = spans["far music"] = spans["room"]
    runs = {"quiet": [("quiet", mono, False), ("quiet, 20 dB down", np.round(mono * 0.1).astype(np.int16), False)],
            "room": [("room", mono, False), ("room, front chain", frames, True)],
            "music": [("music, front chain", frames, True)],
            "far room": [("far room, front chain", frames, True)],
            "far music": [("far music, front chain", frames, True)],
            "alone": [(MUSIC_ALONE, frames, True)]}[group]
    out = {}
    for condition, audio, chain in runs:
        events = {}
        for t, path in packages.items():
            if chain:
                got = front_wake.wakeups(lib, _chain_config(path, engine_cfg), audio.astype(np.float32))
            else:
                got = lib.wakeups(eval_wake.product_config(path, engine_cfg), audio)
            events[t] = [(e.get("zuv", e).get("keyword", ""), int(e.get("zuv", e)["start_ms"]) / 1000.0)
                         for e in got]
        # hours of the clips themselves, as tools.evaluate counts them; music alone is music throughout
        seconds = sum(len(x) for x in clips) / RATE if clips else len(audio) / RATE
        out[condition] = (events, seconds / 3600.0, spans.get(group, []), chunk)
    return out


def _positives(job):
    build, package, engine_cfg, threshold, pcm, spans = job
    lib = eval_wake.Library(build)
    config = eval_wake.product_config(package, engine_cfg)
    woke = 0
    for k in eval_wake.PHASES:
        lead = k * eval_wake.FRAME / RATE
        hits = [int(e.get("zuv", e)["start_ms"]) / 1000.0 for e in
                lib.wakeups(config, np.concatenate([np.zeros(k * eval_wake.FRAME, np.int16), pcm]))]
        woke += sum(any(s + lead - eval_wake.SLACK_S <= t <= e + lead + eval_wake.SLACK_S for t in hits)
                    for s, e in spans)
    return threshold, woke / len(eval_wake.PHASES) / len(spans)


def phrase_package(package, phrases, threshold, out):
    """The package with every phrase a keyword of its own (general phone states) at threshold."""
    from tools.train_kws import export
    from tools.train_kws.lexicon import Lexicon
    from tools.train_kws.states import SILENCE_STATE
    from tools.zres import writers
    states = export.word_states(Lexicon())
    text = "".join(export.keyword_lines(p, states, SILENCE_STATE, i + 1, threshold, p.replace(" ", "_"))
                   for i, p in enumerate(phrases))
    with open(package, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(export.rekey(data, writers.keyword(text)))


def tally(results, keyword, holds=None):
    """{condition: {threshold: false wake-ups}} and {threshold: clips woken} of one keyword ("" for any)
    over the chunks' results; holds(chunk, i) tells whether clip i of a chunk holds the keyword (its
    wake-ups there are no false ones)."""
    false, woke = {}, {}
    for condition, (events, hours, spans, chunk) in results:
        for t, got in events.items():
            times = [s for k, s in got if not keyword or k == keyword]
            inside = [i for i, (a, b) in enumerate(spans) if holds and holds(chunk, i)
                      and any(a - eval_wake.SLACK_S <= s <= b + eval_wake.SLACK_S for s in times)]
            outside = [s for s in times if not any(holds and holds(chunk, i) and a - eval_wake.SLACK_S <= s <=
                                                   b + eval_wake.SLACK_S for i, (a, b) in enumerate(spans))]
            false.setdefault(condition, {}).setdefault(t, 0)
            false[condition][t] += wake_ups(outside)
            if condition == "quiet":
                woke[t] = woke.get(t, 0) + len(inside)
    return false, woke


def measure(a, packages, with_positives):
    """Results of every chunk and condition, and the dev "computer" wake rate by threshold."""
    pos_rows, neg_rows = eval_wake.split_clips(eval_wake.read_index(a.speech), "dev")
    wav = os.path.join(a.cache, "wav")
    decode = lambda r: eval_wake.decode(a.speech, wav, r)
    neg = [decode(r) for r in neg_rows]
    chunks = [neg[i:i + CHUNK_CLIPS] for i in range(0, len(neg), CHUNK_CLIPS)]
    scenes = os.path.join(a.cache, "scenes")
    os.makedirs(scenes, exist_ok=True)
    front_sim.Corpus(a.speech, scenes, "eval", build=a.build)  # decodes the music once, before the workers
    music_chunks = int(round(a.music_minutes * 60 / MUSIC_CHUNK_S))
    jobs = [(a.build, a.speech, packages, a.engine_cfg, "alone", i, None, (0.1, 0.3)[i % 2], scenes)
            for i in range(music_chunks)]
    jobs += [(a.build, a.speech, packages, a.engine_cfg, g, i, c, 0.0, scenes)
             for g in ("far music", "far room", "music", "room", "quiet") for i, c in enumerate(chunks)]
    recall = {}
    with ProcessPoolExecutor(a.workers) as pool:
        if with_positives:
            pcm, spans = eval_wake.stream([decode(r) for r in pos_rows], 1)
            recall = dict(pool.map(_positives, [(a.build, path, a.engine_cfg, t, pcm, spans)
                                                for t, path in packages.items()]))
        results = [item for out in pool.map(_run_chunk, jobs) for item in out.items()]
    return results, recall, len(pos_rows), [r["text"] for r in neg_rows]


def hours_of(results):
    hours = {}
    for condition, (_, h, _, _) in results:
        hours[condition] = hours.get(condition, 0.0) + h
    return hours


def print_table(thresholds, first, false, hours, last=None):
    order = [c for c in SPEECH_CONDITIONS + (MUSIC_ALONE,) if c in false]
    total = sum(hours[c] for c in order)
    print("| threshold | " + first[0] + " | " + " | ".join(f"{c} ({hours[c]:.2f} h)" for c in order)
          + " | all, per hour |" + (f" {last[0]} |" if last else ""))
    print("|---" * (len(order) + 3 + bool(last)) + "|")
    for t in thresholds:
        print(f"| {t} | {first[1](t)} | " + " | ".join(str(false[c][t]) for c in order)
              + f" | {sum(false[c][t] for c in order) / total:.2f} |" + (f" {last[1](t)} |" if last else ""))


def keyword_offset(a, tmp):
    thresholds = [int(t) for t in a.thresholds.split(",")] if a.thresholds else list(THRESHOLDS)
    packages = {}
    for t in thresholds:
        packages[t] = os.path.join(tmp, f"wake_{t}.pkg")
        eval_wake.keyword_package(a.package, t, packages[t])
    results, recall, n_pos, texts = measure(a, packages, True)
    hours = hours_of(results)
    false, _ = tally(results, "")
    print(f"dev groups: {n_pos} \"computer\" clips (four block phases, quiet); {len(texts)} other clips, "
          f"{sum(hours.values()):.2f} h of negatives in all; false wake-ups of \"computer\":")
    print_table(thresholds, ("wake rate", lambda t: f"{100 * recall[t]:.1f}%"), false, hours)
    best = operating_point(thresholds, false, hours, a.target)
    if best is None:
        print(f"no threshold keeps within {a.target:g} false an hour")
        return 1
    print(f"operating point {best} ({100 * recall[best]:.1f}% wake): keyword offset {1000 - best:+d} "
          f"(added to the package's export --offset) moves it to 1000")
    return 0


def general_offset(a, tmp):
    """The unheard dev phrases of the general calibration as keywords of their own, all in one package."""
    import json
    from tools.train_kws.calibrate import candidate_phrases, words_line
    from tools.train_kws.lexicon import Lexicon
    with open(os.path.join(a.data, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    phrases = candidate_phrases(entries, Lexicon(), a.phrases)
    thresholds = [int(t) for t in a.phrase_thresholds.split(",")]
    packages = {}
    for t in thresholds:
        packages[t] = os.path.join(tmp, f"phrases_{t}.pkg")
        phrase_package(a.package, phrases, t, packages[t])
    results, _, _, texts = measure(a, packages, False)
    hours = hours_of(results)
    points, recordings = [], {t: 0 for t in thresholds}
    holding = 0
    for p in phrases:
        held = [i for i, text in enumerate(texts) if words_line(p.split()) in words_line(Lexicon.words_of(text))]
        holds = lambda chunk, i, held=set(held): chunk * CHUNK_CLIPS + i in held
        false, woke = tally(results, p.replace(" ", "_"), holds)
        point = operating_point(thresholds, false, hours, a.target)
        points.append(point if point is not None else max(thresholds) + 50)
        holding += len(held)
        for t in thresholds:
            recordings[t] += woke.get(t, 0)
        print(f"{p}: operating point {point if point is not None else '> ' + str(max(thresholds))}, "
              f"false wake-ups at " + ", ".join(f"{t}: {sum(false[c][t] for c in false)}" for t in thresholds))
    median = float(np.median(points))
    print(f"{len(phrases)} unheard dev phrases, {sum(hours.values()):.2f} h; their {holding} recordings "
          f"woken in quiet: " + ", ".join(f"{t}: {recordings[t]}" for t in thresholds))
    print(f"median operating point {median:.0f}: general offset {1000 - median:+.0f} "
          f"(added to the package's export --general-offset) moves it to 1000")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m tools.wake_negatives", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release", help="build folder holding the library")
    p.add_argument("--speech", required=True, help="folder of recordings with index.tsv")
    p.add_argument("--cache", required=True, help="folder for decoded audio and scenes")
    p.add_argument("--package", default=eval_wake.SAMPLE, help="wake-up resource package")
    p.add_argument("--engine-cfg", default=eval_wake.SAMPLE_ENGINE_CFG)
    p.add_argument("--thresholds", help="comma-separated keyword thresholds (default: "
                   + ",".join(map(str, THRESHOLDS)) + ")")
    p.add_argument("--music-minutes", type=float, default=60.0, help="music alone through the front chain")
    p.add_argument("--target", type=float, default=0.5, help="false wake-ups an hour of all conditions together")
    p.add_argument("--phrases", type=int, default=0,
                   help="place the general states instead, on this many unheard dev phrases (needs --data)")
    p.add_argument("--data", help="the keyword trainer's data folder (manifest.jsonl)")
    p.add_argument("--phrase-thresholds", default="800,850,900,950,1000,1050,1100")
    p.add_argument("--workers", type=int, default=3)
    a = p.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        return general_offset(a, tmp) if a.phrases else keyword_offset(a, tmp)


if __name__ == "__main__":
    raise SystemExit(main())
