// Drives the web console of a running server in Debian's chromium through playwright-core and
// checks what an operator sees. Exits non-zero with the reason on the first failed check.
//
//   node console_e2e.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium \
//       --web <assets dir> --screenshot <png> [--drive "USED TOTAL FILL"]
//
// Without --drive the server is a memory store holding 300 values of 1 MiB, and the whole page is
// checked. With it the server is a file store of one drive with TOTAL slots, USED of them taken, of
// which `vantu admin status -v` printed FILL percent, and the storage figures are checked against those.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return process.argv[i + 1];
};
const optionalArg = (name) => (process.argv.includes(`--${name}`) ? arg(name) : undefined);
const base = new URL(arg('url'));
const web = arg('web');
const shot = arg('screenshot');
const { chromium } = await import(pathToFileURL(path.join(web, 'node_modules/playwright-core/index.mjs')).href);
const { formatBytes } = await import(pathToFileURL(path.join(web, 'console/src/data.js')).href);

const TIMEOUT = 20000;
const check = (ok, what) => {
  if (!ok) throw new Error(what);
};

// The persisted state's count in the index, from the scrape.
const persistedInScrape = async () => {
  const text = await (await fetch(new URL('/v1/metrics', base))).text();
  const m = text.match(/^vantu_blocks_by_state\{state="persisted"\} (\d+)$/m);
  return m ? Number(m[1]) : undefined;
};

// Figures of one rendered page: [what, the figure shown (a locator, or a value), the figure
// expected]; a locator's text need only begin with the expected text. Fails naming every figure
// that disagrees, with what it shows.
async function figures(wanted) {
  const wrong = [];
  for (const [what, shown, want] of wanted) {
    const got = typeof shown === 'object' && shown !== null ? ((await shown.count()) ? await shown.first().textContent() : '(none)') : shown;
    if (typeof got === 'string' ? !got.startsWith(want) : got !== want) wrong.push(`${what} is ${JSON.stringify(got)}, ${JSON.stringify(want)} expected`);
  }
  check(wrong.length === 0, wrong.join('; '));
}

// The storage figures of a file store's one drive agree with the admin command's: the fill
// percent, and the capacity in blocks (one a slot) in the block card and the drives line.
async function driveFigures(page, [used, total, fill]) {
  const slots = page.locator('tbody tr').filter({ hasText: '#0' }).locator('td').nth(2);
  await slots.waitFor();  // the page is drawn from one status document
  const status = await (await fetch(new URL('/v1/status', base))).json();
  await figures([
    ['/v1/status total_blocks', status.storage.total_blocks, total],
    ['the block card', page.locator('.stat').filter({ hasText: 'Block size' }).locator('.stat-sub'), `${total} total blocks`],
    ['the drives line', page.locator('p.muted').filter({ hasText: /^1 device · / }), `1 device · ${total} blocks @ `],
    ['the drive\'s slots used', slots, `${used} / ${total} (${fill}%)`],
  ]);
  return `drive #0 ${used} / ${total} slots (${fill}%), ${total} total blocks`;
}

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

  const drive = optionalArg('drive');
  let seen;
  if (drive !== undefined) {
    seen = await driveFigures(page, drive.split(' ').map(Number));
  } else {
    // The memory card shows what /v1/status says, in the console's bytes format.
    const status = await (await fetch(new URL('/v1/status', base))).json();
    const memory = formatBytes(status.memory.used_bytes);
    const memoryCard = page.locator('.stat').filter({ hasText: 'Memory used' }).locator('.stat-value');
    await memoryCard.getByText(memory, { exact: true }).waitFor();

    // A memory store's fill is the storage fill; the blocks it holds are the persisted ones, in the
    // block card as in the index's persisted state; it has no drives.
    check(status.storage && status.storage.used_bytes_total >= 300 * 2 ** 20,
      `/v1/status storage: ${JSON.stringify(status.storage)}`);
    const deadline = Date.now() + TIMEOUT;  // the index may still be persisting the last puts
    let persisted = await persistedInScrape();
    while (persisted !== 300 && Date.now() < deadline) persisted = await persistedInScrape();
    await figures([
      ['/v1/status blocks_total', status.blocks_total, 300],
      ['/v1/status blocks_persisted', status.blocks_persisted, 300],
      ['vantu_blocks_by_state{state="persisted"}', persisted, 300],
      ['the blocks card', page.locator('.stat').filter({ hasText: 'Blocks total' }).locator('.stat-sub'), '300 persisted'],
    ]);
    const stored = formatBytes(status.storage.used_bytes_total);
    const storageCard = page.locator('.stat').filter({ hasText: 'Storage used' });
    await storageCard.locator('.stat-value').getByText(stored, { exact: true }).waitFor();
    await storageCard.locator('.stat-sub').getByText(`of ${formatBytes(status.storage.usable_bytes_total)}`, { exact: true }).waitFor();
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

    seen = `memory used ${memory}; storage used ${stored}; 300 blocks persisted; ${shown} of ${total} series for tcp_put; ` +
      `screenshot ${shot}`;
  }
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  const foreign = requests.filter((r) => r.method !== 'GET' || new URL(r.url).origin !== base.origin);
  check(foreign.length === 0, `requests that are not same-origin GETs: ${JSON.stringify(foreign)}`);
  console.log(`console e2e: ${requests.length} requests, all same-origin GET; ${seen}`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
