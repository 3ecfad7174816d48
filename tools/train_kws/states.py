"""The acoustic states: three a phone, left to right, then the states of the sample's own keyword, and
one silence state, which comes last.

Every phone has its three general states, which any word can be spelled with. The sample keyword has,
on top of them, states of its own (three a phone of its pronunciation), trained only on that word;
its keyword line takes those, while every other word, custom ones included, takes the general states.
"""
from tools.train_kws.lexicon import PHONES, SILENCE

STATES_PER_PHONE = 3
PHONE_INDEX = {p: i for i, p in enumerate(PHONES)}
PHONE_STATES = len(PHONES) * STATES_PER_PHONE  # 117

# The words with states of their own, and the pronunciation those states follow.
KEYWORDS = {"computer": ("k", "ah", "m", "p", "y", "uw", "t", "er")}
KEYWORD_FIRST = {}
_next = PHONE_STATES
for _word, _phones in KEYWORDS.items():
    KEYWORD_FIRST[_word] = _next
    _next += len(_phones) * STATES_PER_PHONE
SILENCE_STATE = _next
STATE_COUNT = SILENCE_STATE + 1  # 142: not a multiple of 8

# flite's phones on ours: its schwa is our "ah", its pause our silence.
FLITE_PHONES = {"ax": "ah", "pau": SILENCE}


def phone_states(phone):
    if phone == SILENCE:
        return [SILENCE_STATE]
    base = PHONE_INDEX[phone] * STATES_PER_PHONE
    return [base + k for k in range(STATES_PER_PHONE)]


def keyword_states(word):
    """The word's own states, in order."""
    first = KEYWORD_FIRST[word]
    return list(range(first, first + len(KEYWORDS[word]) * STATES_PER_PHONE))


def word_states(phones, name=None):
    """States of one word: its own when it is a keyword pronounced as its states expect, otherwise
    those of its phones."""
    if name in KEYWORDS and tuple(phones) == KEYWORDS[name]:
        return keyword_states(name)
    return [s for p in phones for s in phone_states(p)]


def state_name(state):
    if state == SILENCE_STATE:
        return SILENCE
    if state >= PHONE_STATES:
        for word, first in KEYWORD_FIRST.items():
            k = state - first
            if 0 <= k < len(KEYWORDS[word]) * STATES_PER_PHONE:
                return f"{word}.{KEYWORDS[word][k // STATES_PER_PHONE]}{k % STATES_PER_PHONE}"
    return f"{PHONES[state // STATES_PER_PHONE]}{state % STATES_PER_PHONE}"
