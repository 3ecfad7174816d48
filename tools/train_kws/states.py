"""The acoustic states: three a phone, left to right, and one silence state, which comes last."""
from tools.train_kws.lexicon import PHONES, SILENCE

STATES_PER_PHONE = 3
PHONE_INDEX = {p: i for i, p in enumerate(PHONES)}
SILENCE_STATE = len(PHONES) * STATES_PER_PHONE
STATE_COUNT = SILENCE_STATE + 1  # 118: not a multiple of 8

# flite's phones on ours: its schwa is our "ah", its pause our silence.
FLITE_PHONES = {"ax": "ah", "pau": SILENCE}


def phone_states(phone):
    if phone == SILENCE:
        return [SILENCE_STATE]
    base = PHONE_INDEX[phone] * STATES_PER_PHONE
    return [base + k for k in range(STATES_PER_PHONE)]


def state_name(state):
    if state == SILENCE_STATE:
        return SILENCE
    return f"{PHONES[state // STATES_PER_PHONE]}{state % STATES_PER_PHONE}"
