// Renders the documentation site: every Markdown page under src/ becomes <dir>/index.html in the
// output directory (404.md also becomes 404.html), static/ is copied to assets/, and sitemap.xml
// lists every page. Nothing is fetched: pages reference only files of the site itself.
//
//   node docs/build.mjs <out-dir>
import { marked } from 'marked';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(here, 'src');
const staticDir = path.join(here, 'static');
const outDir = path.resolve(process.argv[2] ?? path.join(here, 'out'));

// The navigation, in reading order: [url, label].
const NAV = [
  ['/', 'Home'],
  ['/operate/', 'Operating a server'],
  ['/operate/config/', 'Configuration'],
  ['/operate/cli/', 'Command line'],
  ['/operate/metrics/', 'Metrics'],
  ['/operate/admin/', 'Admin API and console'],
  ['/clients/', 'Clients'],
  ['/router/', 'Router'],
  ['/troubleshooting/', 'Troubleshooting'],
];

function escapeHtml(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function slug(text) {
  return text
    .toLowerCase()
    .replace(/<[^>]*>/g, '')
    .replace(/&[a-z#0-9]+;/g, '')
    .replace(/[^a-z0-9 _-]/g, '')
    .trim()
    .replace(/[ _]+/g, '-');
}

function walk(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p));
    else if (e.name.endsWith('.md')) out.push(p);
  }
  return out.sort();
}

// src/a/b/index.md -> /a/b/ ; src/a/page.md -> /a/page/ ; src/404.md -> /404/
function urlOf(file) {
  const rel = path.relative(srcDir, file).split(path.sep).join('/');
  const noExt = rel.replace(/\.md$/, '');
  if (noExt === 'index') return '/';
  if (noExt.endsWith('/index')) return '/' + noExt.slice(0, -'index'.length);
  return '/' + noExt + '/';
}

// Bare URLs stay text: the examples name hosts that are not part of the site.
marked.use({ tokenizer: { url() { return undefined; } } });

function render(markdown) {
  const used = new Map();
  const renderer = new marked.Renderer();
  const toc = [];
  renderer.heading = function ({ tokens, depth }) {
    const inner = this.parser.parseInline(tokens);
    let id = slug(inner) || 'section';
    const n = used.get(id) ?? 0;
    used.set(id, n + 1);
    if (n) id = `${id}-${n}`;
    if (depth === 2) toc.push([id, inner]);
    return `<h${depth} id="${id}">${inner}<a class="anchor" href="#${id}" aria-label="Link to this section">#</a></h${depth}>\n`;
  };
  const html = marked.parse(markdown, { renderer, gfm: true, async: false });
  return { html, toc };
}

function page({ title, url, body, toc }) {
  const nav = NAV.map(([href, label]) => {
    const current = href === url || (href !== '/' && url.startsWith(href) && !NAV.some(([h]) => h !== href && h.startsWith(href) && url.startsWith(h)));
    return `<li><a href="${href}"${current ? ' aria-current="page"' : ''}>${escapeHtml(label)}</a></li>`;
  }).join('\n');
  const onPage = toc.length > 1
    ? `<nav class="toc" aria-label="On this page"><h2>On this page</h2><ul>${toc.map(([id, t]) => `<li><a href="#${id}">${t}</a></li>`).join('')}</ul></nav>`
    : '';
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)} — vantu documentation</title>
<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/assets/site.css">
</head>
<body>
<header class="top"><a class="brand" href="/"><img src="/assets/favicon.svg" alt="" width="24" height="24"> vantu</a><span class="tag">documentation for this version</span></header>
<div class="layout">
<nav class="side" aria-label="Sections"><ul>
${nav}
</ul></nav>
<main>
${body}
</main>
${onPage}
</div>
<footer>Served by <code>vantu doc</code> from the program itself; nothing is loaded from outside this site.</footer>
</body>
</html>
`;
}

function write(rel, content) {
  const p = path.join(outDir, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
}

fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(outDir, { recursive: true });

const urls = [];
for (const file of walk(srcDir)) {
  const md = fs.readFileSync(file, 'utf8');
  const m = md.match(/^# (.+)$/m);
  if (!m) throw new Error(`${file}: a page starts with a "# Title" line`);
  const url = urlOf(file);
  const { html, toc } = render(md);
  const out = page({ title: m[1].replace(/`/g, ''), url, body: html, toc });
  write(url.slice(1) + 'index.html', out);
  if (url === '/404/') write('404.html', out);
  else urls.push(url);
}
for (const e of fs.readdirSync(staticDir)) {
  write('assets/' + e, fs.readFileSync(path.join(staticDir, e)));
}
write(
  'sitemap.xml',
  `<?xml version="1.0" encoding="UTF-8"?>\n<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n` +
    urls.map((u) => `  <url><loc>${u}</loc></url>\n`).join('') +
    `</urlset>\n`,
);
console.log(`docs: ${urls.length + 1} pages written to ${outDir}`);
