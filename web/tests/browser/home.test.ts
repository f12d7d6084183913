// The home screen: status line, folder block, paired phones, recent files, name form and the removal
// dialog.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { PhoneView, RecentView, Snapshot } from '../../src/types';
import {
  calls,
  closePage,
  emit,
  makeSnapshot,
  openPage,
  release,
  replyAlways,
  screenshotPath,
  useBrowser,
} from './harness';

const env = useBrowser();

async function openHome(snapshot: Snapshot, defaults: Record<string, unknown> = {}) {
  const open = await openPage(env.browser, `${env.origin}/`, {
    bridge: { defaults: { get_snapshot: { ok: snapshot }, ...defaults } as never },
  });
  await open.page.getByRole('button', { name: 'Pair a phone' }).waitFor();
  return open;
}

const activeText = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? null);

describe('status and folder', () => {
  const cases: {
    name: string;
    snapshot: Partial<Snapshot>;
    box: string;
    text: string;
    buttons: string[];
  }[] = [
    {
      name: 'ready',
      snapshot: {},
      box: 'status status-ready',
      text: 'Ready. New scans are saved to Documents/Ruskel.',
      buttons: ['Change', 'Show in Finder'],
    },
    {
      name: 'paused',
      snapshot: { paused: true, status: 'paused' },
      box: 'status status-paused',
      text: 'Paused. New scans wait on your phone until you resume.',
      buttons: ['Change', 'Show in Finder'],
    },
    {
      name: 'missing',
      snapshot: { folderState: 'missing', status: 'folder_unavailable', paused: true },
      box: 'status status-error',
      text: 'Folder missing. Documents/Ruskel was moved or deleted. Phones wait until you choose a folder.',
      buttons: ['Change', 'Create folder again'],
    },
    {
      name: 'read only',
      snapshot: { folderState: 'read_only', status: 'folder_unavailable' },
      box: 'status status-error',
      text: "Folder unavailable. Ruskel can't save files in Documents/Ruskel. Phones wait until you choose a folder.",
      buttons: ['Change', 'Show in Finder (disabled)'],
    },
    {
      name: 'not a folder',
      snapshot: { folderState: 'not_a_folder', status: 'folder_unavailable' },
      box: 'status status-error',
      text: 'Folder unavailable. Documents/Ruskel is not a folder. Phones wait until you choose a folder.',
      buttons: ['Change', 'Show in Finder (disabled)'],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const open = await openHome(makeSnapshot(c.snapshot));
      const { page } = open;
      const status = page.locator('.status');
      expect(await status.getAttribute('class')).toBe(c.box);
      expect(await status.locator('p').textContent()).toBe(c.text);
      expect(await status.locator('.strong').textContent()).toBe(
        c.text.slice(0, c.text.indexOf('.') + 1),
      );
      const buttons = await page
        .locator('.row-wrap button')
        .evaluateAll((els) =>
          els.map(
            (el) => el.textContent + ((el as HTMLButtonElement).disabled ? ' (disabled)' : ''),
          ),
        );
      expect(buttons).toEqual(c.buttons);
      await closePage(open);
    });
  }
});

describe('lists', () => {
  it('shows the first 12 recent files, marking the ones that are gone', async () => {
    const now = Date.now();
    const recent: RecentView[] = Array.from({ length: 50 }, (_, i) => ({
      name: `Scan ${i + 1}.pdf`,
      path: `/home/sam/Documents/Ruskel/Scan ${i + 1}.pdf`,
      size: 2048,
      savedAtMs: now,
      phoneName: 'Pixel',
      transferId: `transfer-${String(i).padStart(4, '0')}`,
      exists: i !== 1,
    }));
    const open = await openHome(makeSnapshot({ recent }), { reveal_file: { ok: null } });
    const { page } = open;
    const items = page.getByRole('region', { name: 'Recent files' }).getByRole('listitem');
    expect(await items.count()).toBe(12);
    expect(await items.nth(11).locator('.strong').textContent()).toBe('Scan 12.pdf');
    expect(await items.nth(0).locator('.caption').textContent()).toMatch(
      /^\d{1,2}:\d{2} [AP]M · 2 KB$/,
    );
    expect(await items.nth(1).locator('.caption').textContent()).toMatch(/ · Moved or deleted$/);
    expect(
      await page.getByRole('button', { name: 'Show in Finder: Scan 2.pdf' }).isDisabled(),
    ).toBe(true);
    await page.getByRole('button', { name: 'Show in Finder: Scan 1.pdf' }).click();
    await expect.poll(() => calls(page, 'reveal_file')).toEqual([{ transferId: 'transfer-0000' }]);
    await closePage(open);
  });
});

describe('paired phones', () => {
  it('lists every phone the snapshot holds, each removed by its own id', async () => {
    // After a start with a locked keyring, a phone is listed with what pairings.json knows of it,
    // like any other.
    const now = Date.now();
    const phones: PhoneView[] = [
      {
        phoneId: 'phone-pixel-01',
        phoneName: 'Pixel',
        platform: 'android',
        pairedAtMs: 1,
        lastSeenAtMs: now,
      },
      {
        phoneId: 'phone-iphone-1',
        phoneName: 'iPhone',
        platform: 'ios',
        pairedAtMs: 2,
        lastSeenAtMs: null,
      },
    ];
    const open = await openHome(makeSnapshot({ phones }), { remove_phone: { hold: true } });
    const { page } = open;
    const items = page.getByRole('region', { name: 'Paired phones' }).getByRole('listitem');
    expect(await items.locator('.strong').allTextContents()).toEqual(['Pixel', 'iPhone']);
    expect(await items.locator('.caption').allTextContents()).toEqual([
      'Last seen just now',
      'Not seen yet',
    ]);

    await page.getByRole('button', { name: 'Remove iPhone' }).click();
    await page
      .getByRole('alertdialog', { name: 'Remove iPhone?' })
      .getByRole('button', { name: 'Remove' })
      .click();
    expect(await calls(page, 'remove_phone')).toEqual([{ phoneId: 'phone-iphone-1' }]);
    await release(page, 'remove_phone', { ok: makeSnapshot({ phones: phones.slice(0, 1) }) });
    await expect.poll(() => items.locator('.strong').allTextContents()).toEqual(['Pixel']);
    await closePage(open);
  });
});

describe('computer name', () => {
  it('offers Save only for a real change, sends what was typed, and follows new names', async () => {
    const open = await openHome(makeSnapshot(), { set_display_name: { hold: true } });
    const { page } = open;
    const field = page.getByRole('textbox', { name: 'Computer name' });
    const save = page.getByRole('button', { name: 'Save' });
    expect(await field.inputValue()).toBe('Office Laptop');
    expect(await field.getAttribute('maxlength')).toBe('63');

    await field.fill('  Office Laptop ');
    expect(await save.count()).toBe(0);
    await field.press('Enter');
    await expect
      .poll(() => calls(page, 'set_display_name'))
      .toEqual([{ name: '  Office Laptop ' }]);
    await release(page, 'set_display_name', { ok: makeSnapshot() });

    await field.fill('Attic');
    expect(await save.count()).toBe(1);

    // A name changed elsewhere replaces what is being typed.
    await replyAlways(page, 'get_snapshot', { ok: makeSnapshot({ displayName: 'Kitchen' }) });
    await emit(page, { type: 'statusChanged' });
    await expect.poll(() => field.inputValue()).toBe('Kitchen');
    expect(await save.count()).toBe(0);
    await closePage(open);
  });
});

describe('removal dialog', () => {
  it('opens on Cancel, closes on Escape, Cancel and the scrim without removing', async () => {
    const open = await openHome(makeSnapshot(), { remove_phone: { hold: true } });
    const { page } = open;
    const removeButton = page.getByRole('button', { name: 'Remove Pixel' });
    const dialog = page.getByRole('alertdialog', { name: 'Remove Pixel?' });

    await removeButton.click();
    await dialog.waitFor();
    expect(await dialog.getAttribute('aria-modal')).toBe('true');
    expect(await activeText(page)).toBe('Cancel');
    expect(
      await page.getByRole('alertdialog', { description: /It stops sending scans/ }).count(),
    ).toBe(1);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);

    await removeButton.click();
    await page.keyboard.press('Enter');
    expect(await dialog.count()).toBe(0);

    await removeButton.click();
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(0);
    await removeButton.click();
    await dialog.getByRole('heading').click();
    expect(await dialog.count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await calls(page, 'remove_phone')).toEqual([]);

    // Remove closes the dialog before the answer comes.
    await removeButton.click();
    await page.keyboard.press('Tab');
    expect(await activeText(page)).toBe('Remove');
    await page.keyboard.press('Enter');
    expect(await dialog.count()).toBe(0);
    expect(await calls(page, 'remove_phone')).toEqual([{ phoneId: 'phone-pixel-01' }]);
    await release(page, 'remove_phone', { ok: makeSnapshot({ phones: [] }) });
    await page.getByText('No phones yet. Pair a phone to start receiving scans.').waitFor();
    await closePage(open);
  });

  it('keeps the focus inside while open and gives it back to its opener when closed', async () => {
    const open = await openHome(makeSnapshot());
    const { page } = open;
    const removeButton = page.getByRole('button', { name: 'Remove Pixel' });
    const dialog = page.getByRole('alertdialog', { name: 'Remove Pixel?' });
    const focusedLabel = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        const where = active?.closest('[role="alertdialog"]') ? 'dialog' : 'page';
        return `${where}: ${active?.getAttribute('aria-label') ?? active?.textContent ?? ''}`;
      });

    for (const close of ['Escape', 'Cancel']) {
      await removeButton.click();
      await dialog.waitFor();
      if (close === 'Escape') await page.screenshot({ path: screenshotPath('remove-dialog') });
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        expect(await focusedLabel(), `after ${key}`).toMatch(/^dialog: (Cancel|Remove)$/);
      }
      if (close === 'Escape') await page.keyboard.press('Escape');
      else await dialog.getByRole('button', { name: 'Cancel' }).click();
      await expect.poll(() => dialog.count()).toBe(0);
      expect(await focusedLabel(), `closed by ${close}`).toBe('page: Remove Pixel');
    }
    expect(await calls(page, 'remove_phone')).toEqual([]);
    await closePage(open);
  });
});
