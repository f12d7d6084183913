import { describe, expect, it } from 'vitest';
import { formatCountdown, formatLastSeen, formatSize, formatWhen, revealLabel } from './format';

// Local wall-clock time in the zone the unit tests run in (see vite.config.ts).
const at = (month: number, day: number, hour: number, minute = 0, year = 2026) =>
  new Date(year, month - 1, day, hour, minute).getTime();

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

describe('formatWhen', () => {
  const now = at(3, 10, 10, 0);
  const cases = [
    { name: 'earlier the same day', t: at(3, 10, 8, 5), want: '8:05 AM' },
    { name: 'the same day at midnight', t: at(3, 10, 0, 0), want: '12:00 AM' },
    { name: 'later the same day', t: at(3, 10, 23, 59), want: '11:59 PM' },
    { name: 'the previous day, last minute', t: at(3, 9, 23, 59), want: 'Yesterday 11:59 PM' },
    { name: 'the previous day, first minute', t: at(3, 9, 0, 0), want: 'Yesterday 12:00 AM' },
    { name: 'two days back', t: at(3, 8, 23, 59), want: 'Mar 8' },
    { name: 'another year shows no year', t: at(3, 10, 10, 0, 2025), want: 'Mar 10' },
  ];
  for (const c of cases) {
    it(c.name, () => expect(formatWhen(c.t, now)).toBe(c.want));
  }

  it('uses the local calendar day, not UTC', () => {
    // 00:30 local is still the previous day in UTC.
    expect(formatWhen(at(3, 10, 0, 30), at(3, 10, 9, 0))).toBe('12:30 AM');
    expect(formatWhen(at(3, 9, 0, 30), at(3, 10, 0, 45))).toBe('Yesterday 12:30 AM');
  });
});

describe('formatLastSeen', () => {
  const now = at(3, 10, 10, 0);
  const cases: { name: string; t: number | null | undefined; now?: number; want: string }[] = [
    { name: 'null', t: null, want: 'Not seen yet' },
    { name: 'absent', t: undefined, want: 'Not seen yet' },
    { name: 'zero', t: 0, want: 'Not seen yet' },
    { name: 'this instant', t: now, want: 'Last seen just now' },
    { name: 'under a minute', t: now - MINUTE + 1, want: 'Last seen just now' },
    { name: 'in the future', t: now + 5 * MINUTE, want: 'Last seen just now' },
    { name: 'one minute', t: now - MINUTE, want: 'Last seen 1 min ago' },
    { name: 'just under an hour', t: now - HOUR + 1, want: 'Last seen 59 min ago' },
    { name: 'one hour', t: now - HOUR, want: 'Last seen 1 hr ago' },
    { name: 'ten hours, same day', t: now - 10 * HOUR, want: 'Last seen 10 hr ago' },
    {
      name: '30 minutes across midnight',
      t: at(3, 9, 23, 40),
      now: at(3, 10, 0, 10),
      want: 'Last seen 30 min ago',
    },
    {
      name: '90 minutes across midnight',
      t: at(3, 9, 23, 0),
      now: at(3, 10, 0, 30),
      want: 'Last seen yesterday',
    },
    { name: 'under a day but the previous day', t: at(3, 9, 12, 0), want: 'Last seen yesterday' },
    { name: 'two days back', t: at(3, 8, 9, 0), want: 'Last seen Mar 8' },
  ];
  for (const c of cases) {
    it(c.name, () => expect(formatLastSeen(c.t, c.now ?? now)).toBe(c.want));
  }
});

describe('formatSize', () => {
  const cases = [
    { bytes: 0, want: '0 B' },
    { bytes: 1023, want: '1023 B' },
    { bytes: 1024, want: '1 KB' },
    { bytes: 1535, want: '1 KB' },
    { bytes: 1536, want: '2 KB' },
    { bytes: 1_048_575, want: '1024 KB' },
    { bytes: 1_048_576, want: '1.0 MB' },
    { bytes: 1_310_720, want: '1.3 MB' },
    { bytes: 3 * 1024 ** 3, want: '3072.0 MB' },
  ];
  it('picks the unit and rounding by size', () => {
    for (const c of cases) expect(formatSize(c.bytes), `${c.bytes} bytes`).toBe(c.want);
  });
});

describe('revealLabel', () => {
  it('names the file manager of the platform', () => {
    const cases = [
      { platform: 'macos', want: 'Show in Finder' },
      { platform: 'windows', want: 'Show in Explorer' },
      { platform: 'linux', want: 'Open folder' },
      { platform: '', want: 'Open folder' },
    ];
    for (const c of cases) expect(revealLabel(c.platform), c.platform).toBe(c.want);
  });
});

describe('formatCountdown', () => {
  it('rounds up to whole seconds within 0:00 to 2:00', () => {
    const cases = [
      { ms: 600_000, want: '2:00' },
      { ms: 120_000, want: '2:00' },
      { ms: 119_001, want: '2:00' },
      { ms: 119_000, want: '1:59' },
      { ms: 61_000, want: '1:01' },
      { ms: 60_000, want: '1:00' },
      { ms: 9_500, want: '0:10' },
      { ms: 1, want: '0:01' },
      { ms: 0, want: '0:00' },
      { ms: -5_000, want: '0:00' },
    ];
    for (const c of cases) expect(formatCountdown(c.ms), `${c.ms} ms`).toBe(c.want);
  });
});
