// How core events, navigation and snapshot fetches change the screen, through a scripted bridge.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { CoreEvent, ReceivingView } from '../../src/types';
import {
  calls,
  closePage,
  emit,
  focusWindow,
  makeOffer,
  makeSnapshot,
  navigate,
  openPage,
  release,
  replyAlways,
  replyOnce,
  useBrowser,
} from './harness';

const env = useBrowser();

const progress = (
  transferId: string,
  filename: string,
  received: number,
  total: number,
): CoreEvent => ({
  type: 'transferProgress',
  phoneId: 'phone-pixel-01',
  phoneName: 'Pixel',
  transferId,
  filename,
  receivedChunks: received,
  totalChunks: total,
  bytesReceived: received * 1000,
  size: total * 1000,
});

const receiving = (
  transferId: string,
  filename: string,
  received: number,
  total: number,
): ReceivingView => ({
  transferId,
  phoneName: 'Pixel',
  filename,
  receivedChunks: received,
  totalChunks: total,
  updatedAtMs: Date.now(),
});

const fetches = async (page: Page) => (await calls(page, 'get_snapshot')).length;

/** How many snapshot fetches an action caused. */
async function refetchesDuring(page: Page, action: () => Promise<unknown>): Promise<number> {
  const before = await fetches(page);
  await action();
  return (await fetches(page)) - before;
}

/** The cards' progress bars as "label now/max". */
const bars = (page: Page) =>
  page
    .getByRole('progressbar')
    .evaluateAll((els) =>
      els.map(
        (el) =>
          `${el.getAttribute('aria-label')} ${el.getAttribute('aria-valuenow')}/${el.getAttribute('aria-valuemax')}`,
      ),
    );

describe('core events', () => {
  it('follow transfers, set notices and refresh only after the refreshing events', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: { defaults: { get_snapshot: { ok: makeSnapshot() } } },
    });
    const { page } = open;
    await page.getByText('Ready.').waitFor();

    const progressed = await refetchesDuring(page, async () => {
      await emit(page, progress('t-scan-0001', 'Scan.pdf', 1, 4));
      await emit(page, progress('t-scan-0001', 'Scan.pdf', 2, 4));
    });
    expect(progressed).toBe(0);
    await expect.poll(() => bars(page)).toEqual(['Receiving Scan.pdf 2/4']);
    expect(await page.getByRole('progressbar').locator('div').getAttribute('style')).toContain(
      'width: 50%',
    );
    await expect
      .poll(() => page.locator('.card p').textContent())
      .toBe('Receiving Scan.pdf from Pixel');

    const saved = refetchesDuring(page, () =>
      emit(page, {
        type: 'fileSaved',
        phoneId: 'phone-pixel-01',
        phoneName: 'Pixel',
        transferId: 't-scan-0001',
        name: 'Scan.pdf',
        path: '/home/sam/Documents/Ruskel/Scan.pdf',
        folderLabel: 'Documents/Ruskel',
        size: 4000,
        savedAtMs: Date.now(),
      }),
    );
    expect(await saved).toBe(1);
    await expect.poll(() => bars(page)).toEqual([]);
    await page
      .getByRole('status')
      .filter({ hasText: 'Saved Scan.pdf to Documents/Ruskel.' })
      .waitFor();

    // A failure names only the file: both transfers of that name go.
    await emit(page, progress('t-dup-00001', 'Dup.pdf', 1, 3));
    await emit(page, progress('t-keep-0001', 'Keep.pdf', 1, 3));
    await emit(page, progress('t-dup-00002', 'Dup.pdf', 2, 3));
    const failed = refetchesDuring(page, () =>
      emit(page, {
        type: 'transferFailed',
        phoneName: 'Pixel',
        filename: 'Dup.pdf',
        code: 'checksum_mismatch',
        message: "The file didn't arrive intact.",
      }),
    );
    expect(await failed).toBe(0);
    await expect.poll(() => bars(page)).toEqual(['Receiving Keep.pdf 1/3']);
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toBe("Couldn't save Dup.pdf. The file didn't arrive intact.");
    expect(await page.getByText('Saved Scan.pdf').count()).toBe(0);

    const quiet = await refetchesDuring(page, async () => {
      await emit(page, {
        type: 'pairingRotated',
        expiresAtMs: Date.now() + 120_000,
        reason: 'paired',
      });
      await emit(page, { type: 'error', message: "The phone's keys couldn't be stored." });
    });
    expect(quiet).toBe(0);
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toBe("The phone's keys couldn't be stored.");

    // A refreshing event brings the next snapshot, which no longer lists Keep.pdf.
    await replyAlways(page, 'get_snapshot', {
      ok: makeSnapshot({ paused: true, status: 'paused' }),
    });
    const refreshing = await refetchesDuring(page, async () => {
      await emit(page, { type: 'statusChanged' });
      await emit(page, { type: 'phonesChanged' });
      await emit(page, { type: 'phonePaired', phoneId: 'phone-other-01', phoneName: 'Other' });
    });
    expect(refreshing).toBe(3);
    await page.getByText('Paused.').waitFor();
    await expect.poll(() => bars(page)).toEqual([]);

    await page.getByRole('alert').getByRole('button', { name: 'Dismiss' }).click();
    expect(await page.getByRole('alert').count()).toBe(0);
    await closePage(open);
  });

  it('keeps progress from before the first snapshot only for transfers it lists', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: { defaults: { get_snapshot: { hold: true } } },
    });
    const { page } = open;
    await page.getByText('Starting…').waitFor();
    await emit(page, progress('t-early-001', 'Early.pdf', 1, 2));
    await emit(page, progress('t-late-0001', 'Late.pdf', 5, 10));
    await release(page, 'get_snapshot', {
      ok: makeSnapshot({
        receiving: [
          receiving('t-new-00001', 'New.pdf', 0, 0),
          receiving('t-late-0001', 'Late.pdf', 3, 10),
        ],
      }),
    });
    // Event values win over the snapshot's older counts; new transfers come after.
    await expect
      .poll(() => bars(page))
      .toEqual(['Receiving Late.pdf 5/10', 'Receiving New.pdf 0/0']);
    expect(
      await page.getByRole('progressbar').nth(1).locator('div').getAttribute('style'),
    ).toContain('width: 0%');
    await closePage(open);
  });

  it('opens the pairing screen on navigation once onboarding is done', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot({ onboarded: false }) },
          get_pairing: { ok: makeOffer(Date.now() + 120_000) },
        },
      },
    });
    const { page } = open;
    await page.getByRole('button', { name: 'Continue' }).waitFor();
    await navigate(page, 'elsewhere');
    await navigate(page, 'pair');
    expect(await page.getByRole('heading', { name: 'Pair a phone' }).count()).toBe(0);

    await replyAlways(page, 'get_snapshot', { ok: makeSnapshot() });
    await focusWindow(page);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Pair a phone' }).waitFor();
    await closePage(open);
  });
});

describe('snapshot fetches', () => {
  // Busy only while nothing but "Starting…" can show: the shell shows its window once the page is
  // no longer busy.
  const firstFetches: { name: string; reply: { ok: unknown } | { err: unknown }; shows: string }[] =
    [
      { name: 'a snapshot', reply: { ok: makeSnapshot({ onboarded: false }) }, shows: 'Continue' },
      {
        name: 'a failure',
        reply: { err: 'The engine is not running.' },
        shows: "Ruskel couldn't start: The engine is not running.",
      },
    ];
  for (const c of firstFetches) {
    it(`mark the screen busy until the first fetch brings ${c.name}`, async () => {
      const open = await openPage(env.browser, `${env.origin}/`, {
        bridge: { defaults: { get_snapshot: { hold: true } } },
      });
      const { page } = open;
      await page.getByText('Starting…').waitFor();
      expect(await page.locator('main').getAttribute('aria-busy')).toBe('true');
      await release(page, 'get_snapshot', c.reply);
      await page.getByText(c.shows).first().waitFor();
      expect(await page.locator('main').getAttribute('aria-busy')).toBe('false');
      expect(await page.getByText('Starting…').count()).toBe(0);
      await closePage(open);
    });
  }

  it('show a failed start until a later fetch succeeds, and stay quiet after that', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      fakeClock: true,
      bridge: {
        defaults: { get_snapshot: { err: 'The engine is not running.' } },
      },
    });
    const { page } = open;
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toBe("Ruskel couldn't start: The engine is not running.");
    expect(await page.getByRole('alert').getByRole('button').count()).toBe(0);

    // The 15 s interval retries.
    await replyAlways(page, 'get_snapshot', { ok: makeSnapshot() });
    const failed = await fetches(page);
    await page.clock.runFor(15_000);
    await page.getByText('Ready.').waitFor();
    expect(await fetches(page)).toBe(failed + 1);

    await replyOnce(page, 'get_snapshot', { err: 'Busy.' });
    await focusWindow(page);
    expect(await fetches(page)).toBe(failed + 2);
    await page.clock.runFor(1_000);
    expect(await page.getByText('Ready.').count()).toBe(1);
    expect(await page.getByRole('alert').count()).toBe(0);
    await closePage(open);
  });
});
