#!/usr/bin/env python3
"""Writes the text seeds of the fuzz targets from the test fixtures: JSON literals of the tests,
the Cedar corpus, URLs and media types of their tests. Run by scripts/fuzz --seeds."""
import glob, hashlib, json, os, re, sys

root = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(root)
corpus = os.path.join(root, 'corpus')


def save(target, data):
    if isinstance(data, str):
        data = data.encode('utf-8', 'surrogateescape')
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def c_unescape(text):
    return text.encode('latin-1', 'backslashreplace').decode('unicode_escape').encode('latin-1', 'replace')


def raw_literals(paths):
    out = []
    for path in paths:
        text = open(path, encoding='utf-8', errors='replace').read()
        out += re.findall(r'R"\((.*?)\)"', text, re.S)
    return out


def json_literals(paths):
    out = []
    for lit in raw_literals(paths):
        try:
            json.loads(lit)
            out.append(lit)
        except ValueError:
            pass
    return sorted(set(out))


def tests(folder, pattern='*_test.cpp'):
    return sorted(glob.glob(os.path.join(repo, 'tests', folder, pattern)))


# The strict reader and both canonical writers.
literals = json_literals(tests('core') + tests('policy'))
for lit in literals:
    save('json', lit)
    save('canonical_writer', b'\x01\x00' + lit.encode())
    save('canonical_writer', b'\x00\x10' + lit.encode())

# Cedar: every corpus line as policies NUL context.
for line in open(os.path.join(repo, 'tests/fixtures/cedar/corpus.jsonl'), encoding='utf-8'):
    case = json.loads(line)
    save('cedar', case['policies'] + '\0' + json.dumps(case['context'], ensure_ascii=False))

# URLs and form bodies quoted in the URL tests.
url_tests = open(os.path.join(repo, 'tests/core/url_test.cpp'), encoding='utf-8').read()
for lit in set(re.findall(r'"((?:[a-zA-Z][a-zA-Z0-9+.-]*:|\?|/)(?:[^"\\]|\\.)*)"', url_tests)):
    save('url', c_unescape(lit))

# Media types quoted in their tests.
media_tests = open(os.path.join(repo, 'tests/core/media_type_test.cpp'), encoding='utf-8').read()
for lit in set(re.findall(r'"((?:[^"\\]|\\.)*/(?:[^"\\]|\\.)*)"', media_tests)):
    save('media_type', c_unescape(lit))

# Response heads.
for head in [
    'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}',
    'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9',
    'HTTP/1.1 401 Unauthorized\r\nSet-Cookie: brindlevault_session=; Max-Age=0; Path=/\r\n\r\n',
    'HTTP/2 200\r\nset-cookie: brindlevault_session=abc; HttpOnly; Secure\r\nX-A: 1\r\nx-a:  2 \r\n folded\r\n\r\n',
    'HTTP/1.1 200 OK\r\nContent-Type: text/html; charset="utf-16le"\r\nTransfer-Encoding: chunked\r\n\r\n\xff\xfeh\x00i\x00',
]:
    save('http_head', head.encode('latin-1'))

# Record readers: each reader with the JSON literals of its module's tests.
readers = {
    'terminal_ipc': ['session_reference', 'control', 'capture_action', 'storage_action',
                     'storage_policy', 'stored_snapshot', 'ipc_arguments'],
    'desktop': ['desktop_api_request', 'request_body', 'multipart_field', 'oidc_action',
                'google_action', 'oidc_configuration', 'runbook_audit_response', 'saved_session'],
    'identity': ['identity_scope', 'proposal_selection', 'auth_me', 'challenge', 'device',
                 'session'],
    'terminal': ['remote_profile', 'dimensions', 'snapshot', 'wrap_binding', 'record_header',
                 'wrapped_dek', 'encrypted_record'],
    'connections': ['tailscale_status'],
    'policy': ['policy_scope', 'envelope', 'trust_manifest', 'bundle', 'sync', 'cedar_result',
               'policy_state'],
    'shell': ['ipc_arguments'],
}
for folder, names in readers.items():
    lits = json_literals(tests(folder))
    for name in names:
        save('records', name + '\n{}')
        for lit in lits:
            save('records', name + '\n' + lit)

# Terminal output: sizes (24x80, 5x10) and escape sequences.
for output in [
    b'\x17\x4fhello \x1b[1;31mred\x1b[0m world\r\n\xe4\xbd\xa0\xe5\xa5\xbd',
    b'\x04\x09\x1b[?1049h\x1b[2J\x1b[3;4Hx\x1b[?25l\x1b[?5h\xf0\x9f\x98\x80\xff\x80wide',
    b'\x17\x4f\x1b]0;title\x07\x1b[38;2;1;2;3m\x1b[48;5;200mcolour\x1b[K\x1b[6n\x1b[c',
    b'\x02\x02\x1b#8\x1b[r\x1b[1;1r\x1b[L\x1b[M\x1b[@\x1b[P\tab\x08\x08\x1bM\x1bD',
]:
    save('snapshot', output)
