"""The documents against the code: every setting the code reads and every result code it defines is named
in docs/ (the markers of the parameter tables and the code ranges the documents give count)."""
import glob
import re
import unittest

ROOT = __file__.rsplit("/tests/", 1)[0]


def read(*patterns):
    text = ""
    for pattern in patterns:
        for path in sorted(glob.glob(f"{ROOT}/{pattern}", recursive=True)):
            with open(path, encoding="utf-8") as f:
                text += f.read()
    return text


def settings():
    """(where, key) of every key a parameter table, the product configuration or the front INI reads."""
    keys = [("wake-up tables", k) for k in re.findall(r'Param\("(\w+)"', read("zuv/include/util/param_keys.h"))]
    code = read("api/*.cpp", "front/*.cpp")
    keys += [("product configuration", k) for k in re.findall(r'Read(?:Bool|Int|String|Float)\(\s*[\w"]+,\s*"(\w+)"', code)]
    keys += [("front INI", k) for k in re.findall(r'\{"(\w+)", &', read("front/kob_config.cpp"))]
    return keys


def result_codes():
    """Every named code of five or six digits in the headers that define codes."""
    text = read("api/result_codes.h", "include/qel/*.h", "zuv/include/**/*.h", "zuv/source/**/*codes*.h",
                "front/*.h")
    return sorted({int(c) for c in re.findall(r"=\s*(\d{5,6})\b", text)})


class Documents(unittest.TestCase):
    def test_every_setting_is_named(self):
        docs = read("docs/configuration.md", "docs/front_engine.md")
        marker = re.compile(r"w[a-z]+_param_(normal_none|normal_count|special_\w+|sid)$")
        keys = settings()
        self.assertGreater(len(keys), 150)
        missing = [f"{where}: {k}" for where, k in keys if f"`{k}`" not in docs and not marker.match(k)]
        self.assertEqual(missing, [])

    def test_every_result_code_is_listed(self):
        docs = read("docs/architecture.md")
        listed = {int(c) for c in re.findall(r"\b(\d{5,6})\b", docs)}
        ranges = [(int(a), int(b)) for a, b in re.findall(r"\b(\d{5,6}) (?:\.\.|to)\s+(\d{5,6})\b", docs)]
        prefixes = re.findall(r"\b(\d{4})xx\b", docs)
        codes = result_codes()
        self.assertGreater(len(codes), 50)
        missing = [c for c in codes if c not in listed and not any(a <= c <= b for a, b in ranges)
                   and not any(str(c).startswith(p) and len(str(c)) == 6 for p in prefixes)]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
