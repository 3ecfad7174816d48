"""Command line of the resource writers; see tools/zres/__init__.py and docs/formats.md."""
from __future__ import annotations

import argparse
import struct
import sys

from tools.zres import codec, writers


def read_password(path):
    if path is None:
        return codec.DEFAULT_PASSWORD
    with open(path, "rb") as f:
        return f.read().strip()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def cmd_filler(args):
    with open(args.text, encoding="utf-8") as f:
        write(args.out, writers.filler(f.read(), read_password(args.password_file)))


def cmd_keyword(args):
    lines = []
    with open(args.text, encoding="utf-8") as f:
        for line in f.read().splitlines():
            line = line.strip()
            if line and ":" in line and '"CRC"' not in line:
                line = writers.with_crc(line)
            if line:
                lines.append(line)
    write(args.out, writers.keyword("\n".join(lines) + "\n"))


def cmd_model(args):
    import numpy as np

    arrays = np.load(args.vars)
    order = args.order.split(",") if args.order else list(arrays.files)
    variables = [writers.variable(name, arrays[name]) for name in order]
    with open(args.layers, encoding="utf-8") as f:
        layer_text = f.read()
    write(args.out, writers.model(args.type, variables, layer_text, read_password(args.password_file)))


def cmd_package(args):
    with open(args.unpacked, "rb") as f:
        write(args.out, writers.package(f.read(), read_password(args.password_file)))


def cmd_inspect(args):
    with open(args.file, "rb") as f:
        data = f.read()
    password = read_password(args.password_file)
    if args.kind == "keyword":
        body, digest = data[:-32], codec.unsubstitute(data[-32:])
        print("digest", "ok" if codec.md5_hex(body) == digest else "MISMATCH")
        print(codec.unsubstitute(body).decode(errors="replace"))
        return
    plain = codec.scramble(data, password)
    if args.kind == "filler":
        print("digest", "ok" if codec.md5_hex(plain[84:]) == plain[20:52] else "MISMATCH")
        print(codec.unsubstitute(plain[84:]).decode(errors="replace"))
        return
    total = struct.unpack_from("<I", plain)[0]
    print(f"packed {len(plain)} bytes, length field {total}")


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m tools.zres", description=__doc__)
    p.add_argument("--password-file", help="file holding the resource password (default: the documented one)")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("filler", help="filler text (lines: ids,weight,name) to a ZUV_FILLER resource")
    s.add_argument("text")
    s.add_argument("out")
    s.set_defaults(run=cmd_filler)
    s = sub.add_parser("keyword", help="keyword lines to a ZUV_KEYWORD resource (CRC fields are added)")
    s.add_argument("text")
    s.add_argument("out")
    s.set_defaults(run=cmd_keyword)
    s = sub.add_parser("model", help="variables (.npz) and layer text to a convolutional ZUV_MLP resource")
    s.add_argument("--type", required=True, choices=writers.CNN_KINDS)
    s.add_argument("--vars", required=True, help=".npz of 1-D (one element a run) or 2-D (runs, length) arrays")
    s.add_argument("--order", help="comma-separated variable order (default: the archive's)")
    s.add_argument("--layers", required=True, help="the layer text")
    s.add_argument("out")
    s.set_defaults(run=cmd_model)
    s = sub.add_parser("package", help="compress and scramble an unpacked model block")
    s.add_argument("unpacked")
    s.add_argument("out")
    s.set_defaults(run=cmd_package)
    s = sub.add_parser("inspect", help="check a resource's digest and show its text")
    s.add_argument("--kind", choices=("filler", "keyword", "model"), required=True)
    s.add_argument("file")
    s.set_defaults(run=cmd_inspect)
    args = p.parse_args(argv)
    args.run(args)


if __name__ == "__main__":
    sys.exit(main())
