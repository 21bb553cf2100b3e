// The views in Chromium: splash, start-up overlay and SSH form, header, toast,
// watch row and layout.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { A4, makePdf } from './pdfmaker';
import { byteArray, openPage, startBrowser, stopBrowser, type Session } from './support';

beforeAll(startBrowser);
afterAll(stopBrowser);

const NBSP_DOT = ' \u00a0·\u00a0 ';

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

/** A promise with its resolve function, for a command the test answers later. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

describe('start', () => {
  it('the splash fades 4400 ms after its mount and gives way to the overlay 600 ms later', async () => {
    const s = await openPage({ mount: 'root', clock: true });
    try {
      const page = s.page;
      const splash = page.locator('.splash');
      await splash.waitFor();
      expect(await splash.locator('.splash-title').textContent()).toBe('VelcorPDF');
      expect(await splash.locator('.splash-sub').textContent()).toBe('Welcome to VelcorPDF');
      expect(await splash.locator('img.splash-icon').getAttribute('alt')).toBe('VelcorPDF');
      expect(await page.locator('.startup-overlay').count()).toBe(0);

      // The page notes on its (fake) clock when the splash starts to fade: the
      // clock runs each timer at its time, and the note is taken right after it.
      await page.evaluate(() => {
        const marks: { fade?: number } = {};
        (window as unknown as { splashMarks: typeof marks }).splashMarks = marks;
        new MutationObserver(() => {
          if (document.querySelector('.splash.splash-fade')) marks.fade ??= Date.now();
        }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });
      });
      const fadeAt = () => page.evaluate(() => (window as unknown as { splashMarks: { fade?: number } }).splashMarks.fade);
      const now = () => page.evaluate(() => Date.now());
      // The fake clock stands still at 1000; the mount step runs on the first frame.
      await page.clock.runFor(40);
      await page.clock.runFor(4400 - 40 - 20);
      expect(await splash.getAttribute('class')).toBe('splash');
      expect(await fadeAt()).toBeUndefined();
      await page.clock.runFor(60);
      expect(await splash.getAttribute('class')).toBe('splash splash-fade');
      const fade = (await fadeAt())!;
      expect(fade).toBeGreaterThan(1000 + 4400 - 20);
      expect(fade).toBeLessThanOrEqual(1000 + 4440);
      expect(s.calls).toEqual([]);

      await page.clock.runFor(fade + 599 - (await now()));
      expect(await page.locator('.splash').count()).toBe(1);
      await page.clock.runFor(1);
      await page.locator('.startup-overlay').waitFor();
      expect(await page.locator('.splash').count()).toBe(0);
      await page.clock.runFor(50);
      await expect.poll(() => s.calls).toEqual([['get_machine_info', {}]]);
    } finally {
      await s.close();
    }
  });

  it('main screen at the start: disabled batch buttons, zero counters, the empty state', async () => {
    const s = await openPage();
    try {
      await expect.poll(() => s.page.locator('.device-info').textContent()).toBe(`testbox${NBSP_DOT}192.168.1.20`);
      await s.screenshot('overlay-local');
      await goLocal(s.page);
      expect(await headerButtons(s.page)).toEqual([
        ['🗑 Clear', true],
        ['📂 Browse Files', false],
        ['🔍 Extract All', true],
        ['✏ Rename All', true],
      ]);
      expect(await counters(s.page)).toEqual([
        ['Total', 0],
        ['Processed', 0],
        ['Renamed', 0],
        ['Selected', 0],
      ]);
      expect(await s.page.locator('.empty-state h3').textContent()).toBe('All done — no files loaded');
      expect(await s.page.locator('.empty-state p').textContent()).toBe('Browse or watch a folder to load PDF files');
      expect(await s.page.locator('.mode-badge').getAttribute('class')).toBe('mode-badge mode-local');
      expect(await s.page.locator('.mode-badge').textContent()).toBe('💻 Local');
      expect(await s.page.locator('.tag').allTextContents()).toEqual(['ORDER×', 'TO×']);
      expect(await s.page.locator('.watch-status').textContent()).toBe('Not watching');
      expect(await s.page.locator('.remote-browser').count()).toBe(0);
      await s.screenshot('main-empty');
    } finally {
      await s.close();
    }
  });

  it('each build of the overlay asks for the machine facts anew; the line shows "N/A" without addresses', async () => {
    const s = await openPage();
    try {
      const page = s.page;
      const cases: [string, () => unknown, string][] = [
        ['no address', () => ({ hostname: 'lonely', ips: [] }), `lonely${NBSP_DOT}N/A`],
        ['two addresses', () => ({ hostname: 'multi', ips: ['10.0.0.1', '10.0.0.2'] }), `multi${NBSP_DOT}10.0.0.1, 10.0.0.2`],
        ['no answer', () => {
          throw 'boom';
        }, `${NBSP_DOT}N/A`],
        ['an answer without members', () => ({}), `${NBSP_DOT}N/A`],
      ];
      await goLocal(page);
      for (const [what, answer, line] of cases) {
        s.answers.get_machine_info = answer;
        await page.getByRole('button', { name: '⚙ Switch Source' }).click();
        await expect.poll(() => page.locator('.device-info').textContent(), { message: what }).toBe(line);
        await goLocal(page);
      }
      expect(s.calls.filter(([c]) => c === 'get_machine_info')).toHaveLength(cases.length + 1);
    } finally {
      await s.close();
    }
  });

  it('a "watch-new-file" event reaches the subscription made at mount', async () => {
    const s = await openPage();
    try {
      await expect.poll(() => s.subscriptions).toEqual(['watch-new-file']);
      const logged = s.page.waitForEvent('console', (m) => m.text().startsWith('[listen] watch-new-file event payload:'));
      await s.emit('watch-new-file', '/in/new.pdf');
      expect((await logged).text()).toContain('/in/new.pdf');
    } finally {
      await s.close();
    }
  });
});

describe('files the grid waits for', () => {
  it('a dump of watched files shows the first three slow reads by name and counts the others on one card', async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    // The native side has not answered any of the reads yet (a slow disk).
    const s = await openPage({
      answers: {
        read_file: async () => {
          await held;
          throw 'gone';
        },
      },
    });
    try {
      await goLocal(s.page);
      await expect.poll(() => s.subscriptions).toEqual(['watch-new-file']);
      for (let n = 1; n <= 6; n++) await s.emit('watch-new-file', `/in/dump-${n}.pdf`);
      await expect
        .poll(() => s.page.locator('.reading-card').allTextContents())
        .toEqual(['still reading dump-1.pdf …', 'still reading dump-2.pdf …', 'still reading dump-3.pdf …', 'still reading 3 more files …']);
      // One settled read per file, each asked of the native side once.
      expect(s.calls.filter(([c]) => c === 'read_file').map(([, a]) => [a.path, a.settle])).toEqual(
        [1, 2, 3, 4, 5, 6].map((n) => [`/in/dump-${n}.pdf`, 'watch']),
      );
    } finally {
      release();
      await s.close();
    }
  });
});

describe('start-up overlay and SSH', () => {
  async function openRemoteForm(s: Session) {
    await s.page.getByRole('button', { name: /Remote Machine/ }).click();
    await s.page.locator('.ssh-form').waitFor();
  }

  it('the remote form: placeholders, port 22, the port read as a leading integer, the failure alert', async () => {
    const s = await openPage({ answers: { ssh_connect: () => { throw 'Connect failed: timeout'; } } });
    try {
      await openRemoteForm(s);
      const form = s.page.locator('.ssh-form');
      expect(await form.locator('input').evaluateAll((inputs) =>
        inputs.map((i) => [(i as HTMLInputElement).placeholder, (i as HTMLInputElement).type, (i as HTMLInputElement).value]),
      )).toEqual([
        ['Host / IP address', 'text', ''],
        ['Port', 'text', '22'],
        ['Username', 'text', ''],
        ['Password', 'password', ''],
      ]);
      expect(await s.page.locator('.src-btn.active').textContent()).toBe('🌐 Remote MachineVia SSH');
      await s.screenshot('overlay-remote');

      await form.getByPlaceholder('Host / IP address').fill(' 10.0.0.9 ');
      await form.getByPlaceholder('Username').fill('scan');
      await form.getByPlaceholder('Password').fill('pw 1');
      const alerts: string[] = [];
      s.page.on('dialog', (d) => {
        alerts.push(d.message());
        void d.dismiss();
      });
      const cases = [[' 2222', 2222], ['22abc', 22], ['0x16', 22], ['abc', null], ['', null]] as const;
      for (const [round, [text, port]] of cases.entries()) {
        await form.getByPlaceholder('Port').fill(text);
        await form.getByRole('button', { name: '🔌 Connect via SSH' }).click();
        await expect.poll(() => alerts.length).toBe(round + 1);
        expect(s.calls.filter(([c]) => c === 'ssh_connect').at(-1)).toEqual([
          'ssh_connect',
          { host: ' 10.0.0.9 ', port, username: 'scan', password: 'pw 1' },
        ]);
      }
      expect(new Set(alerts)).toEqual(new Set(['SSH Connection failed: Connection error — check host/credentials']));
      // The overlay stays with its texts, also after choosing local and remote again.
      await s.page.getByRole('button', { name: /Local Machine/ }).click();
      expect(await s.page.locator('.ssh-form').count()).toBe(0);
      await openRemoteForm(s);
      expect(await form.getByPlaceholder('Host / IP address').inputValue()).toBe(' 10.0.0.9 ');
    } finally {
      await s.close();
    }
  });

  it('a failure answer with an error text shows that text', async () => {
    const s = await openPage({ answers: { ssh_connect: () => ({ ok: false, error: 'Password required' }) } });
    try {
      await openRemoteForm(s);
      // Dismissed in the handler: an alert left open while the click is still
      // settling keeps the click from ever finishing.
      const alert = new Promise<string>((resolve) =>
        s.page.once('dialog', (dialog) => {
          resolve(dialog.message());
          void dialog.dismiss();
        }),
      );
      await s.page.getByRole('button', { name: '🔌 Connect via SSH' }).click();
      expect(await alert).toBe('SSH Connection failed: Password required');
    } finally {
      await s.close();
    }
  });

  it('connecting: one call at a time, local stays usable; success switches to remote, local ends it', async () => {
    const connect = deferred<unknown>();
    const s = await openPage({
      answers: { ssh_connect: () => connect.promise, ssh_disconnect: () => ({ ok: true }) },
    });
    try {
      await openRemoteForm(s);
      await s.page.getByPlaceholder('Host / IP address').fill('files.example');
      await s.page.getByRole('button', { name: '🔌 Connect via SSH' }).click();
      const button = s.page.locator('.startup-btn-primary');
      await expect.poll(() => button.textContent()).toBe('Connecting...');
      expect(await button.isDisabled()).toBe(true);
      expect(await s.page.getByRole('button', { name: 'Continue with Local →' }).isEnabled()).toBe(true);

      connect.resolve({ hostname: 'files.example', ok: true });
      await s.page.locator('.startup-overlay').waitFor({ state: 'detached' });
      expect(await s.page.locator('.mode-badge').textContent()).toBe('🌐 files.example');
      expect(await s.page.locator('.mode-badge').getAttribute('class')).toBe('mode-badge mode-remote');

      // The remote browser's markup (its flows come later).
      const browser = s.page.locator('.remote-browser');
      expect(await browser.locator('h3').textContent()).toBe('🌐 Remote File Browser');
      expect(await browser.locator('input').getAttribute('placeholder')).toBe('/home/user/pdfs');
      expect(await browser.locator('input').inputValue()).toBe('/');
      expect(await browser.locator('button').allTextContents()).toEqual(['Browse', '👁 Watch']);
      expect(await browser.locator('.remote-file-list').textContent()).toBe('No PDF files found');

      await s.page.getByRole('button', { name: '⚙ Switch Source' }).click();
      await s.page.locator('.startup-overlay').waitFor();
      expect(await s.page.locator('.src-btn.active').textContent()).toBe('💻 Local MachineThis computer');
      expect(await s.page.locator('.ssh-form').count()).toBe(0);
      await goLocal(s.page);
      expect(s.calls.filter(([c]) => c === 'ssh_disconnect')).toEqual([['ssh_disconnect', {}]]);
      expect(await s.page.locator('.mode-badge').textContent()).toBe('💻 Local');
      expect(await s.page.locator('.remote-browser').count()).toBe(0);
    } finally {
      await s.close();
    }
  });

  it('a connection that succeeds after "Continue with Local →" still switches to remote', async () => {
    const connect = deferred<unknown>();
    const s = await openPage({ answers: { ssh_connect: () => connect.promise } });
    try {
      await openRemoteForm(s);
      await s.page.getByPlaceholder('Host / IP address').fill('late.host');
      await s.page.getByRole('button', { name: '🔌 Connect via SSH' }).click();
      await goLocal(s.page);
      expect(await s.page.locator('.mode-badge').textContent()).toBe('💻 Local');
      connect.resolve({ ok: true, hostname: 'late.host' });
      await expect.poll(() => s.page.locator('.mode-badge').textContent()).toBe('🌐 late.host');
      expect(s.calls.map(([c]) => c)).not.toContain('ssh_disconnect');
    } finally {
      await s.close();
    }
  });
});

describe('toast and settings', () => {
  it('a new toast replaces text and icon in place while the bar runs on; it goes after 3700 ms', async () => {
    // The page's timers run on the fake clock; the bar's animation runs on the
    // browser's own clock, so its time only ever grows while it is the same one.
    const s = await openPage({ clock: true });
    try {
      const { page } = s;
      await page.clock.runFor(100);
      await goLocal(page);
      await page.evaluate(() => velcorTest.actions.showToast('first', 'warn'));
      const toast = page.locator('.toast');
      expect(await toast.textContent()).toBe('⚠️first');
      const barTime = () => toast.evaluate((t) => Number(t.querySelector('.toast-bar')?.getAnimations()[0]?.currentTime));
      await expect.poll(barTime).toBeGreaterThan(100);
      const before = await toast.evaluate((t) => {
        t.setAttribute('data-first', '1');
        return Number(t.querySelector('.toast-bar')?.getAnimations()[0]?.currentTime);
      });
      await page.clock.runFor(400);
      await page.evaluate(() => velcorTest.actions.showToast('second', 'something'));
      expect(await toast.textContent()).toBe('ℹ️second');
      const after = await toast.evaluate((t) => [
        t.getAttribute('data-first'),
        Number(t.querySelector('.toast-bar')?.getAnimations()[0]?.currentTime),
      ]);
      expect(after[0]).toBe('1');
      expect(after[1]).toBeGreaterThanOrEqual(before);
      // The first toast's timer ends it: 3700 ms after the first call.
      await page.clock.runFor(3700 - 400 - 1);
      expect(await toast.textContent()).toBe('ℹ️second');
      await page.clock.runFor(1);
      await toast.waitFor({ state: 'detached' });
    } finally {
      await s.close();
    }
  });

  it('watch row follows the watch state', async () => {
    const s = await openPage();
    try {
      await goLocal(s.page);
      await s.page.evaluate(() => {
        velcorTest.state.watching.value = true;
        velcorTest.state.watchFolder.value = '/home/scan/inbox';
      });
      expect(await s.page.locator('.watch-status').textContent()).toBe('Watching inbox');
      expect(await s.page.locator('.watch-dot').getAttribute('class')).toBe('watch-dot active');
      expect(await s.page.locator('.watch-row button').textContent()).toBe('⏹ Stop');
      expect(await s.page.locator('.watch-row button').getAttribute('class')).toBe('btn btn-sm btn-watch-stop');
      await s.page.evaluate(() => {
        velcorTest.state.watchFolder.value = '/';
      });
      expect(await s.page.locator('.watch-status').textContent()).toBe('Watching folder');
    } finally {
      await s.close();
    }
  });
});

describe('a page loaded again after its process was lost', () => {
  it('goes straight to the cards with its message over them and the watch shown, until the message is closed', async () => {
    const s = await openPage({
      mount: 'root',
      query: 'lost=memory&losses=1&watch=%2Fhome%2Fscan%2Finbox&file=a.pdf&file=b.pdf&more=2',
    });
    try {
      const page = s.page;
      const banner = page.getByRole('alert');
      await banner.waitFor();
      expect(await page.locator('.splash').count()).toBe(0);
      expect(await page.locator('.startup-overlay').count()).toBe(0);
      expect(await banner.locator('.page-lost-title').textContent()).toBe('The window ran out of memory and was loaded again');
      expect(await banner.locator('p').allTextContents()).toEqual([
        'Its list of files was lost: a.pdf, b.pdf and 2 more. Load them again to go on.',
        'Still watching “inbox”: new files there are handled as before.',
        'Your files are safe: a Rename under way either finished or never started.',
      ]);
      expect(await page.locator('.watch-status').textContent()).toBe('Watching inbox');
      expect(await page.locator('.watch-row button').textContent()).toBe('⏹ Stop');
      // The address keeps what is not the loss's; a reload would be an ordinary one.
      expect(new URL(page.url()).search).toBe('?mount=root');
      // The message lies over the header and stays until closed.
      const box = await banner.boundingBox();
      expect(box!.y).toBeLessThan(40);
      await s.screenshot('page-lost');
      await banner.getByRole('button', { name: 'OK' }).click();
      await banner.waitFor({ state: 'detached' });
      expect(await page.locator('.watch-row button').textContent()).toBe('⏹ Stop');
      // Nothing was asked of the native side about the watch: it goes on as it was.
      expect(s.calls.map(([cmd]) => cmd).filter((cmd) => cmd.startsWith('watch_'))).toEqual([]);
    } finally {
      await s.close();
    }
  });
});

describe('layout', () => {
  it('at most 920 wide: two counter columns and the source buttons one above the other', async () => {
    const s = await openPage({ width: 920 });
    try {
      await s.page.locator('.src-btns').waitFor();
      const columns = (selector: string) =>
        s.page.locator(selector).evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
      for (const [width, statColumns, sourceColumns] of [
        [920, 2, 1],
        [921, 4, 2],
        [800, 2, 1],
      ]) {
        await s.page.setViewportSize({ width, height: 860 });
        expect([width, await columns('.stats'), await columns('.src-btns')]).toEqual([width, statColumns, sourceColumns]);
      }
    } finally {
      await s.close();
    }
  });

  it('long names and values are cut with an ellipsis inside the card', async () => {
    const s = await openPage({
      answers: {
        pick_files: () => ['/x/' + 'n'.repeat(120) + '.pdf'],
        read_file: () => byteArray(makePdf([A4])),
      },
    });
    try {
      await goLocal(s.page);
      await s.page.getByRole('button', { name: '📂 Browse Files' }).click();
      await s.page.locator('.card').waitFor();
      await s.page.evaluate(() => velcorTest.actions.updateRecord(1, { fields: { ORDER: 'V'.repeat(200) } }));
      const cut = await s.page.locator('.card').evaluate((card) => {
        const name = card.querySelector('.orig-name-text') as HTMLElement;
        const value = card.querySelector('.field-val') as HTMLElement;
        const row = card.querySelector('.field-row') as HTMLElement;
        return {
          nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
          valueCut: value.scrollWidth > value.clientWidth && getComputedStyle(value).textOverflow === 'ellipsis',
          valueShare: value.getBoundingClientRect().width / row.getBoundingClientRect().width,
        };
      });
      expect(cut.nameCut).toBe(true);
      expect(cut.valueCut).toBe(true);
      expect(cut.valueShare).toBeLessThanOrEqual(0.651);
    } finally {
      await s.close();
    }
  });
});
