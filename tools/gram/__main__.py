"""Command line of the grammar writer; see tools/gram/__init__.py."""
from __future__ import annotations

import argparse
import sys
import time

from tools.gram import g2p, grammar
from tools.train_kws.lexicon import DICTIONARY


def cmd_build(args):
    start = time.time()
    words = g2p.read_dictionary(args.dictionary)
    train, test = g2p.split(words)
    print(f"{len(words)} words: {len(train)} to train on, {len(test)} held out")
    letters, phones, arcs, finals = g2p.train(train, order=args.order, em_words=args.em_words)
    payload = g2p.model_block(letters, phones, arcs, finals)
    sample = sorted(test)[:: max(1, len(test) // 600)]
    hyps = {w: g2p.decode(w, letters, phones, arcs, finals) for w in sample}
    print(f"transducer: {len(arcs)} states, {sum(len(a) for a in arcs)} arcs, {len(payload)} bytes; "
          f"phone error rate on {len(sample)} held-out words {100 * g2p.phone_error_rate(hyps, test):.1f}%")
    data = grammar.english(train, payload)
    with open(args.out, "wb") as f:
        f.write(data)
    print(f"wrote {args.out}: {len(data)} bytes in {time.time() - start:.0f} s")


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m tools.gram", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("build", help="train the grapheme-to-phoneme model and write the grammar")
    s.add_argument("--dictionary", default=DICTIONARY)
    s.add_argument("--order", type=int, default=3, help="graphone n-gram order")
    s.add_argument("--em-words", type=int, default=8000, help="pronunciations the graphone cut is learnt on")
    s.add_argument("out")
    s.set_defaults(run=cmd_build)
    args = p.parse_args(argv)
    args.run(args)


if __name__ == "__main__":
    sys.exit(main())
