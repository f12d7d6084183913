// The page on its own sample data, as in an ordinary browser, in both appearances.
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { closePage, openPage, screenshotDir, screenshotPath, useBrowser } from './harness';

const env = useBrowser();
beforeAll(() => console.log(`screenshots: ${screenshotDir}`));

const cssColor = (page: Page, selector: string, property: string) =>
  page
    .locator(selector)
    .first()
    .evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

describe('preview mode', () => {
  for (const scheme of ['light', 'dark'] as const) {
    it(`walks from onboarding through pairing to home (${scheme})`, async () => {
      const open = await openPage(env.browser, `${env.origin}/?demo=first-run`, {
        dark: scheme === 'dark',
      });
      const { page } = open;
      await expect
        .poll(() =>
          page.getByRole('heading', { name: 'Scans from your phone, saved here.' }).count(),
        )
        .toBe(1);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath(`onboarding-${scheme}`) });

      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByRole('heading', { name: 'Pair a phone' }).waitFor();
      const frame = page.getByRole('img', {
        name: 'Pairing code. Scan it with Ruskel on your phone.',
      });
      await expect.poll(() => frame.locator('svg').getAttribute('viewBox')).toBe('-2 -2 41 41');
      expect(await page.getByText(/^Expires in (2:00|1:5\d)$/).count()).toBe(1);
      // The code stays dark on white in both appearances.
      expect(await cssColor(page, '.qr-frame', 'background-color')).toBe('rgb(255, 255, 255)');
      await page.screenshot({ path: screenshotPath(`pairing-${scheme}`) });

      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.getByText('No phones yet. Pair a phone to start receiving scans.').waitFor();
      await page
        .getByText('Nothing received yet. Scans you send from your phone appear here.')
        .waitFor();
      await closePage(open);
    });

    it(`shows the full home screen (${scheme})`, async () => {
      const open = await openPage(env.browser, `${env.origin}/?demo=ready`, {
        dark: scheme === 'dark',
      });
      const { page } = open;
      await page.getByRole('progressbar').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath(`home-${scheme}`) });
      // The screen element scrolls, not the page: a taller window shows all of it.
      await page.setViewportSize({ width: 440, height: 1600 });
      await page.screenshot({ path: screenshotPath(`home-${scheme}-full`) });

      const background = scheme === 'dark' ? 'rgb(17, 24, 32)' : 'rgb(247, 245, 239)';
      const text = scheme === 'dark' ? 'rgb(247, 245, 239)' : 'rgb(27, 36, 48)';
      expect(await cssColor(page, 'body', 'background-color')).toBe(background);
      expect(await cssColor(page, 'body', 'color')).toBe(text);
      expect(await cssColor(page, '.card', 'background-color')).toBe(
        scheme === 'dark' ? 'rgb(27, 36, 48)' : 'rgb(255, 255, 255)',
      );
      await closePage(open);
    });
  }

  it('keeps the knob of an off switch apart from its track in both appearances', async () => {
    // WCAG contrast ratio of two computed rgb() colours.
    const contrast = (a: string, b: string) => {
      const luminance = (color: string) => {
        const [r, g, bl] = (color.match(/\d+/g) ?? []).slice(0, 3).map((c) => {
          const v = Number(c) / 255;
          return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    for (const scheme of ['light', 'dark'] as const) {
      const open = await openPage(env.browser, `${env.origin}/?demo=ready`, {
        dark: scheme === 'dark',
      });
      const { page } = open;
      const off = page.locator(".switch[aria-checked='false']").first();
      await off.waitFor();
      const [track, knob] = await off.evaluate((el) => [
        getComputedStyle(el).backgroundColor,
        getComputedStyle(el, '::after').backgroundColor,
      ]);
      if (scheme === 'dark') {
        expect(contrast(knob, track)).toBeGreaterThanOrEqual(3);
        await off.scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath('switch-off-dark') });
      } else {
        expect(knob).toBe('rgb(255, 255, 255)');
      }
      await closePage(open);
    }
  });

  it('recolours at once when the system appearance changes, and loads the fonts', async () => {
    const open = await openPage(env.browser, `${env.origin}/`);
    const { page } = open;
    await page.getByRole('button', { name: 'Pair a phone' }).waitFor();
    expect(await cssColor(page, '.btn-primary', 'background-color')).toBe('rgb(49, 87, 213)');
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await cssColor(page, '.btn-primary', 'background-color')).toBe('rgb(169, 187, 255)');
    expect(await cssColor(page, 'body', 'background-color')).toBe('rgb(17, 24, 32)');
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts]
        .filter((f) => f.status === 'loaded')
        .map((f) => `${f.family} ${f.weight}`);
    });
    expect(faces).toEqual(expect.arrayContaining(['Manrope 400', 'Manrope 500', 'Manrope 600']));
    await closePage(open);
  });

  it('opens the pairing screen from the view parameter, with a way back', async () => {
    const open = await openPage(env.browser, `${env.origin}/?view=pair`);
    const { page } = open;
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Pair a phone' }).waitFor();
    await closePage(open);
  });

  it('drops motion when reduced motion is asked for', async () => {
    const open = await openPage(env.browser, `${env.origin}/`);
    const { page } = open;
    const primary = page.getByRole('button', { name: 'Pair a phone' });
    await primary.waitFor();
    expect(await primary.evaluate((el) => getComputedStyle(el).transitionDuration)).toMatch(
      /^0s(, 0s)*$/,
    );
    await primary.hover();
    await page.mouse.down();
    expect(await primary.evaluate((el) => getComputedStyle(el).transform)).toBe('none');
    await page.mouse.up();
    await closePage(open);
  });
});
