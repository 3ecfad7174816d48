"""Runs the library's main job on a small scene and leaves the audio before and after it.

A voice (espeak-ng) speaks from a known direction onto the six-microphone ring while the loudspeaker
plays music; the scene goes through the example host, and the scene and the host's output audio are
written under build/demo/. Wake-ups are reported only when wake-up resources exist.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

RATE = 16000
RADIUS_M = 0.035  # microphone m sits at 60 * m degrees on this circle
SPEED_OF_SOUND = 343.0
SAMPLE_RESOURCE = pathlib.Path("resources/sample/wake.pkg")


def speech(text, seed):
    """espeak-ng's voice at 16 kHz, float in -1..1."""
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "voice.wav"
        subprocess.run(["espeak-ng", "-v", "en", "-s", "140", "-w", str(path), text], check=True)
        rate, samples = wavfile.read(path)
    voice = resample_poly(samples.astype(np.float64) / 32768.0, RATE, rate)
    rng = np.random.default_rng(seed)
    return voice * rng.uniform(0.8, 1.0)


def music(seconds, seed):
    """A few bars of chords with a soft attack on every beat."""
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


def delayed(signal, seconds):
    """The signal delayed by a fractional number of samples (frequency-domain phase shift)."""
    n = len(signal) + 64
    spectrum = np.fft.rfft(signal, n)
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    return np.fft.irfft(spectrum * np.exp(-2j * np.pi * freqs * seconds), n)[: len(signal)]


def ring(signal, azimuth_deg, gain, base_delay_s):
    """Far-field plane wave from azimuth onto the ring: one delayed, attenuated copy per microphone."""
    azimuth = np.radians(azimuth_deg)
    channels = []
    for m in range(6):
        angle = np.radians(60.0 * m)
        lead = RADIUS_M * np.cos(azimuth - angle) / SPEED_OF_SOUND  # nearer microphones hear it earlier
        channels.append(gain * delayed(signal, base_delay_s - lead))
    return np.stack(channels, axis=1)


def scene(azimuth_deg, seed):
    voice = speech("computer. what is the weather today", seed)
    gap = np.zeros(RATE)
    voice = np.concatenate([gap, voice, gap])
    playback = music(len(voice) / RATE, seed + 1)
    mics = ring(voice, azimuth_deg, 0.5, 0.002) + ring(playback, 0.0, 0.3, 0.001)
    noise = np.random.default_rng(seed + 2).normal(0.0, 1e-3, mics.shape)
    references = np.stack([playback, playback], axis=1)
    return np.concatenate([mics + noise, references], axis=1)


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(pcm.shape[1] if pcm.ndim == 2 else 1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())


def product_config(out_dir):
    wake = SAMPLE_RESOURCE.exists()
    text = "[kob]\ninput_audio_unit = 4\nbeam = 1\n[kobEngine]\nref_num = 2\n[zuv]\n"
    text += f"zuv_enable = 1\nres_path = {SAMPLE_RESOURCE.resolve()}\n" if wake else "zuv_enable = 0\n"
    path = out_dir / "product.ini"
    path.write_text(text)
    return path, wake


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
    write_wav(before, scene(args.azimuth, args.seed))
    config, wake = product_config(out_dir)
    host = pathlib.Path(args.build) / "examples" / "qel_host"
    run = subprocess.run([str(host), str(config), str(before), str(after)], capture_output=True, text=True)
    print(f"scene: voice from {args.azimuth:.0f} degrees over loudspeaker music -> {before}")
    if not wake:
        print(f"no wake-up resources yet ({SAMPLE_RESOURCE} is missing): wake-up detection was not run")
    if run.returncode != 0:
        if "front engine is not built into this library" in run.stderr:
            print("the front engine is not part of this build yet: no output audio was produced")
            return 0
        sys.stderr.write(run.stdout[-2000:] + run.stderr)
        return 1
    for line in run.stdout.splitlines():
        if line.startswith("{"):
            print("wake-up:", line)
    # The host's summary; the library's log records share its standard error.
    print("\n".join(line for line in run.stderr.splitlines() if line.startswith("qel_host:")))
    print(f"output audio -> {after}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
