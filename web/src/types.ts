// Shapes of what the native side sends: the snapshot, the pairing offer and the core events.

export type FolderState = 'ok' | 'missing' | 'not_a_folder' | 'read_only';
export type Status = 'ready' | 'paused' | 'folder_unavailable';

export interface PhoneView {
  phoneId: string;
  phoneName: string;
  platform: string;
  pairedAtMs: number;
  lastSeenAtMs: number | null;
}

export interface RecentView {
  name: string;
  path: string;
  size: number;
  savedAtMs: number;
  phoneName: string;
  transferId: string;
  exists: boolean;
}

export interface ReceivingView {
  transferId: string;
  phoneName: string;
  filename: string;
  receivedChunks: number;
  totalChunks: number;
  updatedAtMs: number;
}

export interface Snapshot {
  companionId: string;
  displayName: string;
  folder: string;
  folderLabel: string;
  folderState: FolderState;
  status: Status;
  paused: boolean;
  onboarded: boolean;
  openAtLogin: boolean;
  phones: PhoneView[];
  recent: RecentView[];
  receiving: ReceivingView[];
  secretStore: 'keychain' | 'file';
  platform: string;
  version: string;
}

export interface QrSvg {
  size: number;
  path: string;
}

export interface PairingOffer {
  url: string;
  expiresAtMs: number;
  addresses: string[];
  qr?: QrSvg | null;
}

export type CoreEvent =
  | {
      type: 'pairingRotated';
      expiresAtMs: number;
      reason: 'paired' | 'failures' | 'expired' | 'refresh';
    }
  | { type: 'phonePaired'; phoneId: string; phoneName: string }
  | { type: 'phonesChanged' }
  | {
      type: 'transferProgress';
      phoneId: string;
      phoneName: string;
      transferId: string;
      filename: string;
      receivedChunks: number;
      totalChunks: number;
      bytesReceived: number;
      size: number;
    }
  | {
      type: 'fileSaved';
      phoneId: string;
      phoneName: string;
      transferId: string;
      name: string;
      path: string;
      folderLabel: string;
      size: number;
      savedAtMs: number;
    }
  | { type: 'transferFailed'; phoneName: string; filename: string; code: string; message: string }
  | { type: 'statusChanged' }
  | { type: 'error'; message: string };

export type TransferProgressEvent = Extract<CoreEvent, { type: 'transferProgress' }>;

export interface ProgressEntry {
  filename: string;
  phoneName: string;
  received: number;
  total: number;
}

/** Transfers in progress by transferId, in the order they were first seen. */
export type ProgressMap = ReadonlyMap<string, ProgressEntry>;

export interface Notice {
  kind: 'success' | 'error';
  text: string;
}
