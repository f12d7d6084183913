// The page's only road to the native side: the commands and the event channels.
import { createPreviewBackend } from './preview';
import type { CoreEvent, PairingOffer, Snapshot } from './types';

interface RuskelBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(
    event: string,
    handler: (e: { event: string; payload: unknown }) => void,
  ): Promise<() => void>;
}

declare global {
  interface Window {
    __RUSKEL__?: RuskelBridge;
  }
}

// Read once, when the script starts: without the shell's bridge the page runs on sample data.
const bridge: RuskelBridge | undefined = window.__RUSKEL__;
export const previewMode = bridge === undefined;
const preview = previewMode ? createPreviewBackend(window.location.search, Date.now()) : undefined;

function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (bridge) return bridge.invoke(command, args) as Promise<T>;
  return preview!.invoke(command, args) as Promise<T>;
}

export const api = {
  snapshot: () => invoke<Snapshot>('get_snapshot'),
  pairing: (refresh = false) => invoke<PairingOffer>('get_pairing', { refresh }),
  chooseFolder: () => invoke<Snapshot | null>('choose_folder'),
  createFolder: () => invoke<Snapshot>('create_folder'),
  showFolder: () => invoke<null>('show_folder'),
  revealFile: (transferId: string) => invoke<null>('reveal_file', { transferId }),
  removePhone: (phoneId: string) => invoke<Snapshot>('remove_phone', { phoneId }),
  setPaused: (paused: boolean) => invoke<Snapshot>('set_paused', { paused }),
  setOpenAtLogin: (enabled: boolean) => invoke<Snapshot>('set_open_at_login', { enabled }),
  setDisplayName: (name: string) => invoke<Snapshot>('set_display_name', { name }),
  finishOnboarding: () => invoke<Snapshot>('finish_onboarding'),
  copyPairingLink: () => invoke<null>('copy_pairing_link'),
};

function subscribe(channel: string, handler: (payload: unknown) => void): () => void {
  let cancelled = false;
  let unlisten: (() => void) | undefined;
  bridge!
    .listen(channel, (e) => handler(e.payload))
    .then(
      (fn) => {
        // An unsubscribe that came before the registration finished is honoured now.
        if (cancelled) fn();
        else unlisten = fn;
      },
      () => {
        // A failed registration leaves the page to its interval and focus refreshes.
      },
    );
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = undefined;
  };
}

// In preview mode nothing is ever delivered; the set only mirrors a real subscription's lifetime.
const previewEventHandlers = new Set<(event: CoreEvent) => void>();

export function onCoreEvent(handler: (event: CoreEvent) => void): () => void {
  if (!bridge) {
    previewEventHandlers.add(handler);
    return () => previewEventHandlers.delete(handler);
  }
  return subscribe('ruskel://event', (payload) => handler(payload as CoreEvent));
}

export function onNavigate(handler: (target: string) => void): () => void {
  if (!bridge) return () => {};
  return subscribe('ruskel://navigate', (payload) => {
    if (typeof payload === 'string') handler(payload);
  });
}

export function errorText(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  // Error objects may come from another script world, so the shape counts, not the prototype.
  if (typeof rejection === 'object' && rejection !== null && 'message' in rejection) {
    const { message } = rejection as { message: unknown };
    if (typeof message === 'string') return message;
  }
  return 'Something went wrong.';
}
