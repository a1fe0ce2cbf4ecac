#!/usr/bin/env python3
"""Writes src/tool/fusetable_data.cpp: the named fuse bits of every AVR part that both avr-libc's
<avr/io*.h> headers and avrdude's part list describe.

Run by hand when avr-libc or avrdude changes (needs the Debian packages avr-libc and avrdude, and
cpp); the output is checked into the tree, so neither building nor running Flashkit needs
avr-libc.

    scripts/gen-fusetable.py > src/tool/fusetable_data.cpp

Sources:
- avrdude's own part list (`avrdude -p '*/At'`): the part id used on the command line, the
  name, the signature and which of the memories fuse, lfuse, hfuse, efuse and lock exist;
- avr-libc's header for the part, run through the C preprocessor with the part's macro defined:
  each fuse bit (FUSE_x as (unsigned char)~_BV(n), with the comment beside it), the factory
  defaults (LFUSE_DEFAULT, HFUSE_DEFAULT, EFUSE_DEFAULT, FUSE_DEFAULT) and the signature.
A bit belongs to the fuse byte whose *_DEFAULT follows it. A part whose avr-libc and avrdude
signatures differ is left out: its data could describe another chip.
"""

import os
import re
import subprocess
import sys

INCLUDE = "/usr/lib/avr/include"
AVRDUDE = "avrdude"

# avr-libc's name of a fuse byte's default, and avrdude's name of that memory.
DEFAULT_NAMES = {"LFUSE": "lfuse", "HFUSE": "hfuse", "EFUSE": "efuse", "FUSE": "fuse"}
BYTE_ORDER = ["fuse", "lfuse", "hfuse", "efuse"]


def avrdude_parts():
    text = subprocess.run([AVRDUDE, "-p", "*/At"], capture_output=True, text=True).stdout
    parts = {}
    for line in text.splitlines():
        cols = line.split("\t")
        if len(cols) >= 4 and cols[0] == ".pt":
            part = parts.setdefault(cols[1], {"memories": set()})
            if cols[2] == "id":
                part["id"] = cols[3].strip('"')
            elif cols[2] == "signature":
                part["signature"] = [int(b, 16) for b in cols[3].split()]
        elif len(cols) >= 5 and cols[0] == ".ptmm" and cols[3] == "size":
            part = parts.setdefault(cols[1], {"memories": set()})
            if int(cols[4], 0) > 0:
                part["memories"].add(cols[2])
    return parts


def libc_macros():
    text = open(os.path.join(INCLUDE, "avr/io.h")).read()
    return sorted(set(re.findall(r"defined\s*\(\s*__AVR_(\w+?)__\s*\)", text)))


BIT_RE = re.compile(
    r"^#define FUSE_(\w+)\s+(?:\(unsigned char\))?\s*~_BV\((\d)\)\s*(?:/\*(.*?)\*/)?\s*$")
DEFAULT_RE = re.compile(r"^#define (LFUSE|HFUSE|EFUSE|FUSE)_DEFAULT\s+(.*?)\s*(?:/\*.*\*/)?\s*$")
SIG_RE = re.compile(r"^#define SIGNATURE_([012])\s+(0x[0-9A-Fa-f]+)")


def evaluate(expression, bits):
    """The value of a *_DEFAULT expression, from the bit macros and _BV."""
    expr = re.sub(r"\(\s*unsigned\s+char\s*\)", "", expression)
    expr = re.sub(r"_BV\((\d)\)", r"(1<<\1)", expr)
    expr = re.sub(r"\bFUSE_(\w+)", lambda m: "(0x%02x)" % bits[m.group(1)], expr)
    if not re.fullmatch(r"[0-9a-fA-FxX()&|~<> ]*", expr):
        raise ValueError("cannot evaluate " + expression)
    return eval(expr, {"__builtins__": {}}) & 0xFF


def libc_part(macro):
    source = "#include <avr/io.h>\n"
    result = subprocess.run(
        ["cpp", "-undef", "-nostdinc", "-isystem", INCLUDE, "-D__AVR_%s__" % macro, "-dD", "-CC"],
        input=source, capture_output=True, text=True, encoding="latin-1")
    if result.returncode != 0:
        return None
    bits = {}          # name -> value with the bit cleared
    pending = []       # (name, bit, description) since the last default
    bytes_ = {}        # memory -> {"default": v, "bits": [...]}
    signature = [None, None, None]
    for line in result.stdout.splitlines():
        m = BIT_RE.match(line)
        if m:
            name, bit, description = m.group(1), int(m.group(2)), (m.group(3) or "").strip()
            bits[name] = 0xFF & ~(1 << bit)
            pending.append((name, bit, description))
            continue
        m = DEFAULT_RE.match(line)
        if m:
            memory = DEFAULT_NAMES[m.group(1)]
            try:
                value = evaluate(m.group(2), bits)
            except (KeyError, ValueError, SyntaxError) as e:
                sys.stderr.write("skipped %s: %s in %s\n" % (macro, e, line))
                return None
            bytes_[memory] = {"default": value, "bits": pending}
            pending = []
            continue
        m = SIG_RE.match(line)
        if m:
            signature[int(m.group(1))] = int(m.group(2), 16)
    if None in signature or not bytes_:
        return None
    return {"signature": signature, "bytes": bytes_}


def fields(bits):
    """Bits named NAME0, NAME1, ... in one byte form one field NAME; others are fields of one."""
    groups = {}
    order = []
    for name, bit, description in bits:
        m = re.fullmatch(r"([A-Z_]*[A-Z_])(\d)", name)
        key = m.group(1) if m else name
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append((name, bit, description))
    result = []
    for key in order:
        members = groups[key]
        if len(members) == 1:
            name, bit, description = members[0]
            result.append((name, 1 << bit, description))
        else:
            mask = 0
            for _, bit, _ in members:
                mask |= 1 << bit
            description = next((d for _, _, d in members if d), "")
            result.append((key, mask, description))
    return sorted(result, key=lambda f: -f[1])


# For fields that no header describes.
FALLBACK_DESCRIPTIONS = {
    "BODACT": "Brown-out detector mode when active",
    "BODPD": "Brown-out detector mode in sleep",
    "CKSEL_SUT": "Select clock source and start-up time",
    "SUT_CKSEL": "Select clock source and start-up time",
    "FSTRT": "Short start-up time",
    "INTCAP": "Internal load capacitors on the crystal pins",
    "M103C": "ATmega103 compatibility mode",
    "M161C": "ATmega161 compatibility mode",
    "S8515C": "AT90S4414/8515 compatibility mode",
    "S8535C": "AT90S4434/8535 compatibility mode",
    "PLLCK": "Use the PLL as the system clock",
    "RSTDSBL": "External reset disable",
    "SPMEN": "Self-Programming Enable",
    "ULPOSCSEL": "Ultra-low-power oscillator frequency",
}


def known_descriptions(parts):
    """A field without a comment takes the description most headers give a field of its name."""
    counts = {}
    for _, _, libc, memories, _ in parts:
        for memory in memories:
            for fname, _, description in fields(libc["bytes"][memory]["bits"]):
                if description:
                    counts.setdefault(fname, {}).setdefault(description, 0)
                    counts[fname][description] += 1
    known = dict(FALLBACK_DESCRIPTIONS)
    # A name that one header describes and others leave blank keeps that one header's words.
    for fname, texts in counts.items():
        known[fname] = max(sorted(texts), key=lambda t: texts[t])
    missing = set()
    for _, _, libc, memories, _ in parts:
        for memory in memories:
            for fname, _, description in fields(libc["bytes"][memory]["bits"]):
                if not description and fname not in known:
                    missing.add(fname)
    for fname in sorted(missing):
        sys.stderr.write("no description for %s\n" % fname)
    return known


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    dude = avrdude_parts()
    by_name = {name.lower(): (name, data) for name, data in dude.items() if "id" in data}
    out = []
    skipped = []
    for macro in libc_macros():
        found = by_name.get(macro.lower())
        if not found:
            continue
        name, dpart = found
        libc = libc_part(macro)
        if not libc:
            continue
        if dpart.get("signature") != libc["signature"]:
            skipped.append("%s (signatures differ)" % name)
            continue
        memories = [m for m in BYTE_ORDER if m in libc["bytes"] and m in dpart["memories"]]
        if not memories:
            continue
        out.append((dpart["id"], name, libc, memories, "lock" in dpart["memories"]))

    out.sort(key=lambda p: p[0])
    descriptions = known_descriptions(out)
    w = sys.stdout.write
    w("// Generated by scripts/gen-fusetable.py from avr-libc's <avr/io*.h> headers and avrdude's\n"
      "// part list. Do not edit; run the script again.\n"
      "// clang-format off\n"
      "#include \"tool/fusetable.h\"\n\n"
      "namespace {\n\n")
    for pid, name, libc, memories, lock in out:
        for memory in memories:
            w("constexpr FuseField %s_%s[] = {\n" % (re.sub(r"\W", "_", pid), memory))
            for fname, mask, description in fields(libc["bytes"][memory]["bits"]):
                # One wording per field name, which also mends the headers' few typing errors.
                description = descriptions.get(fname, description)
                w("    {%s, %s, 0x%02x},\n" % (c_string(fname), c_string(description), mask))
            w("};\n")
    w("\nconstexpr PartFuses parts[] = {\n")
    for pid, name, libc, memories, lock in out:
        ident = re.sub(r"\W", "_", pid)
        sig = ", ".join("0x%02x" % b for b in libc["signature"])
        w("    {%s, %s, {%s}, %s, %d, {{\n" % (c_string(pid), c_string(name), sig,
                                            "true" if lock else "false", len(memories)))
        for memory in memories:
            w("        {FuseMemory::%s, 0x%02x, %s_%s},\n" % (
                memory.capitalize(), libc["bytes"][memory]["default"], ident, memory))
        w("    }}},\n")
    w("};\n\n} // namespace\n\n"
      "std::span<const PartFuses> FuseTable::parts()\n{\n    return ::parts;\n}\n")
    for s in skipped:
        sys.stderr.write("skipped " + s + "\n")
    sys.stderr.write("%d parts\n" % len(out))


if __name__ == "__main__":
    main()
