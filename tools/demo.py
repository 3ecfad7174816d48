"""Runs the library's main job on a small scene and leaves the audio before and after it.

A voice (espeak-ng) says "computer" twice from a known direction in a simulated room onto the six-microphone
ring, the second time while the loudspeaker plays music (Debian's music-on-hold recordings); the scene goes
through the example host with the sample product configuration. The wake-ups are printed with their time
and angle beside the truth, the scene and the output audio are written under build/demo/, and the demo
fails when a wake-up is missed.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

from tools import room

RATE = 16000
SAMPLE = pathlib.Path("resources/sample")
MUSIC = pathlib.Path("/usr/share/asterisk/moh")
SLACK_S = (0.3, 0.6)  # a wake-up may start this much before the word and end after it


def speech(text, voice="en-us+m3", speed=140):
    """espeak-ng's voice at 16 kHz, float in -1..1."""
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "voice.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", str(path), text], check=True)
        rate, samples = wavfile.read(path)
    return resample_poly(samples.astype(np.float64) / 32768.0, RATE, rate)


def recorded_music(build, seconds):
    """The start of the first music-on-hold piece, decoded by the build's G.722 decoder, in -1..1."""
    from tools.train_kws.native import decode_g722
    piece = sorted(MUSIC.glob("*.g722"))
    if not piece:
        raise SystemExit(f"no music in {MUSIC} (package asterisk-moh-opsound-g722)")
    x = decode_g722(build, str(piece[0])).astype(np.float64) / 32768.0
    n = int(seconds * RATE)
    return np.resize(x[RATE:], n)  # past the fade-in


def music(seconds, seed):
    """A few bars of chords with a soft attack on every beat (a synthetic test signal)."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    out = np.zeros_like(t)
    beat = 0.5
    for start in np.arange(0.0, seconds, beat):
        root = 220.0 * 2 ** (rng.integers(0, 7) / 12)
        mask = (t >= start) & (t < start + beat)
        local = t[mask] - start
        envelope = np.minimum(local / 0.02, 1.0) * np.exp(-3.0 * local)
        for ratio in (1.0, 1.25, 1.5):
            out[mask] += envelope * np.sin(2 * np.pi * root * ratio * local)
    return 0.2 * out / np.max(np.abs(out))


def scene(build, azimuth, seed):
    """[n, 8] at 16-bit scale (six microphones, two references) and the truth: (start, end) of each word."""
    rng = np.random.default_rng(seed)
    word = speech("computer")
    word = word / np.max(np.abs(word)) * 0.5
    at = (1.5, 5.5)
    seconds = 8.5
    n = int(seconds * RATE)
    voice = np.zeros(n)
    truth = []
    for t in at:
        start = int(t * RATE)
        voice[start:start + len(word)] += word
        active = np.nonzero(np.abs(word) > 0.02)[0]
        truth.append((t + active[0] / RATE, t + active[-1] / RATE))
    rt60 = 0.35
    r = room.draw(rng, rt60, azimuth, 1.5)
    early, late = r.render(voice, r.talker, rng, n)
    mics = early + late
    onset = 4.5  # the loudspeaker starts a second before the second word, fading in over 0.2 s
    played = recorded_music(build, seconds) * 0.6 * np.clip((np.arange(n) / RATE - onset) / 0.2, 0.0, 1.0)
    _, echo = r.loudspeaker(played, rng, volume_db=0.0, overdrive=False, peak=float(np.max(np.abs(played))))
    mics = mics + echo + room.diffuse_noise(rng, n) * 3e-4
    scale = 32768.0 * 0.5
    refs = np.stack([played, played])
    return np.concatenate([mics * scale, refs * 32768.0]).T, truth


def write_wav(path, samples):
    pcm = np.clip(np.round(samples), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(pcm.shape[1] if pcm.ndim == 2 else 1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())


def product_config(out_dir):
    """The sample product configuration, with the sample's files named by absolute path."""
    text = (SAMPLE / "product.ini").read_text()
    for name in ("wake.pkg", "zuv.cfg"):
        text = text.replace(f"resources/sample/{name}", str((SAMPLE / name).resolve()))
    text = text.replace("input_audio_unit = 4", "input_audio_unit = 2")
    path = out_dir / "product.ini"
    path.write_text(text)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="build folder with examples/qel_host")
    parser.add_argument("--out", default="build/demo", help="folder for the scene and the output audio")
    parser.add_argument("--azimuth", type=float, default=120.0, help="direction of the voice in degrees")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    before, after = out_dir / "scene.wav", out_dir / "output.wav"
    samples, truth = scene(args.build, args.azimuth, args.seed)
    write_wav(before, samples)
    config = product_config(out_dir)
    host = pathlib.Path(args.build) / "examples" / "qel_host"
    run = subprocess.run([str(host), str(config), str(before), str(after)], capture_output=True, text=True)
    print(f"scene: \"computer\" twice from {args.azimuth:.0f} degrees at 1.5 m (RT60 0.35 s), "
          f"the second time over loudspeaker music -> {before}")
    if run.returncode != 0:
        sys.stderr.write(run.stdout[-2000:] + run.stderr[-2000:])
        return 1
    wakes = []
    for line in run.stdout.splitlines():
        if line.startswith("{"):
            event = json.loads(line)
            z = event.get("zuv", event)
            if z.get("event_type") == 1:
                continue  # the early event carries no direction
            wakes.append((int(z["start_ms"]) / 1000.0, int(z["end_ms"]) / 1000.0, int(z["angle"]), z["keyword"]))
    missed = 0
    for k, (start, end) in enumerate(truth):
        label = "over music" if k else "in quiet"
        hit = [w for w in wakes if start - SLACK_S[0] <= w[0] <= end + SLACK_S[1]]
        if hit:
            s, e, angle, keyword = hit[0]
            error = (angle - args.azimuth + 180) % 360 - 180
            print(f"word {k + 1} ({label}): truth {start:.2f}-{end:.2f} s at {args.azimuth:.0f} deg; "
                  f"wake-up \"{keyword}\" {s:.2f}-{e:.2f} s at {angle} deg ({error:+.0f})")
        else:
            print(f"word {k + 1} ({label}): truth {start:.2f}-{end:.2f} s: MISSED")
            missed += 1
    others = [w for w in wakes if not any(s - SLACK_S[0] <= w[0] <= e + SLACK_S[1] for s, e in truth)]
    for s, e, angle, keyword in others:
        print(f"other wake-up \"{keyword}\" {s:.2f}-{e:.2f} s at {angle} deg")
    # The host's summary; the library's log records share its standard error.
    print("\n".join(line for line in run.stderr.splitlines() if line.startswith("qel_host:")))
    print(f"output audio -> {after}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
