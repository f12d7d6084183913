import { describe, expect, it } from 'vitest';
import { reconcileWithSnapshot, withoutFilename, withoutTransfer, withProgress } from './progress';
import type { ProgressMap, ReceivingView, TransferProgressEvent } from './types';

function progressEvent(
  transferId: string,
  filename: string,
  received: number,
  total = 5,
): TransferProgressEvent {
  return {
    type: 'transferProgress',
    phoneId: 'phone-0001',
    phoneName: 'Pixel',
    transferId,
    filename,
    receivedChunks: received,
    totalChunks: total,
    bytesReceived: received * 100,
    size: total * 100,
  };
}

function receiving(
  transferId: string,
  filename: string,
  received: number,
  total = 5,
): ReceivingView {
  return {
    transferId,
    phoneName: 'Pixel',
    filename,
    receivedChunks: received,
    totalChunks: total,
    updatedAtMs: 1,
  };
}

const entries = (map: ProgressMap) =>
  [...map].map(([id, e]) => `${id}:${e.filename}:${e.received}/${e.total}`);

describe('progress map', () => {
  it('updates an entry in place and appends new ones', () => {
    let map: ProgressMap = new Map();
    map = withProgress(map, progressEvent('t-a', 'A.pdf', 1));
    map = withProgress(map, progressEvent('t-b', 'B.pdf', 1));
    map = withProgress(map, progressEvent('t-a', 'A.pdf', 3));
    expect(entries(map)).toEqual(['t-a:A.pdf:3/5', 't-b:B.pdf:1/5']);
  });

  it('drops every entry with a failed file name, and only those', () => {
    let map: ProgressMap = new Map();
    map = withProgress(map, progressEvent('t-a', 'Scan.pdf', 1));
    map = withProgress(map, progressEvent('t-b', 'Other.pdf', 1));
    map = withProgress(map, progressEvent('t-c', 'Scan.pdf', 2));
    expect(entries(withoutFilename(map, 'Scan.pdf'))).toEqual(['t-b:Other.pdf:1/5']);
  });

  it('drops a saved transfer by id and ignores unknown ids', () => {
    let map: ProgressMap = new Map();
    map = withProgress(map, progressEvent('t-a', 'A.pdf', 1));
    map = withProgress(map, progressEvent('t-b', 'A.pdf', 1));
    expect(entries(withoutTransfer(map, 't-a'))).toEqual(['t-b:A.pdf:1/5']);
    expect(withoutTransfer(map, 't-zzz')).toBe(map);
  });

  it('keeps listed entries with their own values, adds new ones after them, drops the rest', () => {
    let map: ProgressMap = new Map();
    map = withProgress(map, progressEvent('t-gone', 'Gone.pdf', 4));
    map = withProgress(map, progressEvent('t-b', 'B.pdf', 4));
    map = withProgress(map, progressEvent('t-a', 'A.pdf', 3));
    const next = reconcileWithSnapshot(map, [
      receiving('t-new2', 'New2.pdf', 0, 2),
      receiving('t-a', 'A.pdf', 1),
      receiving('t-new1', 'New1.pdf', 1, 3),
      receiving('t-b', 'B.pdf', 2),
    ]);
    expect(entries(next)).toEqual([
      't-b:B.pdf:4/5',
      't-a:A.pdf:3/5',
      't-new2:New2.pdf:0/2',
      't-new1:New1.pdf:1/3',
    ]);
  });

  it('empties the map when the snapshot lists nothing', () => {
    const map = withProgress(new Map(), progressEvent('t-a', 'A.pdf', 1));
    expect(reconcileWithSnapshot(map, []).size).toBe(0);
  });
});
