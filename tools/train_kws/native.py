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


def decode_g722(build_dir, path):
    """64 kbit/s G.722 file (no header) to 16 kHz int16 samples, by the native decoder."""
    lib = ctypes.CDLL(os.path.join(build_dir, "tools", "native", "libqel_kws_features.so"))
    lib.qel_g722_decode.restype = ctypes.c_int
    lib.qel_g722_decode.argtypes = [ctypes.POINTER(ctypes.c_uint8), ctypes.c_int, ctypes.POINTER(ctypes.c_int16)]
    codes = np.fromfile(path, dtype=np.uint8)
    out = np.zeros(2 * len(codes), dtype=np.int16)
    n = lib.qel_g722_decode(codes.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), len(codes),
                            out.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)))
    return out[:n]


class Viterbi:
    """The native forced alignment over a state sequence (the same path as align.forced_align)."""

    def __init__(self, build_dir):
        self._lib = ctypes.CDLL(os.path.join(build_dir, "tools", "native", "libqel_kws_features.so"))
        self._lib.qel_align_viterbi.restype = ctypes.c_int
        self._lib.qel_align_viterbi.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_uint8),
                                                ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int32)]

    def path(self, score, optional):
        """score: [frames, positions]; optional: [positions] bools. Positions per frame, or None."""
        score = np.ascontiguousarray(score, dtype=np.float32)
        opt = np.ascontiguousarray(optional, dtype=np.uint8)
        out = np.zeros(len(score), dtype=np.int32)
        ok = self._lib.qel_align_viterbi(score.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                         opt.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), len(score),
                                         score.shape[1], out.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)))
        return out if ok == 0 else None
