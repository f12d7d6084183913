// Each command's failure shows its text unchanged, in the place that belongs to it.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Snapshot } from '../../src/types';
import {
  calls,
  closePage,
  emit,
  makeOffer,
  makeSnapshot,
  openPage,
  replyAlways,
  screenshotPath,
  useBrowser,
} from './harness';

const env = useBrowser();

const alertText = (page: Page) => page.getByRole('alert').textContent();

describe('home screen actions', () => {
  const cases: {
    command: string;
    error: string;
    snapshot?: Partial<Snapshot>;
    act: (page: Page) => Promise<void>;
  }[] = [
    {
      command: 'choose_folder',
      error: "That folder doesn't exist.",
      act: (page) => page.getByRole('button', { name: 'Change' }).click(),
    },
    {
      command: 'show_folder',
      error: "The folder couldn't be opened.",
      act: (page) => page.getByRole('button', { name: 'Show in Finder', exact: true }).click(),
    },
    {
      command: 'reveal_file',
      error: 'That file was moved or deleted.',
      act: (page) => page.getByRole('button', { name: 'Show in Finder: Invoice.pdf' }).click(),
    },
    {
      command: 'create_folder',
      error: "Ruskel couldn't create /home/sam/Documents/Ruskel. Choose another folder.",
      snapshot: { folderState: 'missing', status: 'folder_unavailable' },
      act: (page) => page.getByRole('button', { name: 'Create folder again' }).click(),
    },
    {
      command: 'remove_phone',
      error: 'The bridge refused the call.',
      act: async (page) => {
        await page.getByRole('button', { name: 'Remove Pixel' }).click();
        await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
      },
    },
    {
      command: 'set_paused',
      error: 'The bridge refused the call.',
      act: (page) => page.getByRole('switch', { name: 'Pause receiving' }).click(),
    },
    {
      command: 'set_open_at_login',
      error: "Ruskel couldn't change the login setting.",
      act: (page) => page.getByRole('switch', { name: 'Open at login' }).click(),
    },
  ];
  for (const c of cases) {
    it(`${c.command} shows its error in the action banner`, async () => {
      const open = await openPage(env.browser, `${env.origin}/`, {
        bridge: {
          defaults: {
            get_snapshot: { ok: makeSnapshot(c.snapshot) },
            [c.command]: { err: c.error },
          },
        },
      });
      const { page } = open;
      await page.getByRole('button', { name: 'Pair a phone' }).waitFor();
      await c.act(page);
      await expect.poll(() => alertText(page)).toBe(c.error);
      expect(await calls(page, c.command)).toHaveLength(1);
      expect(await page.getByRole('switch', { checked: true }).count()).toBe(0);
      await closePage(open);
    });
  }

  it('an action far down the page shows its error in view, announced', async () => {
    const recent = Array.from({ length: 12 }, (_, i) => ({
      ...makeSnapshot().recent[0],
      name: `Scan ${i + 1}.pdf`,
      transferId: `transfer-${i + 1}`,
    }));
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot({ recent }) },
          reveal_file: { err: 'That file was moved or deleted.' },
        },
      },
    });
    const { page } = open;
    const reveal = page.getByRole('button', { name: 'Show in Finder: Scan 12.pdf' });
    await reveal.scrollIntoViewIfNeeded();
    expect(await page.locator('.screen').evaluate((screen) => screen.scrollTop)).toBeGreaterThan(0);
    await reveal.click();
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toBe('That file was moved or deleted.');
    await page.screenshot({ path: screenshotPath('action-error-scrolled') });
    const box = await alert.boundingBox();
    const viewport = page.viewportSize();
    expect(
      box && viewport && box.y >= 0 && box.y + box.height <= viewport.height,
      JSON.stringify(box),
    ).toBe(true);
    await closePage(open);
  });

  it('a later successful action clears the banner and applies its snapshot', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot() },
          set_paused: { err: 'The bridge refused the call.' },
        },
      },
    });
    const { page } = open;
    const pause = page.getByRole('switch', { name: 'Pause receiving' });
    await pause.click();
    await expect.poll(() => alertText(page)).toBe('The bridge refused the call.');
    expect(await pause.getAttribute('aria-checked')).toBe('false');
    await replyAlways(page, 'set_paused', { ok: makeSnapshot({ paused: true, status: 'paused' }) });
    await pause.click();
    await expect.poll(() => pause.getAttribute('aria-checked')).toBe('true');
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await calls(page, 'set_paused')).toEqual([{ paused: true }, { paused: true }]);
    await closePage(open);
  });

  it('a failed rename shows under the field and keeps what was typed', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot() },
          set_display_name: { err: 'Enter a name for this computer.' },
        },
      },
    });
    const { page } = open;
    const field = page.getByRole('textbox', { name: 'Computer name' });
    await field.fill('');
    await field.press('Enter');
    const error = page.locator('#computer-name-error');
    await expect.poll(() => error.textContent()).toBe('Enter a name for this computer.');
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await field.getAttribute('aria-describedby')).toBe('computer-name-error');
    expect(await field.inputValue()).toBe('');
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await calls(page, 'set_display_name')).toEqual([{ name: '' }]);

    await replyAlways(page, 'set_display_name', { ok: makeSnapshot({ displayName: 'Den' }) });
    await field.fill('  Den  ');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => field.inputValue()).toBe('Den');
    expect(await error.count()).toBe(0);
    expect(await field.getAttribute('aria-describedby')).toBe('computer-name-help');
    expect((await calls(page, 'set_display_name')).at(-1)).toEqual({ name: '  Den  ' });
    await closePage(open);
  });
});

describe('pairing and onboarding failures', () => {
  it('a failed offer request shows in the pairing banner and leaves no code', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot({ onboarded: false }) },
          get_pairing: { err: 'The bridge refused the call.' },
        },
      },
    });
    const { page } = open;
    await page.getByRole('button', { name: 'Continue' }).click();
    await expect.poll(() => alertText(page)).toBe('The bridge refused the call.');
    expect(await page.getByText('Preparing a code…').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Copy pairing link' }).isDisabled()).toBe(true);
    expect(await page.locator('.qr-frame').getAttribute('class')).toBe('qr-frame expired');
    expect(await page.locator('.qr-frame svg').count()).toBe(0);
    await closePage(open);
  });

  it('a failed copy shows in the pairing banner', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot() },
          get_pairing: { ok: makeOffer(Date.now() + 120_000) },
          copy_pairing_link: { err: "The link couldn't be copied." },
        },
      },
    });
    const { page } = open;
    await page.getByRole('button', { name: 'Pair a phone' }).click();
    await page.getByRole('button', { name: 'Copy pairing link' }).click();
    await expect.poll(() => alertText(page)).toBe("The link couldn't be copied.");
    expect(await page.getByRole('button', { name: 'Copy pairing link' }).count()).toBe(1);
    await closePage(open);
  });

  it('a failed finish of onboarding shows on the pairing screen, which stays for another try', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: { ok: makeSnapshot({ onboarded: false }) },
          get_pairing: { ok: makeOffer(Date.now() + 120_000) },
          finish_onboarding: { err: 'The bridge refused the call.' },
        },
      },
    });
    const { page } = open;
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await expect.poll(() => alertText(page)).toBe('The bridge refused the call.');
    expect(await page.getByRole('heading', { name: 'Pair a phone' }).count()).toBe(1);

    // The same from "Done" once a phone has paired.
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await emit(page, { type: 'phonePaired', phoneId: 'phone-pixel-01', phoneName: 'Pixel' });
    await page.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => alertText(page)).toBe('The bridge refused the call.');
    expect(await calls(page, 'finish_onboarding')).toHaveLength(2);

    await replyAlways(page, 'finish_onboarding', { ok: makeSnapshot() });
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'Pair a phone' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    await closePage(open);
  });

  it('a failed folder choice shows in the onboarding banner; a cancelled one clears it', async () => {
    const open = await openPage(env.browser, `${env.origin}/`, {
      bridge: {
        defaults: {
          get_snapshot: {
            ok: makeSnapshot({
              onboarded: false,
              folderState: 'read_only',
              status: 'folder_unavailable',
            }),
          },
          choose_folder: { err: "Ruskel can't save files in that folder." },
        },
      },
    });
    const { page } = open;
    const continueButton = page.getByRole('button', { name: 'Continue' });
    await continueButton.waitFor();
    expect(await continueButton.isDisabled()).toBe(true);
    expect(await page.getByText('This folder is not available. Choose another one.').count()).toBe(
      1,
    );
    await page.getByRole('button', { name: 'Change' }).click();
    await expect.poll(() => alertText(page)).toBe("Ruskel can't save files in that folder.");

    await replyAlways(page, 'choose_folder', { ok: null });
    await page.getByRole('button', { name: 'Change' }).click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    expect(await continueButton.isDisabled()).toBe(true);

    await replyAlways(page, 'choose_folder', { ok: makeSnapshot({ onboarded: false }) });
    await page.getByRole('button', { name: 'Change' }).click();
    await expect.poll(() => continueButton.isDisabled()).toBe(false);
    expect(await page.getByText('This folder is not available. Choose another one.').count()).toBe(
      0,
    );
    await closePage(open);
  });
});
