"""Phone times for the recorded and espeak-ng utterances, by forced alignment with Debian's general
English acoustic model (pocketsphinx with pocketsphinx-en-us), used only offline as an aligner.

    /usr/bin/python3 -m tools.train_kws.sphinx_align --data DATA_DIR --workers 6

Each utterance's known phone sequence becomes a linear grammar whose words are single phones, with an
optional silence around and between the words; the recogniser's segmentation of it gives every phone's
end time. Writes DATA_DIR/aligned.jsonl, one {"id", "times"} a line in the form flite's phone times take
("times": [[phone, end seconds], ...], silence as "sil"), for the utterances whose path reached the end
with every phone in order; the trainer takes those times in place of its own flat start.
"""
import argparse
import json
import multiprocessing
import os
import sys
import tempfile
import wave

from tools.train_kws.lexicon import PHONES, SILENCE

MODEL = "/usr/share/pocketsphinx/model/en-us/en-us"
FRAME_S = 0.01  # the recogniser's frame shift
# A segment's last frame k is centred 12.5 ms after its start, as the feature frames are: its phone
# ends halfway to the next frame's centre.
END_S = 0.0175


def _dictionary(folder):
    path = os.path.join(folder, "phones.dict")
    with open(path, "w") as f:
        for p in PHONES:
            f.write(f"p_{p} {p.upper()}\n")
        f.write(f"p_{SILENCE} SIL\n")
    return path


def grammar(words):
    """A linear grammar of the words' phones, silence optional around and between the words."""
    body = f" [ p_{SILENCE} ] ".join(" ".join("p_" + p for p in w) for w in words)
    return f"#JSGF V1.0;\ngrammar utterance;\npublic <s> = [ p_{SILENCE} ] {body} [ p_{SILENCE} ];\n"


_decoder = None


def _start(dictionary):
    global _decoder
    from pocketsphinx import Decoder
    c = Decoder.default_config()
    c.set_string("-hmm", MODEL)
    c.set_string("-dict", dictionary)
    c.set_string("-logfn", os.devnull)
    c.set_boolean("-fsgusefiller", False)  # silence only where the grammar allows it
    c.set_boolean("-remove_silence", False)  # quiet frames dropped would shift every later time
    c.set_float("-beam", 1e-60)
    c.set_float("-wbeam", 1e-50)
    c.set_float("-pbeam", 1e-60)
    _decoder = Decoder(c)


def align(entry):
    """(id, times) or (id, None) when the path does not cover the phones in order."""
    d = _decoder
    d.set_jsgf_string("utterance", grammar(entry["phones"]))
    d.set_search("utterance")
    with wave.open(entry["wav"]) as w:
        if w.getframerate() != 16000 or w.getsampwidth() != 2 or w.getnchannels() != 1:
            return entry["id"], None
        raw = w.readframes(w.getnframes())
    d.start_utt()
    d.process_raw(raw, False, True)
    d.end_utt()
    times = [(s.word[2:], round(s.end_frame * FRAME_S + END_S, 4)) for s in d.seg() if s.word.startswith("p_")]
    spoken = [p for p, _ in times if p != SILENCE]
    if spoken != [p for w in entry["phones"] for p in w]:
        return entry["id"], None
    return entry["id"], times


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--data", required=True, help="folder of manifest.jsonl")
    p.add_argument("--workers", type=int, default=4)
    a = p.parse_args(argv)
    with open(os.path.join(a.data, "manifest.jsonl")) as f:
        entries = [json.loads(line) for line in f]
    todo = [e for e in entries if "times" not in e and e.get("phones")]
    done = failed = 0
    out = os.path.join(a.data, "aligned.jsonl")
    with tempfile.TemporaryDirectory() as folder, open(out + ".tmp", "w") as f, \
            multiprocessing.Pool(a.workers, _start, (_dictionary(folder),)) as pool:
        for key, times in pool.imap_unordered(align, todo, chunksize=16):
            if times is None:
                failed += 1
                continue
            f.write(json.dumps({"id": key, "times": times}) + "\n")
            done += 1
    os.replace(out + ".tmp", out)
    print(f"{done} aligned, {failed} not", file=sys.stderr)


if __name__ == "__main__":
    main()
