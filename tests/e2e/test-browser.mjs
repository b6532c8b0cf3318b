// Headless Debian Chromium for the browser controllers, with a page that
// holds one video element and calls `toHost` from inside the page. The
// process ends itself after `limitMs`, whatever happens.
import { chromium } from 'playwright-core';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function openControllerPage({ name, limitMs, toHost }) {
  const note = (text) => process.stderr.write(`${name}: ${text}\n`);
  setTimeout(() => { note('overall time limit'); process.exit(3); }, limitMs).unref();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const page = await browser.newPage();
  page.on('console', (m) => note(`page: ${m.text()}`));
  await page.exposeFunction('toHost', toHost);
  await page.setContent('<video id="v" autoplay muted playsinline></video>');
  return { browser, page, note };
}
