"""Frame labels: from phone end times, by flat start, or by forced alignment with a model."""
import numpy as np

from tools.train_kws.lexicon import SILENCE
from tools.train_kws.native import FRAME_LENGTH, FRAME_SHIFT
from tools.train_kws.states import FLITE_PHONES, KEYWORDS, SILENCE_STATE, keyword_states, phone_states, word_states

RATE = 16000


def frame_centres(frames):
    return (np.arange(frames) * FRAME_SHIFT + FRAME_LENGTH / 2) / RATE


def labels_from_times(times, frames, names=()):
    """times: [(phone, end seconds)] in order. Each phone's span is cut in equal thirds for its states.
    names: the words spoken; where a keyword among them is found pronounced as its own states expect,
    its phones take those states."""
    phones = [FLITE_PHONES.get(p, p) for p, _ in times]
    states = [phone_states(p) for p in phones]
    for word in set(names) & set(KEYWORDS):
        target, own = KEYWORDS[word], keyword_states(word)
        for i in range(len(phones) - len(target) + 1):
            if tuple(phones[i:i + len(target)]) == target:
                for k in range(len(target)):
                    states[i + k] = own[3 * k:3 * k + 3]
    labels = np.full(frames, SILENCE_STATE, dtype=np.int16)
    centres = frame_centres(frames)
    start = 0.0
    for (_, end), own in zip(times, states):
        inside = (centres >= start) & (centres < end)
        if inside.any():
            rel = (centres[inside] - start) / max(end - start, 1e-6)
            labels[inside] = np.asarray(own)[np.minimum((rel * len(own)).astype(int), len(own) - 1)]
        start = end
    return labels


def state_sequence(words, names=None):
    """Left-to-right states of a word sequence with optional silence around and between the words.
    words: each word's phones; names: the words themselves (keywords take their own states).
    Returns the states and, for each, whether it may be skipped (the optional silences)."""
    states, optional = [SILENCE_STATE], [True]
    for i, word in enumerate(words):
        for s in word_states(word, names[i] if names is not None else None):
            states.append(s)
            optional.append(False)
        states.append(SILENCE_STATE)
        optional.append(True)
    return np.asarray(states), np.asarray(optional)


def flat_start(features, words, names=None):
    """Uniform segmentation of the speech between the silences that the frame energy shows."""
    frames = len(features)
    energy = features.mean(axis=1)
    threshold = energy.max() - 0.35 * (energy.max() - np.percentile(energy, 5))
    speech = np.nonzero(energy > threshold)[0]
    labels = np.full(frames, SILENCE_STATE, dtype=np.int16)
    seq = [s for s in state_sequence(words, names)[0] if s != SILENCE_STATE]
    if len(speech) == 0 or not seq:
        return labels
    first, last = speech[0], speech[-1] + 1
    if last - first < len(seq):
        first, last = 0, frames
    pos = first + (np.arange(last - first) * len(seq) // max(last - first, 1))
    labels[first:last] = np.asarray(seq)[pos - first]
    return labels


def forced_align(log_likelihood, words, viterbi=None, names=None):
    """Viterbi path of the word sequence through log_likelihood [frames, states] (log posterior minus
    log prior). Every state lasts one frame or more; the optional silences may be skipped. viterbi: the
    native search (native.Viterbi), or None for this plain one."""
    states, optional = state_sequence(words, names)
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
