#!/usr/bin/env python3
"""Records real programs in a pseudo-terminal for the screen's comparison with the page's
terminal (screen_oracle_test.cpp): what each program wrote, read by read, and each resize
between the reads, as the oracle's steps (tests/support/xterm_oracle.mjs):

  {"case": "<name>", "rows": R, "cols": C}
  {"write": "<base64 of one read>"}
  {"resize": [R, C]}

    tests/terminal/record_sessions.py [name ...]   records all sessions, or the named ones,
                                                   into tests/fixtures/screen_oracle/

Each program runs with a private HOME, TERM=xterm-256color and a UTF-8 locale. Keys are typed
one at a time, each once the echo of the one before has come and gone quiet; queries a program
sends (device attributes, cursor position) get the answers a terminal would give.
"""
import base64
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'fixtures', 'screen_oracle')

SECRET = ('fw5Kp9Ld3Xm7Qr2Tn6Bz8Hv4Jc1Gs0Ye7Ua3Ki' + 'Lq8Wm2Rt5Yp1Zn6Xc9Vb3Nd7Fh0Gj4Sk8' +
          'Ea2Mw6Qs1Oc5Iv9Ur3Tx7Pl0Hy4' + 'Vy9Wz5Xa0Yb8Zc3')
LONG = 'the quick brown fox jumps over the lazy dog ' * 4


PROMPT = r'demo[#$] $'
TMUX_PROMPT = r'demo[#$] '


def shell_session(name, argv, rows, cols, prompt_re, env=None):
    """A shell: a long line typed and run, resizes, a long line resized while typed."""
    return {
        'name': name, 'argv': argv, 'rows': rows, 'cols': cols, 'env': env or {},
        'actions': [
            ('wait', prompt_re),
            ('type', 'echo ' + LONG.strip() + '\r'), ('wait', prompt_re),
            ('type', 'printf "%s\\n" one two three\r'), ('wait', prompt_re),
            ('resize', rows, 40), ('resize', rows, 120), ('resize', rows - 6, 66),
            ('type', 'echo and ' + LONG[:90]),
            ('resize', rows, 50), ('resize', rows + 4, 100),
            ('type', ' then more\r'), ('wait', prompt_re),
            ('type', 'exit\r'), ('end',),
        ],
    }


def sessions(home):
    with open(os.path.join(home, 'long.txt'), 'w') as f:
        for i in range(60):
            f.write(f'{i:03d} ' + ('lorem ipsum dolor sit amet ' * (1 + i % 7)).strip() + '\n')
    listing = os.path.join(home, 'listing')
    os.makedirs(os.path.join(listing, 'a folder'), exist_ok=True)
    for n in ['run.sh', 'notes.txt', 'archive.tar.gz', 'picture.png', 'Ünïcödé 名前.md']:
        with open(os.path.join(listing, n), 'w') as f:
            f.write('x\n')
    os.chmod(os.path.join(listing, 'run.sh'), 0o755)
    os.symlink('notes.txt', os.path.join(listing, 'link'))
    fish_config = os.path.join(home, '.config', 'fish')
    os.makedirs(fish_config, exist_ok=True)
    with open(os.path.join(fish_config, 'config.fish'), 'w') as f:
        f.write("set -g fish_greeting ''\nfunction fish_prompt; echo -n 'root@vm ~# '; end\n")
    bash = ['bash', '--norc', '--noprofile']
    zsh = ['zsh', '-f']
    return [
        shell_session('bash', bash, 24, 80, PROMPT),
        shell_session('bash-emoji-prompt', bash, 20, 72, r'🚀 [#$] $', {'PS1': '🔥 demo 🚀 \\$ '}),
        shell_session('zsh', zsh, 24, 80, PROMPT, {'PS1': 'demo%# '}),
        shell_session('zsh-emoji-prompt', zsh, 20, 72, r'❤️ [#%] $', {'PS1': '🔥 demo ❤️ %# '}),
        shell_session('fish', ['fish'], 24, 80, r'~# '),
        {
            # A secret that wrapped once at 124 columns, then the terminal narrowed to 66.
            'name': 'fish-secret-narrowed',
            'argv': ['fish'],
            'rows': 30, 'cols': 124,
            'actions': [
                ('wait', r'~# '), ('type', 'export API_TOKEN=' + SECRET + '\r'), ('quiet',),
                ('resize', 30, 66), ('resize', 30, 124), ('resize', 20, 66),
                ('type', 'exit\r'), ('end',),
            ],
        },
        {
            'name': 'vim', 'argv': ['vim.tiny', '-u', 'NONE', '-N', '-n', os.path.join(home, 'long.txt')],
            'rows': 24, 'cols': 80,
            'actions': [
                ('quiet',), ('type', ':set wrap\r'), ('type', 'G'), ('type', 'gg'),
                ('resize', 24, 50), ('resize', 30, 100), ('type', '20j'), ('resize', 16, 70),
                ('type', ':q!\r'), ('end',),
            ],
        },
        {
            'name': 'less', 'argv': ['less', os.path.join(home, 'long.txt')], 'rows': 20, 'cols': 80,
            'actions': [
                ('quiet',), ('type', ' '), ('resize', 20, 50), ('type', 'b'), ('resize', 30, 110),
                ('type', 'G'), ('resize', 12, 60), ('type', 'q'), ('end',),
            ],
        },
        {
            'name': 'top', 'argv': ['top', '-d', '1', '-n', '4'], 'rows': 24, 'cols': 100,
            'actions': [('quiet',), ('resize', 18, 70), ('quiet',), ('resize', 30, 120), ('end',)],
        },
        {
            'name': 'tmux',
            'argv': ['tmux', '-f', '/dev/null', '-L', 'record-' + str(os.getpid()), 'new-session',
                     "env PS1='demo\\$ ' bash --norc --noprofile"],
            'rows': 24, 'cols': 80,
            'actions': [
                ('wait', TMUX_PROMPT), ('type', 'echo ' + LONG.strip() + '\r'),
                ('wait', TMUX_PROMPT),
                ('resize', 24, 50), ('quiet',), ('resize', 30, 110), ('quiet',),
                ('type', 'seq 1 40\r'), ('quiet',), ('resize', 16, 70), ('quiet',),
                ('type', 'exit\r'), ('end',),
            ],
        },
        {
            'name': 'ls-color', 'argv': bash, 'rows': 20, 'cols': 80,
            'actions': [
                ('wait', PROMPT), ('type', 'cd ' + listing + ' && ls --color=always -la\r'),
                ('wait', PROMPT), ('resize', 20, 36), ('resize', 20, 100),
                ('type', 'ls --color=always -C\r'), ('wait', PROMPT),
                ('type', 'exit\r'), ('end',),
            ],
        },
        {
            'name': 'progress-bar', 'argv': bash, 'rows': 12, 'cols': 70,
            'actions': [
                ('wait', PROMPT),
                ('type', 'for i in $(seq 0 5 100); do b=$(printf "%*s" $((i/2)) "" | tr " " "#"); '
                         'printf "\\r[%-50s] %3d%%" "$b" $i; sleep 0.2; done; echo\r'),
                ('wait', r' 30%'), ('resize', 12, 40), ('wait', r' 70%'), ('resize', 12, 90),
                ('wait', PROMPT), ('type', 'exit\r'), ('end',),
            ],
        },
        {
            'name': 'spinner', 'argv': bash, 'rows': 10, 'cols': 60,
            'actions': [
                ('wait', PROMPT),
                ('type', 'for i in $(seq 1 24); do for c in "|" "/" "-" "\\\\"; do '
                         'printf "\\r%s working on it %02d" "$c" $i; done; sleep 0.1; done; '
                         'printf "\\r\\033[Kdone ✅\\n"\r'),
                ('wait', r'on it 08'), ('resize', 10, 30), ('wait', r'on it 16'),
                ('resize', 14, 80),
                ('wait', PROMPT), ('type', 'exit\r'), ('end',),
            ],
        },
    ]


def answers(data, state):
    """What a terminal answers to the queries in `data`."""
    out = b''
    for m in re.finditer(rb'\x1b\[([>?=]?)([0-9;]*)([cn])', data):
        kind, args, final = m.group(1), m.group(2), m.group(3)
        if final == b'c' and kind == b'':
            out += b'\x1b[?62;22c'
        elif final == b'c' and kind == b'>':
            out += b'\x1b[>0;276;0c'
        elif final == b'n' and args == b'6':
            out += b'\x1b[%d;1R' % state['rows']
        elif final == b'n' and args == b'5':
            out += b'\x1b[0n'
    return out


def record(session, home):
    rows, cols = session['rows'], session['cols']
    env = {
        'PATH': '/usr/bin:/bin', 'HOME': home, 'TERM': 'xterm-256color', 'LANG': 'C.UTF-8',
        'LC_ALL': 'C.UTF-8', 'PS1': 'demo\\$ ', 'XDG_CONFIG_HOME': os.path.join(home, '.config'),
        'XDG_DATA_HOME': os.path.join(home, '.local', 'share'), 'SHELL': '/bin/bash',
        'TMUX_TMPDIR': home, **session.get('env', {}),
    }
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(home)
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))
        os.execvpe(session['argv'][0], session['argv'], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))
    state = {'rows': rows, 'cols': cols}
    steps = [{'case': session['name'], 'rows': rows, 'cols': cols}]
    seen = bytearray()  # output since the last action

    def pump(timeout):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(fd, 65536)
        except OSError:
            return None
        if not data:
            return None
        steps.append({'write': base64.b64encode(data).decode()})
        seen.extend(data)
        reply = answers(data, state)
        if reply:
            os.write(fd, reply)
        return True

    def quiet(gap=0.3, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            got = pump(gap)
            if got is None or got is False:
                return got

    def wait(pattern, limit=15.0):
        end = time.monotonic() + limit
        regex = re.compile(pattern.encode())
        # Matched against the text alone: prompts come with escapes around them.
        while not regex.search(re.sub(rb'\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r', b'',
                                      bytes(seen))):
            if time.monotonic() > end:
                raise RuntimeError(f'{session["name"]}: no {pattern!r} in {bytes(seen)[-300:]!r}')
            if pump(0.5) is None:
                raise RuntimeError(f'{session["name"]}: ended before {pattern!r}')
        quiet(0.1)

    for action in session['actions']:
        if action[0] == 'wait':
            wait(action[1])
        elif action[0] == 'quiet':
            quiet(0.6)
        elif action[0] == 'type':
            del seen[:]
            for ch in action[1]:
                os.write(fd, ch.encode())
                quiet(0.03, 2.0)
        elif action[0] == 'resize':
            _, r, c = action
            state['rows'], state['cols'] = r, c
            fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', r, c, 0, 0))
            steps.append({'resize': [r, c]})
            quiet(0.3)
        elif action[0] == 'end':
            quiet(0.3, 5.0)
    try:
        os.kill(pid, signal.SIGHUP)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    return steps


def main():
    wanted = set(sys.argv[1:])
    os.makedirs(OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix='quillspan-record-')
    try:
        for session in sessions(home):
            if wanted and session['name'] not in wanted:
                continue
            steps = record(session, home)
            path = os.path.join(OUT, session['name'] + '.jsonl')
            with open(path, 'w') as f:
                for step in steps:
                    f.write(json.dumps(step) + '\n')
            print(f'{path}: {len(steps)} steps')
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    main()
