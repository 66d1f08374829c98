// Builds the documentation site with VitePress into <out-dir>, offline, and completes the static
// export that `vantu doc` serves:
//   - every topic page at section/topic/index.html (clean URLs) and the home page, each with an
//     index.txt beside it: the page's data for in-site navigation (title, section, summary,
//     headings, previous and next page, the pages it links to), as JSON;
//   - the not-found page as 404.html and as 404/index.html;
//   - robots.txt and sitemap.xml (site-relative addresses: the site is served on a port chosen at
//     run time);
//   - charts/vantu.tgz, the Helm chart of charts/vantu packaged as `helm package` lays it out, and
//     charts/local-pv-example.yaml.
// VitePress's own caches and temporary files go next to <out-dir>, never into the source tree.
//
//   node docs/build.mjs <out-dir>
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { packChart } from './chart-pack.mjs';
import { sections, topics } from './.vitepress/sections.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(here, 'src');
const chartsDir = path.resolve(here, '../../charts');
const outDir = path.resolve(process.argv[2] ?? path.join(here, 'out'));
const workDir = `${outDir}.work`;
// VitePress renders the pages with a server bundle that must resolve the site's packages, so it
// lies under node_modules; one per output directory, so that two build trees never share one.
const tempDir = path.resolve(here, '../node_modules', `.vantu-docs-${crypto.createHash('sha256').update(outDir).digest('hex').slice(0, 12)}`);
const started = Date.now();

function fail(message) {
  console.error(`docs: ${message}`);
  process.exit(1);
}

function walk(dir, base = dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p, base));
    else out.push(path.relative(base, p).split(path.sep).join('/'));
  }
  return out.sort();
}

// The pages under src/ and the site map agree.
const pages = walk(srcDir).filter((p) => p.endsWith('.md') && !p.startsWith('public/'));
const mapped = new Set(['index.md', '404.md', ...topics.map((t) => `${t.url.slice(1)}index.md`)]);
for (const p of pages) if (!mapped.has(p)) fail(`src/${p} is not in the site map (.vitepress/sections.mjs)`);
for (const p of mapped) if (!pages.includes(p)) fail(`the site map names src/${p}, which does not exist`);

fs.rmSync(outDir, { recursive: true, force: true });
fs.rmSync(workDir, { recursive: true, force: true });
fs.rmSync(tempDir, { recursive: true, force: true });
const { build } = await import('vitepress');
await build(here, {
  outDir,
  onAfterConfigResolve(config) {
    config.cacheDir = path.join(workDir, 'cache');
    config.tempDir = tempDir;
  },
});
fs.rmSync(workDir, { recursive: true, force: true });
fs.rmSync(tempDir, { recursive: true, force: true });

const read = (rel) => fs.readFileSync(path.join(outDir, rel), 'utf8');
const write = (rel, content) => {
  const p = path.join(outDir, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
};
const fileOf = (url) => `${url.slice(1)}index.html`;

const decode = (s) =>
  s
    .replace(/<[^>]*>/g, '')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&')
    .replace(/\u200b/g, '')
    .trim();

// The data of one rendered page: its headings and the site pages its text links to.
function pageData(url) {
  const html = read(fileOf(url));
  const start = html.search(/<div [^>]*class="vp-doc/);
  if (start < 0) fail(`${fileOf(url)}: no page content found`);
  const end = html.indexOf('<footer', start);
  const doc = html.slice(start, end < 0 ? undefined : end);
  const headings = [];
  for (const m of doc.matchAll(/<h([1-4]) id="([^"]+)"[^>]*>([\s\S]*?)<a class="header-anchor"/g)) {
    headings.push({ level: Number(m[1]), id: m[2], text: decode(m[3]) });
  }
  const links = new Set();
  for (const m of doc.matchAll(/<a [^>]*href="(\/[^"#?]*)/g)) links.add(m[1]);
  const title = decode(html.match(/<title>([^<]*)<\/title>/)?.[1] ?? '').replace(/ — vantu documentation$/, '');
  // The page's own summary: its first paragraph, cut at a word near 240 characters.
  let description = decode(doc.match(/<p>([\s\S]*?)<\/p>/)?.[1] ?? '').replace(/\s+/g, ' ');
  if (description.length > 240) description = `${description.slice(0, description.lastIndexOf(' ', 240))} …`;
  return { title, description, headings, links: [...links].sort() };
}

const home = { url: '/', section: null, text: 'Home' };
const order = [home, ...topics];
for (const [i, t] of order.entries()) {
  if (!fs.existsSync(path.join(outDir, fileOf(t.url)))) fail(`VitePress wrote no ${fileOf(t.url)}`);
  const near = (p) => (p ? { url: p.url, title: p.text } : null);
  const data = {
    url: t.url,
    section: t.section,
    ...pageData(t.url),
    prev: near(order[i - 1]),
    next: near(order[i + 1]),
  };
  write(`${t.url.slice(1)}index.txt`, `${JSON.stringify(data, null, 2)}\n`);
}

// The style sheets the pages load lie under assets/ with the rest; VitePress writes its icon
// style sheet at the top. (Its hashmap.json stays at the top: the client asks for it there when
// it meets an address that has no page.)
for (const f of walk(outDir).filter((f) => f.endsWith('.html'))) {
  const html = read(f);
  if (html.includes('href="/vp-icons.css"')) write(f, html.replaceAll('href="/vp-icons.css"', 'href="/assets/vp-icons.css"'));
}
fs.renameSync(path.join(outDir, 'vp-icons.css'), path.join(outDir, 'assets/vp-icons.css'));

if (!fs.existsSync(path.join(outDir, '404.html'))) fail('VitePress wrote no 404.html');
write('404/index.html', read('404.html'));

write('robots.txt', 'User-agent: *\nAllow: /\n');
write(
  'sitemap.xml',
  '<?xml version="1.0" encoding="UTF-8"?>\n<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n' +
    order.map((t) => `  <url><loc>${t.url}</loc></url>\n`).join('') +
    '</urlset>\n',
);

write('charts/vantu.tgz', packChart(path.join(chartsDir, 'vantu')));
write('charts/local-pv-example.yaml', fs.readFileSync(path.join(chartsDir, 'local-pv-example.yaml')));

const files = walk(outDir);
const bytes = files.reduce((n, f) => n + fs.statSync(path.join(outDir, f)).size, 0);
console.log(
  `docs: ${order.length} pages in ${sections.length} sections, ${files.length} files, ${bytes} bytes, ` +
    `written to ${outDir} in ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
