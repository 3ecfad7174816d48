"""Draws the demo scene before and after the library: microphone 0 of the scene above the first output
channel, as log spectrograms on one colour scale.

    /usr/bin/python3 -m tools.front_spectrogram --demo build/demo --out docs/demo-spectrogram.png
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np
from scipy.io import wavfile
from scipy.signal import stft


def spectrogram(x: np.ndarray, rate: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    f, t, z = stft(x.astype(np.float64) / 32768.0, rate, nperseg=512, noverlap=384)
    return f, t, 20 * np.log10(np.abs(z) + 1e-7)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.front_spectrogram", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--demo", default="build/demo", help="folder with the demo's scene.wav and output.wav")
    p.add_argument("--out", required=True, help="PNG file to write")
    a = p.parse_args(argv)
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    rate, scene = wavfile.read(os.path.join(a.demo, "scene.wav"))
    rate_out, output = wavfile.read(os.path.join(a.demo, "output.wav"))
    before = spectrogram(scene[:, 0] if scene.ndim > 1 else scene, rate)
    after = spectrogram(output[:, 0] if output.ndim > 1 else output, rate_out)
    top = max(before[2].max(), after[2].max())
    fig, axes = plt.subplots(2, 1, figsize=(8, 5), sharex=True, constrained_layout=True)
    for ax, (f, t, db), title in zip(axes, (before, after), ("microphone 0 of the scene", "output channel 0")):
        mesh = ax.pcolormesh(t, f / 1000, db, vmin=top - 80, vmax=top, shading="auto", cmap="magma")
        ax.set_title(title)
        ax.set_ylabel("kHz")
    axes[-1].set_xlabel("s")
    fig.colorbar(mesh, ax=axes, label="dB")
    fig.savefig(a.out, dpi=80)
    from PIL import Image  # a palette of 64 colours keeps the file small

    Image.open(a.out).convert("RGB").quantize(64).save(a.out, optimize=True)
    print(f"{a.out}: written", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
