/**
 * Shared helper of the view tests: Debian's Chromium driven by playwright-core
 * on the test page (browser/page.html: the real views and stylesheet, built
 * and served once per run by browser/global-setup.ts), and a fake native side
 * (the window's transport, answered from the test).
 */
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';
import type * as Actions from '../src/model/actions';
import type * as State from '../src/model/state';

export const SCREENSHOT_DIR =
  process.env.VELCOR_SCREENSHOT_DIR ?? fileURLToPath(new URL('../../build/screenshots/browser', import.meta.url));

/** The model, as the test page exposes it. */
export interface TestHooks {
  actions: typeof Actions;
  state: typeof State;
}
declare global {
  var velcorTest: TestHooks;
}

/** A fake command: its value is the answer; a throw rejects with the thrown text. */
export type FakeCommand = (args: Record<string, unknown>) => unknown;
export type FakeAnswers = Record<string, FakeCommand>;

export interface Session {
  page: Page;
  /** Every command the page sent, in order (event plumbing left out). */
  calls: [string, Record<string, unknown>][];
  answers: FakeAnswers;
  /** The events the page subscribed to, in order. */
  subscriptions: string[];
  /** Sends a native event to the page's subscribers. */
  emit(event: string, payload: unknown): Promise<void>;
  screenshot(name: string): Promise<string>;
  close(): Promise<void>;
}

let browser: Browser | null = null;
let baseUrl = '';

/**
 * Connects this test file to the run's browser (browser/global-setup.ts
 * built and serves the test pages and started it).
 */
export async function connectBrowser(): Promise<{ browser: Browser; baseUrl: string }> {
  baseUrl = inject('viewsBaseUrl');
  browser = await chromium.connect(inject('viewsBrowserEndpoint'));
  return { browser, baseUrl };
}

/** As connectBrowser, with the file's page for openPage made ready (its cost is the hook's, not the first test's). */
export async function startBrowser(): Promise<void> {
  const { browser } = await connectBrowser();
  shared = await newTab(await browser.newContext(CONTEXT_OPTIONS));
}

/** Ends this file's connection and every page it opened; the browser stays for the other files. */
export async function stopBrowser(): Promise<void> {
  await browser?.close();
  browser = null;
  shared = null;
}

/** Installed before any page script: the window's transport, answered by the test. */
const FAKE_TRANSPORT = `(() => {
  const handlers = new Map();
  let nextId = 1;
  window.__VELCOR_IPC__ = Object.freeze({
    invoke(cmd, args) {
      return window.__velcorFakeInvoke(cmd, JSON.stringify(args ?? {})).then((text) => {
        const outcome = JSON.parse(text);
        if ('reject' in outcome) throw outcome.reject;
        return outcome.value;
      });
    },
    register(handler) { const id = nextId++; handlers.set(id, handler); return id; },
    unregister(id) { handlers.delete(id); },
  });
  window.__velcorEmit = (event, payload) => {
    for (const [id, handler] of handlers) handler({ event, payload, id });
  };
})();`;

export interface OpenOptions {
  answers?: FakeAnswers;
  width?: number;
  height?: number;
  /** 'root' starts with the splash; 'app' (default) mounts the main screen at once. */
  mount?: 'root' | 'app';
  /**
   * Installs Playwright's fake clock before the page loads: standing still at
   * 1000 ms (true), or running with real time ('running'), so that the test
   * can jump over a long timer with `page.clock.fastForward`.
   */
  clock?: boolean | 'running';
  /** More of the page's query, e.g. what the native side adds after a loss of the page's process. */
  query?: string;
}

// As the window tests' windows (GTK's animations off): without a GPU the
// endless background animations composite the whole page every frame, cores
// of work beside the test. The window's own test checks them.
const CONTEXT_OPTIONS = { viewport: { width: 1280, height: 860 }, reducedMotion: 'reduce' } as const;

/** What the fake native side of the page's current document answers and records. */
interface Native {
  answers: FakeAnswers;
  calls: Session['calls'];
  subscriptions: string[];
  pageErrors: string[];
}

/** A browser page with the fake native side installed; `native` is its current document's. */
interface Tab {
  page: Page;
  native: Native | null;
}

async function newTab(context: BrowserContext): Promise<Tab> {
  const page = await context.newPage();
  const tab: Tab = { page, native: null };
  page.on('pageerror', (error) => tab.native?.pageErrors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' || process.env.VELCOR_BROWSER_CONSOLE) console.log(`[page ${message.type()}]`, message.text());
  });
  await page.exposeFunction('__velcorFakeInvoke', async (cmd: string, argsText: string) => {
    const native = tab.native;
    // A document of a test that has ended gets no answer.
    if (!native) return JSON.stringify({ reject: 'no test holds this page' });
    const args = JSON.parse(argsText) as Record<string, unknown>;
    if (cmd === 'plugin:event|listen') native.subscriptions.push(String(args.event));
    if (cmd.startsWith('plugin:event|')) return JSON.stringify({ value: null });
    native.calls.push([cmd, args]);
    const fake = native.answers[cmd];
    if (!fake) return JSON.stringify({ reject: `no fake answer for ${cmd}` });
    try {
      return JSON.stringify({ value: (await fake(args)) ?? null });
    } catch (failure) {
      return JSON.stringify({ reject: String(failure) });
    }
  });
  await page.addInitScript(FAKE_TRANSPORT);
  return tab;
}

/**
 * The file's page for tests without the fake clock: each test loads the test
 * page anew in it (a fresh document, model and fake native side), without the
 * cost of a new renderer process and a cold compile of the bundle per test.
 */
let shared: Tab | null = null;

/** A fresh document of the test page with its own fake native side. */
export async function openPage(options: OpenOptions = {}): Promise<Session> {
  if (!browser) throw new Error('startBrowser() first');
  const viewport = { width: options.width ?? 1280, height: options.height ?? 860 };
  // The fake clock belongs to a context: such a test gets one of its own.
  const own = options.clock ? await browser.newContext({ ...CONTEXT_OPTIONS, viewport }) : null;
  if (!own && !shared) shared = await newTab(await browser.newContext(CONTEXT_OPTIONS));
  const tab = own ? await newTab(own) : shared!;
  const page = tab.page;
  const native: Native = {
    answers: {
      get_machine_info: () => ({ hostname: 'testbox', ips: ['192.168.1.20'] }),
      ...options.answers,
    },
    calls: [],
    subscriptions: [],
    pageErrors: [],
  };
  if (!own) await page.setViewportSize(viewport);
  if (options.clock) {
    await page.clock.install({ time: 0 });
    if (options.clock !== 'running') await page.clock.pauseAt(1000);
  }
  tab.native = native;
  const query = [options.mount === 'root' ? 'mount=root' : '', options.query ?? ''].filter(Boolean).join('&');
  await page.goto(`${baseUrl}/browser/page.html${query ? `?${query}` : ''}`);
  return {
    page,
    calls: native.calls,
    answers: native.answers,
    subscriptions: native.subscriptions,
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as unknown as { __velcorEmit: (e: unknown, p: unknown) => void }).__velcorEmit(e, p), [
        event,
        payload,
      ] as const),
    async screenshot(name) {
      mkdirSync(SCREENSHOT_DIR, { recursive: true });
      const file = `${SCREENSHOT_DIR}/${name}.png`;
      await page.screenshot({ path: file });
      return file;
    },
    async close() {
      if (own) {
        await own.close();
      } else {
        // The document ends before the next test's; handlers the test added go with it.
        await page.goto('about:blank');
        page.removeAllListeners('dialog');
        tab.native = null;
      }
      if (native.pageErrors.length > 0) throw new Error(`errors in the page: ${native.pageErrors.join('; ')}`);
    },
  };
}

/** The bytes as `read_file` answers them. */
export function byteArray(bytes: Uint8Array): number[] {
  return Array.from(bytes);
}
