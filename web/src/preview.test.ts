import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreviewBackend, sampleQr } from './preview';
import type { PairingOffer, Snapshot } from './types';

const LOADED_AT = 1_780_000_000_000;
const MINUTE = 60_000;

async function snapshotOf(search: string): Promise<Snapshot> {
  return (await createPreviewBackend(search, LOADED_AT).invoke('get_snapshot', {})) as Snapshot;
}

describe('preview samples', () => {
  it('shows a working setup by default', async () => {
    const s = await snapshotOf('');
    expect(s).toMatchObject({
      folderState: 'ok',
      status: 'ready',
      paused: false,
      onboarded: true,
      openAtLogin: true,
      secretStore: 'keychain',
      platform: 'macos',
      version: '0.1.0',
    });
    expect(s.folder).toContain('/Documents/');
    expect(s.phones.map((p) => LOADED_AT - p.lastSeenAtMs!)).toEqual([4 * MINUTE]);
    expect(s.recent.map((r) => LOADED_AT - r.savedAtMs)).toEqual([
      5 * MINUTE,
      25 * 60 * MINUTE,
      6 * 24 * 60 * MINUTE,
    ]);
    expect(s.recent.map((r) => r.exists)).toEqual([true, true, false]);
    expect(s.receiving).toHaveLength(1);
    expect(s.receiving[0]).toMatchObject({ receivedChunks: 2, totalChunks: 5 });
  });

  it('varies by the demo parameter', async () => {
    const cases = [
      {
        demo: 'ready',
        want: { status: 'ready', phones: 1, recent: 3, receiving: 1, onboarded: true },
      },
      {
        demo: 'missing',
        want: { status: 'folder_unavailable', folderState: 'missing', phones: 1, receiving: 0 },
      },
      { demo: 'paused', want: { status: 'paused', paused: true, receiving: 0 } },
      {
        demo: 'empty',
        want: { status: 'ready', phones: 0, recent: 0, receiving: 0, onboarded: true },
      },
      { demo: 'first-run', want: { phones: 0, recent: 0, receiving: 0, onboarded: false } },
      { demo: 'bogus', want: { status: 'ready', phones: 1, recent: 3, receiving: 0 } },
    ];
    for (const c of cases) {
      const s = await snapshotOf(`?demo=${c.demo}`);
      const seen = {
        status: s.status,
        folderState: s.folderState,
        paused: s.paused,
        onboarded: s.onboarded,
        phones: s.phones.length,
        recent: s.recent.length,
        receiving: s.receiving.length,
      };
      expect(seen, c.demo).toMatchObject(c.want);
    }
  });
});

describe('preview commands', () => {
  const cases: {
    name: string;
    demo?: string;
    steps: [string, Record<string, unknown>][];
    want: Partial<Snapshot>;
  }[] = [
    {
      name: 'pause',
      steps: [['set_paused', { paused: true }]],
      want: { paused: true, status: 'paused' },
    },
    {
      name: 'resume',
      demo: 'paused',
      steps: [['set_paused', { paused: false }]],
      want: { paused: false, status: 'ready' },
    },
    {
      name: 'login item off',
      steps: [['set_open_at_login', { enabled: false }]],
      want: { openAtLogin: false },
    },
    {
      name: 'rename trims',
      steps: [['set_display_name', { name: '  Den iMac \t' }]],
      want: { displayName: 'Den iMac' },
    },
    {
      name: 'blank rename ignored',
      steps: [['set_display_name', { name: ' \t ' }]],
      want: { displayName: 'Studio MacBook' },
    },
    {
      name: 'remove phone',
      steps: [['remove_phone', { phoneId: 'pixel-8-a1b2c3d4' }]],
      want: { phones: [] },
    },
    {
      name: 'finish onboarding',
      demo: 'first-run',
      steps: [['finish_onboarding', {}]],
      want: { onboarded: true },
    },
    {
      name: 'create folder while paused',
      demo: 'missing',
      steps: [
        ['set_paused', { paused: true }],
        ['create_folder', {}],
      ],
      want: { folderState: 'ok', status: 'paused' },
    },
    {
      name: 'create folder',
      demo: 'missing',
      steps: [['create_folder', {}]],
      want: { folderState: 'ok', status: 'ready' },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const backend = createPreviewBackend(c.demo ? `?demo=${c.demo}` : '', LOADED_AT);
      for (const [command, args] of c.steps) await backend.invoke(command, args);
      expect(await backend.invoke('get_snapshot', {})).toMatchObject(c.want);
    });
  }

  it('removing an unknown phone keeps the list', async () => {
    const backend = createPreviewBackend('', LOADED_AT);
    const s = (await backend.invoke('remove_phone', { phoneId: 'someone-else' })) as Snapshot;
    expect(s.phones).toHaveLength(1);
  });

  it('answers every other command with a copy the caller cannot change', async () => {
    const backend = createPreviewBackend('', LOADED_AT);
    for (const command of ['choose_folder', 'show_folder', 'reveal_file', 'copy_pairing_link']) {
      const s = (await backend.invoke(command, { transferId: 'x' })) as Snapshot;
      s.phones.length = 0;
      s.displayName = 'changed';
    }
    const s = (await backend.invoke('get_snapshot', {})) as Snapshot;
    expect(s.phones).toHaveLength(1);
    expect(s.displayName).toBe('Studio MacBook');
  });
});

describe('preview pairing offer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is new on every call and lives two minutes', async () => {
    const backend = createPreviewBackend('', LOADED_AT);
    vi.setSystemTime(LOADED_AT + 1000);
    const first = (await backend.invoke('get_pairing', { refresh: false })) as PairingOffer;
    vi.setSystemTime(LOADED_AT + 5000);
    const second = (await backend.invoke('get_pairing', { refresh: false })) as PairingOffer;
    expect(first).toMatchObject({ url: 'ruskel://pair?p=demo', expiresAtMs: LOADED_AT + 121_000 });
    expect(first.addresses).toEqual([expect.stringMatching(/:47821$/)]);
    expect(second.expiresAtMs).toBe(LOADED_AT + 125_000);
    expect(first.qr?.size).toBe(37);
  });
});

describe('sampleQr', () => {
  // Independent reading of the placeholder rules, in BigInt arithmetic.
  function expectedDark(x: number, y: number, size: number): boolean {
    const corner = (cx: number, cy: number) => x >= cx && x < cx + 8 && y >= cy && y < cy + 8;
    const finder = (ox: number, oy: number) => {
      const fx = x - ox;
      const fy = y - oy;
      if (fx < 0 || fy < 0 || fx > 6 || fy > 6) return false;
      const onOuter = fx === 0 || fy === 0 || fx === 6 || fy === 6;
      const inCentre = fx >= 2 && fx <= 4 && fy >= 2 && fy <= 4;
      return onOuter || inCentre;
    };
    if (corner(0, 0)) return finder(0, 0);
    if (corner(size - 8, 0)) return finder(size - 7, 0);
    if (corner(0, size - 8)) return finder(0, size - 7);
    const m = (1n << 32n) - 1n;
    const h = ((((BigInt(x) * 73856093n) & m) ^ ((BigInt(y) * 19349663n) & m)) * 2654435761n) & m;
    return (h >> 13n) % 5n < 2n;
  }

  function modulesOf(path: string, size: number): boolean[][] {
    const grid = Array.from({ length: size }, () => Array<boolean>(size).fill(false));
    const segment = /M(\d+) (\d+)h(\d+)v1h-(\d+)z/y;
    let consumed = 0;
    let match;
    let previousEnd = -1;
    let previousRow = -1;
    while ((match = segment.exec(path))) {
      const [x, y, n, back] = match.slice(1).map(Number);
      expect(back).toBe(n);
      // Runs are maximal: two runs on one row never touch.
      if (y === previousRow) expect(x).toBeGreaterThan(previousEnd);
      for (let i = 0; i < n; i++) grid[y][x + i] = true;
      previousEnd = x + n;
      previousRow = y;
      consumed = segment.lastIndex;
    }
    expect(consumed).toBe(path.length);
    return grid;
  }

  it('draws finder squares and the hashed pattern as maximal row runs', () => {
    const { size, path } = sampleQr(37);
    const grid = modulesOf(path, size);
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        if (grid[y][x] !== expectedDark(x, y, size)) throw new Error(`module ${x},${y} differs`);
      }
    }
    expect(path.startsWith('M0 0h7v1h-7z')).toBe(true);
  });
});
