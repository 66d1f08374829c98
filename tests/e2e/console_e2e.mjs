// Drives the web console of a running server in Debian's chromium through playwright-core and
// checks what an operator sees. Exits non-zero with the reason on the first failed check.
//
//   node console_e2e.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium \
//       --web <assets dir> --screenshot <png> [--minute "BYTES OPS"] [--drive "USED TOTAL SHARE"]
//
// Without --drive the server is a memory store holding 300 values of 1 MiB, whose hour series
// holds minutes that each stored BYTES in OPS TCP puts, and the whole page is checked. With it the
// server is a file store of one drive with TOTAL slots, USED of them taken, SHARE percent rounded
// to the nearest, and the storage figures are checked against those.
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
const { formatBytes, formatBytesPerSec, formatCount } = await import(pathToFileURL(path.join(web, 'console/src/data.js')).href);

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

// The storage figures of a file store's one drive: its share of slots, and the capacity in blocks
// (one a slot) in the block card and the drives line, as /v1/status gives it.
async function driveFigures(page, [used, total, share]) {
  const slots = page.locator('tbody tr').filter({ hasText: '#0' }).locator('td').nth(2);
  await slots.waitFor();  // the page is drawn from one status document
  const status = await (await fetch(new URL('/v1/status', base))).json();
  await figures([
    ['/v1/status total_blocks', status.storage.total_blocks, total],
    ['the block card', page.locator('.stat').filter({ hasText: 'Block size' }).locator('.stat-sub'), `${total} total blocks`],
    ['the drives line', page.locator('p.muted').filter({ hasText: /^1 device · / }), `1 device · ${total} blocks @ `],
    ['the drive\'s slots used', slots, `${used} / ${total} (${share}%)`],
  ]);
  return `drive #0 ${used} / ${total} slots (${share}%), ${total} total blocks`;
}

// What a chart's tooltip shows when the pointer rests on the middle of its plot.
async function tooltipOf(page, title) {
  const card = page.locator('[data-testid=chart]').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
  const canvas = card.locator('canvas');
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const tip = card.locator('.tooltip');
  await page.waitForFunction((el) => el && el.style.opacity === '1', await tip.elementHandle());
  const lines = await tip.locator('div').allTextContents();
  await page.mouse.move(0, 0);
  return lines;
}

// The hour's throughput charts draw each minute's growth as a rate per second.
async function hourRates(page, [bytes, ops]) {
  await page.getByRole('tab', { name: 'Last 1h' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=chart] canvas').length === 11);
  const wanted = [
    ['Throughput — bytes/sec', `TCP put: ${formatBytesPerSec(bytes / 60)}`],
    ['Throughput — operations/sec', `TCP put: ${formatCount(ops / 60)}`],
  ];
  const wrong = [];
  const seen = [];
  for (const [title, line] of wanted) {
    const lines = await tooltipOf(page, title);
    if (!lines.includes(line)) wrong.push(`${title} shows ${JSON.stringify(lines)}, ${JSON.stringify(line)} expected`);
    seen.push(line);
  }
  check(wrong.length === 0, wrong.join('; '));
  return `1h: ${seen.join(', ')}`;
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
  check((await page.title()) === 'Vantu console', `title ${JSON.stringify(await page.title())}`);
  // The icon, the sprite the header draws from, and the variable font the page is set in.
  const iconHref = await page.locator('link[rel=icon]').getAttribute('href');
  check(iconHref === '/favicon.svg', `icon ${iconHref}`);
  for (const file of ['/favicon.svg', '/icons.svg']) {
    const r = await fetch(new URL(file, base));
    check(r.ok && r.headers.get('content-type') === 'image/svg+xml', `${file}: ${r.status} ${r.headers.get('content-type')}`);
  }
  const sprite = await (await fetch(new URL('/icons.svg', base))).text();
  const uses = await page.$$eval('header use', (us) => us.map((u) => u.getAttribute('href')));
  check(uses.length >= 3 && uses.every((u) => u.startsWith('/icons.svg#') && sprite.includes(`id="${u.slice(11)}"`)),
    `header icons ${JSON.stringify(uses)}`);
  const fonts = await page.evaluate(() => document.fonts.ready.then(() =>
    [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family)));
  check(fonts.some((f) => f.includes('Nunito Sans Variable')), `fonts loaded: ${JSON.stringify(fonts)}`);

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

    // A memory store has no storage: its three storage cards show a dash and it has no drives. The
    // blocks it holds are the persisted ones, in the block card as in the index's persisted state.
    check(status.storage === undefined, `/v1/status storage: ${JSON.stringify(status.storage)}`);
    const deadline = Date.now() + TIMEOUT;  // the index may still be persisting the last puts
    let persisted = await persistedInScrape();
    while (persisted !== 300 && Date.now() < deadline) persisted = await persistedInScrape();
    await figures([
      ['/v1/status blocks_total', status.blocks_total, 300],
      ['/v1/status blocks_persisted', status.blocks_persisted, 300],
      ['vantu_blocks_by_state{state="persisted"}', persisted, 300],
      ['the blocks card', page.locator('.stat').filter({ hasText: 'Blocks total' }).locator('.stat-sub'), '300 persisted'],
    ]);
    const storageCards = [];
    for (const title of ['Storage used', 'Raw capacity', 'Block size']) {
      const card = page.locator('.stat').filter({ hasText: title });
      storageCards.push([`the ${title} card`, card.locator('.stat-value'), '—']);
      storageCards.push([`the ${title} card's line`, String(await card.locator('.stat-sub').count()), '0']);
    }
    await figures(storageCards);
    await page.getByText('No drive-backed storage configured (memory-only mode) — nothing to show per-drive.').waitFor();

    // The page opens on the last hour, whose minutes the server loaded from its history file.
    check((await page.getByRole('tab', { name: 'Last 1h' }).getAttribute('aria-selected')) === 'true', 'Last 1h is not selected at first');
    const minute = optionalArg('minute');
    const rates = minute === undefined ? 'no hour loaded' : await hourRates(page, minute.split(' ').map(Number));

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

    seen = `memory used ${memory}; storage cards —; 300 blocks persisted; ${rates}; ${shown} of ${total} series for tcp_put; ` +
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
