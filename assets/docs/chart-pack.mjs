// Packs a Helm chart directory as `helm package` lays it out: a gzip'd tar whose entries are the
// chart's files under <chart name>/ (vantu/Chart.yaml, vantu/templates/...). The archive is
// reproducible: entries sorted by path, fixed owner, modes and time stamp, and no time in the gzip
// header, so the same chart gives the same bytes on every build.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const MTIME = 946684800; // 2000-01-01T00:00:00Z

function files(dir, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const r = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...files(dir, r));
    else if (e.isFile()) out.push(r);
    else throw new Error(`${path.join(dir, r)}: only regular files go into a chart`);
  }
  return out;
}

// Patterns of .helmignore as Helm reads the simple forms: one per line, '#' comments, a trailing
// '/' for directories, '*' within one path segment.
function ignoreRules(dir) {
  const file = path.join(dir, '.helmignore');
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'))
    .map((l) => {
      const dirOnly = l.endsWith('/');
      const body = l.replace(/\/$/, '').replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '[^/]*').replace(/\?/g, '[^/]');
      return new RegExp(`(^|/)${body}${dirOnly ? '/' : '($|/)'}`);
    });
}

function octal(n, width) {
  return `${n.toString(8).padStart(width - 1, '0')}\0`;
}

function header(name, size) {
  if (Buffer.byteLength(name) > 100) throw new Error(`${name}: path longer than 100 bytes`);
  const h = Buffer.alloc(512);
  h.write(name, 0);
  h.write(octal(0o644, 8), 100);
  h.write(octal(0, 8), 108);
  h.write(octal(0, 8), 116);
  h.write(octal(size, 12), 124);
  h.write(octal(MTIME, 12), 136);
  h.write(' '.repeat(8), 148);
  h.write('0', 156);
  h.write('ustar\0', 257);
  h.write('00', 263);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
  return h;
}

export function packChart(dir) {
  const chart = fs.readFileSync(path.join(dir, 'Chart.yaml'), 'utf8');
  const name = chart.match(/^name:\s*(\S+)\s*$/m)?.[1];
  if (!name) throw new Error(`${dir}/Chart.yaml has no name`);
  const rules = ignoreRules(dir);
  const parts = [];
  for (const rel of files(dir).sort()) {
    if (rel === '.helmignore' || rules.some((r) => r.test(rel))) continue;
    const data = fs.readFileSync(path.join(dir, rel));
    parts.push(header(`${name}/${rel}`, data.length), data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  parts.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(parts), { level: 9 });
}
