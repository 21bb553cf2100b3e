// Page helpers the window tests share: polls in the page, the toasts shown,
// clicks on buttons found by their label. Bound to the app of one test file:
//
//   let app;
//   const { until, clickButton, waitForToast } = pageHelpers(() => app, { timeoutMs: 30000 });

import { sleep } from './harness.mjs';

/**
 * `getApp` gives the app (tests open it in `before`, after these are made).
 * `timeoutMs` is the default wait; `toastTimeoutMs` that of waitForToast.
 */
export function pageHelpers(getApp, { timeoutMs = 60000, toastTimeoutMs = timeoutMs } = {}) {
  const toasts = () => getApp().execute(() => (window.__toasts ?? []).slice());

  /** Polls `fn(arg)` in the page until it gives a truthy value. */
  async function until(fn, arg, ms = timeoutMs, what = 'condition') {
    const limit = Date.now() + ms;
    for (;;) {
      const value = await getApp().execute(fn, arg);
      if (value) return value;
      if (Date.now() > limit) throw new Error(`timed out waiting for ${what}; toasts: ${JSON.stringify(await toasts())}`);
      await sleep(100);
    }
  }

  /** Records every toast text shown from now on (toasts replace one another quickly). */
  const recordToasts = () =>
    getApp().execute(() => {
      window.__toasts = [];
      const seen = () => {
        const text = document.querySelector('.toast')?.textContent ?? '';
        if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
    });

  const waitForToast = (part, ms = toastTimeoutMs) =>
    until((p) => window.__toasts.some((t) => t.includes(p)), part, ms, `toast "${part}"`);

  /** Clicks, through the driver, the enabled button labelled `label` (inside the card named `card` / `scopeCss`). */
  async function clickButton(label, { card, scopeCss } = {}) {
    const selector = await until(
      ([l, c, s]) => {
        const scope = c
          ? [...document.querySelectorAll('.card')].find((el) => el.querySelector('.orig-name')?.textContent?.trim() === c)
          : s
            ? document.querySelector(s)
            : document;
        const button = [...(scope?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === l && !b.disabled);
        if (!button) return null;
        const mark = String(Math.random()).slice(2);
        button.setAttribute('data-click', mark);
        return `button[data-click="${mark}"]`;
      },
      [label, card ?? null, scopeCss ?? null],
      timeoutMs,
      `button ${label}`,
    );
    await getApp().click(selector);
  }

  /**
   * Loads the files as the picker's paths would be, without the dialog; a slow
   * machine may take long over many files (the limit grows with them).
   */
  const load = (files, ms = 120000 + 10000 * files.length) =>
    getApp().executeAsyncWithin(ms, (p) => window.__velcorFlows.load(p), files);

  return { until, recordToasts, toasts, waitForToast, clickButton, load };
}
