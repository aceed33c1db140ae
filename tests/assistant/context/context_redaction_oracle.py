#!/usr/bin/env python3
"""Redaction written straight from its rules on Python's `re` (Unicode \\w, \\s and \\b; simple
case folding under IGNORECASE), as an independent oracle for the RE2-based redaction.

Reads JSON lines (one string each) on stdin; writes one JSON line per input:
[redacted text, masked_spans, removed_control_characters]. With --original only the first six
rules run (the control filter, private-key blocks and the five replacement rules)."""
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


# ---- The rules added after the first six ----------------------------------------------------
#
# Each masks one secret and keeps the rest of its match: the secret is the capture group that
# took part in the match (the whole match for a pattern without groups). A secret that already
# is a marker of an earlier rule is left as it is and not counted again.

# White space within a line (the control filter has already removed the other line breaks).
HS = r"[^\S\n\u2028\u2029]"
MARKER = re.compile(r"\[REDACTED[A-Za-z ]*\]")

# The rest of a password that holds an at sign, after the URL rule's marker; a password with no
# user name before it.
URL_REST = re.compile(r"\[REDACTED CREDENTIALS\]@(?:[^\s/?#@]*@)+"
                      r"|(?i:[a-z][a-z0-9+.-]{0,31})://(:[^\s/@]+@(?:[^\s/?#@]*@)*)")
PUTTY = re.compile(
    r"Private-Lines:" + HS + r"*[0-9]+" + HS + r"*\n((?:[A-Za-z0-9+/=]+\n)*[A-Za-z0-9+/=]+)(?:\n|\Z)")
AUTHORIZATION = re.compile(
    r"""["']?(?:[\w.-]*[_-])?authorization["']?\s*[:=]\s*\[REDACTED\]""" + HS +
    r"""+([A-Za-z0-9._~+/=-]+)(?:[\s"',;]|\Z)""", re.IGNORECASE)

# An option value after white space (never an option itself), and one glued to its flag.
SEPARATE = r"""('[^'\n]*'?|"(?:[^"\\\n]|\\.)*"?|\[REDACTED[A-Za-z ]*\]|[^\s'"-]\S*)"""
GLUED = r"""('[^'\n]*'?|"(?:[^"\\\n]|\\.)*"?|\[REDACTED[A-Za-z ]*\]|[^\s'"]\S*)"""
ARGS = r"(?:[^\n;|&]*?" + HS + r")??"
LONG_OPTION = (r"(?i:--(?:(?:[a-z0-9]|[a-mo-z0-9][a-z0-9]|n[a-np-z0-9]|[a-z0-9]{3,})(?:-[a-z0-9]+)*-)?"
               r"(?:password|passwd|passphrase)|--pass|-password|-passwd)")
P_CLIENTS = (r"(?:mysql[a-z]*|mariadb(?:-[a-z]+)?|mongo[a-z]*|rdesktop"
             r"|(?:docker|podman|buildah|skopeo|nerdctl|oras|oc|cf)" + HS + r"+login"
             r"|az(?:" + HS + r"+acr)?" + HS + r"+login|helm" + HS + r"+registry" + HS + r"+login)")
# sshpass runs another program, whose own -p (a port) follows it: only its leading options count.
CLIENT_FLAG = ("(?:" + P_CLIENTS + HS + ARGS + r"-p"
               r"|sshpass(?:" + HS + r"+-\S*)*?" + HS + r"+-p"
               r"|(?:plink|pscp|psftp)" + HS + ARGS + r"-pw"
               r"|redis-cli" + HS + ARGS + r"-a"
               r"|ldap(?:search|modify|add|delete|whoami|passwd|compare|modrdn|exop)" + HS + ARGS + r"-w"
               r"|(?:mosquitto_(?:pub|sub|rr)|sqlcmd|bcp)" + HS + ARGS + r"-P)")
CURL_USER = (r"curl" + HS + ARGS + r"(?:-u|-U|--user|--proxy-user)(?:" + HS + r"+|=)?"
             r"""(?:'[^'\s:]*:([^'\n]+)|"[^"\s:]*:((?:[^"\\\n]|\\.)+)|[^\s'":-][^\s'":]*:(\S+))""")
# Three passes, so that each sees the markers of the one before.
PASSWORD_OPTION = re.compile(r"(?:^|\s)" + LONG_OPTION + "(?:" + HS + "+" + SEPARATE + "|=" + GLUED + ")")
CLIENT_PASSWORD = re.compile(r"(?:^|\W)" + CLIENT_FLAG + "(?:" + GLUED + "|" + HS + "+" + SEPARATE + ")")
CURL_PASSWORD = re.compile(r"(?:^|\W)" + CURL_USER)

NAME = (r"(?:(?:[\w.-]*[_.-])?(?:password|passwd|passphrase|secret|token|credentials?|api[_-]?key"
        r"|private[_-]?key)[_.-][\w.-]*|[\w.-]*[_.-]key|[\w.-]*[_.-]pass|(?-i:[A-Z0-9]{2,}PASS)"
        r"|[\w.-]+credentials)")
SECRET_NAME = re.compile(
    r"""["']?""" + NAME + r"""["']?""" + HS + "*[:=]" + HS +
    r"""*("(?:[^"\\]|\\.)*(?:"|\\?\Z)|'(?:[^'\\]|\\.)*(?:'|\\?\Z)|\[REDACTED[A-Za-z ]*\]|[^\s,;&}]+)""",
    re.IGNORECASE | re.DOTALL)


def mask(pattern, marker, text):
    count = 0

    def one(m):
        nonlocal count
        group = next((g for g in range(1, (m.re.groups or 0) + 1) if m.group(g) is not None), 0)
        if group and MARKER.fullmatch(m.group(group)):
            return m.group(0)
        count += 1
        return text[m.start():m.start(group)] + marker + text[m.end(group):m.end()]

    return pattern.sub(one, text), count


BOUNDARY = re.compile(r"\b")
TOKEN_CHARACTER = re.compile(r"[A-Za-z0-9_-]")


def wrapped_tokens(text):
    """A vendor token cut by one line break: for each line break, the starts on its line (after
    the last match) from which only token characters lead to it, each at a word boundary, are
    tried in order; the first from which a vendor token form matches the text with that line
    break removed, and takes at least one character of the next line, is masked whole."""
    out = []
    copied = last = count = 0
    i = text.find("\n")
    while i != -1:
        start = i
        while start > last and TOKEN_CHARACTER.match(text[start - 1]):
            start -= 1
        for p in range(start, i):
            if not BOUNDARY.match(text, p):
                continue
            m = VENDOR.match(text[p:i] + text[i + 1:])
            if m and m.end() > i - p:
                end = p + m.end() + 1
                out.append(text[copied:p])
                out.append("[REDACTED TOKEN]")
                copied = last = end
                count += 1
                break
        i = text.find("\n", max(i + 1, last))
    out.append(text[copied:])
    return "".join(out), count


def redact(text, original=False):
    text, removed = control_filter(text)
    text, masked = private_keys(text)
    for pattern, replacement in ((VENDOR, "[REDACTED TOKEN]"), (JWT, "[REDACTED JWT]"),
                                 (BEARER, r"\g<1>[REDACTED]"), (ASSIGNMENT, r"\g<1>[REDACTED]"),
                                 (URL, r"\g<1>[REDACTED CREDENTIALS]@")):
        text, n = pattern.subn(replacement, text)
        masked += n
    if original:
        return text, masked, removed
    text, n = mask(URL_REST, "[REDACTED CREDENTIALS]@", text)
    masked += n
    text, n = mask(PUTTY, "[REDACTED PRIVATE KEY]", text)
    masked += n
    text, n = wrapped_tokens(text)
    masked += n
    for pattern in (AUTHORIZATION, SECRET_NAME, PASSWORD_OPTION, CLIENT_PASSWORD, CURL_PASSWORD):
        text, n = mask(pattern, "[REDACTED]", text)
        masked += n
    return text, masked, removed


def main():
    original = "--original" in sys.argv[1:]
    for line in sys.stdin:
        text = json.loads(line)
        out, masked, removed = redact(text, original)
        sys.stdout.write(json.dumps([out, masked, removed], ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
