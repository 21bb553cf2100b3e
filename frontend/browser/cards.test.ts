// Cards in Chromium: previews, enabling rules, classes, the tick box, raw text, the
// name input, the full-page view, the field list and Clear.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { A4, A4_LANDSCAPE, LETTER, makePdf } from './pdfmaker';
import { byteArray, openPage, startBrowser, stopBrowser } from './support';

beforeAll(startBrowser);
afterAll(stopBrowser);

async function headerButtons(page: Page) {
  return page.$$eval('.hdr-right button', (buttons) =>
    buttons.map((b) => [b.textContent, (b as HTMLButtonElement).disabled]),
  );
}

async function counters(page: Page) {
  return page.$$eval('.stat', (tiles) =>
    tiles.map((t) => [t.querySelector('.stat-label')?.textContent, Number(t.querySelector('.stat-n')?.textContent)]),
  );
}

/** Leaves the overlay with "Continue with Local →". */
async function goLocal(page: Page) {
  await page.getByRole('button', { name: 'Continue with Local →' }).click();
  await page.locator('.startup-overlay').waitFor({ state: 'detached' });
}

describe('cards', () => {
  const files: Record<string, number[]> = {
    '/scans/a4.pdf': byteArray(makePdf([{ ...A4, text: 'PURCHASE ORDER 4711' }])),
    '/scans/landscape.pdf': byteArray(makePdf([A4_LANDSCAPE])),
    'C:\\scans\\a-very-long-name-of-a-purchase-order-file-that-does-not-fit.pdf': byteArray(makePdf([LETTER])),
  };

  async function threeCards() {
    const s = await openPage({
      answers: {
        pick_files: () => Object.keys(files),
        read_file: ({ path }) => files[path as string],
      },
    });
    await goLocal(s.page);
    await s.page.getByRole('button', { name: '📂 Browse Files' }).click();
    await expect.poll(() => s.page.locator('.card canvas').count()).toBe(3);
    return s;
  }

  const update = (page: Page, id: number, changes: Record<string, unknown>) =>
    page.evaluate(([i, c]) => velcorTest.actions.updateRecord(i, c), [id, changes] as const);

  it('Browse Files lists a card per file with its preview; the header and counters follow the records', async () => {
    const s = await threeCards();
    try {
      const page = s.page;
      expect(await page.locator('.card .preview-wrap canvas').evaluateAll((cs) =>
        cs.map((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height]),
      )).toEqual([
        [300, 424],
        [300, 212],
        [300, 388],
      ]);
      expect(await page.locator('.orig-name').evaluateAll((ns) => ns.map((n) => [n.textContent, n.getAttribute('title')]))).toEqual([
        ['a4.pdf', 'a4.pdf'],
        ['landscape.pdf', 'landscape.pdf'],
        ['a-very-long-name-of-a-purchase-order-file-that-does-not-fit.pdf', 'a-very-long-name-of-a-purchase-order-file-that-does-not-fit.pdf'],
      ]);
      expect(await page.locator('.empty-state').count()).toBe(0);
      expect((await headerButtons(page)).map(([, d]) => d)).toEqual([false, false, false, true]);

      const card1 = page.locator('.card').nth(0);
      expect(await card1.locator('.field-row').evaluateAll((rows) =>
        rows.map((r) => [r.querySelector('.field-key')?.textContent, r.querySelector('.field-val')?.textContent, r.querySelector('.field-val')?.className]),
      )).toEqual([
        ['ORDER', 'Not found', 'field-val miss'],
        ['TO', 'Not found', 'field-val miss'],
      ]);
      const cardButtons = (i: number) =>
        page.locator('.card').nth(i).locator('.card-actions button').evaluateAll((bs) =>
          bs.map((b) => [b.textContent, (b as HTMLButtonElement).disabled]),
        );
      expect(await cardButtons(0)).toEqual([
        ['🔍 Extract', false],
        ['✨ Enhance', true],
        ['✏ Rename', true],
      ]);
      expect(await card1.locator('.fname-input').getAttribute('placeholder')).toBe('Run Extract to generate filename…');
      expect(await card1.locator('.raw-toggle').count()).toBe(0);

      await update(page, 1, {
        processed: true,
        fields: { ORDER: '4711', TO: '' },
        rawText: 'ORDER 4711 '.repeat(80),
        suggestedName: '4711.pdf',
      });
      expect(await card1.getAttribute('class')).toBe('card processed');
      expect(await cardButtons(0)).toEqual([
        ['🔍 Extract', false],
        ['✨ Enhance', false],
        ['✏ Rename', false],
      ]);
      expect(await card1.locator('.field-val').allTextContents()).toEqual(['4711', 'Not found']);
      expect(await card1.locator('.field-val').evaluateAll((vs) => vs.map((v) => v.className))).toEqual(['field-val ok', 'field-val miss']);
      expect(await card1.locator('.fname-input').inputValue()).toBe('4711.pdf');
      expect((await headerButtons(page)).map(([, d]) => d)).toEqual([false, false, false, false]);

      await update(page, 2, { extracting: true, enhancing: true, renaming: true, processed: true, rawText: 'x' });
      const card2 = page.locator('.card').nth(1);
      expect(await card2.locator('.card-overlay').textContent()).toBe('Extracting OCR...');
      expect(await cardButtons(1)).toEqual([
        ['⏳...', true],
        ['⏳...', true],
        ['⏳...', true],
      ]);
      await update(page, 3, { processed: true, isRemote: true });
      expect(await page.locator('.card').nth(2).locator('.card-badge').textContent()).toBe('🌐 Remote');
      expect((await headerButtons(page)).map(([, d]) => d)).toEqual([false, false, true, false]);
      expect(await counters(page)).toEqual([
        ['Total', 3],
        ['Processed', 3],
        ['Renamed', 0],
        ['Selected', 0],
      ]);
      await update(page, 2, { extracting: false, enhancing: false, renaming: false });
      await s.screenshot('main-three-cards');
    } finally {
      await s.close();
    }
  });

  it('the tick box selects without opening the full page; the raw text box and the name input stay as they are', async () => {
    const s = await threeCards();
    try {
      const page = s.page;
      const card1 = page.locator('.card').nth(0);
      await update(page, 1, { rawText: 'y'.repeat(801) });
      await card1.locator('.raw-toggle').click();
      expect(await card1.locator('.raw-box').textContent()).toBe(`${'y'.repeat(800)}…`);

      await card1.locator('.select-cb').click();
      expect(await card1.getAttribute('class')).toBe('card selected');
      expect(await page.locator('.fullpage-overlay').count()).toBe(0);
      expect((await counters(page))[3]).toEqual(['Selected', 1]);
      // The record changed; its card was updated in place.
      expect(await card1.locator('.raw-box').count()).toBe(1);
      await update(page, 1, { processed: true, rawText: 'z'.repeat(800) });
      expect(await card1.locator('.raw-box').textContent()).toBe('z'.repeat(800));
      expect(await card1.getAttribute('class')).toBe('card processed selected');

      const input = card1.locator('.fname-input');
      await input.click();
      await page.keyboard.type('PO-1');
      expect(await input.evaluate((e) => document.activeElement === e)).toBe(true);
      expect(await page.evaluate(() => velcorTest.state.fileRecords.value[0].suggestedName)).toBe('PO-1');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      expect(await page.evaluate(() => velcorTest.state.fileRecords.value[0].suggestedName)).toBe('');
      expect(await input.evaluate((e) => document.activeElement === e)).toBe(true);

      await card1.locator('.select-cb').click();
      expect((await counters(page))[3]).toEqual(['Selected', 0]);
    } finally {
      await s.close();
    }
  });

  it('the full-page view renders page 1 once at 1.7 and closes on a click', async () => {
    const s = await threeCards();
    try {
      const page = s.page;
      await page.evaluate(() => {
        const doc = velcorTest.state.fileRecords.value[0].pdfDoc as unknown as { getPage: (n: number) => unknown; pageCalls?: number };
        const getPage = doc.getPage.bind(doc);
        doc.pageCalls = 0;
        doc.getPage = (n: number) => {
          doc.pageCalls = (doc.pageCalls ?? 0) + 1;
          return getPage(n);
        };
      });
      const overlay = page.locator('.fullpage-overlay');
      for (let round = 0; round < 2; round++) {
        await page.locator('.card').nth(0).locator('.preview-wrap').click({ position: { x: 150, y: 60 } });
        await overlay.waitFor();
        expect(await overlay.locator('canvas').evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height])).toEqual([1011, 1431]);
        expect(await overlay.textContent()).toBe('Click anywhere to close');
        if (round === 0) await s.screenshot('full-page');
        await overlay.click();
        await overlay.waitFor({ state: 'detached' });
      }
      expect(await page.evaluate(() => (velcorTest.state.fileRecords.value[0].pdfDoc as unknown as { pageCalls: number }).pageCalls)).toBe(1);
    } finally {
      await s.close();
    }
  });

  it('a card whose file is read anew draws the new page in its full-page view', async () => {
    const s = await threeCards();
    try {
      const page = s.page;
      const overlay = page.locator('.fullpage-overlay');
      const viewSize = async () => {
        await page.locator('.card').nth(0).locator('.preview-wrap').click({ position: { x: 150, y: 60 } });
        await overlay.waitFor();
        const size = await overlay.locator('canvas').evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height]);
        await overlay.click();
        await overlay.waitFor({ state: 'detached' });
        return size;
      };
      expect(await viewSize()).toEqual([1011, 1431]);
      const landscape = byteArray(makePdf([A4_LANDSCAPE]));
      await page.evaluate(async (bytes) => {
        const id = velcorTest.state.fileRecords.value[0].id;
        await velcorTest.actions.replaceFile(id, new Uint8Array(bytes));
      }, landscape);
      expect(await viewSize()).toEqual([1431, 1011]);
    } finally {
      await s.close();
    }
  });

  it('a full-page drawing under way when the file is read anew neither opens nor keeps the old page', async () => {
    const s = await threeCards();
    try {
      const page = s.page;
      // The old document's page is held back; its drawing's end is marked.
      await page.evaluate(() => {
        const w = window as unknown as { release: () => void; drawn: boolean };
        const held = new Promise<void>((resolve) => (w.release = resolve));
        w.drawn = false;
        type Page = { cleanup: () => unknown };
        const doc = velcorTest.state.fileRecords.value[0].pdfDoc as unknown as { getPage: (n: number) => Promise<Page> };
        const getPage = doc.getPage.bind(doc);
        doc.getPage = async (n: number) => {
          const p = await getPage(n);
          await held;
          const cleanup = p.cleanup.bind(p);
          p.cleanup = () => {
            w.drawn = true;
            return cleanup();
          };
          return p;
        };
      });
      await page.locator('.card').nth(0).locator('.preview-wrap').click({ position: { x: 150, y: 60 } });
      const landscape = byteArray(makePdf([A4_LANDSCAPE]));
      await page.evaluate(async (bytes) => {
        const id = velcorTest.state.fileRecords.value[0].id;
        await velcorTest.actions.replaceFile(id, new Uint8Array(bytes));
        (window as unknown as { release: () => void }).release();
      }, landscape);
      await expect.poll(() => page.evaluate(() => (window as unknown as { drawn: boolean }).drawn)).toBe(true);
      const overlay = page.locator('.fullpage-overlay');
      expect(await overlay.count()).toBe(0);
      await page.locator('.card').nth(0).locator('.preview-wrap').click({ position: { x: 150, y: 60 } });
      await overlay.waitFor();
      expect(await overlay.locator('canvas').evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height])).toEqual([1431, 1011]);
    } finally {
      await s.close();
    }
  });

  it('fields: add trims and upper-cases, refuses a listed name, every card follows; × removes by position', async () => {
    const s = await threeCards();
    try {
      const page = s.page;
      const input = page.getByPlaceholder('e.g. FROM, REF…');
      expect(await input.getAttribute('maxlength')).toBe('30');
      await input.fill(' ref ');
      await input.press('Enter');
      expect(await page.locator('.tag').allTextContents()).toEqual(['ORDER×', 'TO×', 'REF×']);
      expect(await input.inputValue()).toBe('');
      expect(await page.locator('.card').nth(2).locator('.field-key').allTextContents()).toEqual(['ORDER', 'TO', 'REF']);

      await input.fill('order');
      await page.getByRole('button', { name: '+ Add' }).click();
      expect(await input.inputValue()).toBe('order');
      await input.fill('   ');
      await input.press('Enter');
      expect(await page.locator('.tag').count()).toBe(3);

      await page.locator('.tag', { hasText: 'TO' }).getByRole('button').click();
      await page.locator('.tag', { hasText: 'REF' }).getByRole('button').click();
      expect(await page.locator('.tag').allTextContents()).toEqual(['ORDER×']);
      expect(await page.locator('.card').nth(0).locator('.field-key').allTextContents()).toEqual(['ORDER']);
    } finally {
      await s.close();
    }
  });

  it('Clear empties the grid, shows its toast and the empty state', async () => {
    const s = await threeCards();
    try {
      await s.page.getByRole('button', { name: '🗑 Clear' }).click();
      expect(await s.page.locator('.card').count()).toBe(0);
      expect(await s.page.locator('.toast').textContent()).toBe('ℹ️🗑 Cleared all files');
      await s.page.locator('.empty-state').waitFor();
      expect((await headerButtons(s.page))[0]).toEqual(['🗑 Clear', true]);
    } finally {
      await s.close();
    }
  });
});

