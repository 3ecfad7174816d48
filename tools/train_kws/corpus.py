"""Builds the training manifest: real recordings split by group, and synthetic speech with phone times.

    /usr/bin/python3 -m tools.train_kws.corpus --speech SPEECH_DIR --cache CACHE_DIR

Real speech is decoded to 16 kHz WAV, and so are the recorded telephone prompts and the music (G.722, by
the native decoder, so --build names a build folder); flite speech comes with its phone end times (-psdur) and
espeak-ng speech is aligned like real speech. Each line of manifest.jsonl is one utterance with its
words' phones and its split: "train", "eval" (held-out groups), or "excluded" (never trained on).
"""
import argparse
import gzip
import hashlib
import json
import os
import random
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

from tqdm import tqdm

from scipy.io import wavfile

from tools.train_kws.lexicon import Lexicon
from tools.train_kws.native import decode_g722

PROMPTS = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz"
PROMPT_AUDIO = "/usr/share/asterisk/sounds/en"
MUSIC = "/usr/share/asterisk/moh"
FLITE_VOICES = ("kal16", "awb", "rms", "slt")
ESPEAK_VOICES = ("en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-gb-x-gbclan")
ESPEAK_VARIANTS = ("", "+m1", "+m3", "+f1", "+f2", "+f4")
EXCLUDED_PHRASES = ("smart mirror",)  # kept out of training: custom words are measured on it
EVAL_PERCENT = 20  # groups held out for evaluation
DEV_PERCENT = 21  # the next groups, kept out of training for the trainer's own choices


def group_hash(group):
    return int(hashlib.sha1(group.encode()).hexdigest(), 16) % 100


def held_out(group, percent):
    """Stable choice of evaluation groups from the group name alone."""
    return group_hash(group) < percent


def split_of(group, percent, dev_percent):
    """"eval" for the held-out groups, "dev" for the next band of groups (kept out of training for the
    trainer's own choices and calibration), "train" for the rest."""
    h = group_hash(group)
    return "eval" if h < percent else "dev" if h < percent + dev_percent else "train"


def decode(src, dst):
    if not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        part = dst[:-4] + ".part.wav"  # opusdec writes WAV only to a name ending in .wav
        subprocess.run(["opusdec", "--quiet", "--rate", "16000", src, part], check=True)
        os.replace(part, dst)
    return dst


def decode_job(job):
    return decode(*job)


def real_speech(speech_dir, cache, lexicon, percent, dev_percent, workers):
    rows = []
    with open(os.path.join(speech_dir, "index.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            rows.append(dict(zip(header, line.rstrip("\n").split("\t"))))
    out, jobs = [], []
    for r in rows:
        text = r["text"].strip().lower()
        phones = lexicon.phones(text)
        if phones is None:
            continue
        wav = os.path.join(cache, "wav", os.path.splitext(r["file"])[0] + ".wav")
        jobs.append((os.path.join(speech_dir, r["file"]), wav))
        if text in EXCLUDED_PHRASES:
            split = "excluded"
        else:
            split = split_of(r["group"], percent, dev_percent)
        out.append(dict(id=r["file"], wav=wav, text=text, phones=phones, group=r["group"], split=split,
                        source="words" if r["file"].startswith("words/") else "sentences"))
    with ProcessPoolExecutor(workers) as pool:
        list(tqdm(pool.map(decode_job, jobs, chunksize=16), total=len(jobs), desc="real speech", file=sys.stderr))
    return out


def prompt_lines():
    with gzip.open(PROMPTS, "rt", encoding="utf-8", errors="replace") as f:
        for line in f:
            if ":" in line and not line.startswith(";"):
                name, text = line.split(":", 1)
                yield name.strip(), text.strip().lower()


def g722_to_wav(build, src, dst):
    if not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        wavfile.write(dst, 16000, decode_g722(build, src))
    return dst


def prompts(build, cache, lexicon):
    """The recorded telephone prompts: one speaker, trained on (evaluation uses the speech groups)."""
    out = []
    for name, text in tqdm(list(prompt_lines()), desc="prompts", file=sys.stderr):
        src = os.path.join(PROMPT_AUDIO, name + ".g722")
        phones = lexicon.phones(text)
        if phones is None or not os.path.exists(src):
            continue
        wav = g722_to_wav(build, src, os.path.join(cache, "wav", "prompts", name + ".wav"))
        out.append(dict(id=f"prompts/{name}", wav=wav, text=text, phones=phones, group="prompts", split="train",
                        source="prompts"))
    return out


def music(build, cache):
    names = sorted(n for n in os.listdir(MUSIC) if n.endswith(".g722"))
    return [g722_to_wav(build, os.path.join(MUSIC, n), os.path.join(cache, "music", n[:-5] + ".wav"))
            for n in names]


KEYWORD_PHRASES = ("computer", "computer", "computer", "hey computer", "computer turn on the lights",
                   "my computer is slow", "the computer room", "computer stop", "ok computer", "computer play music")
COUNTER_PHRASES = ("alexa", "snowboy", "commuter", "compute", "computing", "compete", "cucumber",
                   "competitor", "commute her", "a computation")


def synth_texts(real, lexicon):
    texts = {e["text"] for e in real if e["split"] == "train"}
    texts.update(text for _, text in prompt_lines())
    texts.update(KEYWORD_PHRASES)
    return sorted(t for t in texts if t and lexicon.phones(t) is not None and len(t) < 200
                  and not any(x in t for x in EXCLUDED_PHRASES))


def job_path(folder, *job):
    """A cache name made from everything that shapes the audio, so that a changed job is made anew."""
    return os.path.join(folder, hashlib.sha1(repr(job).encode()).hexdigest()[:16])


def flite_one(job):
    text, voice, stretch, dst = job
    if not os.path.exists(dst + ".json"):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        r = subprocess.run(["flite", "-voice", voice, "--setf", f"duration_stretch={stretch:.2f}", "-t", text,
                            "-o", dst + ".wav", "-psdur"], capture_output=True, text=True, check=True)
        times = []
        for item in r.stdout.split():
            phone, _, end = item.rpartition(":")
            times.append((phone, float(end)))
        with open(dst + ".json", "w") as f:
            json.dump(times, f)
    with open(dst + ".json") as f:
        return json.load(f)


def espeak_one(job):
    text, voice, speed, pitch, dst = job
    if not os.path.exists(dst + ".wav"):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        raw = dst + ".22k.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", raw, text], check=True,
                       capture_output=True)
        subprocess.run(["sox", raw, "-r", "16000", "-b", "16", dst + ".wav"], check=True)
        os.remove(raw)


def synthetic(texts, cache, lexicon, rng, flite_count, espeak_count, workers):
    out = []
    jobs = []
    for i in range(flite_count):
        job = (rng.choice(texts), rng.choice(FLITE_VOICES), round(rng.uniform(0.8, 1.3), 2))
        jobs.append(job + (job_path(os.path.join(cache, "flite"), *job),))
    with ProcessPoolExecutor(workers) as pool:
        for job, times in tqdm(zip(jobs, pool.map(flite_one, jobs, chunksize=8)), total=len(jobs), desc="flite",
                               file=sys.stderr):
            out.append(dict(id=f"flite/{os.path.basename(job[3])}", wav=job[3] + ".wav", text=job[0],
                            phones=lexicon.phones(job[0]), group=f"flite-{job[1]}", split="train", source="flite",
                            times=times))
    jobs = []
    for i in range(espeak_count):
        voice = rng.choice(ESPEAK_VOICES) + rng.choice(ESPEAK_VARIANTS)
        job = (rng.choice(texts), voice, rng.randint(120, 200), rng.randint(25, 75))
        jobs.append(job + (job_path(os.path.join(cache, "espeak"), *job),))
    with ProcessPoolExecutor(workers) as pool:
        list(tqdm(pool.map(espeak_one, jobs, chunksize=8), total=len(jobs), desc="espeak-ng", file=sys.stderr))
    for job in jobs:
        out.append(dict(id=f"espeak/{os.path.basename(job[4])}", wav=job[4] + ".wav", text=job[0],
                        phones=lexicon.phones(job[0]), group=f"espeak-{job[1]}", split="train", source="espeak"))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speech", required=True, help="folder with index.tsv and the recordings")
    p.add_argument("--build", default="build/release", help="build folder holding tools/native")
    p.add_argument("--cache", required=True, help="folder for decoded and synthetic audio (outside the repository)")
    p.add_argument("--eval-percent", type=int, default=EVAL_PERCENT, help="share of groups held out for evaluation")
    p.add_argument("--dev-percent", type=int, default=DEV_PERCENT, help="share of groups kept for the trainer's choices")
    p.add_argument("--flite", type=int, default=3000, help="flite utterances")
    p.add_argument("--espeak", type=int, default=1500, help="espeak-ng utterances")
    p.add_argument("--keyword-synth", type=int, default=800,
                   help="flite and espeak-ng utterances each of the keyword and words like it")
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args(argv)
    rng = random.Random(a.seed)
    lexicon = Lexicon()
    real = real_speech(a.speech, a.cache, lexicon, a.eval_percent, a.dev_percent, a.workers)
    synth = synthetic(synth_texts(real, lexicon), a.cache, lexicon, rng, a.flite, a.espeak, a.workers)
    # the keyword and words that sound like it, said by every synthetic voice
    phrases = [t for t in KEYWORD_PHRASES + COUNTER_PHRASES if lexicon.phones(t) is not None]
    synth += synthetic(phrases, a.cache, lexicon, rng, a.keyword_synth, a.keyword_synth, a.workers)
    recorded = prompts(a.build, a.cache, lexicon)
    print(f"music: {len(music(a.build, a.cache))} pieces")
    with open(os.path.join(a.cache, "manifest.jsonl"), "w") as f:
        for e in real + recorded + synth:
            f.write(json.dumps(e) + "\n")
    counts = {}
    for e in real + recorded + synth:
        counts[(e["source"], e["split"])] = counts.get((e["source"], e["split"]), 0) + 1
    for k in sorted(counts):
        print(f"{k[0]:10s} {k[1]:9s} {counts[k]}")


if __name__ == "__main__":
    main()
