// The pairing screen: one offer request at a time, countdown, renewal, copying and pairing.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import {
  calls,
  closePage,
  emit,
  makeOffer,
  makeSnapshot,
  openPage,
  PAGE_TIME,
  release,
  replyAlways,
  useBrowser,
} from './harness';

const env = useBrowser();

const pageNow = (page: Page) => page.evaluate(() => Date.now());
const caption = (page: Page) => page.locator('p[aria-live="polite"]').textContent();
const frameClass = (page: Page) => page.locator('.qr-frame').getAttribute('class');

async function openPairing(defaults: Record<string, unknown>, snapshot = makeSnapshot()) {
  const open = await openPage(env.browser, `${env.origin}/`, {
    fakeClock: true,
    bridge: { defaults: { get_snapshot: { ok: snapshot }, ...defaults } as never },
  });
  await open.page
    .getByRole('button', { name: snapshot.onboarded ? 'Pair a phone' : 'Continue' })
    .click();
  await open.page.getByRole('heading', { name: 'Pair a phone' }).waitFor();
  return open;
}

describe('pairing screen', () => {
  it('asks for one offer at a time, counts down and renews an expired code', async () => {
    const open = await openPairing({ get_pairing: { hold: true } });
    const { page } = open;
    expect(await caption(page)).toBe('Preparing a code…');
    expect(await frameClass(page)).toBe('qr-frame expired');
    expect(await page.getByRole('button', { name: 'Copy pairing link' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Refresh' }).click();
    expect(await calls(page, 'get_pairing')).toEqual([{ refresh: false }]);

    await release(page, 'get_pairing', { ok: makeOffer((await pageNow(page)) + 120_000) });
    await expect.poll(() => caption(page)).toBe('Expires in 2:00');
    expect(await frameClass(page)).toBe('qr-frame');
    expect(await page.locator('.qr-frame svg').getAttribute('viewBox')).toBe('-2 -2 25 25');
    expect(await page.locator('.qr-frame svg path').getAttribute('d')).toBe('M0 0h7v1h-7z');

    await page.clock.runFor(61_000);
    expect(await caption(page)).toMatch(/^Expires in (0:59|1:00)$/);

    // At zero one renewal goes out; later ticks and Refresh are dropped while it is pending.
    await page.clock.runFor(60_000);
    await expect.poll(() => caption(page)).toBe('Getting a new code…');
    expect(await frameClass(page)).toBe('qr-frame expired');
    await page.clock.runFor(3_000);
    await page.getByRole('button', { name: 'Refresh' }).click();
    expect(await calls(page, 'get_pairing')).toEqual([{ refresh: false }, { refresh: false }]);

    await release(page, 'get_pairing', { ok: makeOffer((await pageNow(page)) + 120_000) });
    await expect.poll(() => caption(page)).toBe('Expires in 2:00');

    await replyAlways(page, 'get_pairing', { ok: makeOffer((await pageNow(page)) + 120_000) });
    await emit(page, { type: 'pairingRotated', expiresAtMs: 0, reason: 'expired' });
    await expect.poll(async () => (await calls(page, 'get_pairing')).length).toBe(3);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect
      .poll(() => calls(page, 'get_pairing'))
      .toEqual([{ refresh: false }, { refresh: false }, { refresh: false }, { refresh: true }]);
    await closePage(open);
  });

  it('shows the copy confirmation for 2 s after the first of two quick copies', async () => {
    const open = await openPairing({
      get_pairing: { ok: makeOffer(PAGE_TIME + 3_600_000) },
      copy_pairing_link: { ok: null },
    });
    const { page } = open;
    await page.getByRole('button', { name: 'Copy pairing link' }).click();
    await page.getByRole('button', { name: 'Link copied' }).waitFor();
    await page.clock.runFor(1_500);
    await page.getByRole('button', { name: 'Link copied' }).click();
    await expect.poll(() => calls(page, 'copy_pairing_link')).toHaveLength(2);
    await page.clock.runFor(600);
    await expect
      .poll(() => page.getByRole('button', { name: 'Copy pairing link' }).count())
      .toBe(1);
    await closePage(open);
  });

  it('leaves the frame empty for an offer without a code, the rest working', async () => {
    const open = await openPairing({ get_pairing: { ok: makeOffer(PAGE_TIME + 3_600_000, null) } });
    const { page } = open;
    await expect.poll(() => caption(page)).toBe('Expires in 2:00');
    expect(await page.locator('.qr-frame svg').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Copy pairing link' }).isDisabled()).toBe(false);
    await closePage(open);
  });

  it('confirms a pairing, focuses Done and stops renewing; in onboarding Done finishes it', async () => {
    const open = await openPairing(
      {
        get_pairing: { ok: makeOffer(PAGE_TIME + 120_000) },
        finish_onboarding: { ok: makeSnapshot() },
      },
      makeSnapshot({ onboarded: false }),
    );
    const { page } = open;
    await page.getByRole('button', { name: 'Skip for now' }).waitFor();
    await emit(page, { type: 'phonePaired', phoneId: 'phone-pixel-09', phoneName: 'Pixel 9' });
    await page.getByRole('heading', { name: 'Paired with Pixel 9' }).waitFor();
    expect(await page.getByText('New scans are saved to Documents/Ruskel.').count()).toBe(1);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Done');

    const asked = (await calls(page, 'get_pairing')).length;
    await page.clock.runFor(130_000);
    expect(await calls(page, 'get_pairing')).toHaveLength(asked);
    await emit(page, { type: 'pairingRotated', expiresAtMs: 0, reason: 'paired' });
    await expect.poll(async () => (await calls(page, 'get_pairing')).length).toBe(asked + 1);

    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Pair a phone' }).waitFor();
    expect(await calls(page, 'finish_onboarding')).toHaveLength(1);
    await closePage(open);
  });
});
