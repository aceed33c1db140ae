#!/usr/bin/env python3
"""Redaction written straight from its rules on Python's `re` (Unicode \\w, \\s and \\b; simple
case folding under IGNORECASE), as an independent oracle for the RE2-based redaction.

Reads JSON lines (one string each) on stdin; writes one JSON line per input:
[redacted text, masked_spans, removed_control_characters]. With --original only the first six
rules run (the control filter, private-key blocks and the five replacement rules)."""
import base64
import hashlib
import json
import math
import os
import re
import sys
import unicodedata


def _word_marks():
    """The characters the redaction reads as part of a word that Python's \\w leaves out: the
    combining marks (an accent, a variation selector after a letter), connector punctuation
    beyond "_" and the joiners, as the body of a character class."""
    ranges, start, last = [], None, None
    # Marks stand only in the first two planes and in the variation selectors' supplement.
    for cp in list(range(0x20000)) + list(range(0xE0000, 0xE1000)):
        c = chr(cp)
        cat = unicodedata.category(c)
        if (cat[0] == "M" or cat == "Pc" or cp in (0x200C, 0x200D)) and c != "_":
            if start is None:
                start = cp
            last = cp
        elif start is not None:
            ranges.append((start, last))
            start = None
    return "".join(re.escape(chr(a)) + ("-" + re.escape(chr(b)) if b != a else "")
                   for a, b in ranges)


# The redaction's word characters: a mark after a letter is part of its word, so a token right
# after one is glued to that word and stands at no boundary. After a token's body a mark is no
# word character: it sits on the token's last letter and is kept after the marker (Python's \b
# and (?!\w) read it so already).
WORD_CHARS = r"\w" + _word_marks()
WORD_CHAR = re.compile(r"[" + WORD_CHARS + r"]")
NOT_AFTER_WORD = r"(?<![" + WORD_CHARS + r"])"

PRIVATE_KEY = re.compile(
    r"-----(?:BEGIN ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?)|END ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?))-----")
VENDOR = re.compile(
    NOT_AFTER_WORD + r"(?:(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35}|gh[pousr]_[A-Za-z0-9_]{20,}"
    r"|github_pat_[A-Za-z0-9_]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|sk-[A-Za-z0-9_-]{20,})\b")
JWT = re.compile(NOT_AFTER_WORD + r"eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b")
BEARER = re.compile(r"(" + NOT_AFTER_WORD + r"Bearer\s+)[A-Za-z0-9._~+/=-]+", re.IGNORECASE)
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
# Each masks secrets found by their context and keeps the rest of its match. A secret that
# already is a marker of an earlier rule is left as it is and not counted again.

# White space within a line (the control filter has already removed the other line breaks).
HS = r"[^\S\n\u2028\u2029]"


# A name's characters: a mark after a letter neither ends the name nor hides it ("ｐａｓｓｗｏｒｄ"
# with a variation selector after it is still the name "password").
NAME_CHARS = WORD_CHARS
MARKER = re.compile(r"\[REDACTED[A-Za-z ]*\]")
MARKER_TEXT = r"\[REDACTED[A-Za-z ]*\]"

# ---- Names and values

PUBLIC_WORDS = {"public", "publishable", "pub"}
NEGATIONS = {"no", "ask", "prompt", "require", "required", "skip", "disable", "disabled",
             "enable", "enabled", "allow", "allowed", "read", "show", "print", "forget", "empty",
             "min", "max", "has", "is", "need", "needs", "permit", "hide", "mask", "masked",
             "redact", "redacted", "check", "validate", "verify"}
TRAILING_WORDS = {"value", "val", "data", "base", "b64", "base64", "hex", "raw", "plain",
                  "plaintext", "clear", "cleartext", "enc", "encrypted", "encoded", "str",
                  "string", "text", "hash", "digest", "confirm", "confirmation", "again",
                  "repeat", "new", "old", "current", "prev", "previous", "prod", "production",
                  "dev", "development", "test", "testing", "staging", "stage", "live", "local",
                  "bytes", "literal", "ident"}
SECRET_WORDS = {"password", "passwd", "passphrase", "pwd", "pw", "passcode", "secret",
                "credential", "credentials", "psk", "apikey", "secretkey", "privatekey",
                "accesskey", "accesstoken", "authtoken", "refreshtoken", "clientsecret", "passin",
                "passout", "pwhash"}
TOKEN_NOT_SECRET = {"next", "page", "continuation", "pagination", "cursor", "sync", "resume",
                    "start", "end", "max", "min", "num", "count", "total", "input", "output",
                    "prompt", "completion", "eos", "bos", "pad", "unk", "sep", "cls"}
KEY_NOT_SECRET = {"primary", "sort", "cache", "idempotency", "foreign", "hash", "partition",
                  "range", "unique", "composite", "compound", "index", "lookup", "row", "object",
                  "routing", "shard", "sharding", "group", "message", "dedup", "deduplication",
                  "join", "search", "cursor", "page", "ssh", "host", "gpg", "pgp", "kms", "dist",
                  "natural", "surrogate", "candidate", "alternate", "super", "map", "dict", "hot",
                  "translation", "locale", "lang", "i18n", "label", "node", "cluster", "bucket",
                  "s3", "prefix", "order", "item", "entry", "field", "column", "table", "record",
                  "lock", "queue", "topic", "event", "metric", "tag", "ref", "gen", "generate",
                  "import", "export", "delete", "del", "list", "recv", "send", "sign", "edit",
                  "add", "create", "show", "get", "revoke", "trust", "refresh", "fetch",
                  "select", "use", "default", "with", "from", "for", "the", "a", "an", "of", "by",
                  "to", "in", "on", "at", "this", "that", "your", "my", "our", "their", "its",
                  "each", "any", "which"}
GLUED_SECRET_ENDINGS = ["password", "passwd", "passphrase", "secret", "token", "credential",
                        "credentials", "apikey", "secretkey", "privatekey"]
GLUED_PASS_OWNERS = {"db", "pg", "mysql", "mariadb", "mongo", "redis", "smtp", "imap", "pop",
                     "pop3", "ftp", "sftp", "ldap", "root", "admin", "user", "mail", "sql", "wifi",
                     "vnc", "rpc", "rabbit", "amqp", "mqtt", "nats", "store", "key", "srcstore",
                     "deststore", "srckey", "destkey", "ssh", "sudo", "proxy", "http", "bind",
                     "login", "web", "api", "app", "master", "vault", "smb", "cifs", "samba", "ora",
                     "oracle", "db2", "keystore", "truststore", "jks", "pfx", "p12", "cert"}
GLUED_KEY_OWNERS = {"api", "secret", "private", "access", "master", "signing", "encryption",
                    "session", "account", "shared", "license", "app", "client", "auth", "storage",
                    "server", "hmac", "aes", "jwt", "crypt"}


def is_alnum(c):
    return c.isascii() and c.isalnum()


def ascii_lower(s):
    return "".join(c.lower() if c.isascii() else c for c in s)


def name_words(name):
    """Runs of ASCII letters and digits, split where a lower-case letter or digit meets an upper-
    case one, and before the last of a run of capitals that a lower-case letter follows."""
    words = []
    for run in re.findall(r"[A-Za-z0-9]+", name):
        word = ""
        for k, c in enumerate(run):
            if k > 0 and c.isupper():
                before = run[k - 1]
                after_lower = before.islower() or before.isdigit()
                capital_run_ends = before.isupper() and k + 1 < len(run) and run[k + 1].islower()
                if (after_lower or capital_run_ends) and word:
                    words.append(word)
                    word = ""
            word += c.lower()
        words.append(word)
    return words


def all_digits(s):
    return s != "" and all("0" <= c <= "9" for c in s)


def stem(word):
    stripped = word.rstrip("0123456789")
    return stripped or word


def unquoted(v):
    if v[:1] in ('"', "'"):
        q = v[0]
        v = v[1:]
        if v.endswith(q):
            v = v[:-1]
    return v


def identifier(s):
    return all(is_alnum(c) or c == "_" for c in s)


def ordinary_value(raw):
    """Not a secret by its form: nothing, a boolean or null, a path, a variable or a command that
    makes one, a placeholder, something already hidden, a public SSH, signify or minisign key."""
    v = unquoted(raw)
    if v == "":
        return True
    if ascii_lower(v) in {"true", "false", "yes", "no", "on", "off", "null", "none", "nil",
                          "undefined"}:
        return True
    for p in ("/", "~/", "./", "../", "$HOME/", "${HOME}/", "file://", "$(", "`", "{{", "${{",
              "ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-", "process.env.", "os.environ",
              "os.getenv(", "os.Getenv(", "getenv(", "env(", "ENV[", "ENV.fetch(",
              "System.getenv(", "Environment.GetEnvironmentVariable(", "!vault", "ENC["):
        if v.startswith(p):
            return True
    if len(v) >= 2 and v[0] == "(" and v[-1] == ")":
        return True  # "(hidden)", "(none)": what a tool shows in place of a secret
    if len(v) >= 3 and is_alnum(v[0]) and not v[0].isdigit() and v[1] == ":" and v[2] in "\\/":
        return True
    if v[0] == "$":
        name = v[1:]
        if name.startswith("{") and name.endswith("}"):
            name = name[1:-1]
        if name and not name[0].isdigit() and identifier(name):
            return True
    if len(v) >= 3 and v[0] == "%" and v[-1] == "%" and identifier(v[1:-1]):
        return True
    if len(v) >= 2 and v[0] == "<" and v[-1] == ">" and "<" not in v[1:-1] and ">" not in v[1:-1]:
        return True
    if all(c == "*" for c in v):
        return True
    if ascii_lower(v) == "put your unique phrase here":
        return True  # WordPress's placeholder for its keys and salts
    if len(v) >= 3 and (set(v) == {"x"} or set(v) == {"X"}):
        return True
    if message(v) or signify_public(v):
        return True
    return code_value(raw)


def other_script(o):
    """A letter of a script other than Latin: Greek to Mongolian, the CJK scripts, Hangul."""
    return 0x370 <= o < 0x1E00 or 0x2E80 <= o < 0xA000 or 0xAC00 <= o < 0xD7B0 or 0xF900 <= o < 0xFB00


def spaceless_script(o):
    """A letter of a script written without spaces between words: Thai, Lao, Myanmar, Khmer,
    the CJK scripts and, as it is read here, Hangul."""
    return (0xE00 <= o < 0xF00 or 0x1000 <= o < 0x10A0 or 0x1780 <= o < 0x1800 or
            0x2E80 <= o < 0xA000 or 0xAC00 <= o < 0xD7B0 or 0xF900 <= o < 0xFB00)


# Words that state a rule or a result about a password, in the languages of the broad list of
# names and in English: a length ("mindestens 8 Zeichen"), a change, an expiry, a wrong entry, a
# requirement. In lower case.
STATED_WORDS = {"minimum", "min", "least", "maximum", "max", "characters", "chars", "character",
                "length", "changed", "updated", "expired", "expires", "reset", "incorrect",
                "invalid", "wrong", "required", "must", "weak", "short", "successfully",
                "mindestens", "höchstens", "maximal", "minimal", "zeichen", "länge", "geändert",
                "aktualisiert", "abgelaufen", "läuft", "zurückgesetzt", "falsch", "ungültig",
                "erforderlich", "muss", "schwach", "kurz", "gespeichert", "erfolgreich", "moins",
                "caractères", "caractère", "longueur", "modifié", "modifiée", "changé", "expiré",
                "expirée", "réinitialisé", "invalide", "requis", "obligatoire", "doit", "trop",
                "court", "faible", "enregistré", "menos", "mínimo", "máximo", "caracteres",
                "longitud", "cambiada", "cambiado", "caducada", "caducado", "expirada", "expirado",
                "restablecida", "incorrecta", "incorrecto", "inválida", "requerida", "obligatoria",
                "debe", "actualizada", "corta", "débil", "correctamente", "comprimento", "alterada",
                "alterado", "redefinida", "incorreta", "obrigatória", "deve", "atualizada", "curta",
                "fraca", "sucesso", "minimaal", "minstens", "maximaal", "tekens", "lengte",
                "gewijzigd", "verlopen", "gereset", "onjuist", "ongeldig", "verplicht", "vereist",
                "moet", "bijgewerkt", "zwak", "najmniej", "maksymalnie", "znaków", "znaki",
                "długość", "zmienione", "zmieniono", "wygasło", "wygasa", "zresetowane",
                "nieprawidłowe", "błędne", "wymagane", "musi", "zaktualizowane", "krótkie", "słabe",
                "minst", "högst", "tecken", "längd", "ändrat", "ändrades", "utgått", "upphört",
                "återställt", "felaktigt", "ogiltigt", "krävs", "måste", "uppdaterat", "svagt",
                "vähintään", "enintään", "merkkiä", "pituus", "vaihdettu", "vanhentunut",
                "vanhentui", "nollattu", "väärä", "virheellinen", "vaaditaan", "pakollinen",
                "täytyy", "päivitetty", "lyhyt", "heikko", "mindst", "højst", "tegn", "længde",
                "ændret", "udløbet", "nulstillet", "forkert", "ugyldig", "påkrævet", "skal",
                "opdateret", "svag", "lengde", "endret", "utløpt", "tilbakestilt", "feil",
                "påkrevd", "oppdatert", "svakt", "almeno", "minimo", "massimo", "caratteri",
                "lunghezza", "modificata", "cambiata", "scaduta", "reimpostata", "errata",
                "obbligatoria", "richiesta", "aggiornata", "debole", "alespoň", "nejméně",
                "minimálně", "maximálně", "znaků", "délka", "změněno", "vypršelo", "vypršela",
                "platnost", "obnoveno", "nesprávné", "neplatné", "povinné", "musí", "krátké",
                "slabé", "aspoň", "najmenej", "znakov", "dĺžka", "zmenené", "vypršalo", "platnosť",
                "nesprávne", "legalább", "legfeljebb", "karakter", "karakteres", "hossz",
                "megváltozott", "módosítva", "lejárt", "visszaállítva", "helytelen", "hibás",
                "érvénytelen", "kötelező", "kell", "frissítve", "rövid", "gyenge", "uzunluk",
                "değiştirildi", "süresi", "doldu", "sıfırlandı", "yanlış", "hatalı", "geçersiz",
                "gerekli", "zorunlu", "olmalı", "güncellendi", "kısa", "zayıf", "najmanje",
                "najviše", "znakova", "znaka", "duljina", "dužina", "promijenjena", "promenjena",
                "istekla", "resetirana", "pogrešna", "neispravna", "nevažeća", "obavezna", "mora",
                "ažurirana", "kratka", "slaba", "najmanj", "največ", "dolžina", "spremenjeno",
                "poteklo", "ponastavljeno", "napačno", "neveljavno", "obvezno", "posodobljeno",
                "kratko", "šibko", "vähemalt", "märki", "pikkus", "muudetud", "aegunud",
                "lähtestatud", "kehtetu", "kohustuslik", "peab", "uuendatud", "lühike", "nõrk",
                "thiểu", "ký", "tự", "đổi", "hạn", "sai", "buộc", "phải", "maksimal", "aksara",
                "panjang", "diubah", "kedaluwarsa", "kadaluarsa", "salah", "wajib", "harus",
                "diperbarui", "pendek", "lemah", "berhasil", "puțin", "minim", "caractere",
                "lungime", "schimbată", "expirată", "resetată", "greșită", "incorectă",
                "obligatorie", "trebuie", "actualizată", "минимум", "символов", "символа",
                "изменён", "изменен", "истёк", "истек", "сброшен", "неверный", "неверен",
                "обязателен", "должен", "обновлён", "змінено", "άλλαξε", "έληξε", "λάθος",
                "χαρακτήρες"}


def simple_lower(s):
    """Lower case one code point at a time, as the redaction folds it."""
    return "".join(c.lower() if len(c.lower()) == 1 else c for c in s)


def letter_or_mark(c):
    return c.isalpha() or unicodedata.category(c).startswith("M")


def stated_rule(v):
    """A sentence that states a rule or a result ("mindestens 8 Zeichen", "geändert."): words of
    letters and numbers, with punctuation only at their ends, one of which says so."""
    if len(v.encode()) > 160:
        return False
    said = False
    for w in re.split(r"[ \t]+", v):
        w = w.lstrip("(\"'").rstrip(".,;!?)\"'")
        if w == "" or re.fullmatch(r"[0-9][0-9./-]*", w):  # a number, a date
            continue
        if not all(letter_or_mark(c) for c in w):
            return False
        said = said or simple_lower(w) in STATED_WORDS
    return said


def message(v):
    """Words of a sentence in another script: a message, not a value. A value that names and sets
    something (":", "=") is no sentence."""
    if ":" in v or "=" in v:
        return False
    if any(spaceless_script(ord(c)) for c in v):
        return True
    return any(other_script(ord(c)) for c in v) and any(c in " \t" for c in v)


# A value that is code, not a secret: a call, a subscript, a member of a configuration or request
# object, a keyword that starts an expression, a PowerShell command. A quoted value is a string,
# never code.
CODE_VALUE = re.compile(
    r"(?:new[ \t]+)?\$?[A-Za-z_][A-Za-z0-9_$]*(?:(?:\.|->|::)\$?[A-Za-z_][A-Za-z0-9_$]*)*[ \t]*[(\[]"
    r"|\$?(?:self|this|cls|config|conf|cfg|settings|options|opts|args|argv|params|env|os|process"
    r"|request|req|ctx|context|app|creds|credentials|secrets|props|Config|Settings)"
    r"(?:\.|->|::)[A-Za-z_][A-Za-z0-9_$.]*[;,)]*\Z"
    r"|(?:await|yield|lambda|function|async|typeof|new)\Z"
    r"|(?:Get|Read|New|ConvertTo|ConvertFrom|Import|Export|Invoke|Protect|Unprotect|Select|Out)"
    r"-[A-Z][A-Za-z]*\Z")


def code_value(raw):
    return raw[:1] not in ('"', "'") and CODE_VALUE.match(raw) is not None


METHOD = re.compile(r"[a-z]{1,8}[0-9]*(?:[-_.](?:[a-z]{1,8}[0-9]*|[0-9]+))+"
                    r"|[A-Z]{1,8}[0-9]*(?:[-_.](?:[A-Z]{1,8}[0-9]*|[0-9]+))+")


def credential_like(raw):
    v = unquoted(raw)
    if len(v.encode()) < 8 or ordinary_value(raw) or METHOD.fullmatch(v):
        return False
    return any(("0" <= c <= "9") or ("A" <= c <= "Z") or c in "+/=:" for c in v)


def last_words(name):
    """The last word of a name (its digits dropped) and the word before it, once the words that
    only say how the value is kept are dropped; None for a public or negated name."""
    words = name_words(name)
    if not words or any(w in PUBLIC_WORDS for w in words):
        return None
    if len(words) > 1 and words[0] in NEGATIONS:
        return None
    while len(words) > 1 and (words[-1] in TRAILING_WORDS or all_digits(words[-1])):
        words.pop()
    return stem(words[-1]), words[-2] if len(words) > 1 else ""


KEY_ID = re.compile(r"(?:0x)?(?:[0-9A-F]{8}|[0-9A-F]{16}|[0-9A-F]{40})")


def key_id(qualifier, value):
    """The id of a signing key (8 or 16 hexadecimal digits in capitals, or its fingerprint of 40),
    as OpenPGP tools print it: the key's name, not the key."""
    return qualifier in ("signing", "sign") and KEY_ID.fullmatch(unquoted(value)) is not None


PLACE_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]{0,251}[A-Za-z0-9])?")
KEY_KINDS = {"password", "passwd", "pwd", "token", "user", "username"}


def names_where_kept(name, value):
    """A name that only says where a secret is kept, before a value that names a place: a chart's
    existing Kubernetes secret ("existingSecret", "existingSecretPasswordKey: redis-password"), or
    the key that holds a password in such a store, the value repeating what it holds
    ("passwordKey: admin-password")."""
    v = unquoted(value)
    if PLACE_NAME.fullmatch(v) is None:
        return False
    words = name_words(name)
    if len(words) >= 2 and words[0] == "existing" and any(
            w in ("secret", "secrets") for w in words[1:]):
        return True
    return (len(words) >= 2 and words[-1] == "key" and words[-2] in KEY_KINDS
            and words[-2] in ascii_lower(v))


def secret_name(name, value, glued=True):
    found = last_words(name)
    if found is None or names_where_kept(name, value):
        return False
    last, before = found
    if last in SECRET_WORDS:
        return True
    if last == "token":
        return before not in TOKEN_NOT_SECRET
    if last == "pass":
        if before:
            return True
        return not all_digits(unquoted(value)) and "PASS" not in name
    if last == "key":
        return (before != "" and before not in KEY_NOT_SECRET and stem(before) not in KEY_NOT_SECRET
                and not key_id(before, value))
    if last == "auth":
        return credential_like(value)
    if glued:
        for ending in GLUED_SECRET_ENDINGS:
            if len(last) > len(ending) and last.endswith(ending):
                if ending == "token" and any(last.startswith(n) for n in TOKEN_NOT_SECRET):
                    return False
                return True
        if len(last) > 3 and last.endswith("key") and last[:-3] in GLUED_KEY_OWNERS:
            return not key_id(last[:-3], value)
    return len(last) > 4 and last.endswith("pass") and last[:-4] in GLUED_PASS_OWNERS


def file_stem(path):
    slash = max(path.rfind("/"), path.rfind("\\"))
    if slash >= 0:
        path = path[slash + 1:]
    dot = path.rfind(".")
    if dot > 0:
        path = path[:dot]
    return path


# ---- Patterns
#
# Each rule is one pattern whose alternatives say how the secret of a match is found:
# (secret group, name group, kind). Kinds: "plain", "named" (the name names a secret and the
# value is not ordinary), "valued" (the value is not ordinary), "option" (named; "pass:x" is x;
# "env:", "file:", "fd:", "stdin" are not secrets), "option_value" (as option without a name),
# "token" (a table row), "cookies" (every value of a list), "htpasswd", "printed_file" (the
# printed file's name names a secret), "skip".

def _table():
    """The credential formats, read from the table the redaction compiles."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src",
                          "assistant", "redaction", "context_credential_formats.h")
    rows = []
    row = re.compile(r'^\s*\{"([^"]*)", "([^"]*)", "([^"]*)", "([^"]*)", (\d+), (\d+), '
                     r'R"\((.*)\)", (true|false)\},$')
    with open(header, encoding="utf-8") as f:
        for line in f:
            m = row.match(line)
            if m:
                service, credential, prefix, alphabet, shortest, longest, structure, kept = m.groups()
                rows.append((prefix, alphabet, int(shortest), int(longest), structure,
                             kept == "true"))
    return rows


TABLE = _table()


BASE64 = "A-Za-z0-9+/="


def _row_pattern(prefix, alphabet, shortest, longest, structure):
    if longest == shortest:
        count = "{%d}" % shortest
    else:
        count = "{%d,%s}" % (shortest, str(longest) if longest else "")
    body = "[" + alphabet + "]" + count + structure
    if alphabet == BASE64:
        # Base64 as tools print it, wrapped at 64 or 76 columns: every line but the last full.
        wrapped = []
        for width in (64, 76):
            if len(prefix) < width:
                wrapped.append("[A-Za-z0-9+/]{%d}\n(?:[A-Za-z0-9+/]{%d}\n)*[A-Za-z0-9+/]{1,%d}={0,2}"
                               % (width - len(prefix), width, width))
        body = "(?:" + "|".join(wrapped + [body]) + ")"
    return "(" + re.escape(prefix) + body + ")"


KNOWN_TOKEN_PATTERN = re.compile(
    NOT_AFTER_WORD + r"(?:" + "|".join(_row_pattern(*row[:5]) for row in TABLE) + r")(?!\w)")

NOUN = r"(?i:pass|pw|secret|token|credential|psk|key|auth)"
NAME = r"[" + NAME_CHARS + r".-]*" + NOUN + r"[" + NAME_CHARS + r".-]*"
DQ = r'"(?:[^"\\\n]|\\.)*"?'
SQ_ESCAPED = r"'(?:[^'\\\n]|\\.)*'?"
SQ = r"'[^'\n]*'?"
TOKEN_CHAR = r"(?:" + MARKER_TEXT + r"|\S)"  # a marker is never cut
# A value as the first rules read one: a quoted string, or up to white space or one of ",;&}".
# A value an earlier rule already masked (a marker) is not matched at all.
VALUE = DQ + "|" + SQ_ESCAPED + r"|[^\s,;&}\[](?:" + MARKER_TEXT + r"|[^\s,;&}])*"
# A quoted value a line editor's redraw a column off drew with its opening quotation mark twice
# ("''x'"): a shell reads the empty quoted part and then the value.
UNQUOTED = r"""(?:""" + MARKER_TEXT + r"""|[^\s'"])"""
REDRAWN_QUOTE = "''" + UNQUOTED + "+'?|\"\"" + UNQUOTED + '+"?'
# An option's value after white space (never an option itself), and one glued to its flag. A
# value that is a marker is matched (and left alone), so that a command's later options are read
# the same way once the earlier ones are masked.
SEPARATE = REDRAWN_QUOTE + "|" + SQ + "|" + DQ + r"""|(?:""" + MARKER_TEXT + r"""|\\[^\n]|[^\s'"\\-])""" + TOKEN_CHAR + "*"
# White space between an option and its value, a line continuation in it too.
OPTION_SPACE = r"(?:" + HS + r"+|" + HS + r"*\\\n" + HS + r"*)"
GLUED = REDRAWN_QUOTE + "|" + SQ + "|" + DQ + r"""|(?:""" + MARKER_TEXT + r"""|[^\s'"])""" + TOKEN_CHAR + "*"
ARGS = r"(?:(?:[^\n;|&\\]|\\[^\n]|\\\n)*?" + HS + r")??"  # a line continuation keeps the command
SQL_STRING = r"'(?:[^'\n]|'')*'?"
BEFORE = r"(?:^|\W)"


def rule(alternatives, flags=0):
    """A pattern from (fragment, kind, groups, named) alternatives. A fragment's groups are
    numbered from its first; the secret is its first group (its second when it is named, the
    first being the name), or the next of its groups that took part."""
    text = []
    table = []
    base = 0
    for fragment, kind, groups, named in alternatives:
        text.append("(?:" + fragment + ")")
        table.append((base + 1, groups, base + 2 if named else base + 1,
                      base + 1 if named else 0, kind))
        base += groups
    pattern = re.compile("|".join(text), flags)
    assert pattern.groups == base, alternatives
    return pattern, table


URL_REST = rule([
    # The rest of a password after the marker the first rules' URL rule wrote: the marker and
    # the rest become one marker.
    (r"(\[REDACTED CREDENTIALS\]@(?:[^\s/?#@]*@)+)", "plain", 1, False),
    (r"(?i:[a-z][a-z0-9+.-]{0,31})://(:[^\s/@]+@(?:[^\s/?#@]*@)*)", "plain", 1, False),
])

KEY_BODY = rule([
    (r"Private-Lines:" + HS + r"*[0-9]+" + HS + r"*\n((?:[A-Za-z0-9+/=]+\n)*[A-Za-z0-9+/=]+)(?:\n|\Z)",
     "plain", 1, False),
    (r"---- BEGIN [A-Z0-9 ]{0,48}PRIVATE KEY ----" + HS + r"*\n((?s:.*?))"
     r"(?:\n---- END [A-Z0-9 ]{0,48}PRIVATE KEY ----|\Z)", "plain", 1, False),
    (r'"(?:d|p|q|dp|dq|qi|k)"' + HS + r"*:" + HS + r'*"([A-Za-z0-9_-]{20,})"', "plain", 1, False),
])

CRYPT = r"[./0-9A-Za-z]"
PASSWORD_HASH = rule([
    (r"(?m:^)[a-z_][a-z0-9_.-]*\$?:[!*]*([^:\s!*][^:\s]*)(?=:[0-9]*:[0-9]*:[0-9]*:[0-9]*:)",
     "plain", 1, False),
    (r"(?<![./0-9A-Za-z$_])(\$(?:1|apr1)\$" + CRYPT + r"{1,8}\$" + CRYPT + r"{22}"
     r"|\$[56]\$(?:rounds=[0-9]{1,9}\$)?" + CRYPT + r"{1,16}\$" + CRYPT + r"{43}(?:" + CRYPT +
     r"{43})?"
     r"|\$2[abxy]?\$[0-9]{2}\$" + CRYPT + r"{53}"
     r"|\$(?:y|gy|7)\$" + CRYPT + r"+\$" + CRYPT + r"*\$" + CRYPT + r"{43}"
     r"|\$argon2(?:id|i|d)\$v=[0-9]+\$m=[0-9]+,t=[0-9]+,p=[0-9]+\$[A-Za-z0-9+/]+\$"
     r"[A-Za-z0-9+/]{16,}"
     r"|pbkdf2_sha(?:1|256|512)\$[0-9]+\$[A-Za-z0-9./+]+\$[A-Za-z0-9./+=]{16,}"
     r"|SCRAM-SHA-(?:1|256)\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+"
     r"|\{(?:SSHA|SHA|SSHA256|SSHA512|SHA256|SHA512|SMD5|MD5|CRYPT)\}[A-Za-z0-9+/=$.]{8,}"
     r"|md5[0-9a-f]{32}"
     r"|\*[0-9A-F]{40})(?![./0-9A-Za-z])", "plain", 1, False),
])

AUTHORIZATION = rule([
    (r"""(?i:authorization["']?\s*[:=]\s*\[REDACTED\]""" + HS +
     r"""+([A-Za-z0-9._~+/=-]+)(?:[\s"',;]|\Z))""", "plain", 1, False),
])

USER_PASSWORD = r"""['"]?[A-Za-z0-9_$#.]+/("[^"\n]*"|[^\s@/'"]+)"""
DATABASE_LOGIN = rule([
    (BEFORE + r"(?i:sqlplus|sqlldr|expdp|impdp|exp|imp|rman|dgmgrl|sql)(?:" + HS + r"+-[A-Za-z]+)*" +
     HS + r"+(?:(?i:target|auxiliary|catalog)" + HS + r"*=?" + HS + r"*)?" + USER_PASSWORD,
     "plain", 1, False),
    (BEFORE + r"(?i:userid)" + HS + r"*=" + HS + r"*" + USER_PASSWORD, "plain", 1, False),
    (r"(?i:jdbc:oracle:(?:thin|oci):)" + USER_PASSWORD + "@", "plain", 1, False),
    (BEFORE + r"(?i:conn(?:ect)?)" + HS + r"+" + USER_PASSWORD + "@", "plain", 1, False),
    (r"(?i:identified)" + HS + r"+(?:(?i:with)" + HS + r"+[A-Za-z0-9_]+" + HS + r"+)?(?i:by)" + HS +
     r"+(?:(?i:password|values)" + HS + r"+)?(" + SQL_STRING + r"""|"[^"\n]*"?|[^\s;,)'"]+)""",
     "plain", 1, False),
    (r"(?i:set)" + HS + r"+(?i:password)" + HS + r"+(?i:for)" + HS + r"+\S+" + HS + r"*=" + HS +
     r"*(?:(?i:password)" + HS + r"*\(" + HS + r"*)?(" + SQL_STRING + r'|"[^"\n]*"?)',
     "plain", 1, False),
    # PostgreSQL's "PASSWORD 'x'" (a string literal: single quotes), MySQL's "PASSWORD('x')".
    (BEFORE + r"(?i:password)" + HS + r"+('(?:[^'\n]|'')*')", "plain", 1, False),
    (BEFORE + r"(?i:password)" + HS + r"*\(" + HS + r"""*('(?:[^'\n]|'')*'|"[^"\n]*")""",
     "plain", 1, False),
])

CODE = r"(?:[0-9]{1,2}[.)]" + HS + r"*)?[0-9A-Za-z]{4,10}(?:[- ][0-9A-Za-z]{3,10})?"
CREDENTIAL_FILE = rule([
    (BEFORE + r"(?:(?:machine|login|account)" + HS + r"+\S+|default)(?:" + HS + r"+|" + HS +
     r"*\n\s*)password" + HS + r"+(" + TOKEN_CHAR + r"+)", "plain", 1, False),
    # A pgpass line: host, port, database (not a number, as in a shadow line), user, password.
    (r"""(?:(?m:^)|["'])(?:\*|[^:\s#'"][^:\s'"]{2,}):(?:\*|[0-9]{2,5}):[^:\s]*[^:\s0-9][^:\s]*"""
     r""":[^:\s]+:([^\n'"]*[^\s'"])(?:["']|""" + HS + r"*(?m:$))", "plain", 1, False),
    (r"(?m:^)" + HS + r"*(?:wpa-psk|wpa-passphrase|wpa-password)" + HS + r"+(" + TOKEN_CHAR +
     r"+)", "plain", 1, False),
    # davfs2's secrets: a URL or mount point, a user and a password.
    (r"davfs2/secrets[^\n]*\n(?:" + HS + r"*(?:#[^\n]*)?\n)*" + HS + r"*\S+" + HS + r"+\S+" + HS +
     r"+(" + TOKEN_CHAR + r"+)" + HS + r"*(?m:$)", "plain", 1, False),
    # The codes a service gives to sign in without the second factor, below a line naming them.
    (r"(?i:(?:recovery|backup|scratch|emergency|one-time)[_ -]?codes?)[^\n]*\n(?:" + HS +
     r"*\n)*((?:" + HS + r"*" + CODE + HS + r"*\n)*" + HS + r"*" + CODE + r")" + HS +
     r"*(?:\n|\Z)", "plain", 1, False),
    # Two columns of a secret tool's table.
    (r"(?m:^)" + HS + r"*([A-Za-z_][" + NAME_CHARS + r".-]*)(?:" + HS + r"{2,}|\t)([^\s|]+)" + HS +
     r"*(?m:$)",
     "named", 2, True),
    (r"(?m:^)\|" + HS + r"*([A-Za-z_][" + NAME_CHARS + r" .-]*?)" + HS + r"*\|" + HS +
     r"*([^|\s](?:[^|\n]*[^|\s])?)" + HS + r"*\|", "named", 2, True),
])

# The end of a value that runs to the end of its line, before white space and a comment.
# A value holding a marker is no such value: an earlier rule found a secret in it.
LINE_VALUE = (r"([^\s#'\"\[{|>&*!%@`](?:[^\n\[]*?))" + HS + r"*(?:" + HS + r"#[^\n\[]*)?(?m:$)")
LABEL = r"(?:[" + NAME_CHARS + r".-]+" + HS + r"+){0,5}" + NAME + r"(?:" + HS + r"+[0-9]+)?"
SECRET_FIELD = rule([
    # XML: a key or name attribute with a value attribute, and an element.
    (r"(?:key|name)" + HS + r"*=" + HS + r"""*["']([\w.: -]*""" + NOUN + r"""[\w.: -]*)["']""" +
     HS + r"+value" + HS + r"*=" + HS + r"""*["']([^"'\n]*)["']""", "named", 2, True),
    (r"<((?:[\w.-]+:)?" + NAME + r")(?:" + HS + r"[^<>\n]*)?>" + HS +
     r"*([^<\s](?:[^<\n]*[^<\s])?)" + HS + r"*</", "named", 2, True),
    # PHP's define, and the default of an environment lookup.
    (r"(?i:define)" + HS + r"*\(" + HS + r"""*["'](""" + NAME + r""")["']""" + HS + r"*," + HS +
     r"*(" + DQ + "|" + SQ_ESCAPED + ")", "named", 2, True),
    (r"(?:env|getenv|get|fetch)" + HS + r"*\(" + HS + r"""*["'](""" + NAME + r""")["']""" + HS +
     r"*," + HS + r"*(" + DQ + "|" + SQ_ESCAPED + ")", "named", 2, True),
    # A line "name: value" (YAML, a tool's labels), the value to the end of the line.
    (r"(?m:^)" + HS + r"*(?:-" + HS + r"+)?(" + LABEL + r")" + HS + r"*(?:(?i:is|was)" + HS +
     r"*)?:" + HS + r"+" + LINE_VALUE, "label", 2, True),
    # A tool's configuration set from the command line.
    (BEFORE + r"(?:config|configure)(?:" + HS + r"+-[A-Za-z-]+)*(?:" + HS + r"+(?:set|add))?" + HS +
     r"""+([^\s'"=]*?""" + NAME + r")" + HS + r"+(" + SEPARATE + ")", "named", 2, True),
    # Terraform's sensitive outputs.
    (r'"sensitive"' + HS + r"*:" + HS + r"*true,?" + HS + r"*\n(?:[^\n]*\n){0,3}?" + HS +
     r'*"value"' + HS + r"*:" + HS + r"*(" + DQ + ")", "plain", 1, False),
    (r"""[?&;](?i:sig|signature|x-amz-signature|x-goog-signature)=([^&\s#;"']+)""",
     "plain", 1, False),
])

# ---- Secrets of configuration formats that a name alone does not show ------------------------
#
# A Kubernetes or ECS environment entry (a "name" and a "value" beside it), a Terraform variable
# (its default, when its name says secret or the block says sensitive), a network device's
# passwords and SNMP communities, an HAProxy user list, Docker's "auth" (base64 of user:password)
# and WordPress's keys and salts.

ENV_NAME = r"""["']?([A-Za-z_][A-Za-z0-9_.-]*)["']?"""
YAML_VALUE = (r"(" + DQ + "|" + SQ + r"|[^\s#'\"\[{|>&*!%@`][^\n\[]*?)" + HS + r"*(?:" + HS +
              r"#[^\n\[]*)?(?m:$)")
DEVICE_COMMAND = (r"(?:enable|username" + HS + r"+\S+(?:" + HS + r"+privilege" + HS + r"+[0-9]+)?(?:" +
                  HS + r"+algorithm-type" + HS + r"+\S+)?|(?:tacacs|radius)-server(?:" + HS +
                  r"+host" + HS + r"+\S+)?|neighbor" + HS + r"+\S+|ip" + HS + r"+ospf(?:" + HS +
                  r"+message-digest-key" + HS + r"+[0-9]+)?|crypto" + HS + r"+isakmp)")
DEVICE_TAIL = r"(?:" + HS + r"*(?m:$)|" + HS + r"+(?:role|address|hostname)" + HS + r")"
DEVICE_PROMPT = r"(?:[A-Za-z0-9_.@-]+(?:\([A-Za-z0-9_-]+\))?[#>%]" + HS + r"*)?"
WP_NAME = r"(?:WORDPRESS_|WP_)?(?:SECURE_AUTH|AUTH|LOGGED_IN|NONCE)_(?:KEY|SALT)"
# A fetchmail entry's words up to a "pass" or "password" and its value, across indented lines.
FETCHMAIL_SPACE = r"(?:" + HS + r"|\n" + HS + r")+"
FETCHMAIL_PASSWORD = (r"(?:" + FETCHMAIL_SPACE + r"\S+)*?" + FETCHMAIL_SPACE + r"pass(?:word)?" +
                      HS + r"""+(?:"[^"\n]*"|'[^'\n]*'|[^\s'"]\S*)""")
FETCHMAIL_TAKES_WORD = ("user", "username", "is", "to", "auth")


def fetchmail_passwords(text, start, end):
    """The passwords of a fetchmail entry: words between white space, a quoted string one word,
    "#" a comment to the end of its line; the word after "pass" or "password", unless that word
    is itself the argument of a keyword that takes one ("user pass", "auth password")."""
    spans = []
    expect = "keyword"
    i = start
    while i < end:
        c = text[i]
        if c in " \t\n\r":
            i += 1
            continue
        if c == "#":
            while i < end and text[i] != "\n":
                i += 1
            continue
        value = value_end = None
        j = i + 1
        if c in "\"'":
            while j < end and text[j] != c and text[j] != "\n":
                j += 1
            if j < end and text[j] == c:
                value, value_end = i + 1, j
                j += 1
        if value is None:
            j = i + 1
            while j < end and text[j] not in " \t\n\r":
                j += 1
            value, value_end = i, j
        word = text[value:value_end]
        if expect == "password" and not ordinary_value(word):
            spans.append((value, value_end))
        if expect != "keyword" or value != i:
            expect = "keyword"
        elif word in ("pass", "password"):
            expect = "password"
        elif word in FETCHMAIL_TAKES_WORD:
            expect = "word"
        i = j
    return spans


GREP_FILE = r"(?:[^\s:]+:(?:[0-9]+:)?)?"
CHAP_WORD = r'(?:"[^"\n]*"|[^"#*\s-]\S*)'
CHAP_SECRET = r'(?:"([^"\n]*)"|([^"\s]\S*))'
CHAP_ADDRESS = r'(?:\*|-|"[^"\n]*"|[0-9A-Fa-f][0-9A-Fa-f.:/]*)'
CONFIG_SECRET = rule([
    # "- name: X" and "value: Y" on the next line at the same column, in either order.
    (r"(?m:^)([ \t]*(?:-[ \t]+)?)name" + HS + r"*:" + HS + r"*" + ENV_NAME + HS +
     r"*\n([ \t]*)value" + HS + r"*:" + HS + r"*" + YAML_VALUE, "env_pair", 4, False),
    (r"(?m:^)([ \t]*(?:-[ \t]+)?)value" + HS + r"*:" + HS + r"*" + YAML_VALUE +
     r"\n([ \t]*)name" + HS + r"*:" + HS + r"*" + ENV_NAME + HS + r"*(?m:$)", "env_pair_reversed", 4,
     False),
    (r'"name"' + HS + r'*:' + HS + r'*"([A-Za-z_][A-Za-z0-9_.-]*)"' + HS + r'*,\s*"value"' + HS +
     r'*:' + HS + r"*(" + DQ + ")", "named", 2, True),
    # A Terraform variable block: its name and the rest of its first line.
    (r"(?m:^)([ \t]*)variable" + HS + r'+"([^"\n]*)"' + HS + r"*\{([^\n]*)", "tf_variable", 3,
     False),
    # A network device's password or key with its type ("password 0 x", "secret 5 $1$..."), after
    # the words of the commands that take one; its SNMP communities and SNMPv3 passwords.
    (r"(?m:^)" + HS + r"*(?:" + DEVICE_COMMAND + HS + r"+)?(?:password|secret|key|key-string"
     r"|authentication-key|md5)(?:" + HS + r"+level" + HS + r"+[0-9]{1,2})?" + HS + r"+[05-9]" + HS +
     r"+(\S+)" + DEVICE_TAIL, "values", 1, False),
    (r"(?m:^)" + HS + r"*" + DEVICE_PROMPT + r"snmp-server" + HS + r"+community" + HS + r"+(\S+)",
     "values", 1, False),
    (r"(?m:^)" + HS + r"*" + DEVICE_PROMPT + r"set" + HS + r"+snmp" + HS + r"+community" + HS +
     r"+(\S+)", "values", 1, False),
    (r"(?m:^)" + HS + r"*snmp-server" + HS + r"+user" + HS + r"+\S+" + HS + r"+\S+(?:" + HS +
     r"+remote" + HS + r"+\S+(?:" + HS + r"+udp-port" + HS + r"+[0-9]+)?)?" + HS + r"+v3(?:" + HS +
     r"+encrypted)?" + HS + r"+auth" + HS + r"+(?:md5|sha[0-9-]*)" + HS + r"+(\S+)(?:" + HS +
     r"+priv" + HS + r"+(?:des|3des|aes(?:" + HS + r"+[0-9]{3})?)" + HS + r"+(\S+))?", "values", 2,
     False),
    # Net-SNMP's agent: rocommunity, rwcommunity (and their IPv6 forms), com2sec; also after the
    # file's name (and line number) grep prints.
    (r"(?m:^)" + HS + r"*" + GREP_FILE + r"(?:ro|rw)community6?" + HS + r"+(\S+)", "values", 1,
     False),
    (r"(?m:^)" + HS + r"*" + GREP_FILE + r"com2sec6?(?:" + HS + r"+-Cn" + HS + r"+\S+)?" + HS +
     r"+\S+" + HS + r"+\S+" + HS + r"+(\S+)", "values", 1, False),
    # The LDAP bind password (nslcd, pam_ldap, libnss-ldap) and slapd's rootpw: one word.
    (r"(?m:^)" + HS + r"*" + GREP_FILE + r"(?:bindpw|rootpw)" + HS + r"+(\S+)" + HS + r"*(?m:$)",
     "values", 1, False),
    # pppd's chap-secrets and pap-secrets: client, server, secret, addresses.
    (r"(?m:^)" + HS + r"*" + CHAP_WORD + HS + r'+(?:\*|"[^"\n]*")' + HS + r"+" + CHAP_SECRET +
     r"(?:" + HS + r"+" + CHAP_ADDRESS + r")+" + HS + r"*(?m:$)", "values", 2, False),
    (r"(?m:^)" + HS + r"*" + CHAP_WORD + HS + r"+" + CHAP_WORD + HS + r'+"([^"\n]*)"(?:' + HS +
     r"+" + CHAP_ADDRESS + r")+" + HS + r"*(?m:$)", "values", 1, False),
    (r"(?m:^)" + HS + r"*" + CHAP_WORD + HS + r"+" + CHAP_WORD + HS + r"+" + CHAP_SECRET + HS +
     r"+\*" + HS + r"*(?m:$)", "values", 2, False),
    # HAProxy's user list.
    (r"(?m:^)" + HS + r"*user" + HS + r"+\S+" + HS + r"+insecure-password" + HS +
     r"""+("[^"\n]*"|'[^'\n]*'|[^\s'"]\S*)""", "values", 1, False),
    # HAProxy's statistics page.
    (r"(?m:^)" + HS + r"*stats" + HS + r"+auth" + HS +
     r"""+(?:"[^":\n]*:([^"\n]*)"|'[^':\n]*:([^'\n]*)'|[^\s'":]+:(\S+))""", "values", 3, False),
    # Mail fetchers: fetchmail's entry up to its last "pass" or "password" (its words read by
    # hand), fetchmail's user and password, offlineimap's remotepass, mbsync's Pass in its account.
    (r"(?m:^)(" + HS + r"*(?:poll|skip|defaults)" + FETCHMAIL_PASSWORD + r"(?:" +
     FETCHMAIL_PASSWORD + r")*)", "fetchmail_entry", 1, False),
    (r"(?m:^)(?:" + HS + r"*(?:poll|skip|defaults)" + HS + r"[^\n]*?" + HS + r"user(?:name)?" + HS +
     r"""+(?:"[^"\n]*"|'[^'\n]*'|[^\s'"]+)|""" + HS + r"+user(?:name)?" + HS +
     r"""+(?:"[^"\n]*"|'[^'\n]*'))(?:""" + HS +
     r"+there)?" + HS + r"+(?:with" + HS + r"+)?pass(?:word)?" + HS +
     r"""+(?:"([^"\n]*)"|'([^'\n]*)'|([^\s'"]\S*))""", "values", 3, False),
    (r"(?m:^)" + HS + r"*(?i:remotepass)" + HS + r"*[=:]" + HS + r"*(\S[^\n]*?)" + HS + r"*(?m:$)",
     "values", 1, False),
    (r"(?m:^)" + HS + r"*IMAP(?:Account|Store)" + HS + r"+\S+" + HS + r"*\n(?:[^\n]*\n){0,12}?" +
     HS + r"*Pass" + HS + r"""+(?:"((?:[^"\\\n]|\\.)*)"|([^\s"]\S*))""" + HS + r"*(?m:$)",
     "values", 2, False),
    # DB2's connect with a password (":pw", a host variable, is none).
    (BEFORE + r"(?i:connect)" + HS + r"+(?i:to)" + HS + r"+\S+" + HS + r"+(?i:user)" + HS +
     r"+\S+" + HS + r"+(?i:using)" + HS +
     r"""+(?:'([^'\n]*)'|"([^"\n]*)"|([^\s'";:][^\s'";]*))""", "values", 3, False),
    # Docker's client configuration.
    (r'"auth"' + HS + r"*:" + HS + r'*("[A-Za-z0-9+/]+={0,2}")', "basic_credentials", 1, False),
    # WordPress's keys and salts.
    (r"(?i:define)" + HS + r"*\(" + HS + r"*['\"]" + WP_NAME + r"['\"]" + HS + r"*," + HS + r"*(" +
     DQ + "|" + SQ_ESCAPED + ")", "values", 1, False),
    (r"(?:^|[^A-Za-z0-9_])" + WP_NAME + r"['\"]?" + HS + r"*(?:=>|[:=])" + HS + r"*(" + DQ + "|" +
     SQ + r"""|[^\s'"]\S*)""", "values", 1, False),
])
TF_DEFAULT = re.compile(r"(?:^|[\s{;,])default" + HS + r"*=" + HS +
                        r'''*("(?:[^"\\\n]|\\.)*"|[^\s"{\[<}#,]+)''')
TF_SENSITIVE = re.compile(r"(?:^|[\s{;,])sensitive" + HS + r"*=" + HS + r"*true(?:[\s};,]|\Z)")


def basic_credentials(v):
    """Base64 of "user:password" (printable text with a colon after its first character)."""
    if len(v) % 4 != 0:
        return False
    body = v.rstrip("=")
    bits = acc = 0
    data = []
    for c in body:
        acc = ((acc << 6) | B64_VALUE[c]) & 0xFFFF
        bits += 6
        if bits >= 8:
            bits -= 8
            data.append((acc >> bits) & 0xFF)
    return all(0x20 <= b <= 0x7E for b in data) and ord(":") in data[1:]


def config_secrets(text):
    _, table = CONFIG_SECRET
    spans = []

    def handle(m):
        first, count, secret, name, kind = alternative(m, table)
        if kind in ("env_pair", "env_pair_reversed"):
            n, v = (first + 1, first + 3) if kind == "env_pair" else (first + 3, first + 1)
            if (len(m.group(first)) == len(m.group(first + 2))
                    and secret_name(m.group(n), m.group(v)) and not ordinary_value(m.group(v))):
                spans.append((m.start(v), m.end(v)))
            return None
        if kind == "tf_variable":
            start = m.start(first + 2)
            end = m.end()
            if end < len(text):
                deeper = block_end(text, end + 1, len(m.group(first)))
                if deeper > end + 1:
                    end = deeper
            body = text[start:end]
            d = TF_DEFAULT.search(body)
            if d is not None:
                v = d.group(1)
                if ((secret_name(m.group(first + 1), v) or TF_SENSITIVE.search(body))
                        and not ordinary_value(v)):
                    spans.append((start + d.start(1), start + d.end(1)))
            return end
        if kind == "basic_credentials":
            if basic_credentials(unquoted(m.group(first))):
                spans.append((m.start(first), m.end(first)))
            return None
        if kind == "fetchmail_entry":
            spans.extend(fetchmail_passwords(text, m.start(first), m.end(first)))
            return None
        if kind == "values":
            for g in range(first, first + count):
                v = m.group(g)
                if v is None or ordinary_value(v) or v in ("public", "private"):
                    continue
                spans.append((m.start(g), m.end(g)))
            return None
        spans.extend(secrets_of(m, [(first, count, secret, name, kind)])[0])
        return None

    scan(CONFIG_SECRET[0], text, handle)
    return apply_spans(text, [s for s in spans if "[REDACTED" not in text[s[0]:s[1]]])


# Any other "name = value", "name: value" or "name => value"; a name and its value quoted
# together ('pass:a b') run to the closing quotation mark.
SECRET_NAME = rule([
    (r"'(" + NAME + r")" + HS + r"*(?::=|=>|[:=])" + HS + r"*([^'\s][^'\n]*)'", "named", 2, True),
    (r'"(' + NAME + r")" + HS + r'*(?::=|=>|[:=])' + HS + r'*([^"\s][^"\n]*)"', "named", 2, True),
    (r"""["']?(""" + NAME + r""")(?:["']\]?)?""" + HS + r"*(?::=|=>|[:=])" + HS + r"*(" + VALUE +
     ")", "named", 2, True),
    # A JSON document inside a JSON string: its quotation marks escaped, the value up to the
    # escaped mark that closes it, over escapes of its own.
    (r'\\"(' + NAME + r')\\"' + HS + r'*:' + HS + r'*\\"((?:[^"\\\n]|\\\\\\"|\\\\|\\[^"\\\n])+)\\"',
     "named", 2, True),
])

# A character of a shell word outside quotes, but none that ends a value in a list or a map.
UNQUOTED_WORD_CHAR = r"""[^\s'"`,;&|<>(){}\[\]]"""
# The rest of a value the first rules cut short: their assignment takes the ">" of "=>" or the
# second ":" of "::" as the value, or an empty quoted part a redraw doubled.
AFTER_MARKER = rule([
    # After the first rules' assignment took the ">" of "=>" as its value.
    (r"""["']?(""" + NAME + r""")(?:["']\]?)?""" + HS + r"*=\[REDACTED\]" + HS + r"+(" + DQ + "|" +
     SQ_ESCAPED + ")", "named", 2, True),
    # An LDIF attribute in base64 ("name:: value"), after the first rules took the second colon.
    (r"(?m:^)(" + NAME + r"):\[REDACTED\]" + HS + r"+([A-Za-z0-9+/]+={0,2})" + HS + r"*(?m:$)",
     "named", 2, True),
    # After the first rules' assignment took an empty quoted part as a shell variable's value (a
    # redraw a column off shows "NAME=''x'"): the rest of the word glued to its marker is the
    # value's too.
    (r"(" + NAME + r")=\[REDACTED\](" +
     UNQUOTED_WORD_CHAR + r"*[A-Za-z0-9]" + UNQUOTED_WORD_CHAR + r"""*['"]?)""", "named", 2, True),
])

PASSWORD_OPTION = rule([
    # The mysql clients read a password only glued to its option ("--password=x", "-px"); the
    # next argument is a database.
    (BEFORE + r"(mysql[a-z]*|mariadb(?:-[a-z]+)?)(?:" + HS + r"[^\n;|&]*)?", "skip", 1, False),
    # Only an option with a word for a secret in its name can name one: the others are not
    # matched at all.
    (r"(?:^|\s)(--[A-Za-z0-9_-]*" + NOUN + r"[A-Za-z0-9_-]*)(?:" + OPTION_SPACE + r"(" + SEPARATE +
     r")|=(" + GLUED + "))", "option", 3, True),
    (r"(?:^|\s)(-[a-z0-9_-]*(?:pass|pw|secret|token|credential|psk|key|auth)[a-z0-9_-]*)(?:" +
     OPTION_SPACE + r"(" + SEPARATE + r")|=(" +
     GLUED + "))", "option_single", 3, True),
    (r"(?:^|\s)/(?i:p|pass|password|pwd|pw):(" + GLUED + ")", "valued", 1, False),
    (r"(?:^|\s)/(?i:rp)" + HS + r"+(" + SEPARATE + ")", "valued", 1, False),
])

P_CLIENTS = (r"(?:mongo[a-z]*|rdesktop|smbmap|crackmapexec|nxc|evil-winrm|(?:docker|podman|buildah|"
             r"skopeo|nerdctl|oras|oc|cf)" + HS + r"+login|az(?:" + HS + r"+acr)?" + HS +
             r"+login|helm" + HS + r"+registry" + HS + r"+login)")
EITHER = r"(?:(" + GLUED + r")|" + HS + r"+(" + SEPARATE + r"))"
REGISTRY_LOGIN = (r"(?:docker|podman|buildah|skopeo|nerdctl|oras|oc|cf|helm" + HS + r"+registry)" + HS +
                  r"+login(?:" + HS + r"[^\n;|&<]*?)??" + HS + r"+--password-stdin")
STDIN_VALUE = r"""(?:'([^'\n]*)'|"((?:[^"\\\n]|\\.)*)"|([^\s'"|;&<>]+))"""
CLIENT_PASSWORD = rule([
    (BEFORE + r"(?:mysql[a-z]*|mariadb(?:-[a-z]+)?)" + HS + ARGS + r"-p(" + GLUED + ")",
     "option_value", 1, False),
    (BEFORE + P_CLIENTS + HS + ARGS + r"-p" + EITHER, "option_value", 2, False),
    # A registry's password echoed or printed into the pipe to its standard input.
    (BEFORE + r"(?:echo(?:" + HS + r"+-[neE]+)*|printf(?:" + HS + r"""+(?:'%s[^'\n]*'|"%s[^"\n]*"))?)""" +
     HS + r"+" + STDIN_VALUE + HS + r"*\|" + HS + r"*(?:sudo" + HS + r"+)?" + REGISTRY_LOGIN,
     "valued", 3, False),
    # sshpass runs another program, whose own -p (a port) follows it: only its leading options count.
    (BEFORE + r"sshpass(?:" + HS + r"+-\S*)*?" + HS + r"+-p" + EITHER, "option_value", 2, False),
    (BEFORE + r"(?:plink|pscp|psftp)" + HS + ARGS + r"-pw" + EITHER, "option_value", 2, False),
    (BEFORE + r"redis-cli" + HS + ARGS + r"-a" + EITHER, "option_value", 2, False),
    (BEFORE + r"ldap(?:search|modify|add|delete|whoami|passwd|compare|modrdn|exop)" + HS + ARGS +
     r"-w" + EITHER, "option_value", 2, False),
    (BEFORE + r"(?:mosquitto_(?:pub|sub|rr)|sqlcmd|bcp)" + HS + ARGS + r"-P" + EITHER,
     "option_value", 2, False),
    (BEFORE + r"(?:zip|unzip|zipcloak)" + HS + ARGS + r"-P" + HS + r"+(" + SEPARATE + ")",
     "option_value", 1, False),
    (BEFORE + r"(?:7z|7za|7zr)" + HS + ARGS + r"-p(" + GLUED + ")", "option_value", 1, False),
    (BEFORE + r"(?:rar|unrar)" + HS + ARGS + r"-h?p(" + GLUED + ")", "option_value", 1, False),
    # Both passphrases of one ssh-keygen command (the old and the new).
    (BEFORE + r"ssh-keygen" + HS + ARGS + r"-[NP]" + EITHER + r"(?:(?:" + HS +
     r"[^\n;|&]*?)??" + HS + r"+-[NP]" + EITHER + r")?", "option_value", 4, False),
    (BEFORE + r"openssl" + HS + ARGS + r"-k" + HS + r"+(" + SEPARATE + ")", "option_value", 1,
     False),
    (BEFORE + r"(?:lftp|open)" + HS + ARGS + r"-u" + HS +
     r"""+(?:'[^',\n]*,([^'\n]*)'|"[^",\n]*,([^"\n]*)"|[^\s,'"]+,(""" + TOKEN_CHAR + r"+))",
     "option_value", 3, False),
    (BEFORE + r"etcdctl" + HS + ARGS + r"--user(?:=|" + HS + r"+)[^\s:]+:(" + TOKEN_CHAR + r"+)",
     "option_value", 1, False),
    (BEFORE + r"ETCDCTL_USER=[^\s:]+:(" + TOKEN_CHAR + r"+)", "option_value", 1, False),
    (BEFORE + r"rabbitmqctl" + HS + r"+(?:add_user|change_password)" + HS + r"+\S+" + HS + r"+(" +
     SEPARATE + ")", "option_value", 1, False),
    (BEFORE + r"nmcli" + HS + ARGS + r"password" + HS + r"+(" + SEPARATE + ")", "option_value", 1,
     False),
    (BEFORE + r"wpa_passphrase" + HS + r"+(?:'[^'\n]*'|\"[^\"\n]*\"|\S+)" + HS + r"+(" + SEPARATE +
     ")", "option_value", 1, False),
    (BEFORE + r"oathtool(?:" + HS + r"+-\S+)*" + HS + r"+([A-Za-z0-9=]{16,})", "option_value", 1,
     False),
    (BEFORE + r"ngrok" + HS + ARGS + r"add-authtoken" + HS + r"+(" + SEPARATE + ")",
     "option_value", 1, False),
    (BEFORE + r"(?i:net)" + HS + r"+(?i:use)(?:" + HS + r"+[^\n;|&]*?)?" + HS +
     r"+(?:\\\\\S+|/(?i:user):\S+)" + HS + r'+([^\s/*"-]\S*|"[^"\n]+")', "option_value", 1, False),
    (BEFORE + r"(?i:net)" + HS + r"+(?i:user)" + HS + r"+[^\s/]\S*" + HS +
     r'+([^\s/*"-]\S*|"[^"\n]+")', "option_value", 1, False),
    (r"""(?:^|\s)(?:-U|--user(?:name)?)(?:""" + HS +
     r"""+|=)['"]?(?:[^\s%'"\\]+\\)?[^\s%'"]+%([^\s'"]+)""", "plain", 1, False),
    # PsExec: only its own options, before the command it runs, count.
    (BEFORE + r"(?i:psexec(?:64)?|paexec)(?:\.exe)?(?:" + HS + r"+(?:\\\\\S+|@\S+|-[A-Za-z]+(?:" +
     HS + r"+[^\s-]\S*)?))*?" + HS + r"+-p" + HS + r"+(" + SEPARATE + ")", "option_value", 1, False),
    (BEFORE + r"htpasswd(?:" + HS + r"+[^\s-]\S*)??((?:" + HS + r"+-[A-Za-z]+(?:" + HS +
     r"+[0-9]{1,2})?)+)" + HS + r"+([^\s-]\S*)" + HS + r"+([^\s-]\S*)(?:" + HS + r"+([^\s-]\S*))?",
     "htpasswd", 4, False),
])

USER_COLON = (r"""(?:'[^'\s:]*:([^'\n]+)|"[^"\s:]*:((?:[^"\\\n]|\\.)+)|[^\s'":-][^\s'":]*:(""" +
              TOKEN_CHAR + r"+))")
CURL_PASSWORD = rule([
    (BEFORE + r"curl" + HS + ARGS + r"(?:-u|-U|--user|--proxy-user)(?:" + HS + r"+|=)?" + USER_COLON,
     "plain", 3, False),
    (BEFORE + r"(?:http|https|httpie)" + HS + ARGS + r"(?:-a|--auth)(?:" + HS + r"+|=)" + USER_COLON,
     "plain", 3, False),
])

# Cookies as RFC 6265 writes them: name=value pairs, values without white space, quotation
# marks, commas or semicolons.
COOKIE_LIST = (r"""[^\s;'"=]+=[^\s;'",]*(?:;""" + HS + r"""*[^\s;'"=]+=[^\s;'",]*)*""")
SESSION_COOKIES = (r"(?i:PHPSESSID|JSESSIONID|ASP\.NET_SessionId|ASPSESSIONID[A-Z]*|laravel_session"
                   r"|connect\.sid|sessionid|_session_id|_[a-z0-9]+_session)")
COOKIE = rule([
    (r"(?:^|[^\w-])(?i:cookie)" + HS + r"*:" + HS + r"*(" + COOKIE_LIST + ")", "cookies", 1, False),
    (r"(?:^|[^\w-])(?i:set-cookie)" + HS + r"*:" + HS + r"""*([^=;\s'"]+)=([^;\s'"]*)""",
     "cookie", 2, True),
    (BEFORE + r"curl" + HS + ARGS + r"(?:-b|--cookie)(?:" + HS + r"+|=)['\"]?(" + COOKIE_LIST + ")",
     "cookies", 1, False),
    (r"(?m:^)(?:#HttpOnly_)?\.?[A-Za-z0-9.-]+\t(?:TRUE|FALSE)\t[^\t\n]*\t(?:TRUE|FALSE)"
     r"\t[0-9]+\t([^\t\n]+)\t([^\t\n]+)", "cookie", 2, True),
    (r"(?:^|[^\w.])(" + SESSION_COOKIES + r""")=([^;\s&'"?#]+)""", "cookie", 2, True),
])

STORAGE_KEY = re.compile(r"(?<![A-Za-z0-9+/])[A-Za-z0-9+/]{86}==(?![A-Za-z0-9+/=])")

# A command that prints a secret on the line after it.
PRINTED_SECRET = rule([
    # The keys of an Azure storage account, in the lines the listing prints.
    (BEFORE + r"(?i:az)" + HS + r"+storage" + HS + r"+account" + HS + r"+keys" + HS +
     r"+list([^\n]*(?:\n[^\n]*){1,12})", "storage_keys", 1, False),
    (r"(?i:temporary password is generated for)" + HS + r"+\S+" + HS + r"*:" + HS + r"*(\S+)",
     "plain", 1, False),
    (r"(?i:password for the)" + HS + r"+\S+" + HS + r"+(?i:user)[^\n]*:" + HS + r"*\n" + HS +
     r"*(\S+)", "plain", 1, False),
    # Jenkins, also in a container's log with its name before each line.
    (r"(?i:following password to proceed to installation):?(?:" + HS + r"*\n(?:[\w.-]+" + HS +
     r"*\|)?)+" + HS + r"*([0-9a-fA-F]{32})", "plain", 1, False),
    (r"(?i:reset-password)[^\n]*\n(?:[^\n]*\n){0,8}?[^\n]*(?i:new value):" + HS + r"*(\S+)",
     "plain", 1, False),
    (r"(?i:argocd)" + HS + r"+(?i:admin)" + HS + r"+(?i:initial-password)[^\n]*\n" + HS + r"*(\S+)",
     "plain", 1, False),
    (r"""(?i:jsonpath)=['"]?\{\.data\.([\w.\\-]+)\}['"]?[^\n]*\|""" + HS + r"*base64" + HS +
     r"+(?:-d|--decode|-D)[^\n]*\n" + HS + r"*(\S+)", "named", 2, True),
    (BEFORE + r"(?:nmcli(?:" + HS + r"+-[a-z])*" + HS + r"+-g|vault" + HS + r"+kv" + HS +
     r"+get[^\n]*?" + HS + r"-field=?)" + HS + r"*(\S+)[^\n]*\n" + HS + r"*(\S+)", "named", 2, True),
    # Run, not named inside a configuration's quoted command (mbsync's PassCmd "pass show x").
    (r"""(?:^|[^\w"'])(?:secret-tool""" + HS + r"+lookup|pass" + HS + r"+show|gopass" + HS +
     r"+show|op" + HS + r"+read|security" + HS + r"+find-(?:generic|internet)-password[^\n]*?" +
     HS + r"-w)" + HS + r"[^\n]*\n" + HS + r"*(\S+)", "plain", 1, False),
    # A file of a checksum: a public digest, whatever the file it sums is called.
    (BEFORE + r"(?:cat|head|tail|more|less|type|bat|batcat|Get-Content|gc)(?:" + HS + r"+-\S+)*" +
     HS + r"""+['"]?([^\s'"]+\.(?i:md5|sha1|sha224|sha256|sha384|sha512|b2)(?i:sum)?)['"]?""" +
     HS + r"*\n" + HS + r"*[0-9A-Fa-f]{32,128}" + HS + r"*(?:\n|\Z)", "skip", 1, False),
    (BEFORE + r"(?:cat|head|tail|more|less|type|bat|batcat|Get-Content|gc)(?:" + HS + r"+-\S+)*" +
     HS + r"""+['"]?([^\s'"]+)['"]?""" + HS + r"""*\n""" + HS + r"""*([^\s\[#{<=:][^\s=:]*)""" + HS +
     r"*(?:\n|\Z)", "printed_file", 2, True),
    (BEFORE + r"(?:echo|printf)(?:" + HS + r"+-[A-Za-z]+)*" + HS + r"""+('[^'\n]*'|"[^"\n]*"|[^\s'">]+)""" +
     HS + r"*>>?" + HS + r"*([^\s;|&]+)", "printed_into", 2, True),
])


def cookie_values(lst, at):
    """The value spans of a "name=value; name=value" list that starts at `at`: the values of
    session cookies."""
    spans = []
    i = 0
    while i <= len(lst):
        end = lst.find(";", i)
        if end == -1:
            end = len(lst)
        pair = lst[i:end]
        eq = pair.find("=")
        if eq != -1:
            vs = eq + 1
            ve = len(pair)
            while ve > vs and pair[ve - 1] in " \t":
                ve -= 1
            if ve > vs and session_cookie(pair[:eq].strip(" \t"), pair[vs:ve]):
                spans.append((at + i + vs, at + i + ve))
        i = end + 1
    return spans


SESSION_NAME = re.compile(SESSION_COOKIES + r"\Z")


def session_cookie(name, value):
    """A cookie that signs a person in: a session, its id, a token, an authentication; not one
    being deleted (the value a server sends to delete it)."""
    if value == "deleted":
        return False
    low = ascii_lower(name)
    return (SESSION_NAME.match(name) is not None
            or any(w in low for w in ("sess", "sid", "token", "auth", "jwt", "remember"))
            or secret_name(name, value))


OPTIONS = ("option", "option_single", "option_value")
PROSE = {"via", "is", "are", "was", "and", "or", "the", "a", "an", "to", "for", "of", "in", "on",
         "with", "from", "by", "as", "at", "be", "not", "option", "flag", "instead", "only", "if",
         "when", "will", "must", "should", "can"}


def ordinary_option_value(v):
    """An option's value that is not a secret: a word of the sentence it stands in, a
    description of where a secret is ("id=x,src=path")."""
    inner = unquoted(v)
    return ascii_lower(inner) in PROSE or re.match(
        r"(?:id|src|source|env|type|target|dst|name|mode|uid|gid|required)=", inner) is not None


def secrets_of(m, table):
    """The secret spans of one match, and where the next search starts when it is not the end of
    the match (a line "name: value" whose name is no secret's: the rest of the line is searched
    again, so that the label does not hide what its value holds)."""
    spans = _secrets_of(m, table)
    if isinstance(spans, tuple):
        return spans
    return spans, None


def closes_string(text, at):
    """Whether the value at `at` starts with the quotation mark that closes the string its name is
    in ("read -p 'Enter passphrase: ' pw": a prompt, not a password). The line is read from its
    start as a shell reads quotes; a quotation mark right after a word character is an apostrophe
    and opens nothing."""
    q = text[at:at + 1]
    if q not in ('"', "'"):
        return False
    i = text.rfind("\n", 0, at) + 1
    # At most 512 bytes of the line are read back; past them the value is a password.
    if len(text[i:at].encode("utf-8", "surrogatepass")) > 512:
        return False
    line_start, open_q = i, None
    while i < at:
        c = text[i]
        if open_q is None:
            if c == "\\":
                i += 2
                continue
            if c in ('"', "'") and not (i > line_start and WORD_CHAR.match(text[i - 1])):
                open_q = c
        elif c == open_q:
            open_q = None
        elif c == "\\" and open_q == '"':
            i += 2
            continue
        i += 1
    return open_q == q


def _secrets_of(m, table):
    def part(g):
        return g > 0 and m.group(g) is not None

    for first, count, secret, name, kind in table:
        last = first + count
        if not any(part(g) for g in range(first, last)):
            continue
        if kind == "printed_into":
            secret, name, kind = name, secret, "printed_file"
        elif kind not in ("named", "label", "printed_file", "cookie"):
            while secret + 1 < last and not part(secret):
                secret += 1
        if kind == "skip":
            return []
        if kind == "htpasswd":
            # With -b the password is an argument: after the user, or after the file and the
            # user (-n writes to the terminal and takes no file).
            flags = m.group(first)
            if "b" not in flags:
                return []
            g = first + 2 if "n" in flags else first + 3
            return [(m.start(g), m.end(g))] if part(g) else []
        if kind == "cookies":
            return cookie_values(m.group(secret), m.start(secret))
        if kind == "storage_keys":
            return [(m.start(secret) + k.start(), m.start(secret) + k.end())
                    for k in STORAGE_KEY.finditer(m.group(secret))]
        if not part(secret):
            return []
        v = m.group(secret)
        start = m.start(secret)
        if kind == "recovery_words":
            return [(start, m.end(secret))] if recovery_words(v) else []
        if kind == "label" and (not secret_name(m.group(name), v) or ordinary_value(v)):
            return [], start
        if kind == "named" and (not secret_name(m.group(name), v)
                                or closes_string(m.string, start)):
            return []
        if kind == "cookie" and not session_cookie(m.group(name), v):
            return []
        if kind == "printed_file" and not secret_name(file_stem(m.group(name)), v):
            return []
        if kind in OPTIONS:
            if kind != "option_value" and not secret_name(m.group(name), v, kind == "option"):
                return []
            spans = []
            for g in range(secret, last):
                if not part(g):
                    continue
                v = m.group(g)
                start = m.start(g)
                inner = unquoted(v)
                if inner.startswith("pass:"):
                    if len(inner) > 5:
                        skip = (1 if v[:1] in ('"', "'") else 0) + 5
                        spans.append((start + skip, start + skip + len(inner) - 5))
                    continue
                if (inner.startswith(("env:", "file:", "fd:")) or inner == "stdin"
                        or ordinary_value(v) or ordinary_option_value(v)):
                    continue
                spans.append((start, start + len(v)))
            return spans
        if kind not in ("plain", "cookie") and ordinary_value(v):
            return []
        return [(start, start + len(v))]
    return []


def mask(compiled, marker, text, keeps_markers=False):
    """One pass of a rule. A secret that already holds a marker of an earlier rule is left as it
    is (that rule found the secret inside it), unless the rule extends the marker."""
    pattern, table = compiled
    out = []
    copied = 0
    count = 0
    pos = 0
    while pos <= len(text):
        m = pattern.search(text, pos)
        if m is None:
            break
        spans, resume = secrets_of(m, table)
        for start, end in spans:
            if end <= start or MARKER.fullmatch(text[start:end]):
                continue
            if not keeps_markers and "[REDACTED" in text[start:end]:
                continue
            out.append(text[copied:start])
            out.append(marker)
            copied = end
            count += 1
        pos = resume if resume is not None else m.end()
        if m.end() == m.start():
            pos = m.end() + 1
    out.append(text[copied:])
    return "".join(out), count


# The key of a Redis command ("redis> GET key-...", "redis-cli ... TTL key-..."): a name in the
# store, not a token, whatever it looks like.
REDIS_KEY = re.compile(
    r"(?:^|[^\w-])(?:redis-cli(?:" + HS + r"[^\n;|&]*?)?|(?:redis|[\w.-]+:[0-9]+(?:\[[0-9]+\])?)>)" +
    HS + r"*(?i:get|set|setex|setnx|getset|getdel|del|unlink|exists|ttl|pttl|expire|pexpire|persist"
    r"|type|dump|incr|incrby|decr|decrby|append|strlen|hget|hset|hgetall|hdel|hkeys|lpush|rpush"
    r"|lrange|llen|sadd|smembers|scard|zadd|zrange|zscore|rename|object)" + HS + r"+(\S+)")


def table_tokens(text):
    spans = []
    keys = [(m.start(1), m.end(1)) for m in REDIS_KEY.finditer(text)]
    for m in KNOWN_TOKEN_PATTERN.finditer(text):
        row = next(g for g in range(1, len(TABLE) + 1) if m.group(g) is not None)
        if any(a <= m.start(row) and m.end(row) <= b for a, b in keys):
            continue
        kept = len(TABLE[row - 1][0]) if TABLE[row - 1][5] else 0
        start = m.start(row) + kept
        if "[REDACTED" in text[start:m.end(row)]:
            continue
        spans.append((start, m.end(row)))
    return spans


FULLWIDTH = {cp: cp - 0xFEE0 for cp in range(0xFF01, 0xFF5F)}


def apart(spans, more):
    """spans with those of more that overlap none of them, in order."""
    return sorted(spans + [(a, b) for a, b in more
                           if not any(a < e and s < b for s, e in spans)])


def fullwidth(text, spans, find):
    """A token written in full-width forms reads as the token: find runs again over the text
    with the full-width forms of ASCII folded, and what it finds there that holds one of them,
    does not end in 16 of one character (a placeholder) and overlaps none of spans is added."""
    folded = text.translate(FULLWIDTH)
    if folded == text:
        return spans
    more = [(a, b) for a, b in find(folded)
            if folded[a:b] != text[a:b] and len(set(folded[a:b][-16:])) != 1]
    return apart(spans, more)


def known_tokens(text):
    spans = fullwidth(text, table_tokens(text), lambda folded: apart(
        [m.span() for m in VENDOR.finditer(folded)], table_tokens(folded)))
    out = []
    copied = 0
    for start, end in spans:
        out.append(text[copied:start])
        out.append("[REDACTED TOKEN]")
        copied = end
    out.append(text[copied:])
    return "".join(out), len(spans)


TOKEN_START = re.compile(NOT_AFTER_WORD)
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
            if not TOKEN_START.match(text, p):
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


# A vendor token cut short (a redraw a column off, a tool's ellipsis): a known prefix at a word
# boundary, 12 or more characters of its body's alphabet, fewer than its format asks, then no
# word character, masked whole when the body looks random. Prefixes that begin ordinary words or
# names too often, and alphabets without digits, are left out.
AMBIGUOUS_PREFIXES = {"oy2", "pat", "dapi", "ATBB", "EZAK", "EZTK", "EAAA", "AAAA", "hf_", "r8_",
                      "ck_", "cs_", "SG.", "key-", "v1.0-"}
CUT_WORD = re.compile(r"\w")


def _cut_formats():
    out = []
    rows = [(p, "A-Za-z0-9_", 20) for p in ("ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_")]
    rows += [("AKIA", "A-Z0-9", 16), ("ASIA", "A-Z0-9", 16), ("AIza", "A-Za-z0-9_-", 35),
             ("sk-", "A-Za-z0-9_-", 20)]
    rows += [(prefix, alphabet, shortest)
             for prefix, alphabet, shortest, _, _, kept in TABLE if prefix and not kept]
    for prefix, alphabet, shortest in rows:
        char = re.compile("[" + alphabet + "]")
        if not char.match("0") or shortest <= 12 or prefix in AMBIGUOUS_PREFIXES:
            continue
        out.append((prefix, char, shortest, bool(char.match("a") and char.match("A"))))
    return out


CUT_FORMATS = _cut_formats()


def camel_case_words(body):
    """Most of the letters stand in capitalised words: a capital and two lower-case letters or
    more."""
    letters = in_words = 0
    for m in re.finditer(r"[A-Za-z][a-z]*", body):
        w = m.group()
        letters += len(w)
        if w[0].isupper() and len(w) >= 3:
            in_words += len(w)
    return in_words * 10 >= letters * 6


def random_body(body, mixed_case):
    if mixed_case:
        return all(classes(body)) and (
            changes_often(body) or (changes_often(body, 3) and not camel_case_words(body)))
    letters = sum(c.isascii() and c.isalpha() for c in body)
    digits = sum("0" <= c <= "9" for c in body)
    changes = sum(1 for a, b in zip(body, body[1:])
                  if a.isascii() and a.isalnum() and b.isascii() and b.isalnum()
                  and ("0" <= a <= "9") != ("0" <= b <= "9"))
    return letters >= 2 and digits >= 2 and changes >= 3


def split_by_a_blank(text, char, shortest, mixed_case, body, end):
    """A token split by one blank cell: a start of 4 or more characters, a space, the rest."""
    n = end - body
    if n < 4 or n >= shortest or end + 1 >= len(text) or text[end] != " ":
        return None
    rest = end + 1
    while (rest < len(text) and rest - end <= shortest and text[rest].isascii()
           and char.match(text[rest])):
        rest += 1
    r = rest - end - 1
    if r < 4 or n + r < shortest or (rest < len(text) and CUT_WORD.match(text[rest])):
        return None
    if not random_body(text[body:end] + text[end + 1:rest], mixed_case):
        return None
    return rest


def cut_tokens(text):
    out = []
    copied = count = 0
    p = 0
    while p < len(text):
        found = None
        if TOKEN_START.match(text, p):
            for prefix, char, shortest, mixed_case in CUT_FORMATS:
                if not text.startswith(prefix, p):
                    continue
                body = end = p + len(prefix)
                while end < len(text) and text[end].isascii() and char.match(text[end]):
                    end += 1
                split = split_by_a_blank(text, char, shortest, mixed_case, body, end)
                if split is not None:
                    found = split
                    break
                if not 12 <= end - body < shortest:
                    continue
                if end < len(text) and CUT_WORD.match(text[end]):
                    continue
                if random_body(text[body:end], mixed_case):
                    found = end
                    break
        if found is None:
            p += 1
            continue
        out.append(text[copied:p])
        out.append("[REDACTED TOKEN]")
        copied = p = found
        count += 1
    out.append(text[copied:])
    return "".join(out), count


def scan(pattern, text, handle, pos=0):
    """Searches `pattern` left to right: each match goes to `handle`, which may say where the
    next search starts (otherwise at the end of the match, one further after an empty one)."""
    while pos <= len(text):
        m = pattern.search(text, pos)
        if m is None:
            return
        resume = handle(m)
        pos = resume if resume is not None else m.end() if m.end() > m.start() else m.end() + 1


def alternative(m, table):
    """The row of a rule's table whose groups took part in the match."""
    return next(row for row in table
                if any(m.group(g) is not None for g in range(row[0], row[0] + row[1])))


# ---- Whole values -----------------------------------------------------------------------------
#
# A value an earlier rule cut short, masked whole as its format reads it: the rest of a line after
# a label, a YAML block under its key, a TOML triple-quoted string, a shell word made of several
# quoted parts. The earlier marker and the rest become one marker (or the block one of its own).

UNIT_WORDS = {"byte", "bytes", "b", "kb", "kib", "mb", "mib", "gb", "gib", "char", "chars",
              "characters"}
PY_STRING = r"""(?:"[^"\n]*"|'[^'\n]*')"""
# The rest of a shell word from a quoted part or an escape on: read after a marker glued to "="
# by the whole-value rule, masked with a token there by the bare-token rule.
SHELL_PART = r"""'[^'\n]*'|"(?:[^"\\\n]|\\.)*"|\\."""
WORD_REST = r"(?:" + SHELL_PART + r")(?:" + SHELL_PART + r"""|[^\s'"\\;&|<>()`])*"""
WORD_REST_AT = re.compile(WORD_REST)

WHOLE_VALUE = rule([
    # "DB password: correct horse battery staple": the first rules took the first word.
    (r"(?m:^)" + HS + r"*(?:-" + HS + r"+)?(" + LABEL + r")" + HS + r"*:" + HS +
     r"+(\[REDACTED\]" + HS + r"+[^\s#\[][^\n\[]*?)" + HS + r"*(?:" + HS + r"#[^\n\[]*)?(?m:$)",
     "label_rest", 2, True),
    # "password: |" and the lines indented under it: the first line's indentation is read here,
    # the block's end by hand.
    (r"(?m:^)(" + HS + r"*)(?:-" + HS + r"+)?(" + LABEL + r")" + HS + r"*:" + HS + r"*\[REDACTED\]" +
     HS + r"*\n[ \t]", "block", 2, False),
    # A shell word that goes on after the quoted part the first rules took (X='it'\''s').
    (r"=(\[REDACTED\]" + WORD_REST + r")", "plain", 1, False),
] + [
    # 'echo "db password: correct horse"': a label quoted with its value, which runs to the
    # closing quotation mark.
    (q + r"(" + LABEL + r")" + HS + r"*[:=]" + HS + r"*(\[REDACTED\]" + HS + r"+[^\s" + q +
     r"#\[][^" + q + r"\n\[]*?)" + HS + r"*" + q, "label_rest", 2, True)
    for q in ('"', "'")
] + [
    # An ODBC value in braces ("Pwd={a;b}}c}") that the first rules cut at a separator.
    (BEFORE + r"(?i:pwd|password)" + HS + r"*=" + HS + r"""*(\[REDACTED\](?:\}\}|[;,& \t])"""
     r"""(?:[^{}\n"']|\}\})*\})""", "plain", 1, False),
    # What an expect script sends after a prompt for a password, where the first rules took the
    # prompt's closing quotation mark and the send up to the string's opening one for a value.
    (r"(?:^|[^\w-])(?:exp_)?expect(?:_exact)?[^\n]*?(?:\n[^\n]*?){0,3}?(?i:password)" + HS +
     r"*[:=]" + HS +
     r"""*(\[REDACTED\][^'"\n\[$][^'"\n\[]*)['"]""", "plain", 1, False),
    # A Python string continued by implicit concatenation: its next lines up to the parenthesis.
    (r"(?:^|\W)([A-Za-z_][A-Za-z0-9_]*)" + HS + r"*=" + HS + r"*\[REDACTED\]" + HS + r"*\n((?:" +
     HS + r"*" + PY_STRING + HS + r"*\n)*" + HS + r"*" + PY_STRING + r")" + HS + r"*(?:\n" + HS +
     r"*)?\)", "named", 2, True),
])

TRIPLE_OPEN = re.compile(r"=" + HS + r"*\[REDACTED\](\"|')")


def indentation(text, i):
    n = 0
    while i + n < len(text) and text[i + n] in " \t":
        n += 1
    return n


def block_end(text, start, indent):
    """The end of the lines from `start` indented deeper than `indent` (blank lines inside
    included), without the line break after the last."""
    end = start
    i = start
    while i < len(text):
        eol = text.find("\n", i)
        if eol == -1:
            eol = len(text)
        line = text[i:eol]
        if line.strip(" \t") != "":
            if indentation(text, i) <= indent:
                break
            end = eol
        if eol == len(text):
            break
        i = eol + 1
    return end


def triple_quoted(text):
    """TOML triple-quoted strings: a marker the first rules wrote for the empty string at the
    start of one ("x = \"\"\"...\"\"\"") and the string up to its close, which is on the same line
    unless the string starts a new one. Each close is found once and serves the opens before it."""
    spans = []
    found = {}  # what was searched for: where it is (-1: nowhere after)

    def next_of(needle, at):
        if needle not in found or (found[needle] != -1 and found[needle] < at):
            found[needle] = text.find(needle, at)
        return found[needle]

    def handle(m):
        q = m.group(1)
        at = m.end(1)
        close = next_of(q * 3, at)
        if close == -1:
            return None
        if not text.startswith("\n", at):
            eol = next_of("\n", at)
            if eol != -1 and eol < close:
                return None
        spans.append((m.start(1) - len("[REDACTED]"), close + 3))
        return close + 3

    scan(TRIPLE_OPEN, text, handle)
    return apply_spans(text, spans)


def whole_values(text):
    """The WHOLE_VALUE rule: the rest of a label's line, a block, a shell word."""
    spans = []

    def handle(m):
        if m.group(3) is not None:  # a block
            label = m.group(4)
            indent = len(m.group(3))
            start = m.end() - 1
            first = start + indentation(text, start)
            end = block_end(text, start, indent)
            if secret_name(label, "|") and end > first:
                spans.append((first, end))
                return end
            return None
        if m.group(5) is not None:  # a shell word
            # Not where the quotation mark after the marker closes the string the marker is in.
            after = m.start(5) + len("[REDACTED]")
            if closes_string(text, after):
                return after
            spans.append((m.start(5), m.end(5)))
            return None
        if m.group(10) is not None:  # an ODBC value in braces
            spans.append((m.start(10), m.end(10)))
            return None
        if m.group(11) is not None:  # what an expect script sends
            spans.append((m.start(11), m.end(11)))
            return None
        if m.group(12) is not None:  # the next parts of a string made of several
            v = m.group(13)
            if secret_name(m.group(12), v) and not ordinary_value(v):
                spans.append((m.start(13), m.end(13)))
            return None
        # The rest of a label's value: on its line (1, 2), or quoted with it (6, 7 and 8, 9).
        name = next(g for g in (1, 6, 8) if m.group(g) is not None)
        rest = m.group(name + 1)[len("[REDACTED]"):].strip(" \t")
        if not (m.group(name) == "passwd" or ascii_lower(rest) in UNIT_WORDS or code_value(rest)
                or not secret_name(m.group(name), rest)):
            spans.append((m.start(name + 1), m.end(name + 1)))
        return None

    scan(WHOLE_VALUE[0], text, handle)
    return apply_spans(text, spans)


def apply_spans(text, spans):
    spans.sort()
    out = []
    copied = 0
    count = 0
    for start, end in spans:
        if start < copied or end <= start or MARKER.fullmatch(text[start:end]):
            continue
        out.append(text[copied:start])
        out.append("[REDACTED]")
        copied = end
        count += 1
    out.append(text[copied:])
    return "".join(out), count


# ---- Command lines of other tools ---------------------------------------------------------

# The rest of a command: up to the end of its line (a line continuation goes on), a pipe or a list.
CMD_REST = r"((?:[^\n;|&\\]|\\[^\n]|\\\n)*)"
# Samba's and OpenLDAP's tools told to read a password from their input.
STDIN_TOOLS = (r"smbpasswd(?:" + HS + r"+-[A-Za-z]+)*" + HS + r"+-[A-Za-z]*s|pdbedit(?:" + HS +
               r"+[^\n|;&<]*?)?" + HS + r"+(?:-[A-Za-z]*t|--password-from-stdin)|ldap[a-z]+" + HS +
               r"[^\n|;&<]*?-y" + HS + r"*/dev/stdin")
CONSUMER = (r"(?:sudo(?:" + HS + r"+-[A-Za-z]+)*" + HS + r"+-[A-Za-z]*S|passwd|chpasswd|kinit"
            r"|cryptsetup|(?:tiger)?vncpasswd|--password-stdin|--passphrase-stdin|-passin" + HS +
            r"+stdin|" + STDIN_TOOLS + ")")
# What reads a password piped to it.
PIPED = (r"(?:sudo(?:" + HS + r"+-[A-Za-z]+)*" + HS + r"+-[A-Za-z]*S|(?:tiger)?vncpasswd"
         r"|(?:sudo(?:" + HS + r"+-[A-Za-z]+)*" + HS + r"+)?(?:" + STDIN_TOOLS + r"|passwd(?:" +
         HS + r"+[^\n|;&]*?)?" + HS + r"+--stdin|kinit))")
ARGUMENT = r"""'[^'\n]*'|"[^"\n]*"|[^\s'"|]+"""
# A string as PowerShell reads it: single quotes (a quote doubled inside), double quotes (a
# backtick escaping), or a bare word that is no variable, expression or option.
PS_STRING = r"""'(?:[^'\n]|'')*'|"(?:[^"`\n]|`.)*"|[^\s'"()|;$-][^\s()|;]*"""
PS_QUOTED = r"'(?:[^'\n]|'')*'|" + r'"(?:[^"`\n]|`.)*"'
PS_PLAIN = r"-(?i:a[a-z]*)"  # -AsPlainText, which may be shortened to its first letter
PS_CONVERT = r"(?i:convertto-securestring)"
# A Redis client: redis-cli with its options, or its prompt.
REDIS = (r"(?:(?:^|[^\w-])redis-cli(?:" + HS + r"[^\n;|&]*?)?" + HS +
         r"+|(?:redis|[\w.-]+:[0-9]+(?:\[[0-9]+\])?)>" + HS + r"*)")
REDIS_ARG = r"""("[^"\n]*"|'[^'\n]*'|[^\s'"]\S*)"""
# A call's argument (no call inside it), the comma to the next, and a quoted literal (its inside).
CALL_ARG = r"""(?:'[^'\n]*'|"[^"\n]*"|[^,()'"\n]+)"""
CALL_NEXT = HS + r"*," + HS + r"*"
CALL_LITERAL = r"""(?:'([^'\\\n]*)'|"([^"\\\n]*)")"""
# The tools of impacket, which take a target "domain/user:password@host" and NT hashes.
IMPACKET = (r"(?:impacket-[A-Za-z]+|(?:smbclient|psexec|smbexec|wmiexec|atexec|dcomexec|secretsdump"
            r"|lookupsid|samrdump|services|reg|rpcdump|mssqlclient|GetUserSPNs|GetNPUsers"
            r"|GetADUsers|getTGT|getST|addcomputer|changepasswd)\.py)")
# A string an expect script sends: quoted, in braces, with escaped quotation marks (a script in a
# shell's string), or a bare word.
SENT = (r'"(?:[^"\\\n]|\\.)*"' + r"|'(?:[^'\\\n]|\\.)*'|\{[^}\n]*\}|" +
        r'\\"(?:[^"\\\n]|\\[^"\n])*\\"|'
        r"""[^\s"'{\\;()\[$][^\s;)\]]*""")
TOOLS = rule([
    (BEFORE + r"ipmitool" + CMD_REST, "flags:-P -k -y", 1, False),
    (BEFORE + r"snmp(?:walk|get|getnext|bulkwalk|bulkget|set|table|trap|inform|df|status|netstat"
     r"|delta|test)" + CMD_REST, "flags:-A -X -c", 1, False),
    (BEFORE + r"gh" + HS + r"+secret" + HS + r"+set" + CMD_REST, "flags:--body -b", 1, False),
    (BEFORE + r"openssl" + HS + r"+passwd" + CMD_REST, "positional", 1, False),
    # "mc alias set NAME URL ACCESS SECRET": the secret key.
    (BEFORE + r"(?:mc|mcli)" + HS + r"+(?:alias" + HS + r"+set|config" + HS + r"+host" + HS +
     r"+add)(?:" + HS + r"+--(?:api|path)(?:=|" + HS + r"+)\S+|" + HS + r"+--insecure)*(?:" + HS +
     r"+[^\s-]\S*){3}" + HS + r"""+(?:'([^'\n]*)'|"([^"\n]*)"|([^\s'"-]\S*))""", "option_value",
     3, False),
    # Two echoes in a subshell piped to a tool that reads a password twice.
    (r"\(" + HS + r"*(?:echo|printf)(?:" + HS + r"+-[A-Za-z]+)*" + HS + r"+('[^'\n]*'|\"[^\"\n]*\"|"
     r"[^\s'\"|;)]+)" + HS + r"*;" + HS + r"*(?:echo|printf)(?:" + HS + r"+-[A-Za-z]+)*" + HS +
     r"+('[^'\n]*'|\"[^\"\n]*\"|[^\s'\"|;)]+)" + HS + r"*\)" + HS + r"*\|" + HS + r"*" + PIPED,
     "option_value", 2, False),
    # "echo 'user:password' | chpasswd"
    (BEFORE + r"(?:echo|printf)(?:" + HS + r"+-[A-Za-z]+)*" + HS +
     r"""+(?:'[^'\n:]*:([^'\n]*)'|"[^"\n:]*:([^"\n]*)"|[^\s'":|]+:([^\s'"|]+))""" + HS +
     r"*\|" + HS + r"*(?:sudo(?:" + HS + r"+-\S+)*" + HS + r"+)?chpasswd", "plain", 3, False),
    # "echo password | sudo -S ...": the last argument (printf's first is its format)
    (BEFORE + r"(?:echo|printf)(?:" + HS + r"+-[A-Za-z]+)*(?:" + HS +
     r"""+(?:'[^'\n]*'|"[^"\n]*"|[^\s'"|]+))*?""" + HS +
     r"""+('[^'\n]*'|"[^"\n]*"|[^\s'"|]+)""" + HS + r"*\|" + HS + r"*" + PIPED, "option_value", 1,
     False),
    # A here-string or a here-document fed to a command that reads a password.
    (BEFORE + CONSUMER + r"[^\n]*?<<<" + HS + r"""*('[^'\n]*'|"[^"\n]*"|\S+)""", "option_value", 1,
     False),
    (BEFORE + CONSUMER + r"[^\n]*?<<-?" + HS + r"""*['"]?([A-Za-z_][A-Za-z0-9_]*)['"]?[^\n]*\n""",
     "heredoc", 1, False),
    # OpenLDAP's password tools: the old and new passwords, the password to hash, a password file
    # made of an echo.
    (BEFORE + r"ldappasswd" + CMD_REST, "flags:-a -s", 1, False),
    (BEFORE + r"slappasswd" + CMD_REST, "flags:-s", 1, False),
    (BEFORE + r"ldap[a-z]+" + HS + r"[^\n|;&]*?-y" + HS + r"*<\(" + HS + r"*(?:echo|printf)(?:" +
     HS + r"+-[A-Za-z]+)*(?:" + HS + r"+(?:" + ARGUMENT + r"))*?" + HS + r"+(" + ARGUMENT + ")" +
     HS + r"*\)", "option_value", 1, False),
    # Samba's tools: smbclient's password after its service, "net rpc password user password",
    # rpcclient's commands that set one, impacket's targets and hashes.
    (BEFORE + r"smbclient" + HS + ARGS + r"(?://|\\\\)\S+" + HS +
     r"""+('[^'\n]*'|"[^"\n]*"|[^\s'"<>|;&-]\S*)""", "option_value", 1, False),
    (BEFORE + r"net" + HS + r"+(?:rpc|ads)" + HS + r"+(?:user" + HS +
     r"+(?:password|add)|password)" + HS + r"+[^\s-]\S*" + HS +
     r"""+('[^'\n]*'|"[^"\n]*"|[^\s'"<>|;&-]\S*)""", "option_value", 1, False),
    (BEFORE + r"setuserinfo2?" + HS + r"+\S+" + HS + r"+2[345]" + HS +
     r"""+('[^'\n]*'|"[^"\n]*"|[^\s'"]+)""", "option_value", 1, False),
    (BEFORE + r"chgpasswd[23]?" + HS + r"+\S+" + HS + r"""+('[^'\n]*'|"[^"\n]*"|[^\s'"]+)""" + HS +
     r"""+('[^'\n]*'|"[^"\n]*"|[^\s'"]+)""", "option_value", 2, False),
    (BEFORE + IMPACKET + HS + ARGS + r"""['"]?(?:[^\s/'"@:]+/)?[^\s/'"@:]+:([^\s'"]+)@[^\s@'"]+""",
     "plain", 1, False),
    (BEFORE + IMPACKET + CMD_REST, "flags:-hashes -aesKey", 1, False),
    # PowerShell turning a plain-text string into a secure string, given as its argument or piped.
    (PS_CONVERT + r"(?:" + HS + r"+-[A-Za-z]+)*?" + HS + r"+(?:-(?i:string)(?::" + HS + r"*|" + HS +
     r"+))?(" + PS_STRING + r")(?:" + HS + r"+-[A-Za-z]+)*?" + HS + r"+" + PS_PLAIN,
     "option_value", 1, False),
    (PS_CONVERT + r"(?:" + HS + r"+-[A-Za-z]+)*?" + HS + r"+" + PS_PLAIN + r"(?:" + HS +
     r"+-[A-Za-z]+)*?" + HS + r"+(?:-(?i:string)(?::" + HS + r"*|" + HS + r"+))?(" + PS_STRING +
     ")",
     "option_value", 1, False),
    (r"(?:(?i:echo|write-output)" + HS + r"+(" + PS_STRING + r")|(" + PS_QUOTED + r"))" + HS +
     r"*\|" + HS + r"*" + PS_CONVERT + r"(?:" + HS + r"+-[A-Za-z]+)*?" + HS + r"+" + PS_PLAIN,
     "option_value", 2, False),
    # Redis: AUTH with a user name or without, in HELLO, a password set in the configuration,
    # and the passwords of an ACL rule (">password", "<password").
    (REDIS + r"(?i:hello)" + HS + r"+[0-9]+" + HS + r"+(?i:auth)" + HS + r"+\S+" + HS + r"+" +
     REDIS_ARG, "option_value", 1, False),
    (REDIS + r"(?i:auth)" + HS + r"+\S+" + HS + r"+" + REDIS_ARG + HS + r"*(?m:$)", "option_value",
     1, False),
    (REDIS + r"(?i:auth)" + HS + r"+" + REDIS_ARG + HS + r"*(?m:$)", "option_value", 1, False),
    (REDIS + r"(?i:config)" + HS + r"+(?i:set)" + HS + r"+(?i:requirepass|masterauth)" + HS + r"+" +
     REDIS_ARG, "option_value", 1, False),
    (REDIS + r"(?i:acl)" + HS + r"+(?i:setuser)" + HS + r"+\S+((?:" + HS + r"+\S+)*)", "acl", 1,
     False),
    # ftp: a here-document or a string piped to it, a raw command, a protocol transcript.
    (BEFORE + r"(?:p|tn)?ftp(?:" + HS + r"+[^\n<|;&]*?)?" + HS + r"*<<-?" + HS +
     r"""*['"]?([A-Za-z_][A-Za-z0-9_]*)['"]?[^\n]*\n""", "ftp_script", 1, False),
    (BEFORE + r"(?:echo|printf)(?:" + HS + r"+-[A-Za-z]+)*" + HS +
     r"""+('[^'\n]*'|"(?:[^"\\\n]|\\.)*")""" + HS + r"*\|" + HS + r"*(?:p|tn)?ftp(?:\Z|[^\w-])",
     "ftp_string", 1, False),
    (BEFORE + r"(?i:quote|literal)" + HS + r"+(?i:pass)" + HS + r"+(\S+)", "plain", 1, False),
    (r"(?m:^)" + HS + r"*(?:--->|>)?" + HS + r"*USER" + HS + r"+\S+" + HS +
     r"*\n(?:[<0-9][^\n]*\n)?" + HS + r"*(?:--->|>)?" + HS + r"*PASS" + HS + r"+(\S+)", "plain", 1,
     False),
    # An expect script (or Python's pexpect) that sends what a prompt for a password asks.
    (r"(?:^|[^\w-])(?:exp_)?expect(?:_exact)?[^\n]*?(?:\n[^\n]*?){0,3}?(?i:assword|passphrase"
     r"|passcode)[^\n]*?(?:\n[^\n]*?){0,2}?(?:^|[^\w-])(?:exp_)?send(?:line)?(?:" + HS + r"*\(" +
     HS + r"*|(?:" + HS +
     r"+-[a-z]+)*" + HS + r"+(?:--" + HS + r"+)?)(" + SENT + ")", "sent", 1, False),
    # Credentials as a call's quoted literal arguments: (dsn, user, password), (user, password),
    # requests' auth tuple, "user:password" encoded for a Basic header, a Go DSN.
    (r"(?:new" + HS + r"+\\?PDO|getConnection|mysqli_connect|new" + HS + r"+mysqli)" + HS + r"*\(" +
     HS + r"*" + CALL_ARG + CALL_NEXT + CALL_ARG + CALL_NEXT + CALL_LITERAL, "option_value", 2,
     False),
    (r"(?:NetworkCredential|(?:->|\.)auth|(?:HTTP)?(?:Basic|Digest)Auth)" + HS + r"*\(" + HS + r"*" +
     CALL_ARG + CALL_NEXT + CALL_LITERAL, "option_value", 2, False),
    (BEFORE + r"auth" + HS + r"*=" + HS + r"""*[(\[]""" + HS + r"""*(?:'[^'\n]*'|"[^"\n]*")""" +
     CALL_NEXT + CALL_LITERAL, "option_value", 2, False),
    (BEFORE + r"(?:btoa|Buffer\.from|b64encode|encodebytes|encodeToString)" + HS + r"*\(" + HS +
     r"""*b?(?:'[^':\n]+:([^'\\\n]*)'|"[^":\n]+:([^"\\\n]*)")""", "option_value", 2, False),
    # A password may begin with a URL escape ("%40"); a format verb ("%s", "%5d") is none.
    (r"""["'`][A-Za-z0-9_.-]+:(%[2-7][0-9A-Fa-f][^"'`\n@]+|[^%"'`\n@][^"'`\n@]*)@(?:tcp|udp|unix)"""
     r"""[46]?\(""", "option_value", 1,
     False),
])

SNMP_PUBLIC = {"public"}


def shell_words(text, start, end):
    """The words of a command between start and end: (start, end) pairs, a quoted part running to
    its closing mark, line continuations as white space."""
    words = []
    i = start
    while i < end:
        c = text[i]
        if c in " \t" or (c == "\\" and i + 1 < end and text[i + 1] == "\n"):
            i += 2 if c == "\\" else 1
            continue
        if c == "\n":
            i += 1
            continue
        w = i
        while i < end and text[i] not in " \t\n":
            if text[i] in "'\"":
                close = text.find(text[i], i + 1, end)
                i = end if close == -1 else close + 1
            elif text[i] == "\\" and i + 1 < end:
                if text[i + 1] == "\n":
                    break
                i += 2
            else:
                i += 1
        words.append((w, i))
    return words


def tool_secrets(text, kind, start, end):
    words = shell_words(text, start, end)
    spans = []
    if kind == "positional":
        skip = False
        for a, b in words:
            w = text[a:b]
            if w[:1] in ("<", ">"):
                break
            if skip:
                skip = False
                continue
            if w.startswith("-"):
                skip = w in ("-salt", "-in", "-table")
                continue
            if not ordinary_value(w):
                spans.append((a, b))
        return spans
    flags = kind[len("flags:"):].split()
    k = 0
    while k < len(words):
        a, b = words[k]
        w = text[a:b]
        value = None
        if w in flags and k + 1 < len(words):
            value = words[k + 1]
            k += 1
        elif w.startswith("--") and "=" in w and w[:w.index("=")] in flags:
            value = (a + w.index("=") + 1, b)
        elif len(w) > 2 and w[0] == "-" and w[1] != "-" and w[:2] in flags:
            value = (a + 2, b)
        k += 1
        if value is None:
            continue
        v = text[value[0]:value[1]]
        if v.startswith("-") or ordinary_value(v) or unquoted(v) in SNMP_PUBLIC:
            continue
        spans.append(value)
    return spans


WORD = re.compile(r"[^ \t]+")


def acl_passwords(text, start, end):
    """The passwords of a Redis ACL user's rules: each word ">password" or "<password", without its
    sign."""
    return [(m.start() + 1, m.end()) for m in WORD.finditer(text, start, end)
            if m.group()[0] in "<>" and len(m.group()) > 1 and not ordinary_value(m.group()[1:])]


# A line of ftp commands that gives a password, or a user name alone (ftp then asks for the
# password and reads it from the next line). Words between spaces and tabs, as ftp splits them.
FTP_USER = re.compile(r"[ \t]*(?:[Uu][Ss][Ee][Rr][ \t]+[^ \t]+[ \t]+([^ \t]+)"
                      r"|[Uu][Ss][Ee][Rr][ \t]+[^ \t]+[ \t]*"
                      r"|(?:(?:[Qq][Uu][Oo][Tt][Ee]|[Ll][Ii][Tt][Ee][Rr][Aa][Ll])"
                      r"[ \t]+)?[Pp][Aa][Ss][Ss][ \t]+([^ \t]+))[ \t]*")


def ftp_commands(text, start, end, escaped):
    """The passwords in the commands given to ftp between start and end, one a line (or, in a
    string, between the escapes of a line break): "user name password", "pass password",
    "quote PASS password", and the line after "user name" alone, which ftp reads as the
    password it asks for."""
    spans = []
    lines = []
    i = start
    while i <= end:
        j = text.find("\n", i, end)
        if j == -1:
            j = end
        if escaped:
            k = text.find("\\n", i, j)
            if k != -1:
                j = k
        lines.append((i, j))
        i = j + (2 if escaped and text.startswith("\\n", j) else 1)
    asked = False
    for a, b in lines:
        line = text[a:b]
        if asked:
            word = line.strip(" \t")
            if word and " " not in word and "\t" not in word and not ordinary_value(word):
                at = a + line.index(word)
                spans.append((at, at + len(word)))
            asked = False
            continue
        m = FTP_USER.fullmatch(line)
        if m is None:
            continue
        g = 1 if m.group(1) is not None else 2 if m.group(2) is not None else 0
        if g == 0:
            asked = True
        elif not ordinary_value(m.group(g)):
            spans.append((a + m.start(g), a + m.end(g)))
    return spans


def ftp_script(text, delimiter, body, spans):
    """The passwords in a here-document fed to ftp, up to its delimiter (at most 16 lines); the
    search goes on after it."""
    i = body
    for _ in range(17):
        eol = text.find("\n", i)
        line_end = len(text) if eol == -1 else eol
        if text[i:line_end].strip(" \t") == delimiter:
            spans.extend(ftp_commands(text, body, max(body, i - 1), False))
            return line_end
        if eol == -1:
            return None
        i = eol + 1
    return None


def sent_secret(v):
    """Whether what an expect script sends after a prompt for a password is one: not a variable
    or a command's result."""
    inner = v
    if inner.startswith('\\"') and inner.endswith('\\"') and len(inner) >= 4:
        inner = inner[2:-2]
    elif inner[:1] in ('"', "'") and inner.endswith(inner[0]) and len(inner) >= 2:
        inner = inner[1:-1]
    elif inner.startswith("{") and inner.endswith("}"):
        inner = inner[1:-1]
    while inner.endswith(("\\r", "\\n")):
        inner = inner[:-2]
    return inner != "" and inner[0] not in "$[" and not ordinary_value(inner)


def tools(text):
    _, table = TOOLS
    spans = []

    def handle(m):
        first, count, secret, name, kind = alternative(m, table)
        if kind.startswith("flags:") or kind == "positional":
            spans.extend(tool_secrets(text, kind, m.start(first), m.end(first)))
        elif kind == "heredoc":
            # The lines up to the delimiter, at most four.
            delimiter = m.group(first)
            i = m.end()
            for _ in range(5):
                eol = text.find("\n", i)
                line_end = len(text) if eol == -1 else eol
                if text[i:line_end].strip(" \t") == delimiter:
                    if i > m.end():
                        spans.append((m.end(), i - 1))
                        return line_end
                    return None
                if eol == -1:
                    return None
                i = eol + 1
        elif kind == "acl":
            spans.extend(acl_passwords(text, m.start(first), m.end(first)))
        elif kind == "ftp_script":
            return ftp_script(text, m.group(first), m.end(), spans)
        elif kind == "ftp_string":
            spans.extend(ftp_commands(text, m.start(first) + 1, m.end(first) - 1, True))
        elif kind == "sent":
            if sent_secret(m.group(first)):
                spans.append((m.start(first), m.end(first)))
        else:
            spans.extend(secrets_of(m, [(first, count, secret, name, kind)])[0])
        return None

    scan(TOOLS[0], text, handle)
    return apply_spans(text, [s for s in spans if "[REDACTED" not in text[s[0]:s[1]]])


# ---- Secrets in context: recovery phrases, server headers, static keys in armour ------------

# The 12 to 24 words of a recovery phrase: all in lower case, all capitalised or all in capitals,
# with numbers anywhere between them (columns of a table, a row of numbers above a row of words),
# or each after its number ("1. legal", "2) winner").
PHRASE_WORD = r"(?:[a-z]{3,8}|[A-Z][a-z]{2,7}|[A-Z]{3,8})"
PHRASE_NUMBER = r"[0-9]{1,2}[.):]?"
PHRASE = "|".join(
    [r"(?:" + PHRASE_NUMBER + r"[ \t\n]+)*(?:" + w + r"(?:[ \t\n]+" + PHRASE_NUMBER +
     r")*[ \t\n]+){11,23}" + w for w in (r"[a-z]{3,8}", r"[A-Z][a-z]{2,7}", r"[A-Z]{3,8}")] +
    [r"(?:" + PHRASE_NUMBER + HS + "+" + PHRASE_WORD + r"[ \t\n]+){11,23}" + PHRASE_NUMBER + HS +
     "+" + PHRASE_WORD])
# A table's heading above the phrase ("#  Word  #  Word").
PHRASE_HEADING = (r"(?:" + HS + r"*(?:#|(?i:no|nr|word|words|index)\.?)(?:" + HS +
                  r"+(?:#|(?i:no|nr|word|words|index)\.?))*" + HS + r"*\n)?")
# A phrase written as a list: 12 to 24 words in lower case, each quoted or not, between brackets.
PHRASE_ITEM = r"""(?:"[a-z]{3,8}"|'[a-z]{3,8}'|[a-z]{3,8})"""
PHRASE_LIST = (PHRASE_ITEM + r"(?:[ \t\n]*,[ \t\n]*" + PHRASE_ITEM + r"){11,23}")

# BIP39's English word list, as Debian's python3-mnemonic installs it (the build reads the same
# file).
BIP39_WORDLIST = os.environ.get("QUILLSPAN_BIP39_WORDLIST",
                                "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt")
with open(BIP39_WORDLIST, encoding="utf-8") as _f:
    BIP39_WORDS = frozenset(_f.read().split())


def recovery_words(words):
    """Whether words between commas, tabs, spaces or quotes are 12, 15, 18, 21 or 24 BIP39
    words."""
    found = [w for w in re.split(r"[, \t\"]+", words) if w]
    return len(found) in (12, 15, 18, 21, 24) and all(w in BIP39_WORDS for w in found)


CONTEXT_SECRETS = rule([
    (BEFORE + r"(?i:(?:secret" + HS + r"+)?recovery" + HS + r"+phrase|secret" + HS + r"+phrase|seed" +
     HS + r"+phrase|mnemonic(?:" + HS + r"+phrase)?|seed(?:" + HS + r"+words)?|backup" + HS +
     r"+phrase)[^\n]*?(?:[:=]" + HS + r"*\n?|\n)(?:" + HS + r"*\n)?" + PHRASE_HEADING + HS +
     r"""*["']?(""" + PHRASE + ")", "plain", 1, False),
    (BEFORE + r"(?i:(?:secret[_ -]?)?recovery[_ -]?phrase|seed(?:[_ -]?(?:phrase|words))?"
     r"|mnemonic(?:[_ -]?(?:phrase|words))?|backup[_ -]?phrase)[\"']?" + HS + r"*[:=]" + HS +
     r"*\[[ \t\n]*(" + PHRASE_LIST + r")[ \t\n]*,?[ \t\n]*\]", "plain", 1, False),
    (BEFORE + r"(?i:(?:secret[_ -]?)?recovery[_ -]?phrase|seed(?:[_ -]?(?:phrase|words))?"
     r"|mnemonic(?:[_ -]?(?:phrase|words))?|backup[_ -]?phrase)[\"']?" + HS + r"*:" + HS +
     r"*\n((?:" + HS + r"*-" + HS + r"+[\"']?[a-z]{3,8}[\"']?" + HS + r"*\n){11,23}" + HS + r"*-" +
     HS + r"+[\"']?[a-z]{3,8}[\"']?)", "plain", 1, False),
    (BEFORE + r"(?i:recovery[_ -]?phrase|seed[_ -]?(?:phrase|words)|mnemonic(?:[_ -]?(?:phrase"
     r"|words))?|backup[_ -]?phrase)[^\n]*\n[^\n]*?\"([a-z]{3,8}(?:[ ,;][a-z]{3,8}){11,23})\"",
     "plain", 1, False),
    # A Substrate key's seed as subkey prints it ("Secret seed: 0x..."): 32 bytes or more in hex.
    (BEFORE + r"(?i:secret[ _-]?seed)[\"']?" + HS + r"*[:=]" + HS + r"*[\"']?(0x[0-9a-fA-F]{64,128})",
     "plain", 1, False),
    # The same seed, or a private key, in a sentence: the words that name it, the account it
    # belongs to ("for <address>", "of the validator <address>": up to three words, none ending
    # a clause with "," or ";"), then "is", "was" (or "is now"), ":" or "=" and the value, on one
    # line. A hash after other words ("was rotated; tx 0x...") stays readable.
    (BEFORE + r"(?i:(?:secret|private)[ _-]?(?:seed|key)|seed)(?:" + HS + r"+(?i:for|of)(?:" + HS +
     r"+[^\s:=;,]+){1,3}?)?(?:" + HS + r"*[:=]|" + HS + r"+(?i:is|was)(?:" + HS +
     r"+(?i:now))?)" + HS + r"*[\"'`]?(0x[0-9a-fA-F]{64,128})", "plain", 1, False),
    # The same value on the line after a label that names a seed or a private key and nothing
    # else ("Secret seed:", "seed:", "Private key (hex):"), alone on its line, with or without
    # 0x. A label that names a public key, a hash or a commit, and a hex line under no label,
    # stay readable.
    (r"(?m:^)" + HS + r"*(?i:(?:(?:secret|private|master|wallet)[ _-]?)?seed|(?:secret|private)"
     r"[ _-]?key)(?:" + HS + r"*\((?i:hex)\))?" + HS + r"*[:=]" + HS + r"*\n" + HS +
     r"*((?:0x)?[0-9a-fA-F]{64,128})" + HS + r"*(?m:$)", "plain", 1, False),
    (r"""(?i:authorization)["']?""" + HS + r"""+["']?(?i:basic|digest|negotiate|ntlm)""" + HS +
     r"+([A-Za-z0-9+/=._~-]{6,})", "plain", 1, False),
    (r"-----BEGIN [A-Za-z0-9 ]{0,32}(?i:static key|secret key|shared key|secret|psk)"
     r"[A-Za-z0-9 ]{0,16}-----" + HS + r"*\n((?s:.*?))(?:\n-----END|\Z)", "plain", 1, False),
    # A recovery phrase as a line of a CSV or TSV file, with no heading that names it; the words
    # each quoted or none, the line perhaps ended by a comma.
    (r"(?m:^)" + HS + r"*([a-z]{3,8}(?:" + HS + r"*," + HS + r"*[a-z]{3,8}){11,23}"
     r"|\"[a-z]{3,8}\"(?:" + HS + r"*," + HS + r"*\"[a-z]{3,8}\"){11,23}"
     r"|[a-z]{3,8}(?:\t[a-z]{3,8}){11,23})" + HS + r"*,?" + HS + r"*(?m:$)", "recovery_words", 1,
     False),
])


# ---- Names that say secret, in a broad list --------------------------------------------------
#
# The text is read with lookalike letters (Cyrillic and Greek forms of Latin letters), full-width
# forms, mathematical letters and small capitals folded to ASCII, and the combining marks on Latin
# letters dropped, so that "pаssword" (a Cyrillic a), "password＝", "ᴘᴀssᴡᴏʀᴅ" or "pa\u0301ssword"
# reads as "password". Each character of the folded text keeps the offset of the one it comes
# from, so what is found maps back.

LOOKALIKES = {
    "а": "a", "е": "e", "о": "o", "р": "p", "с": "c", "у": "y", "х": "x", "ѕ": "s", "і": "i",
    "ј": "j", "ԁ": "d", "ԛ": "q", "ԝ": "w", "А": "A", "В": "B", "Е": "E", "К": "K", "М": "M",
    "Н": "H", "О": "O", "Р": "P", "С": "C", "Т": "T", "Х": "X", "Ѕ": "S", "І": "I", "Ј": "J",
    "ο": "o", "α": "a", "ρ": "p", "ν": "v", "τ": "t", "Α": "A", "Β": "B", "Ε": "E", "Ζ": "Z",
    "Η": "H", "Ι": "I", "Κ": "K", "Μ": "M", "Ν": "N", "Ο": "O", "Ρ": "P", "Τ": "T", "Υ": "Y",
    "Χ": "X",
}


WORD_RUN = re.compile(r"[" + NAME_CHARS + r"]+")

# The letters of the mathematical alphabets and the letterlike symbols that fill their gaps.
LETTERLIKE = {0x210E: "h", 0x212C: "B", 0x2130: "E", 0x2131: "F", 0x210B: "H", 0x2110: "I",
              0x2112: "L", 0x2133: "M", 0x211B: "R", 0x212F: "e", 0x210A: "g", 0x2134: "o",
              0x212D: "C", 0x210C: "H", 0x2111: "I", 0x211C: "R", 0x2128: "Z", 0x2102: "C",
              0x210D: "H", 0x2115: "N", 0x2119: "P", 0x211A: "Q", 0x211D: "R", 0x2124: "Z"}


def math_letter(c):
    """The ASCII letter or digit a mathematical letter or digit is drawn from; None for others."""
    cp = ord(c)
    if 0x1D400 <= cp <= 0x1D6A3:
        i = (cp - 0x1D400) % 52
        return chr(ord("A") + i) if i < 26 else chr(ord("a") + i - 26)
    if 0x1D7CE <= cp <= 0x1D7FF:
        return chr(ord("0") + (cp - 0x1D7CE) % 10)
    return LETTERLIKE.get(cp)


# Small capitals, read as the lower-case letters they stand for.
SMALL_CAPITALS = {
    0x1D00: "a", 0x0299: "b", 0x1D04: "c", 0x1D05: "d", 0x1D07: "e", 0xA730: "f", 0x0262: "g",
    0x029C: "h", 0x026A: "i", 0x1D0A: "j", 0x1D0B: "k", 0x029F: "l", 0x1D0D: "m", 0x0274: "n",
    0x1D0F: "o", 0x1D18: "p", 0xA7AF: "q", 0x0280: "r", 0xA731: "s", 0x1D1B: "t", 0x1D1C: "u",
    0x1D20: "v", 0x1D21: "w", 0x028F: "y", 0x1D22: "z"}


def latin_mark(o):
    """A combining mark of the blocks Latin letters take: the diacritics, their extension and
    supplement, the marks for symbols and the half marks."""
    return (0x300 <= o <= 0x36F or 0x1AB0 <= o <= 0x1AFF or 0x1DC0 <= o <= 0x1DFF or
            0x20D0 <= o <= 0x20FF or 0xFE20 <= o <= 0xFE2F)


def fold(text):
    """The folded text and, for each of its characters and its end, the offset in the text of the
    character it comes from. Full-width forms, mathematical letters and small capitals are folded
    everywhere, lookalike letters inside a word that also has an ASCII letter (a word all in
    Cyrillic or Greek is left as it is), and a combining mark on an ASCII letter is dropped."""
    in_latin_word = [False] * len(text)
    for m in WORD_RUN.finditer(text):
        if any(c.isascii() and c.isalpha() for c in m.group()):
            for i in range(m.start(), m.end()):
                in_latin_word[i] = True
    out = []
    origin = []
    for i, c in enumerate(text):
        o = ord(c)
        if latin_mark(o) and out and out[-1].isascii() and out[-1].isalpha():
            continue
        if 0xFF01 <= o <= 0xFF5E:
            f = chr(o - 0xFEE0)
        else:
            f = math_letter(c) or SMALL_CAPITALS.get(o)
            if f is None:
                f = LOOKALIKES.get(c, c) if in_latin_word[i] else c
        out.append(f)
        origin.append(i)
    origin.append(len(text))
    return "".join(out), origin


# Words for a secret beyond the usual English ones: abbreviations and other languages. The
# ASCII ones are whole words of a name; those in other scripts are found anywhere in it (names
# in those scripts are not split into words).
GENERAL_WORDS = {"psw", "pswd", "passw", "pwd", "pw", "creds", "cred", "passwort", "kennwort",
                 "passe", "senha", "contrasena", "wachtwoord", "haslo", "losenord", "salasana",
                 "passord", "adgangskode", "parola", "heslo", "jelszo", "sifre", "lozinka",
                 "geslo", "parool", "requirepass", "masterauth", "password", "passwd", "khau",
                 "sandi", "passwrd", "mdp", "clave"}
GENERAL_SCRIPT_WORDS = ["mật khẩu", "contraseña", "hasło", "lösenord", "jelszó", "şifre", "пароль", "密码",
                        "密碼", "口令", "パスワード", "비밀번호", "암호", "κωδικός πρόσβασης",
                        "κωδικό πρόσβασης", "συνθηματικό", "पासवर्ड", "कूटशब्द", "كلمة المرور",
                        "كلمة السر", "كلمة مرور", "סיסמה", "סיסמא", "รหัสผ่าน", "رمز عبور",
                        "رمزعبور", "رمز ورود", "گذرواژه", "کلمه عبور", "کلمهی عبور", "كلمه عبور"]
# Words that say secret only as the last word of a name ("API 密钥", not "密钥指纹").
GENERAL_END_WORDS = ["κωδικός", "密钥", "密鑰", "令牌", "رمز"]
GWORD = (r"(?i:pass|pw|psw|secret|token|cred|key|auth|kennwort|senha|contrase|wachtwoord|has[lł]o"
         r"|l[oö]senord|salasana|adgangskode|parola|heslo|jelsz[oó]|[sş]ifre|lozinka|geslo|parool"
         r"|kh[aẩ]u|sandi|mdp|clave"
         r"|пароль|密码|密碼|口令|パスワード|비밀번호|암호"
         r"|κωδικ|συνθηματικ|πρόσβασ|पासवर्ड|कूटशब्द|مرور|السر|סיסמ|รหัสผ่าน|密钥|密鑰|令牌"
         r"|رمز|عبور|گذرواژ)")
GNAME = r"[" + NAME_CHARS + r".-]*" + GWORD + r"[" + NAME_CHARS + r".-]*"
GLABEL = r"(?:[" + NAME_CHARS + r".-]+" + HS + r"+){0,3}" + GNAME


def general_secret_name(name, value):
    low = name.lower()
    if any(w in low for w in GENERAL_SCRIPT_WORDS) or any(
            low.endswith(w) for w in GENERAL_END_WORDS):
        return not any(w in PUBLIC_WORDS for w in name_words(name))
    if secret_name(name, value):
        return True
    found = last_words(name)
    if found is None:
        return False
    last = found[0]
    return last in GENERAL_WORDS or any(
        last.endswith(w) and len(last) > len(w) for w in ("passwort", "kennwort", "psw", "pswd")
    ) or leet_password(name)


LEET = str.maketrans({"4": "a", "@": "a", "5": "s", "$": "s", "0": "o", "3": "e"})


def leet_password(name):
    """"p4ssw0rd", "P@SSW0RD": the name read with digits and signs as the letters they stand for
    ends in a password word."""
    if not any(c in "0345@$" for c in name):
        return False
    found = last_words(ascii_lower(name).translate(LEET))
    return found is not None and found[0] in ("password", "passwrd", "passwd")


# Names in a query string that hold a secret though they are short.
QUERY_NAMES = {"p", "pw", "pwd", "psw", "pass", "passwd", "password", "key", "apikey", "api_key",
               "code", "token", "access_token", "auth", "secret", "client_secret",
               "refresh_token", "id_token"}
RANDOM_ONLY = {"p", "key", "code"}  # these also name pages, keys of a guide, kinds of answer
CODE_NAMES = {"otp", "pin"}  # a code of 4 to 10 digits
SESSION_NAMES = {"session", "session_id", "sessionid", "sid"}  # a long id of letters and digits

GENERAL_NAME = rule([
    # A line "name: value" or "name = value": the value to the end of the line.
    (r"(?m:^)" + HS + r"*(?:-" + HS + r"+)?(" + GLABEL + r")(?:" + HS + r"*:|" + HS + r"+=)" + HS +
     r"*" + LINE_VALUE, "glabel", 2, True),
    # A query string's parameter.
    (r"[?&;]([" + NAME_CHARS + r".-]+)=([^&#\s\"'<>]+)", "gquery", 2, True),
    # "name=value" anywhere.
    (r"""["']?(""" + GNAME + r""")(?:["']\]?)?""" + HS + r"*(?::=|=>|[:=])" + HS + r"*(" + VALUE +
     ")", "gnamed", 2, True),
    # A password word in leetspeak.
    (r"""["']?([""" + NAME_CHARS + r""".-]*(?i:p[a4@][s5$][s5$]w[o0]r?d)[""" + NAME_CHARS +
     r""".-]*)(?:["']\]?)?""" + HS +
     r"*(?::=|=>|[:=])" + HS + r"*(" + VALUE + ")", "gnamed", 2, True),
    # A line of a configuration file that puts white space between a name and its value.
    (r"(?m:^)" + HS + r"*(" + GNAME + r")" + HS + r"""+([^\s=:'"#;][^\s]*)""" + HS + r"*(?m:$)",
     "gspace", 2, True),
])


def classes(v):
    return (any("a" <= c <= "z" for c in v), any("A" <= c <= "Z" for c in v),
            any("0" <= c <= "9" for c in v))


def random_looking(v):
    """A digit, a sign or a capital after the first letter: not a word of a sentence."""
    return any(c.isascii() and not c.isalpha() for c in v) or any("A" <= c <= "Z" for c in v[1:])


def general_names(text):
    folded, origin = fold(text)
    _, table = GENERAL_NAME
    spans = []

    def handle(m):
        first, count, secret, name, kind = alternative(m, table)
        n, v = m.group(name), m.group(secret)
        # A sentence that states a rule or a result is a message about the password.
        ok = (not ordinary_value(v) and "[REDACTED" not in v and not stated_rule(unquoted(v))
              and not closes_string(folded, m.start(secret)))
        if kind == "gquery":
            low = ascii_lower(n)
            if low in CODE_NAMES:
                ok = ok and all_digits(v) and 4 <= len(v) <= 10
            elif low in SESSION_NAMES:
                ok = ok and len(v) >= 16 and sum(classes(v)) >= 2
            else:
                ok = ok and (low in QUERY_NAMES or general_secret_name(n, v)) and not all_digits(v)
                ok = ok and (low not in RANDOM_ONLY or (len(v) >= 6 and sum(classes(v)) >= 2))
        elif kind == "gspace":
            configish = any(c in "_.-" for c in n) or any("A" <= c <= "Z" for c in n[1:])
            ok = ok and general_secret_name(n, v) and (configish or random_looking(v))
        else:
            ok = ok and general_secret_name(n, v)
        if ok:
            spans.append((m.start(secret), m.end(secret)))
            return None
        # A label that names no secret: its line is searched again from its value. The other
        # forms go on after the match, as a value without white space may run far.
        return m.start(secret) if kind == "glabel" else None

    scan(GENERAL_NAME[0], folded, handle)
    return apply_spans(text, [(origin[a], origin[b]) for a, b in spans])


# ---- Bare tokens of high randomness ----------------------------------------------------------
#
# A run of token characters standing alone is taken for a secret when it is long (20 characters
# or more), mixes lower case, upper case and digits, changes between those classes often (as
# random text does, and names and words do not), and carries enough information per character.
# Left alone: digests, ids and names that use fewer classes, base64 of readable text (in any
# script) or of compressed data or an image, public keys (an SSH key blob, a line in armour other
# than a secret's, a token after a word that says public, digest, id, version and the like), ids
# with a lower-case kind before an underscore ("evt_..."), public values by their form (Ethereum
# and Bitcoin addresses, IPFS content ids, KSUIDs) and request ids in brackets at the start of a
# log line. In a URL's host and path each segment is a token of its own.

TOKEN_RUN = re.compile(r"[A-Za-z0-9+/_.~-]+=*")
PUBLIC_HINTS = {"public", "pub", "pubkey", "publickey", "peer", "fingerprint", "fp", "digest",
                "checksum", "integrity", "hash", "sha", "sha1", "sha256", "sha384", "sha512", "md5",
                "h1", "commit", "rev", "revision", "id", "sid", "uuid", "guid", "kid", "nonce",
                "etag", "x", "y", "n", "e", "sig", "signature", "cert", "certificate", "ca", "salt",
                "iv", "trace", "span", "request", "build", "image", "container", "object", "ssh",
                "rsa", "dsa", "ecdsa", "ed25519", "cv25519", "ed448", "base64", "png", "jpeg", "jpg",
                "gif", "webp", "svg", "ico", "favicon", "video", "watch", "version", "versions",
                "idempotency"}
# The words that still count on the line before a token that starts its own line (what a command
# printed): a word of its arguments ("-n web", "role_id=") says nothing of what it prints.
STRONG_PUBLIC_HINTS = {"public", "pub", "pubkey", "publickey", "peer", "fingerprint", "digest",
                       "checksum", "integrity", "sha256sum", "sha1sum", "md5sum", "cert",
                       "certificate"}
SECRET_HINTS = ("private", "priv", "secret", "password", "passwd", "token", "apikey", "genkey")
DIGEST_PREFIX = re.compile(r"(?i:sha[0-9]*|md5|blake2[bs]?|h[0-9])[-:]")
ID_PREFIX = re.compile(r"[a-z]{1,8}_")
SEPARATORS = "+/_.~-"


def entropy(v):
    counts = {}
    for c in v:
        counts[c] = counts.get(c, 0) + 1
    n = len(v)
    h = 0.0
    for c in sorted(counts):  # in character order, as the redaction sums them
        h -= counts[c] / n * math.log2(counts[c] / n)
    return h


def char_class(c):
    return 0 if "a" <= c <= "z" else 1 if "A" <= c <= "Z" else 2 if "0" <= c <= "9" else -1


def changes_often(v, tenths=4):
    """Changes between lower case, upper case and digits in at least `tenths` of 10 adjacent
    pairs."""
    pairs = changes = 0
    for a, b in zip(v, v[1:]):
        x, y = char_class(a), char_class(b)
        if x < 0 or y < 0:
            continue
        pairs += 1
        changes += x != y
    return pairs > 0 and changes * 10 >= pairs * tenths


B64_VALUE = {c: i for i, c in enumerate(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")}


def readable_base64(v):
    """Base64 (either alphabet) of at least 12 bytes, 85 in 100 of them printable text."""
    body = v.rstrip("=")
    if len(body) % 4 == 1:
        return False
    bits = 0
    acc = 0
    data = []
    for c in body:
        if c == "-":
            c = "+"
        elif c == "_":
            c = "/"
        if c not in B64_VALUE:
            return False
        acc = ((acc << 6) | B64_VALUE[c]) & 0xFFFF
        bits += 6
        if bits >= 8:
            bits -= 8
            data.append((acc >> bits) & 0xFF)
    if len(data) < 12:
        return False
    return readable_bytes(data) * 100 >= len(data) * 85


def readable_bytes(data):
    """The bytes of printable text in UTF-8: printable ASCII, tab and line breaks, and the
    sequences of printable characters beyond ASCII. A character cut at either end (base64 wrapped
    into lines cuts the text anywhere) counts as text."""
    n = len(data)
    i = readable = 0
    while i < n and i < 3 and 0x80 <= data[i] < 0xC0:
        i += 1
        readable += 1
    while i < n:
        b = data[i]
        if 0x20 <= b <= 0x7E or b in (9, 10, 13):
            readable += 1
            i += 1
            continue
        length = 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else 4 if 0xF0 <= b <= 0xF4 else 0
        k = 1
        while k < length and i + k < n and 0x80 <= data[i + k] < 0xC0:
            k += 1
        if length and i + k == n and k < length:
            readable += k  # cut at the end
            break
        if length and k == length:
            cp = b & (0x7F >> length)
            for c in data[i + 1:i + length]:
                cp = (cp << 6) | (c & 0x3F)
            low = (0xA0, 0x800, 0x10000)[length - 2]
            if low <= cp <= 0x10FFFF and not 0xD800 <= cp <= 0xDFFF:
                readable += length
                i += length
                continue
        i += 1
    return readable


def printed_part(line):
    return line == "[REDACTED]" or (len(line) >= 16 and re.fullmatch(r"[A-Za-z0-9+/_.~=-]+", line)
                                    is not None)


DIGEST_EXTENSIONS = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512", "b2", "md5sum",
                     "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "b2sum", "sum",
                     "sig", "asc", "pub"}


def file_extension(chunk):
    """"digest" for a file that holds a digest or signature of another, "key" for a key file. A
    checksum's extension names a file even where it is too long for path_chunk."""
    bare = chunk.strip("\"'")
    dot = bare.rfind(".")
    if dot <= 0 or bare[dot - 1] == ".":
        return None
    ext = ascii_lower(bare[dot + 1:])
    if ext in DIGEST_EXTENSIONS:
        return "digest"
    return "key" if path_chunk(chunk) and ext == "key" else None


def chunks_back(text, start, low):
    """The chunks between white space on the line before start, nearest first and back to low;
    the line's start or a character outside ASCII ends them."""
    i = start
    while i > low:
        c = text[i - 1]
        if ord(c) >= 0x80 or c == "\n":
            return
        if c in " \t":
            i -= 1
            continue
        j = i
        while j > low and text[j - 1] not in " \t\n" and ord(text[j - 1]) < 0x80:
            j -= 1
        yield text[j:i]
        i = j


def hint(text, start):
    """What the words before a token say of it: "public", "secret", "path" (a secret word only in
    the path of a file the command reads or names) or None. The chunks between white space are read
    nearest first, on the token's line or, when the token starts its line, on the line before
    (printed_hint); within 256 characters, a character outside ASCII ending the look back."""
    low = max(0, start - 256)
    i = start
    while i > low and text[i - 1] in " \t":
        i -= 1
    if i > low and text[i - 1] == "\n":
        # Lines above that are a token alone (or a marker) are the same output, printed in parts.
        end = i - 1
        while end > low:
            begin = text.rfind("\n", low, end) + 1
            if begin <= low or not printed_part(text[begin:end].strip(" \t")):
                break
            end = begin - 1
        return printed_hint(text, end, low)
    for chunk in chunks_back(text, start, low):
        words = name_words(chunk)
        # A one-letter word ("x", "n", a key's coordinate or modulus) only as the name of the field
        # the token is the value of.
        field = words[-1] if words and chunk.rstrip("\"'").endswith((":", "=")) else None
        if any((w in PUBLIC_HINTS and (len(w) > 1 or w == field)) or
               w.startswith(("public", "pubkey")) for w in words):
            return "public"
        if any(w.startswith(SECRET_HINTS) for w in words):
            return "secret"
    return None


# What a command prints is named by its selector (a field, a query, a format, a filter) when it
# has one: its last word says an id, or one of its words says secret.
ID_WORDS = {"id", "uid", "uuid", "guid", "oid", "sha", "sha1", "sha256", "hash", "digest",
            "commit", "rev", "revision", "version", "etag", "fingerprint", "checksum"}
SELECTOR_OPTIONS = {"field", "query", "format", "pretty", "template", "jsonpath"}
SELECTOR_FORMS = ("jsonpath=", "go-template=", "template=")
FILTER_COMMANDS = {"jq", "yq", "gojq", "jaq"}
# Commands whose output is the content of the file or the secret they are given.
CONTENT_COMMANDS = {"cat", "tee", "head", "tail", "more", "less", "bat", "batcat", "type", "gc",
                    "get-content", "base64", "xxd", "od", "strings", "vault", "sops", "chamber"}
COMMAND_ENDS = ("|", "||", "&&", ";")


def selector_hint(value):
    if "%H" in value or "%h" in value:  # the commit hash of a git or hg format
        return "public"
    words = name_words(value)
    if any(w.startswith(SECRET_HINTS) for w in words):
        return "secret"
    if words and words[-1] in ID_WORDS:
        return "public"
    return None


def path_chunk(chunk):
    """A chunk that names a file: it has a slash, it is a dot file, or it ends in an extension of
    one to five letters and digits."""
    bare = chunk.strip("\"'")
    if "/" in bare or "\\" in bare or (len(bare) > 1 and bare[0] == "." and "a" <= bare[1].lower() <= "z"):
        return True
    dot = bare.rfind(".")
    extension = bare[dot + 1:]
    return (dot > 0 and bare[dot - 1] != "." and 1 <= len(extension) <= 5 and
            all(is_alnum(c) for c in extension) and any(c.isalpha() for c in extension))


def printed_hint(text, end, low):
    """What the command line that ends at `end` says of a token it printed on the next line. Its
    selector decides first; then its words nearest first, as the token's own line is read, but with
    only the strong public words: the file a command reads from ("< file") is skipped, and a secret
    word only in a path (not a file whose content the command prints) gives "path"."""
    begin = end
    while begin > low and text[begin - 1] != "\n" and ord(text[begin - 1]) < 0x80:
        begin -= 1
    chunks = [(m.start() + begin, m.group()) for m in re.finditer(r"[^ \t]+", text[begin:end])]
    said = None
    command = None  # the last chunk that is no option
    for k, (_, c) in enumerate(chunks):
        value = None
        if c.startswith("-"):
            option, eq, rest = c.lstrip("-").partition("=")
            if option.lower() in SELECTOR_OPTIONS:
                value = rest if eq else chunks[k + 1][1] if k + 1 < len(chunks) else ""
        elif c.startswith(SELECTOR_FORMS):
            value = c.partition("=")[2]
        elif command in FILTER_COMMANDS and c.lstrip("\"'").startswith("."):
            value = c
        if value is not None:
            said = selector_hint(value) or said
        if not c.startswith("-"):
            command = ascii_lower(c)
    if said:
        return said
    path = False
    for k in range(len(chunks) - 1, -1, -1):
        c = chunks[k][1]
        if c.startswith("<") or (k > 0 and chunks[k - 1][1] in ("<", "<<", "<<<")):
            continue
        words = name_words(c)
        if any(w in STRONG_PUBLIC_HINTS or w.startswith(("public", "pubkey")) for w in words):
            return "public"
        named = file_extension(c)
        if named == "digest":
            return "public"
        if named == "key" or any(w.startswith(SECRET_HINTS) for w in words):
            content = False
            for _, p in reversed(chunks[:k]):
                if p in COMMAND_ENDS or p.endswith(";"):
                    break
                content = content or ascii_lower(p) in CONTENT_COMMANDS
            if path_chunk(c) and not content:
                path = True
                continue
            return "secret"
    return "path" if path else None


def alone_on_line(text, a, b):
    while a > 0 and text[a - 1] in " \t":
        a -= 1
    while b < len(text) and text[b] in " \t":
        b += 1
    return (a == 0 or text[a - 1] == "\n") and (b == len(text) or text[b] == "\n")


HEX_OR_UUID = re.compile(r"[0-9A-Fa-f]{16,}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}"
                         r"-[0-9A-Fa-f]{12}")


def random_token(text, a, b, hint_at, segment=""):
    """Whether text[a:b] is a random token; the words before it are read from hint_at (its start,
    or the start of the URL it is a segment of), and `segment` is the path segment before it in a
    URL."""
    v = text[a:b]
    body = v.rstrip("=")
    # Public by its place: after a path segment or a name that says what it is the id of.
    if ascii_lower(segment) in PUBLIC_SEGMENTS or named_public(text, a) or media_uri(text, a):
        return False
    # Public by a form that carries a check of its own, whatever printed it.
    if bitcoin_address(body) or signify_public(v):
        return False
    # What a command that names a secret prints on a line of its own is one, whatever its form
    # (a UUID, hex), unless it is readable text; a digest, commit id or UUID only where the
    # command says so itself, not by the path of a file it reads or names.
    if len(body) >= 16 and alone_on_line(text, a, b):
        said = hint(text, hint_at)
        if said == "public":
            return False
        if (said == "secret" or (said == "path" and not HEX_OR_UUID.fullmatch(body))) and (
                entropy(body) >= 3.0 and not readable_base64(v)):
            return True
    if len(body) < 20 or not all(classes(body)):
        return False
    parts = re.split(r"[+/_.~-]", body)
    # A push id's parts (its "-" may stand just before the token) are no random part.
    pushed = push_ids(text, a, a + len(body))
    offset = a
    k = 0  # the push ids lie apart, in order, as the parts do
    random_part = False
    for p in parts:
        while k < len(pushed) and pushed[k][1] < offset + len(p):
            k += 1
        inside = k < len(pushed) and pushed[k][0] <= offset
        random_part = random_part or (not inside and len(p) >= 8 and all(classes(p)))
        offset += len(p) + 1
    if not random_part:
        return False
    if not changes_often(body) or entropy(body) < 3.5:
        return False
    if body.startswith("AAAA") or DIGEST_PREFIX.match(body) or ID_PREFIX.match(body):
        return False
    if len(parts) > 1 and ascii_lower(parts[0]) in PUBLIC_HINTS:  # "ed25519/9A6F..."
        return False
    if readable_base64(v) or public_value(v, body) or bracketed_log_id(text, a, b):
        return False
    if solana_address(body) and address_said(text, hint_at):
        return False
    # Addresses of other chains by their form, unless the words before them say secret of the
    # token itself.
    if (ss58_address(body) or monero_address(body)) and (
            hint(text, hint_at) != "secret" or owner_named(text, hint_at)):
        return False
    return hint(text, hint_at) != "public"


# ---- Public values of high randomness ---------------------------------------------------------

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
B62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
# A KSUID's timestamp: seconds since 2014-05-13 16:53:20 UTC in its first 32 bits; those made
# from 2017 to 2036 are taken for ids.
KSUID_FIRST = 1483228800 - 1400000000
KSUID_LAST = 2114380800 - 1400000000
ETHEREUM_ADDRESS = re.compile(r"0x[0-9A-Fa-f]{40}")
# Base64 of the data of a file whose type its first bytes say: compressed data and images.
BINARY_PREFIXES = ("H4sI", "Qlpo", "/Td6WFoA", "KLUv/", "UEsDB", "iVBORw0KGg", "/9j/", "R0lGO")


def base58(v):
    """The bytes of a base58 text (Bitcoin's alphabet), or None."""
    out = bytearray()
    for c in v:
        d = B58.find(c)
        if d < 0:
            return None
        carry = d
        for i in range(len(out) - 1, -1, -1):
            carry += out[i] * 58
            out[i] = carry & 0xFF
            carry >>= 8
        while carry:
            out.insert(0, carry & 0xFF)
            carry >>= 8
    zeros = len(v) - len(v.lstrip("1"))
    return bytes(zeros) + bytes(out)


def bitcoin_address(body):
    """A Bitcoin address: base58 of a version byte (pay to a key or a script, main or test
    network), 20 bytes of hash and 4 of checksum, the checksum matching."""
    if not (26 <= len(body) <= 35 and body[0] in "123mn"):
        return False
    data = base58(body)
    return (data is not None and len(data) == 25 and data[0] in (0x00, 0x05, 0x6F, 0xC4) and
            hashlib.sha256(hashlib.sha256(data[:21]).digest()).digest()[:4] == data[21:])


def signify_public(v):
    """A signify or minisign public key ("Ed", an 8-byte key number and 32 bytes of key) or
    signature ("Ed" or "ED", the key number and 64 bytes), in base64 as the tools write them."""
    if len(v) not in (56, 100) or not v.startswith("RW") or \
            re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", v) is None:
        return False
    data = base64.b64decode(v)
    if base64.b64encode(data).decode() != v:
        return False
    return (len(data) == 42 and data[:2] == b"Ed") or (
        len(data) == 74 and data[:2] in (b"Ed", b"ED"))


def solana_address(body):
    """Base58 of 32 bytes: a Solana address (an Ed25519 public key) by its form alone."""
    if not 32 <= len(body) <= 44:
        return False
    data = base58(body)
    return data is not None and len(data) == 32


ADDRESS_WORDS = {"address", "addr", "recipient", "mint", "pubkey"}
# Words that say the 32 bytes are a key's seed rather than its public half.
SEED_WORDS = {"seed", "secret", "private", "priv", "keypair", "mnemonic", "phrase", "signer"}


# Words that make the token after them the one a secret belongs to ("the secret seed for
# <address>"), not the secret.
OWNER_WORDS = {"for", "of", "from", "to", "by"}


def owner_named(text, start):
    """Whether, reading back on the token's line, one of OWNER_WORDS comes before the first word
    that says secret."""
    low = max(0, start - 256)
    for chunk in chunks_back(text, start, low):
        chunk = ascii_lower(chunk)
        if chunk in OWNER_WORDS:
            return True
        if any(w.startswith(SECRET_HINTS) for w in name_words(chunk)):
            return False
    return False


def address_said(text, start):
    """Whether the words before a token, on its line (or on the line before, when it starts its
    own), say it is an address (a recipient's, a mint's) and none of them that it is a seed."""
    low = max(0, start - 256)
    i = start
    while i > low and text[i - 1] in " \t":
        i -= 1
    if i > low and text[i - 1] == "\n":
        i -= 1
    begin = i
    while begin > low and text[begin - 1] != "\n":
        begin -= 1
    words = name_words(text[begin:i])
    return any(w in ADDRESS_WORDS for w in words) and not any(w in SEED_WORDS for w in words)


# Path segments that say the next one is the id of something public: a shared link, a channel, a
# track (an album, a playlist, an episode, a video), a build (its runs, jobs, pipelines, artifacts,
# deploys), an uploaded object, a transaction or address on a public ledger.
PUBLIC_SEGMENTS = {"share", "shared", "shares", "sharing", "channel", "channels", "track", "tracks",
                   "album", "albums", "playlist", "playlists", "episode", "episodes", "video",
                   "videos", "build", "builds", "run", "runs", "job", "jobs", "pipeline",
                   "pipelines", "artifact", "artifacts", "deploy", "deploys", "deployment",
                   "deployments", "upload", "uploads", "uploaded", "object", "objects", "blob",
                   "blobs", "attachment", "attachments", "media", "asset", "assets", "image",
                   "images", "tx", "address", "ipfs", "ipns"}


def named_public(text, a):
    """Whether the name written right before a token says it is public: a state (OAuth's), a
    playlist ("list="), a CAPTCHA's site key."""
    i = a
    for _ in range(2):
        if i > 0 and text[i - 1] in "\"'":
            i -= 1
    while i > 0 and a - i < 8 and text[i - 1] in " \t":
        i -= 1
    if i == 0 or text[i - 1] not in "=:":
        return False
    i -= 1
    while i > 0 and a - i < 16 and text[i - 1] in " \t":
        i -= 1
    for _ in range(2):
        if i > 0 and text[i - 1] in "\"'":
            i -= 1
    end = i
    while i > 0 and end - i < 64 and (is_alnum(text[i - 1]) or text[i - 1] in "_-."):
        i -= 1
    words = name_words(text[i:end])
    return bool(words) and (words[-1] in ("state", "list", "sitekey") or words[-2:] == ["site", "key"])


def media_uri(text, a):
    """After "spotify:<kind>:"."""
    return re.search(r"spotify:[a-z]*:\Z", text[max(0, a - 40):a]) is not None


def ss58_address(body):
    """Polkadot's and Substrate's SS58: prefix byte, 32-byte key, 2 bytes of BLAKE2b checksum."""
    if not 46 <= len(body) <= 48:
        return False
    data = base58(body)
    if data is None or len(data) != 35 or data[0] >= 64:
        return False
    return hashlib.blake2b(b"SS58PRE" + bytes(data[:33]), digest_size=64).digest()[:2] == bytes(data[33:])


def keccak256(data):
    """Keccak-256 as Monero and Ethereum use it: the Keccak-f[1600] sponge at rate 136 with the
    original padding (0x01 ... 0x80), not SHA3-256's."""
    rc = [0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
          0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
          0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
          0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
          0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
          0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008]
    rot = [0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61,
           56, 14]
    mask = (1 << 64) - 1
    rate = 136
    padded = bytearray(data) + b"\x01"
    padded += b"\x00" * (-len(padded) % rate)
    padded[-1] |= 0x80
    a = [0] * 25
    for off in range(0, len(padded), rate):
        for i in range(rate // 8):
            a[i] ^= int.from_bytes(padded[off + 8 * i:off + 8 * i + 8], "little")
        for r in range(24):
            c = [a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20] for x in range(5)]
            d = [c[(x - 1) % 5] ^ (((c[(x + 1) % 5] << 1) | (c[(x + 1) % 5] >> 63)) & mask)
                 for x in range(5)]
            a = [a[i] ^ d[i % 5] for i in range(25)]
            b = [0] * 25
            for x in range(5):
                for y in range(5):
                    v, n = a[x + 5 * y], rot[x + 5 * y]
                    b[y + 5 * ((2 * x + 3 * y) % 5)] = ((v << n) | (v >> (64 - n))) & mask if n else v
            a = [b[i] ^ ((~b[(i % 5 + 1) % 5 + 5 * (i // 5)]) & b[(i % 5 + 2) % 5 + 5 * (i // 5)])
                 for i in range(25)]
            a[0] ^= rc[r]
    return b"".join(a[i].to_bytes(8, "little") for i in range(4))


# The bytes a block of Monero's base58 stands for, by its number of characters.
MONERO_BLOCK_BYTES = {11: 8, 10: 7, 9: 6, 7: 5, 6: 4, 5: 3, 3: 2, 2: 1}


def monero_address(body):
    """95 characters (106 with a payment id) of Monero's base58, each 8 bytes written as 11
    characters, starting with "4" or "8", whose last 4 bytes are the first 4 of the Keccak-256
    of the rest."""
    if len(body) not in (95, 106) or body[0] not in "48":
        return False
    data = bytearray()
    for i in range(0, len(body), 11):
        block = body[i:i + 11]
        size = MONERO_BLOCK_BYTES.get(len(block))
        if size is None or any(c not in B58 for c in block):
            return False
        n = 0
        for c in block:
            n = n * 58 + B58.index(c)
        if n >= 1 << (8 * size):
            return False
        data += n.to_bytes(size, "big")
    return keccak256(bytes(data[:-4]))[:4] == bytes(data[-4:])


PUSH_CHARS = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"
PUSH_FIRST = 1325376000000  # 2012-01-01, in milliseconds
PUSH_LAST = 2082758400000  # 2036-01-01


def push_ids(text, a, b):
    """The spans of Firebase push ids in text[a:b], the "-" that starts one possibly just before a:
    "-" and 19 characters of its alphabet standing alone, whose first 8 characters are the
    milliseconds since 1970 it was made at, from 2012 to 2036."""
    spans = []
    for p in range(max(a - 1, 0), b - 19):
        if text[p] != "-" or (p > 0 and text[p - 1] in PUSH_CHARS) or (
                p + 20 < len(text) and text[p + 20] in PUSH_CHARS):
            continue
        v = text[p:p + 20]
        if any(c not in PUSH_CHARS for c in v):
            continue
        ms = 0
        for c in v[:8]:
            ms = ms * 64 + PUSH_CHARS.index(c)
        if PUSH_FIRST <= ms < PUSH_LAST:
            spans.append((p, p + 20))
    return spans


def public_value(v, body):
    """A value public by its own form: an Ethereum address, a Bitcoin address (its checksum
    verified), an IPFS content id, a KSUID (27 letters and digits whose timestamp lies in 2017 to
    2036), base64 of compressed data or an image."""
    if ETHEREUM_ADDRESS.fullmatch(body):
        return True
    if len(body) == 46 and body.startswith("Qm"):
        data = base58(body)
        if data is not None and len(data) == 34 and data[:2] == b"\x12\x20":
            return True
    if len(body) == 27 and body.isascii() and body.isalnum():
        value = 0
        for c in body:
            value = value * 62 + B62.index(c)
        if KSUID_FIRST <= value >> 128 < KSUID_LAST:
            return True
    return v.startswith(BINARY_PREFIXES)


LOG_FIELD = re.compile(r"[0-9A-Z:.,+#|/-]+")


def bracketed_log_id(text, a, b):
    """A token in brackets at the start of a log line, after its time and level, before its
    message: the id of the request the line is about."""
    if a == 0 or text[a - 1] != "[" or b + 1 >= len(text) or text[b] != "]" or text[b + 1] not in " \t":
        return False
    j = b + 1
    while j < len(text) and text[j] in " \t":
        j += 1
    if j == len(text) or text[j] == "\n":
        return False
    line = text.rfind("\n", 0, a - 1) + 1
    prefix = text[line:a - 1]
    if len(prefix) > 256 or not prefix.isascii():
        return False
    i = 0
    while i < len(prefix):
        if prefix[i] in " \t":
            i += 1
            continue
        if prefix[i] == "[":
            close = prefix.find("]", i)
            if close < 0:
                return False
            i = close + 1
            continue
        j = i
        while j < len(prefix) and prefix[j] not in " \t":
            j += 1
        field = prefix[i:j]
        if not LOG_FIELD.fullmatch(field) or (
                field.endswith(":") and field != ":" and not any(c.isdigit() for c in field)):
            return False
        i = j
    return True


def public_armour(text):
    """The spans of lines that hold public key material: inside armour that holds no secret
    (certificates, public keys, signatures), and the public lines of a PuTTY key file."""
    spans = []
    inside = None
    putty = False
    width = 0
    i = 0
    while i < len(text):
        eol = text.find("\n", i)
        if eol == -1:
            eol = len(text)
        line = text[i:eol]
        if putty:
            if re.fullmatch(r"[A-Za-z0-9+/=]+", line):
                spans.append((i, eol))
            else:
                putty = False
        # The lines after the first of wrapped base64 of compressed data or an image.
        if width:
            if re.fullmatch(r"[A-Za-z0-9+/=]+", line) and len(line) <= width:
                spans.append((i, eol))
                if len(line) < width:
                    width = 0
            else:
                width = 0
        elif re.fullmatch(r"[A-Za-z0-9+/=]+", line) and len(line) >= 60 and len(line) % 4 == 0 and \
                line.startswith(BINARY_PREFIXES):
            width = len(line)
        armour = line
        if inside is None and line.startswith(("gpgsig ", "gpgsig-sha256 ")):
            armour = line.split(" ", 1)[1]  # git cat-file's signature header
        elif inside is not None and line.startswith(" -----END "):
            armour = line[1:]
        if inside is None and armour.startswith("-----BEGIN ") and armour.rstrip(" \t").endswith("-----"):
            label = "".join(c.upper() if c.isascii() else c for c in armour)
            if not any(w in label for w in ("PRIVATE", "SECRET", "STATIC", "PSK")):
                inside = eol
        elif inside is not None and armour.startswith("-----END "):
            spans.append((inside, i))
            inside = None
        elif line.startswith("Public-Lines:"):
            putty = True
        i = eol + 1
    if inside is not None:
        spans.append((inside, len(text)))
    spans.sort()
    return spans


def random_tokens(text):
    spans = fullwidth(text, random_token_spans(text), random_token_spans)
    return apply_spans(text, [word_rest(text, a, b) for a, b in spans])


def word_rest(text, a, b):
    """A token glued after "=" and followed by a quoted part or an escape takes the rest of its
    shell word, which the whole-value rule would fold into a marker glued after "=" anyway; not
    where the quotation mark closes the string the token stands in."""
    if a > 0 and text[a - 1] == "=" and b < len(text) and text[b] in "'\"\\" and \
            not closes_string(text, b):
        m = WORD_REST_AT.match(text, b)
        if m:
            return a, m.end()
    return a, b


def random_token_spans(text):
    armour = public_armour(text)
    k = 0
    spans = []
    for m in TOKEN_RUN.finditer(text):
        a, b = m.start(), m.end()
        while a < b and text[a] in "./~-_":
            a += 1
        while b > a and text[b - 1] in ".~-_/":
            b -= 1
        if b - a < 16:
            continue
        if not TOKEN_START.match(text, m.start()) or (
                m.end() < len(text) and re.match(r"\w", text[m.end()])):
            continue
        # In a URL's host and path each segment is a token of its own, read after the words
        # before the URL.
        pieces = [(a, b, "")]
        if "/" in text[a:b] and url_path(text, m.start(), a):
            pieces = []
            s = a
            segment = ""
            host = ""
            for index, e in enumerate([i for i in range(a, b) if text[i] == "/"] + [b]):
                x, y = s, e
                while x < y and text[x] in "./~-_":
                    x += 1
                while y > x and text[y - 1] in ".~-_/":
                    y -= 1
                if y - x >= 16 and not public_place(host, segment, index):
                    pieces.append((x, y, segment))
                segment = text[s:e]
                if index == 0:
                    host = segment
                s = e + 1
        for x, y, segment in pieces:
            while k < len(armour) and armour[k][1] < x:
                k += 1
            if k < len(armour) and armour[k][0] <= x:
                continue
            if random_token(text, x, y, a, segment):
                spans.append((x, y))
    return spans


def public_place(host, segment, index):
    """A Figma file's key after its kind, a Vercel deployment's id (team/project/id), a Google
    document's id after "/d/" (a form's "/d/e/"), a Drive folder's after "folders"."""
    if host == "figma.com" or host.endswith(".figma.com"):
        return segment in ("file", "design", "proto", "board", "slides", "deck")
    if host in ("docs.google.com", "drive.google.com"):
        return segment == "d" or (segment == "e" and index >= 4) or segment == "folders"
    return host in ("vercel.com", "www.vercel.com") and index == 3


HOST = re.compile(r"[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}")


def url_path(text, run_start, a):
    """Whether a run of token characters is the host and path of a URL: after a scheme's "://"
    with no query between, or beginning with a host name."""
    i = run_start
    while i > 0 and run_start - i < 256 and text[i - 1] not in " \t\n\"'<>()[]{}`" and \
            ord(text[i - 1]) < 0x80:
        i -= 1
    before = text[i:run_start]
    at = before.rfind("://")
    if at >= 0 and not any(c in before[at:] for c in "?#&="):
        return True
    if text.startswith(("ipfs/", "ipns/"), a):  # a content path, read as a URL's
        return True
    first = text[a:text.find("/", a)]
    return HOST.fullmatch(first) is not None

# The value of "-p" (or "--p") in any command, for a client's name a redraw garbled: glued to the
# option or quoted as the next argument, 8 or more printable ASCII characters, masked when it
# has lower case, upper case and digits changing often. A separate argument not quoted stays, as
# does a glued "name=value".
SHELL_BLANK = " \t\n"
SHELL_OPERATORS = ";|&<>()`"


def shell_word_end(text, i):
    return i == len(text) or text[i] in SHELL_BLANK or (text[i] in SHELL_OPERATORS and text[i] != "(")


def glued_char(c):
    return "!" <= c <= "~" and c not in "'\"" and c not in SHELL_OPERATORS


def random_password(v):
    return len(v) >= 8 and all(classes(v)) and changes_often(v)


def p_option_values(text):
    spans = []
    for option in re.finditer(r"(?:^|(?<=[ \t\n]))--?p", text):
        if spans and option.start() < spans[-1][1]:
            continue
        start = option.end()
        if start < len(text) and glued_char(text[start]):
            end = start
            while end < len(text) and glued_char(text[end]):
                end += 1
            value = text[start:end]
            if (not shell_word_end(text, end) or re.match(r"[a-z-]+=", value)
                    or not random_password(value)):
                continue
        else:
            # An empty quoted part may come first: a redraw a column off doubles the quote.
            quoted = re.compile(r"[ \t]+(['\"])(?:\1(?=[!-~])(?!\1))?([!-~]*?)\1").match(text, start)
            if not quoted or not shell_word_end(text, quoted.end()):
                continue
            if not random_password(quoted.group(2)):
                continue
            start, end = quoted.start(1), quoted.end()
        spans.append((start, end))
    return apply_spans(text, spans)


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
    steps = [
        (known_tokens, None),
        (wrapped_tokens, None),
        (cut_tokens, None),
        (URL_REST, "[REDACTED CREDENTIALS]@"),
        (KEY_BODY, "[REDACTED PRIVATE KEY]"),
        (PASSWORD_HASH, "[REDACTED]"),
        (AUTHORIZATION, "[REDACTED]"),
        (DATABASE_LOGIN, "[REDACTED]"),
        (CREDENTIAL_FILE, "[REDACTED]"),
        (COOKIE, "[REDACTED]"),
        (PRINTED_SECRET, "[REDACTED]"),
        (SECRET_FIELD, "[REDACTED]"),
        (config_secrets, None),
        (SECRET_NAME, "[REDACTED]"),
        (AFTER_MARKER, "[REDACTED]"),
        (CLIENT_PASSWORD, "[REDACTED]"),
        (CURL_PASSWORD, "[REDACTED]"),
        (PASSWORD_OPTION, "[REDACTED]"),
        (p_option_values, None),
        # The general layer: tools' command lines, secrets known by their context, names in a
        # broad list, the rest of whole values, and bare tokens of high randomness.
        (tools, None),
        (CONTEXT_SECRETS, "[REDACTED]"),
        (general_names, None),
        (triple_quoted, None),
        (whole_values, None),
        (random_tokens, None),
    ]
    for step, marker in steps:
        if marker is None:
            text, n = step(text)
        else:
            text, n = mask(step, marker, text, keeps_markers=step is URL_REST)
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
