// Headless Debian Chromium for the browser controllers. `launchBrowser`
// starts it with a fresh profile and no background traffic; the process ends
// itself after `limitMs`, whatever happens. `openControllerPage` gives a
// page at http://localhost/ (served here, without any network request, so
// that WebCrypto has its secure context) that holds one video element, has
// the shared page helpers and `scripts` loaded and can call `toHost`.
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const pageHelpers = fileURLToPath(new URL('./controller/page-helpers.js', import.meta.url));
// The hostile controller's flood of "control", for a page to be given.
export const controlFlood = fileURLToPath(new URL('./control-flood.js', import.meta.url));

export async function launchBrowser({ name, limitMs }) {
  const note = (text) => process.stderr.write(`${name}: ${text}\n`);
  setTimeout(() => { note('overall time limit'); process.exit(3); }, limitMs).unref();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run',
      '--autoplay-policy=no-user-gesture-required'],
  });
  return { browser, note };
}

export async function openControllerPage({ name, limitMs, toHost, scripts = [] }) {
  const { browser, note } = await launchBrowser({ name, limitMs });
  const page = await browser.newPage();
  page.on('console', (m) => note(`page: ${m.text()}`));
  await page.exposeFunction('toHost', toHost);
  for (const path of [pageHelpers, ...scripts]) await page.addInitScript({ path });
  await page.route('http://localhost/', (route) => route.fulfill({ contentType: 'text/html',
    body: '<!doctype html><video id="v" autoplay muted playsinline></video>' }));
  await page.goto('http://localhost/');
  return { browser, page, note };
}
