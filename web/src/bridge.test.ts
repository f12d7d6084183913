import { afterEach, describe, expect, it, vi } from 'vitest';

// The bridge is looked up when the module loads, so each test loads it afresh.
async function loadWithBridge(bridge: unknown) {
  vi.resetModules();
  window.__RUSKEL__ = bridge as Window['__RUSKEL__'];
  return import('./bridge');
}

afterEach(() => {
  delete window.__RUSKEL__;
});

function deferredListen() {
  const unlisten = vi.fn();
  let finish: () => void = () => {};
  const handlers: ((e: { event: string; payload: unknown }) => void)[] = [];
  const listen = vi.fn(
    (_event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      handlers.push(handler);
      return new Promise<() => void>((resolve) => {
        finish = () => resolve(unlisten);
      });
    },
  );
  return { listen, unlisten, handlers, finish: () => finish() };
}

describe('subscriptions', () => {
  it('unlistens once registration completes when unsubscribed before it', async () => {
    const fake = deferredListen();
    const { onCoreEvent } = await loadWithBridge({ invoke: vi.fn(), listen: fake.listen });
    const stop = onCoreEvent(() => {});
    stop();
    expect(fake.unlisten).not.toHaveBeenCalled();
    fake.finish();
    await vi.waitFor(() => expect(fake.unlisten).toHaveBeenCalledTimes(1));
  });

  it('unlistens at once after registration, and hands payloads to the handler', async () => {
    const fake = deferredListen();
    const { onNavigate } = await loadWithBridge({ invoke: vi.fn(), listen: fake.listen });
    const seen: string[] = [];
    const stop = onNavigate((target) => seen.push(target));
    expect(fake.listen).toHaveBeenCalledWith('ruskel://navigate', expect.any(Function));
    fake.finish();
    await Promise.resolve();
    await Promise.resolve();
    fake.handlers[0]({ event: 'ruskel://navigate', payload: 'pair' });
    expect(seen).toEqual(['pair']);
    stop();
    expect(fake.unlisten).toHaveBeenCalledTimes(1);
  });

  it('swallows a failed registration', async () => {
    const listen = vi.fn(() => Promise.reject(new Error('refused')));
    const { onCoreEvent } = await loadWithBridge({ invoke: vi.fn(), listen });
    const stop = onCoreEvent(() => {});
    await Promise.resolve();
    expect(() => stop()).not.toThrow();
  });
});

describe('api', () => {
  it('sends each command with its argument keys', async () => {
    const invoke = vi.fn(() => Promise.resolve(null));
    const { api } = await loadWithBridge({ invoke, listen: vi.fn() });
    await api.pairing();
    await api.pairing(true);
    await api.setDisplayName('  Den ');
    await api.revealFile('transfer-0001');
    await api.finishOnboarding();
    expect(invoke.mock.calls).toEqual([
      ['get_pairing', { refresh: false }],
      ['get_pairing', { refresh: true }],
      ['set_display_name', { name: '  Den ' }],
      ['reveal_file', { transferId: 'transfer-0001' }],
      ['finish_onboarding', {}],
    ]);
  });

  it('passes a rejection through unchanged', async () => {
    const invoke = vi.fn(() => Promise.reject("The folder couldn't be opened."));
    const { api } = await loadWithBridge({ invoke, listen: vi.fn() });
    await expect(api.showFolder()).rejects.toBe("The folder couldn't be opened.");
  });
});

describe('errorText', () => {
  it('turns any rejection into a sentence', async () => {
    const { errorText } = await loadWithBridge(undefined);
    const cases: { rejection: unknown; want: string }[] = [
      { rejection: "That isn't a folder.", want: "That isn't a folder." },
      { rejection: '', want: '' },
      { rejection: new Error('IPC closed.'), want: 'IPC closed.' },
      { rejection: { message: 'From another world.' }, want: 'From another world.' },
      { rejection: { message: 42 }, want: 'Something went wrong.' },
      { rejection: 42, want: 'Something went wrong.' },
      { rejection: null, want: 'Something went wrong.' },
      { rejection: undefined, want: 'Something went wrong.' },
    ];
    for (const c of cases) expect(errorText(c.rejection), String(c.rejection)).toBe(c.want);
  });
});
