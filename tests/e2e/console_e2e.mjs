// Drives the web console of a running server in Debian's chromium through playwright-core and
// checks what an operator sees. Exits non-zero with the reason on the first failed check.
//
//   node console_e2e.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium \
//       --web <assets dir> --screenshot <png>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return process.argv[i + 1];
};
const base = new URL(arg('url'));
const web = arg('web');
const shot = arg('screenshot');
const { chromium } = await import(pathToFileURL(path.join(web, 'node_modules/playwright-core/index.mjs')).href);
const { formatBytes } = await import(pathToFileURL(path.join(web, 'console/src/data.js')).href);

const TIMEOUT = 20000;
const check = (ok, what) => {
  if (!ok) throw new Error(what);
};

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantu-console-e2e-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: arg('chromium'),
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
  viewport: { width: 1440, height: 1800 },
  timeout: TIMEOUT,
});
const requests = [];
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(TIMEOUT);
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url() }));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  await page.goto(base.href);
  await page.getByTestId('health-badge').getByText('Healthy', { exact: true }).waitFor();

  // The memory card shows what /v1/status says, in the console's bytes format.
  const status = await (await fetch(new URL('/v1/status', base))).json();
  const memory = formatBytes(status.memory.used_bytes);
  const memoryCard = page.locator('.stat').filter({ hasText: 'Memory used' }).locator('.stat-value');
  await memoryCard.getByText(memory, { exact: true }).waitFor();

  // A memory store's fill is the storage fill; nothing of it is persisted, and it has no drives.
  check(status.storage && status.storage.used_bytes_total >= 300 * 2 ** 20,
    `/v1/status storage: ${JSON.stringify(status.storage)}`);
  const stored = formatBytes(status.storage.used_bytes_total);
  const storageCard = page.locator('.stat').filter({ hasText: 'Storage used' });
  await storageCard.locator('.stat-value').getByText(stored, { exact: true }).waitFor();
  await storageCard.locator('.stat-sub').getByText(`of ${formatBytes(status.storage.usable_bytes_total)}`, { exact: true }).waitFor();
  const blocksCard = page.locator('.stat').filter({ hasText: 'Blocks total' });
  await blocksCard.locator('.stat-sub').getByText('0 persisted', { exact: true }).waitFor();
  await page.locator('.stat').filter({ hasText: 'Block size' }).locator('.stat-value').getByText('—', { exact: true }).waitFor();
  await page.getByText('No drive-backed storage configured (memory-only mode) — nothing to show per-drive.').waitFor();

  // The page opens on the last hour.
  check((await page.getByRole('tab', { name: 'Last 1h' }).getAttribute('aria-selected')) === 'true', 'Last 1h is not selected at first');

  // The last minute: eleven charts drawn, and the sample count below them.
  await page.getByRole('tab', { name: 'Last 1m' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=chart] canvas').length === 11);
  const line = page.getByTestId('samples-line');
  await line.getByText(/^\d+ samples in this window · last updated /).waitFor();
  const drawn = await page.$$eval('[data-testid=chart] canvas', (cs) =>
    cs.filter((c) => {
      if (!c.width || !c.height) return false;
      const blank = document.createElement('canvas');
      blank.width = c.width;
      blank.height = c.height;
      return c.toDataURL() !== blank.toDataURL();
    }).length);
  check(drawn === 11, `${drawn} of 11 charts drawn`);
  fs.mkdirSync(path.dirname(shot), { recursive: true });
  await page.screenshot({ path: shot, fullPage: true });

  // Live Metrics, filtered.
  await page.getByRole('link', { name: 'Live Metrics' }).click();
  await page.getByPlaceholder('Filter by metric name or label…').fill('tcp_put');
  const count = page.getByTestId('series-count');
  await count.getByText(/^\d+ of \d+ series · updated /).waitFor();
  const [, shown, total] = (await count.textContent()).match(/^(\d+) of (\d+) series/).map(Number);
  check(shown > 0 && shown < total, `filter shows ${shown} of ${total}`);
  check((await page.locator('.metric-name').allTextContents()).every((n) => n.includes('tcp_put')), 'a series without tcp_put is shown');

  // A server that has just started has no sample of the day yet: every chart says so.
  await page.getByRole('link', { name: 'Overview' }).click();
  await page.getByRole('tab', { name: 'Last 24h' }).click();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.chart .empty')].filter((e) =>
      e.textContent === 'No samples yet — the server needs to run a bit longer to fill this window.').length === 11);

  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  const foreign = requests.filter((r) => r.method !== 'GET' || new URL(r.url).origin !== base.origin);
  check(foreign.length === 0, `requests that are not same-origin GETs: ${JSON.stringify(foreign)}`);
  console.log(`console e2e: ${requests.length} requests, all same-origin GET; memory used ${memory}; storage used ${stored}; ` +
    `${shown} of ${total} series for tcp_put; screenshot ${shot}`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
