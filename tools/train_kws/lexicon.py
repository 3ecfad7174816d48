"""Pronunciations from the CMU pronouncing dictionary that Debian ships, on a 39-phone set plus silence."""
import re

DICTIONARY = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"

PHONES = ("aa ae ah ao aw ay b ch d dh eh er ey f g hh ih iy jh k l m n ng ow oy p r s sh t th uh uw v w y z "
          "zh").split()
SILENCE = "sil"


def entries(path=DICTIONARY):
    """(word, phones) for each line of the dictionary: lower case, alternatives' "(2)" and stress marks
    taken off."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            yield re.sub(r"\(\d+\)$", "", parts[0].lower()), [re.sub(r"\d", "", p.lower()) for p in parts[1:]]


class Lexicon:
    def __init__(self, path=DICTIONARY):
        self.words = {}
        for word, phones in entries(path):
            self.words.setdefault(word, phones)  # first pronunciation only

    @staticmethod
    def words_of(text):
        return re.findall(r"[a-z']+", text.lower())

    def word(self, w):
        """Phones of one word; a word missing from the dictionary is tried as two that are in it
        ("snowboy" as "snow" "boy"). None when neither works."""
        p = self.words.get(w) or self.words.get(w.strip("'"))
        if p is not None:
            return p
        for cut in range(len(w) - 2, 1, -1):
            head, tail = self.words.get(w[:cut]), self.words.get(w[cut:])
            if head and tail:
                return head + tail
        return None

    def phones(self, text):
        """Phones of the words of text, or None when a word is missing."""
        out = []
        for w in self.words_of(text):
            p = self.word(w)
            if p is None:
                return None
            out.append(p)
        return out
