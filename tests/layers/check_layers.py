#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

The layers, from the base up: common/, dsp/, then the encoder's own layers
(encoder/, macroblock/, analysis/, ratecontrol/); the front end (frontend/ and
zelk.cpp) reaches the library only through zelk.h and common/. The encoder
context record (common/common.h) and the frame record with its weights
(common/frame.h) gather every layer's state and are the only base headers
allowed to look up. Only direct includes are checked.
"""
import pathlib
import re
import sys

ENCODER_LAYERS = ("encoder", "macroblock", "analysis", "ratecontrol")

# For each folder: the folders its files may include from ("zelk.h" is always allowed).
ALLOWED = {
    "common": ("common",),
    "dsp": ("common", "dsp"),
    "encoder": ("common", "dsp") + ENCODER_LAYERS,
    "macroblock": ("common", "dsp") + ENCODER_LAYERS,
    "analysis": ("common", "dsp") + ENCODER_LAYERS,
    "ratecontrol": ("common", "dsp") + ENCODER_LAYERS,
    "frontend": ("common", "frontend"),
}
# Base headers that gather every layer's records.
GATHERING = {
    "common/common.h": ("common", "dsp") + ENCODER_LAYERS,
    "common/frame.h": ("common", "dsp"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    if rel == "zelk.cpp":
        return "frontend"
    top = rel.split("/", 1)[0]
    return top if top in ALLOWED else None


def violations(root):
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        layer = layer_of(rel)
        if layer is None:
            continue
        allowed = GATHERING.get(rel, ALLOWED[layer])
        text = path.read_text(encoding="utf-8", errors="replace")
        for line_no, target in ((text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)):
            if target == "zelk.h" or "/" not in target:
                continue
            if target.split("/", 1)[0] not in allowed:
                found.append(f"{rel}:{line_no}: includes \"{target}\", a layer above {layer}/")
    return found


def self_test():
    """The checker reports each kind of upward include and accepts the allowed ones."""
    import tempfile
    cases = {
        "dsp/a.cpp": ('#include "macroblock/cabac.h"\n', True),
        "dsp/x86/b.cpp": ('#include "encoder/nal.h"\n', True),
        "frontend/input/c.cpp": ('#include "dsp/pixel.h"\n', True),
        "zelk.cpp": ('#include "encoder/set.h"\n', True),
        "common/d.cpp": ('#include "dsp/mc.h"\n', True),
        "common/common.h": ('#include "macroblock/cabac.h"\n', False),
        "frontend/e.cpp": ('#include "common/cpu.h"\n#include "zelk.h"\n', False),
        "analysis/f.cpp": ('#include "macroblock/cache.h"\n', False),
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, (text, _) in cases.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        reported = {line.split(":", 1)[0] for line in violations(root)}
    wrong = [rel for rel, (_, bad) in cases.items() if (rel in reported) != bad]
    for rel in wrong:
        print(f"self-test: {rel} {'not ' if cases[rel][1] else ''}reported")
    return 1 if wrong else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = violations(root)
    for line in found:
        print(line)
    if not found:
        print("layers point down")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
