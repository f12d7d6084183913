// Rules for the transfers-in-progress map kept by App.
import type { ProgressEntry, ProgressMap, ReceivingView, TransferProgressEvent } from './types';

/** An existing entry keeps its place; a new one goes last. */
export function withProgress(map: ProgressMap, event: TransferProgressEvent): ProgressMap {
  const next = new Map(map);
  next.set(event.transferId, {
    filename: event.filename,
    phoneName: event.phoneName,
    received: event.receivedChunks,
    total: event.totalChunks,
  });
  return next;
}

export function withoutTransfer(map: ProgressMap, transferId: string): ProgressMap {
  if (!map.has(transferId)) return map;
  const next = new Map(map);
  next.delete(transferId);
  return next;
}

/** A failure names only the file, so every transfer of that file name goes. */
export function withoutFilename(map: ProgressMap, filename: string): ProgressMap {
  return new Map([...map].filter(([, entry]) => entry.filename !== filename));
}

/**
 * Keeps the entries the snapshot still lists, with their own values (events are fresher than
 * snapshots), then adds the listed transfers that have no entry yet; everything else goes.
 */
export function reconcileWithSnapshot(
  map: ProgressMap,
  receiving: readonly ReceivingView[],
): ProgressMap {
  const listed = new Set(receiving.map((transfer) => transfer.transferId));
  const next = new Map<string, ProgressEntry>(
    [...map].filter(([transferId]) => listed.has(transferId)),
  );
  for (const transfer of receiving) {
    if (next.has(transfer.transferId)) continue;
    next.set(transfer.transferId, {
      filename: transfer.filename,
      phoneName: transfer.phoneName,
      received: transfer.receivedChunks,
      total: transfer.totalChunks,
    });
  }
  return next;
}
