// Sample data for running the page in an ordinary browser, without the desktop shell.
import type { PairingOffer, QrSvg, Snapshot } from './types';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const OFFER_LIFETIME_MS = 120_000;
const SAMPLE_QR_SIZE = 37;

function sampleSnapshot(demo: string, loadedAt: number): Snapshot {
  const snapshot: Snapshot = {
    companionId: '6f1c2b9e-3d4a-4f5b-8c7d-9e0a1b2c3d4e',
    displayName: 'Studio MacBook',
    folder: '/Users/alex/Documents/Ruskel',
    folderLabel: 'Documents/Ruskel',
    folderState: 'ok',
    status: 'ready',
    paused: false,
    onboarded: true,
    openAtLogin: true,
    phones: [
      {
        phoneId: 'pixel-8-a1b2c3d4',
        phoneName: 'Pixel 8',
        platform: 'android',
        pairedAtMs: loadedAt - 30 * DAY,
        lastSeenAtMs: loadedAt - 4 * MINUTE,
      },
    ],
    recent: [
      {
        name: 'Lease agreement.pdf',
        path: '/Users/alex/Documents/Ruskel/Lease agreement.pdf',
        size: 2_412_544,
        savedAtMs: loadedAt - 5 * MINUTE,
        phoneName: 'Pixel 8',
        transferId: 'transfer-0003',
        exists: true,
      },
      {
        name: 'Receipt hardware store.pdf',
        path: '/Users/alex/Documents/Ruskel/Receipt hardware store.pdf',
        size: 184_320,
        savedAtMs: loadedAt - 25 * HOUR,
        phoneName: 'Pixel 8',
        transferId: 'transfer-0002',
        exists: true,
      },
      {
        name: 'Tax letter 2024.pdf',
        path: '/Users/alex/Documents/Ruskel/Tax letter 2024.pdf',
        size: 731_136,
        savedAtMs: loadedAt - 6 * DAY,
        phoneName: 'Pixel 8',
        transferId: 'transfer-0001',
        exists: false,
      },
    ],
    receiving: [],
    secretStore: 'keychain',
    platform: 'macos',
    version: '0.1.0',
  };
  switch (demo) {
    case 'ready':
      snapshot.receiving = [
        {
          transferId: 'transfer-0004',
          phoneName: 'Pixel 8',
          filename: 'Insurance claim.pdf',
          receivedChunks: 2,
          totalChunks: 5,
          updatedAtMs: loadedAt,
        },
      ];
      break;
    case 'missing':
      snapshot.folderState = 'missing';
      snapshot.status = 'folder_unavailable';
      break;
    case 'paused':
      snapshot.paused = true;
      snapshot.status = 'paused';
      break;
    case 'empty':
      snapshot.phones = [];
      snapshot.recent = [];
      break;
    case 'first-run':
      snapshot.phones = [];
      snapshot.recent = [];
      snapshot.onboarded = false;
      break;
  }
  return snapshot;
}

function inFinderCorner(x: number, y: number, size: number): boolean {
  return (x < 8 || x >= size - 8) && (y < 8 || y >= size - 8) && !(x >= size - 8 && y >= size - 8);
}

function isFinderModule(x: number, y: number, size: number): boolean {
  // Position inside the 7x7 square of whichever corner this is.
  const fx = x < 8 ? x : x - (size - 7);
  const fy = y < 8 ? y : y - (size - 7);
  if (fx < 0 || fx > 6 || fy < 0 || fy > 6) return false;
  const ring = Math.min(fx, fy, 6 - fx, 6 - fy);
  return ring !== 1;
}

function isPatternModule(x: number, y: number): boolean {
  const h = Math.imul(Math.imul(x, 73856093) ^ Math.imul(y, 19349663), 2654435761) >>> 0;
  return (h >>> 13) % 5 < 2;
}

/** A placeholder drawing in the shape of a QR code; it encodes nothing. */
export function sampleQr(size = SAMPLE_QR_SIZE): QrSvg {
  let path = '';
  for (let y = 0; y < size; y++) {
    let x = 0;
    while (x < size) {
      const dark = (cx: number) =>
        inFinderCorner(cx, y, size) ? isFinderModule(cx, y, size) : isPatternModule(cx, y);
      if (!dark(x)) {
        x++;
        continue;
      }
      let run = 1;
      while (x + run < size && dark(x + run)) run++;
      path += `M${x} ${y}h${run}v1h-${run}z`;
      x += run;
    }
  }
  return { size, path };
}

export interface PreviewBackend {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export function createPreviewBackend(search: string, loadedAt: number): PreviewBackend {
  const demo = new URLSearchParams(search).get('demo') ?? 'ready';
  const sample = sampleSnapshot(demo, loadedAt);

  function apply(command: string, args: Record<string, unknown>): void {
    switch (command) {
      case 'set_paused':
        sample.paused = Boolean(args.paused);
        sample.status = sample.paused ? 'paused' : 'ready';
        break;
      case 'set_open_at_login':
        sample.openAtLogin = Boolean(args.enabled);
        break;
      case 'set_display_name': {
        const name = String(args.name ?? '').trim();
        if (name !== '') sample.displayName = name;
        break;
      }
      case 'remove_phone':
        sample.phones = sample.phones.filter((phone) => phone.phoneId !== args.phoneId);
        break;
      case 'finish_onboarding':
        sample.onboarded = true;
        break;
      case 'create_folder':
        sample.folderState = 'ok';
        sample.status = sample.paused ? 'paused' : 'ready';
        break;
    }
  }

  return {
    invoke(command, args) {
      if (command === 'get_pairing') {
        const offer: PairingOffer = {
          url: 'ruskel://pair?p=demo',
          expiresAtMs: Date.now() + OFFER_LIFETIME_MS,
          addresses: ['192.168.1.20:47821'],
          qr: sampleQr(),
        };
        return Promise.resolve(offer);
      }
      apply(command, args);
      return Promise.resolve(structuredClone(sample));
    },
  };
}
