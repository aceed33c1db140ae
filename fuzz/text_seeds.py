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


def tests(*folders, pattern='*_test.cpp'):
    return sorted(path for folder in folders
                  for path in glob.glob(os.path.join(repo, 'tests', folder, pattern)))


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

# Record readers: each reader with the JSON literals of its module's tests (the terminal's with
# those of the assistant's tests as well).
readers = {
    ('terminal_ipc', 'assistant/ipc'): ['session_reference', 'control', 'capture_action',
                                        'storage_action', 'storage_policy', 'stored_snapshot',
                                        'ipc_arguments'],
    'desktop': ['desktop_api_request', 'request_body', 'multipart_field', 'oidc_action',
                'google_action', 'oidc_configuration', 'runbook_audit_response', 'saved_session'],
    'identity': ['identity_scope', 'proposal_selection', 'auth_me', 'challenge', 'device',
                 'session'],
    ('terminal', 'assistant/context', 'assistant/request', 'assistant/owners'): [
        'remote_profile', 'dimensions', 'snapshot', 'wrap_binding', 'record_header', 'wrapped_dek',
        'encrypted_record'],
    'connections': ['tailscale_status'],
    'policy': ['policy_scope', 'envelope', 'trust_manifest', 'bundle', 'sync', 'cedar_result',
               'policy_state'],
    'shell': ['ipc_arguments'],
}
for folders, names in readers.items():
    lits = json_literals(tests(*([folders] if isinstance(folders, str) else folders)))
    for name in names:
        save('records', name + '\n{}')
        for lit in lits:
            save('records', name + '\n' + lit)

# Record readers added later: each reader with the longest JSON literals of its own tests (capped
# so the smoke pass stays short), and an empty object.
own_readers = {
    'policy/model_test.cpp': ['policy_authority', 'policy_request', 'policy_operation',
                              'policy_target', 'policy_local_target', 'policy_adapter',
                              'policy_provider_rule', 'policy_consent', 'policy_stdin'],
    'policy_sync/terminal_distribution_test.cpp': ['sync_server_receipt', 'sync_packet'],
    'policy/boundary_test.cpp': ['boundary_receipt'],
    'policy/grants_test.cpp': ['grant', 'grant_packet', 'grant_approval_reference',
                               'grant_batch_context', 'grant_consumption_packet',
                               'grant_consumed', 'grant_state', 'grant_state_bytes'],
    'policy/runbook_grants_test.cpp': ['runbook_source', 'runbook_grant', 'runbook_consumed'],
    'commands/*_test.cpp': ['audit_delivery', 'audit_receipt_entry', 'audit_acknowledgement',
                            'journal_binding', 'journal_runbook_context', 'journal_consumption',
                            'journal_event_data', 'journal_event', 'journal_state_text',
                            'review_config', 'review_target', 'review_policy', 'review_profile',
                            'review_proposal', 'review_record', 'review_entry',
                            'review_response'],
    'provider/*_test.cpp': ['provider_capabilities', 'provider_model', 'provider_profile',
                            'provider_registry', 'provider_selected_profile',
                            'provider_selected_text', 'provider_payload', 'provider_live_payload',
                            'provider_contract', 'provider_completion', 'provider_answer',
                            'provider_live_answer'],
    'assistant/redaction/context_redaction_test.cpp': ['redaction'],
    'runbook/*_test.cpp': ['terminal_runbook::Selection',
                           'terminal_runbook::compensations::CompensationSelection',
                           'terminal_runbook_authorization::GrantSelection', 'runbook_receipt',
                           'runbook_approvals', 'runbook_original_issuance',
                           'runbook_source_literal', 'runbook_original_command',
                           'runbook_reviewed_result', 'runbook_dependency_review',
                           'runbook_process_receipt', 'runbook_original_proof',
                           'runbook_entry', 'runbook_conditions', 'runbook_metadata',
                           'runbook_request', 'runbook_compensation_review',
                           'runbook_command_payload', 'runbook_audit_delivery',
                           'runbook_audit_delivery_text',
                           'runbook_audit_ack', 'runbook_audit_acknowledge',
                           'runbook_audit_review', 'terminal_runbook_broker::Selection',
                           'terminal_runbook_broker::HistorySelection',
                           'terminal_runbook_broker::reconciliation::CommitSelection',
                           'runbook_grant_record',
                           'runbook_process_acknowledgement'],
    'assistant/context/context_preview_test.cpp': ['context_request', 'context_source',
                                                    'context_citation', 'context_item',
                                                    'context_preview'],
    'assistant/ipc/context_action_test.cpp': ['context_action'],
    'assistant/ipc/personal_ipc_test.cpp': ['personal_action', 'live_action'],
}
for pattern, names in own_readers.items():
    lits = sorted(json_literals(sorted(glob.glob(os.path.join(repo, 'tests', pattern)))),
                  key=lambda lit: (-len(lit), lit))[:24]
    for name in names:
        save('records', name + '\n{}')
        for lit in lits:
            save('records', name + '\n' + lit)

# OSC 133 markers: events of (kind | 4 when not contiguous, payload length, payload).
def events(*items):
    out = b''
    for control, payload in items:
        out += bytes([control, len(payload)]) + payload
    return out

for seed in [
    events((0, b'\x1b]133;A\x07$ \x1b]133;B\x07ls\r\n\x1b]133;C\x07'), (0, b'a b\r\n'),
           (0, b'\x1b]133;D;0\x07')),
    events((0, b'\x1b]133;C\x1b\\out'), (2, b''), (0, b'more\x1b]133;D;127\x1b\\')),
    events((0, b'\x1b]133;C\x07x'), (4, b'y\x1b]133;D\x07'), (1, b'snap'), (3, b'')),
    events((0, b'\x1b]133;C\x07' * 3 + b'\x1b]133;D;999\x07\x1b]133;D;1\x07')),
    # What the shell integration prints around two commands (PS1, PS0, PROMPT_COMMAND), cut
    # across events mid-sequence, with a snapshot and a gap between them.
    events((0, b'\x1b]133;A\x07$ \x1b]133;B\x07'), (0, b'echo hi\r\n\x1b]13'),
           (0, b'3;C\x07hi\r\n\x1b]133;D;0\x07\x1b]133;A\x07$ \x1b]133;B\x07false\r\n'),
           (1, b'{}'), (0, b'\x1b]133;C\x07'), (2, b''), (4, b'\x1b]133;D;1\x07')),
    # String terminators the parser takes and those it leaves alone (8-bit ST, ESC \\, CAN).
    events((0, b'\x1b]133;C\x9cout\n\x1b]133;D;7\x9c'), (0, b'\x1b]133;C\x07x\x1b]133;D\x18'),
           (0, b'\x9d133;C\x9cx\x1b]133;D\x1bZ\x07\x1b]133;C;x\x07y\x1b]133;D;' + b'0' * 70 + b'\x07')),
]:
    save('markers', seed)

# Terminal output: sizes (24x80, 5x10) and escape sequences.
for output in [
    b'\x17\x4fhello \x1b[1;31mred\x1b[0m world\r\n\xe4\xbd\xa0\xe5\xa5\xbd',
    b'\x04\x09\x1b[?1049h\x1b[2J\x1b[3;4Hx\x1b[?25l\x1b[?5h\xf0\x9f\x98\x80\xff\x80wide',
    b'\x17\x4f\x1b]0;title\x07\x1b[38;2;1;2;3m\x1b[48;5;200mcolour\x1b[K\x1b[6n\x1b[c',
    b'\x02\x02\x1b#8\x1b[r\x1b[1;1r\x1b[L\x1b[M\x1b[@\x1b[P\tab\x08\x08\x1bM\x1bD',
]:
    save('snapshot', output)
