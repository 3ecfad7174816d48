"""The shipped front end, loaded from the build with ctypes: PCM to the frames the acoustic model gets."""
import ctypes
import os

import numpy as np

Q14 = 16384.0
FRAME_SHIFT = 160
FRAME_LENGTH = 400


class FrontEnd:
    """Integer log-mel frames of 16 kHz PCM, as computed by the library's own code."""

    def __init__(self, build_dir, bands=64):
        path = os.path.join(build_dir, "tools", "native", "libqel_kws_features.so")
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: build the project first (cmake --build --preset release)")
        self._lib = ctypes.CDLL(path)
        self._lib.qel_kws_log_mel.restype = ctypes.c_int
        self._lib.qel_kws_log_mel.argtypes = [
            ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_int32), ctypes.c_int]
        self.bands = bands

    @staticmethod
    def frame_count(samples):
        return 0 if samples < FRAME_LENGTH else (samples - FRAME_LENGTH) // FRAME_SHIFT + 1

    def log_mel(self, pcm):
        """pcm: int16 array. Returns float32 [frames, bands] of natural-log band energies."""
        pcm = np.ascontiguousarray(pcm, dtype=np.int16)
        frames = self.frame_count(len(pcm))
        out = np.zeros((max(frames, 1), self.bands), dtype=np.int32)
        got = self._lib.qel_kws_log_mel(
            pcm.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)), len(pcm), self.bands,
            out.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)), frames)
        if got < 0:
            raise ValueError(f"no filter bank of {self.bands} bands")
        return out[:got].astype(np.float32) / Q14
