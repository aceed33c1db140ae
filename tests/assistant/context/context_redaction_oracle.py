#!/usr/bin/env python3
"""Redaction written straight from its rules on Python's `re` (Unicode \\w, \\s and \\b; simple
case folding under IGNORECASE), as an independent oracle for the RE2-based redaction.

Reads JSON lines (one string each) on stdin; writes one JSON line per input:
[redacted text, masked_spans, removed_control_characters]."""
import json
import re
import sys

PRIVATE_KEY = re.compile(
    r"-----(?:BEGIN ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?)|END ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?))-----")
VENDOR = re.compile(
    r"\b(?:(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35}|gh[pousr]_[A-Za-z0-9_]{20,}"
    r"|github_pat_[A-Za-z0-9_]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|sk-[A-Za-z0-9_-]{20,})\b")
JWT = re.compile(r"\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b")
BEARER = re.compile(r"(\bBearer\s+)[A-Za-z0-9._~+/=-]+", re.IGNORECASE)
ASSIGNMENT = re.compile(
    r"""(["']?(?:[\w.-]*[_-])?(?:password|passwd|pwd|secret|client[_-]?secret|api[_-]?key"""
    r"""|access[_-]?(?:key|token)|refresh[_-]?token|private[_-]?key|token|credential|authorization)"""
    r"""["']?\s*[:=]\s*)(?:"(?:[^"\\]|\\.)*(?:"|\\?\Z)|'(?:[^'\\]|\\.)*(?:'|\\?\Z)"""
    r"""|\[REDACTED[A-Za-z ]*\]|[^\s,;&}]+)""",
    re.IGNORECASE | re.DOTALL)
URL = re.compile(r"([a-z][a-z0-9+.-]{0,31}://)[^\s/@:]+:[^\s/@]+@", re.IGNORECASE)

C1_INTRODUCERS = {0x90, 0x98, 0x9B, 0x9D, 0x9E, 0x9F}


def single_removed(c):
    return (c <= 0x08 or 0x0B <= c <= 0x1A or 0x1C <= c <= 0x1F or 0x7F <= c <= 0x9F
            or c == 0xAD or c == 0x061C or 0x200B <= c <= 0x200F or 0x202A <= c <= 0x202E
            or 0x2060 <= c <= 0x206F or c == 0xFEFF)


def run_end(cp, i, until):
    n = len(cp)
    while i < n:
        c = cp[i]
        if until == "final" and 0x40 <= c <= 0x7E:
            return i + 1
        if until == "osc":
            if c in (0x07, 0x9C):
                return i + 1
            if c == 0x1B and i + 1 < n and cp[i + 1] == 0x5C:
                return i + 2
        if until == "string":
            if c == 0x9C:
                return i + 1
            if c == 0x1B and i + 1 < n and cp[i + 1] == 0x5C:
                return i + 2
        if until == "inter" and not (0x20 <= c <= 0x2F):
            return i + 1
        i += 1
    return n


def control_filter(text):
    cp = [ord(ch) for ch in text]
    out = []
    removed = 0
    i = 0
    n = len(cp)
    while i < n:
        c = cp[i]
        end = i
        if c == 0x1B:
            if i + 1 == n:
                end = n
            else:
                nx = cp[i + 1]
                if nx == ord("["):
                    end = run_end(cp, i + 2, "final")
                elif nx == ord("]"):
                    end = run_end(cp, i + 2, "osc")
                elif nx in (ord("P"), ord("X"), ord("^"), ord("_")):
                    end = run_end(cp, i + 2, "string")
                elif 0x20 <= nx <= 0x2F:
                    end = run_end(cp, i + 2, "inter")
                else:
                    end = i + 2
        elif c in C1_INTRODUCERS:
            end = run_end(cp, i + 1, "final" if c == 0x9B else "osc" if c == 0x9D else "string")
        elif single_removed(c):
            end = i + 1
        if end > i:
            removed += end - i
            i = end
        else:
            out.append(chr(c))
            i += 1
    return "".join(out), removed


def private_keys(text):
    spans = []
    pending = None
    for m in PRIVATE_KEY.finditer(text):
        if m.group(1) is not None:
            if pending is None:
                pending = (m.start(), m.group(1))
        elif pending is not None and m.group(2) == pending[1]:
            spans.append((pending[0], m.end()))
            pending = None
    if pending is not None:
        spans.append((pending[0], len(text)))
    if not spans:
        return text, 0
    out = []
    copied = 0
    for start, end in spans:
        out.append(text[copied:start])
        out.append("[REDACTED PRIVATE KEY]")
        copied = end
    out.append(text[copied:])
    return "".join(out), len(spans)


def redact(text):
    text, removed = control_filter(text)
    text, masked = private_keys(text)
    for pattern, replacement in ((VENDOR, "[REDACTED TOKEN]"), (JWT, "[REDACTED JWT]"),
                                 (BEARER, r"\g<1>[REDACTED]"), (ASSIGNMENT, r"\g<1>[REDACTED]"),
                                 (URL, r"\g<1>[REDACTED CREDENTIALS]@")):
        text, n = pattern.subn(replacement, text)
        masked += n
    return text, masked, removed


def main():
    for line in sys.stdin:
        text = json.loads(line)
        out, masked, removed = redact(text)
        sys.stdout.write(json.dumps([out, masked, removed], ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
