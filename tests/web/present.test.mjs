// The page's presentation helpers that need no document (web/app/assets/present.js): counts
// with their units, byte sizes, times in the reader's time zone, shortened identifiers.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Europe/Paris';
const { count, bytes, when, timeOfDay, shortId, duration } = await import('../../web/app/assets/present.js');

test('counts carry their unit, singular only for one', () => {
  const cases = [
    [0, 'match', 'matches', '0 matches'],
    [1, 'match', 'matches', '1 match'],
    [2, 'match', 'matches', '2 matches'],
    [1, 'event', undefined, '1 event'],
    [3, 'event', undefined, '3 events'],
    [1234567, 'recording', undefined, '1,234,567 recordings'],
  ];
  for (const [n, singular, plural, expected] of cases) {
    assert.equal(plural === undefined ? count(n, singular) : count(n, singular, plural), expected);
  }
});

test('byte counts are exact, grouped in thousands with commas, with a larger unit from one KiB on', () => {
  const cases = [
    [0, '0 bytes'],
    [1, '1 byte'],
    [1023, '1,023 bytes'],
    [1024, '1,024 bytes (1.0 KiB)'],
    [53240, '53,240 bytes (52.0 KiB)'],
    [266426, '266,426 bytes (260.2 KiB)'],
    [5 * 1024 * 1024, '5,242,880 bytes (5.0 MiB)'],
    [3 * 1024 ** 4, '3,298,534,883,328 bytes (3.0 TiB)'],
  ];
  for (const [n, expected] of cases) assert.equal(bytes(n), expected);
});

test('the commas do not depend on the locale the page runs under', async () => {
  // The window's engine runs under the C locale, where the engine's own grouping writes
  // "266426": the page writes the same as under any other.
  const { spawnSync } = await import('node:child_process');
  const script = "import('./web/app/assets/present.js').then((p) => " +
    "process.stdout.write(p.bytes(266426) + '|' + p.count(1234567, 'event')));";
  for (const LANG of ['C', 'de_DE.UTF-8', 'fr_FR.UTF-8']) {
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
      cwd: new URL('../../', import.meta.url), env: { ...process.env, LANG, LC_ALL: LANG },
      encoding: 'utf8',
    });
    assert.equal(run.stdout, '266,426 bytes (260.2 KiB)|1,234,567 events', `${LANG}: ${run.stderr}`);
  }
});

test('times are shown in the local time zone, from seconds, milliseconds or text', () => {
  // 2026-03-14T12:00:00Z is 13:00 in Paris (winter time).
  const seconds = Date.UTC(2026, 2, 14, 12, 0, 0) / 1000;
  const shown = when(seconds);
  assert.match(shown, /2026/);
  // 13:00 in the reader's clock convention (24-hour, or 1 PM).
  const onePm = /(13:00:00|0?1:00:00\sPM)/;
  assert.match(shown, onePm);
  assert.match(shown, /GMT\+1|CET/);
  assert.equal(when(seconds * 1000, 'ms'), shown);
  assert.equal(when('2026-03-14T12:00:00Z'), shown);
  assert.match(timeOfDay(seconds * 1000, 'ms'), onePm);
  for (const absent of [null, undefined, '', 'not a time']) assert.equal(when(absent), '—');
});

test('identifiers are shortened to their head, short ones kept whole', () => {
  assert.equal(shortId('6f1c1f52-6f0b-4a53-9d43-7d0f3c7f8a01'), '6f1c1f52…');
  assert.equal(shortId('a'.repeat(64), 12), 'aaaaaaaaaaaa…');
  assert.equal(shortId('abc'), 'abc');
  assert.equal(shortId('123456789'), '123456789');
  assert.equal(shortId(null), '');
});

test('how long something took reads in words, never as "0.0 s"', () => {
  const cases = [
    [0, 'under a second'],
    [999, 'under a second'],
    [1000, '1.0 seconds'],
    [1449, '1.4 seconds'],
    [59_940, '59.9 seconds'],
    [60_000, '1 minute'],
    [125_000, '2 minutes 5 seconds'],
    [-1, 'an unknown time'],
    [undefined, 'an unknown time'],
  ];
  for (const [ms, expected] of cases) assert.equal(duration(ms), expected, String(ms));
});
