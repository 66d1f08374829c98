// Opens the documentation site that a running `vantu doc` serves in Debian's chromium through
// playwright-core, as a reader would: the sections, the search, every link of every page, the
// navigation data beside each page and the not-found page. Exits non-zero with every failed check;
// its last line on success is "the documentation site works in chromium".
//
//   node doc_e2e.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium --web <assets dir> \
//       --screenshot <png> --search-key <configuration key> --search-page <path of its page>
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return process.argv[i + 1];
};
const base = new URL(arg('url'));
const { chromium } = await import(pathToFileURL(path.join(arg('web'), 'node_modules/playwright-core/index.mjs')).href);
const TIMEOUT = 20000;

// One request on a connection of its own: the server answers once and closes, so a pooled
// connection (fetch keeps them) may already be closed when it is reused.
const agent = new http.Agent({ keepAlive: false });
const get = (url) =>
  new Promise((resolve, reject) => {
    http
      .get(url, { agent }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'] ?? '', body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      })
      .on('error', reject);
  });

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  return ok;
};

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantu-doc-e2e-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: arg('chromium'),
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1400, height: 1000 },
  timeout: TIMEOUT,
});
try {
  // Nothing may be loaded from outside the site, and nothing the pages load may be missing.
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.origin === base.origin || u.protocol === 'data:') return route.continue();
    failures.push(`request outside the site: ${u.href}`);
    return route.abort();
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(TIMEOUT);
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error on ${page.url()}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() >= 400 && r.request().resourceType() !== 'document') {
      errors.push(`${r.status()} for ${new URL(r.url()).pathname} (loaded by ${page.url()})`);
    }
  });

  // The home page and the site map.
  await page.goto(base.href);
  await page.locator('.VPContent').waitFor();
  check((await page.title()).includes('vantu'), `home page title: ${await page.title()}`);
  const sitemap = (await get(new URL('/sitemap.xml', base))).body;
  const pages = [...sitemap.matchAll(/<loc>([^<]+)<\/loc>/g)].map((m) => m[1]);
  check(pages.length === 20, `sitemap lists ${pages.length} pages, 20 expected`);

  // A topic page: four sections in the sidebar with their topics.
  await page.goto(new URL('/operate/cli/', base).href);
  await page.locator('.VPSidebar').waitFor();
  const groups = await page.locator('.VPSidebar .VPSidebarItem.level-0').evaluateAll((els) =>
    els.map((el) => ({ title: el.querySelector('.text')?.textContent.trim(), links: el.querySelectorAll('a.VPLink').length })));
  check(JSON.stringify(groups) === JSON.stringify([
    { title: 'Get started', links: 1 }, { title: 'Integrate', links: 7 }, { title: 'Operate', links: 6 }, { title: 'Internals', links: 5 },
  ]), `sidebar sections: ${JSON.stringify(groups)}`);

  // The navigation data beside the page agrees with what the page shows.
  const data = JSON.parse((await get(new URL('/operate/cli/index.txt', base))).body);
  const prev = (await page.locator('.pager-link.prev .title').textContent())?.trim();
  const next = (await page.locator('.pager-link.next .title').textContent())?.trim();
  check(data.prev?.title === prev && data.next?.title === next, `index.txt prev/next ${data.prev?.title}/${data.next?.title}, page shows ${prev}/${next}`);
  const outline = await page.locator('.vp-doc h2[id]').evaluateAll((els) => els.map((e) => e.id));
  check(JSON.stringify(data.headings.filter((h) => h.level === 2).map((h) => h.id)) === JSON.stringify(outline), 'index.txt headings are the page\'s');

  // In-site navigation without a reload: the sidebar link to the metrics page.
  await page.evaluate(() => { window.__kept = true; });
  await page.locator('.VPSidebar a.VPLink', { hasText: 'Metrics' }).first().click();
  await page.waitForURL(/\/operate\/metrics\/$/);
  await page.locator('.vp-doc h1').filter({ hasText: 'Metrics' }).waitFor();
  check(await page.evaluate(() => window.__kept === true), 'the sidebar navigates inside the page, without reloading it');

  // Search for a configuration key: its page is among the results and opens.
  const key = arg('search-key');
  const wanted = arg('search-page');
  await page.locator('.VPNavBarSearch button').first().click();
  await page.locator('.VPLocalSearchBox input').fill(key);
  const results = page.locator('.VPLocalSearchBox .results a');
  await results.first().waitFor();
  const hrefs = await results.evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  const hit = hrefs.findIndex((h) => new URL(h, base).pathname === wanted);
  if (check(hit >= 0, `search for ${key}: ${wanted} not among ${JSON.stringify(hrefs)}`)) {
    await results.nth(hit).click();
    await page.waitForURL((u) => u.pathname === wanted);
    // The page is swapped in after the address changes.
    const shown = await page.locator('.vp-doc', { hasText: key }).first().waitFor().then(() => true, () => false);
    check(shown, `${wanted}, opened from the search, shows ${key}`);
    console.log(`search for ${key}: ${hrefs.length} results, ${hrefs[hit]} opened`);
  }

  // Every page, loaded whole: every link on it resolves to a page of the site, and a link's
  // fragment to an element of that page.
  const ids = new Map();
  const links = new Map(); // target -> the first page linking to it
  for (const p of pages) {
    const r = await page.goto(new URL(p, base).href);
    check(r.status() === 200, `${p}: status ${r.status()}`);
    await page.locator('.VPContent').waitFor();
    check(!(await page.locator('.NotFound').count()), `${p} shows the not-found page`);
    ids.set(p, new Set(await page.locator('[id]').evaluateAll((els) => els.map((e) => e.id))));
    for (const href of await page.locator('a[href]').evaluateAll((as) => as.map((a) => a.href))) {
      const u = new URL(href);
      check(u.origin === base.origin, `${p} links outside the site: ${href}`);
      if (u.origin === base.origin && !links.has(u.pathname + u.hash)) links.set(u.pathname + u.hash, p);
    }
  }
  let checked = 0;
  for (const [target, from] of links) {
    const u = new URL(target, base);
    const r = await get(u);
    if (!check(r.status === 200, `${from} links to ${u.pathname}: status ${r.status}`)) continue;
    if (r.type.startsWith('text/html') && u.hash) {
      const known = ids.get(u.pathname);
      check(known?.has(decodeURIComponent(u.hash.slice(1))), `${from} links to ${target}: no such element`);
    }
    checked++;
  }
  check(checked > 100, `only ${checked} link targets`);
  console.log(`${pages.length} pages, ${checked} distinct link targets resolved`);

  // A missing page: the site's not-found page, with status 404.
  const missing = await page.goto(new URL('/no/such/page', base).href);
  check(missing.status() === 404, `a missing page answers ${missing.status()}`);
  const notFound = await page.getByText('Page not found').first().waitFor().then(() => true, () => false);
  check(notFound, 'a missing page shows "Page not found"');

  await page.goto(base.href);
  await page.locator('.VPContent').waitFor();
  await page.screenshot({ path: arg('screenshot') });
  failures.push(...errors);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
if (failures.length) {
  for (const f of failures) console.log(`FAIL ${f}`);
  process.exit(1);
}
console.log('the documentation site works in chromium');
