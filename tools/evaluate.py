"""Measures the library's models through its C interface and prints the tables the model cards quote.

    /usr/bin/python3 -m tools.evaluate --build build/release [--speech SPEECH_DIR] [--only wake,custom]

Each topic is a module with add_arguments(parser) and run(args) (0 on success); a topic that needs
recordings says so and is skipped without --speech.
"""
import argparse
import importlib
import sys

TOPICS = (
    ("wake", "tools.eval_wake"),
    ("custom", "tools.gram.evaluate"),
    ("front", "tools.front_eval"),
    ("front-wake", "tools.front_wake"),
    ("gender", "tools.train_gender.evaluate"),
)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release", help="build folder holding the library")
    p.add_argument("--speech", help="folder of recordings with index.tsv (the trainers' layout)")
    p.add_argument("--only", help="comma-separated topics (default: all)")
    modules = [(name, importlib.import_module(path)) for name, path in TOPICS]
    for name, module in modules:
        module.add_arguments(p.add_argument_group(name))
    a = p.parse_args(argv)
    wanted = set(a.only.split(",")) if a.only else None
    status = 0
    for name, module in modules:
        if wanted is None or name in wanted:
            print(f"== {name}")
            status |= module.run(a)
    return status


if __name__ == "__main__":
    sys.exit(main())
