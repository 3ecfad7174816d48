"""Frame labels: from phone end times, by flat start, or by forced alignment with a model."""
import numpy as np

from tools.train_kws.lexicon import SILENCE
from tools.train_kws.native import FRAME_LENGTH, FRAME_SHIFT
from tools.train_kws.states import FLITE_PHONES, SILENCE_STATE, STATES_PER_PHONE, phone_states

RATE = 16000


def frame_centres(frames):
    return (np.arange(frames) * FRAME_SHIFT + FRAME_LENGTH / 2) / RATE


def labels_from_times(times, frames):
    """times: [(phone, end seconds)] in order. Each phone's span is cut in equal thirds for its states."""
    labels = np.full(frames, SILENCE_STATE, dtype=np.int16)
    centres = frame_centres(frames)
    start = 0.0
    for phone, end in times:
        phone = FLITE_PHONES.get(phone, phone)
        states = phone_states(phone)
        inside = (centres >= start) & (centres < end)
        if inside.any():
            rel = (centres[inside] - start) / max(end - start, 1e-6)
            labels[inside] = np.asarray(states)[np.minimum((rel * len(states)).astype(int), len(states) - 1)]
        start = end
    return labels


def state_sequence(words):
    """Left-to-right states of a word sequence with optional silence around and between the words.
    Returns the states and, for each, whether it may be skipped (the optional silences)."""
    states, optional = [SILENCE_STATE], [True]
    for i, word in enumerate(words):
        for phone in word:
            for s in phone_states(phone):
                states.append(s)
                optional.append(False)
        states.append(SILENCE_STATE)
        optional.append(True)
    return np.asarray(states), np.asarray(optional)


def flat_start(features, words):
    """Uniform segmentation of the speech between the silences that the frame energy shows."""
    frames = len(features)
    energy = features.mean(axis=1)
    threshold = energy.max() - 0.35 * (energy.max() - np.percentile(energy, 5))
    speech = np.nonzero(energy > threshold)[0]
    labels = np.full(frames, SILENCE_STATE, dtype=np.int16)
    seq = [s for s in state_sequence(words)[0] if s != SILENCE_STATE]
    if len(speech) == 0 or not seq:
        return labels
    first, last = speech[0], speech[-1] + 1
    if last - first < len(seq):
        first, last = 0, frames
    pos = first + (np.arange(last - first) * len(seq) // max(last - first, 1))
    labels[first:last] = np.asarray(seq)[pos - first]
    return labels


def forced_align(log_likelihood, words, viterbi=None):
    """Viterbi path of the word sequence through log_likelihood [frames, states] (log posterior minus
    log prior). Every state lasts one frame or more; the optional silences may be skipped. viterbi: the
    native search (native.Viterbi), or None for this plain one."""
    states, optional = state_sequence(words)
    frames, n = len(log_likelihood), len(states)
    if frames < (~optional).sum():
        return None
    score = log_likelihood[:, states]
    if viterbi is not None:
        path = viterbi.path(score, optional)
        return None if path is None else states[path].astype(np.int16)
    neg = -1e30
    best = np.full(n, neg)
    best[0] = score[0, 0]
    if optional[0]:
        best[1] = score[0, 1]
    back = np.zeros((frames, n), dtype=np.int8)  # 0 stay, 1 from previous, 2 from two back (skip)
    for t in range(1, frames):
        stay = best
        step = np.concatenate(([neg], best[:-1]))
        skip = np.concatenate(([neg, neg], best[:-2]))
        skip = np.where(np.concatenate(([False, False], optional[1:-1])), skip, neg)
        choice = np.stack([stay, step, skip])
        arg = choice.argmax(axis=0)
        best = choice[arg, np.arange(n)] + score[t]
        back[t] = arg
    end = n - 1 if best[n - 1] >= best[n - 2] or not optional[n - 1] else n - 2
    path = np.empty(frames, dtype=np.int64)
    j = end
    for t in range(frames - 1, -1, -1):
        path[t] = j
        j -= back[t, j]
    if path[0] > 1 or (path[0] == 1 and not optional[0]):
        return None
    return states[path].astype(np.int16)
