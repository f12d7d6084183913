// A loopback server for dist/ under the window's content security policy, a headless Chromium
// and a scriptable stand-in for the desktop shell's bridge.
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';
import type { CoreEvent, PairingOffer, Snapshot } from '../../src/types';
import { testDistDir, webRoot } from './paths';

export const screenshotDir = join(webRoot, 'screenshots');

const IPC_ORIGIN = 'http://ipc.localhost';
export const CONTENT_SECURITY_POLICY = [
  `default-src 'self' ipc: ${IPC_ORIGIN}`,
  "img-src 'self' data:",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self'",
  `connect-src ipc: ${IPC_ORIGIN}`,
].join('; ');

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ttf': 'font/ttf',
};

export async function startServer(): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://localhost').pathname;
    if (path === '/favicon.ico') {
      // Chromium asks for it on its own; the window's web view does not.
      response.writeHead(204).end();
      return;
    }
    const file = normalize(join(testDistDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(testDistDir)) {
      response.writeHead(404).end();
      return;
    }
    let body: Buffer;
    try {
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = {
      'content-type': contentTypes[extname(file)] ?? 'application/octet-stream',
    };
    if (file.endsWith('.html')) headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
    response.writeHead(200, headers).end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return { server, origin: `http://127.0.0.1:${port}` };
}

/** One server and one browser for the tests of a file. */
export function useBrowser(): { origin: string; browser: Browser } {
  const env = {} as { origin: string; browser: Browser };
  let server: Server | undefined;
  beforeAll(async () => {
    ({ server, origin: env.origin } = await startServer());
    env.browser = await launchBrowser();
  });
  afterAll(async () => {
    await env.browser?.close();
    server?.close();
  });
  return env;
}

export function launchBrowser(): Promise<Browser> {
  // Playwright gives every launch a new empty profile directory.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export type Reply = { ok: unknown } | { err: unknown } | { hold: true };

export interface BridgeScript {
  /** The reply to every call of a command that has no queued reply left. */
  defaults?: Record<string, Reply>;
  /** Replies used once each, in order, before the default. */
  queued?: Record<string, Reply[]>;
}

type Listener = {
  event: string;
  handler: (e: { event: string; payload: unknown }) => void;
  active: boolean;
};

/** The test bridge's state in the page, as `window.__test`. */
interface TestBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  queued: Record<string, Reply[]>;
  defaults: Record<string, Reply>;
  held: { command: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[];
  listeners: Listener[];
  deliver(event: string, payload: unknown): void;
}
type TestWindow = Window & { __test: TestBridge };

// Runs in the page before its script: records calls, answers from scripted replies, and lets
// the test deliver events on the channels the page listens to.
function installTestBridge(script: BridgeScript) {
  const t: TestBridge = {
    calls: [],
    queued: script.queued ?? {},
    defaults: script.defaults ?? {},
    held: [],
    listeners: [],
    deliver(event: string, payload: unknown) {
      for (const l of t.listeners) if (l.active && l.event === event) l.handler({ event, payload });
    },
  };
  (window as unknown as TestWindow).__test = t;
  (window as unknown as { __RUSKEL__: unknown }).__RUSKEL__ = {
    invoke(command: string, args: Record<string, unknown>) {
      t.calls.push({ command, args });
      const reply = t.queued[command]?.shift() ?? t.defaults[command];
      if (!reply) return Promise.reject(`No reply scripted for ${command}.`);
      if ('hold' in reply)
        return new Promise((resolve, reject) => t.held.push({ command, resolve, reject }));
      if ('err' in reply) return Promise.reject(reply.err);
      return Promise.resolve(structuredClone(reply.ok));
    },
    listen(event: string, handler: Listener['handler']) {
      const entry = { event, handler, active: true };
      t.listeners.push(entry);
      return Promise.resolve(() => {
        entry.active = false;
      });
    },
  };
}

function watchPolicy() {
  const found: string[] = [];
  (window as unknown as { __violations: string[] }).__violations = found;
  document.addEventListener('securitypolicyviolation', (e) =>
    found.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
}

/** Where a page's stopped clock starts (with fakeClock). */
export const PAGE_TIME = Date.UTC(2026, 2, 10, 9, 0);

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  problems: string[];
}

export async function openPage(
  browser: Browser,
  url: string,
  options: { bridge?: BridgeScript; dark?: boolean; fakeClock?: boolean } = {},
): Promise<OpenPage> {
  const context = await browser.newContext({
    viewport: { width: 440, height: 640 },
    colorScheme: options.dark ? 'dark' : 'light',
    reducedMotion: 'reduce',
    locale: 'en-US',
    timezoneId: 'Europe/Berlin',
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(watchPolicy);
  if (options.fakeClock) {
    // Stopped: page time moves only when a test runs the clock. One call installs the clock
    // already paused at PAGE_TIME, so no real time passes between starting and stopping it.
    await page.clock.pauseAt(PAGE_TIME);
  }
  if (options.bridge) await page.addInitScript(installTestBridge, options.bridge);
  await page.goto(url);
  return { context, page, problems };
}

/** Fails on console errors and policy violations, then closes the context. */
export async function closePage(open: OpenPage): Promise<void> {
  const violations = await open.page.evaluate(
    () => (window as unknown as { __violations: string[] }).__violations,
  );
  await open.context.close();
  expect([...open.problems, ...violations.map((v) => `policy: ${v}`)]).toEqual([]);
}

export function screenshotPath(name: string): string {
  mkdirSync(screenshotDir, { recursive: true });
  return join(screenshotDir, `${name}.png`);
}

// --- Scripting the test bridge from the test --------------------------------------------

export function replyAlways(page: Page, command: string, reply: Reply) {
  return page.evaluate(
    ([c, r]) => {
      (window as unknown as TestWindow).__test.defaults[c] = r;
    },
    [command, reply] as const,
  );
}

export function replyOnce(page: Page, command: string, reply: Reply) {
  return page.evaluate(
    ([c, r]) => {
      const t = (window as unknown as TestWindow).__test;
      (t.queued[c] ??= []).push(r);
    },
    [command, reply] as const,
  );
}

/** Answers every held call of a command. */
export function release(page: Page, command: string, reply: { ok: unknown } | { err: unknown }) {
  return page.evaluate(
    ([c, r]) => {
      const t = (window as unknown as TestWindow).__test;
      const held = t.held.filter((h) => h.command === c);
      if (held.length === 0) throw new Error(`no held call of ${c}`);
      t.held = t.held.filter((h) => h.command !== c);
      for (const h of held) {
        if ('ok' in r) h.resolve(structuredClone(r.ok));
        else h.reject(r.err);
      }
    },
    [command, reply] as const,
  );
}

export function emit(page: Page, event: CoreEvent) {
  return page.evaluate(
    (e) => (window as unknown as TestWindow).__test.deliver('ruskel://event', e),
    event,
  );
}

export function navigate(page: Page, target: string) {
  return page.evaluate(
    (p) => (window as unknown as TestWindow).__test.deliver('ruskel://navigate', p),
    target,
  );
}

export function focusWindow(page: Page) {
  return page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

export function calls(page: Page, command: string): Promise<Record<string, unknown>[]> {
  return page.evaluate(
    (c) =>
      (window as unknown as TestWindow).__test.calls
        .filter((x) => x.command === c)
        .map((x) => x.args),
    command,
  );
}

// --- Sample data ----------------------------------------------------------------------------

export function makeSnapshot(overrides: Partial<Snapshot> = {}): Snapshot {
  return {
    companionId: '0b7e6c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b',
    displayName: 'Office Laptop',
    folder: '/home/sam/Documents/Ruskel',
    folderLabel: 'Documents/Ruskel',
    folderState: 'ok',
    status: 'ready',
    paused: false,
    onboarded: true,
    openAtLogin: false,
    phones: [
      {
        phoneId: 'phone-pixel-01',
        phoneName: 'Pixel',
        platform: 'android',
        pairedAtMs: 1,
        lastSeenAtMs: null,
      },
    ],
    recent: [
      {
        name: 'Invoice.pdf',
        path: '/home/sam/Documents/Ruskel/Invoice.pdf',
        size: 1536,
        savedAtMs: Date.now(),
        phoneName: 'Pixel',
        transferId: 'transfer-invoice',
        exists: true,
      },
    ],
    receiving: [],
    secretStore: 'file',
    platform: 'macos',
    version: '0.1.0',
    ...overrides,
  };
}

export function makeOffer(
  expiresAtMs: number,
  qr: PairingOffer['qr'] = { size: 21, path: 'M0 0h7v1h-7z' },
): PairingOffer {
  return { url: 'ruskel://pair?p=test', expiresAtMs, addresses: ['127.0.0.1:47821'], qr };
}
