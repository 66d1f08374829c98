// The admin web console: header with health, the Overview page and the Live Metrics page.
// One variable font in its five subsets (Latin, Latin Extended, Cyrillic, Cyrillic Extended,
// Vietnamese); the browser loads only the subsets a page's text needs.
import '@fontsource-variable/nunito-sans';
import './style.css';
import { drawChart } from './charts.js';
import {
  CHARTS,
  drivesLine,
  driveBadge,
  formatBytes,
  formatMetricValue,
  formatUptime,
  getJson,
  getText,
  groupSamples,
  healthBadge,
  healthSummary,
  labelText,
  parsePrometheus,
  plural,
  samplesLine,
  seriesCountText,
  slotsText,
  WINDOWS,
} from './data.js';
import { badge, h, icon, replace, skeleton } from './dom.js';
import { Source } from './poll.js';

const dateTime = (unix) => new Date(unix * 1000).toLocaleString();

// ---- data sources ----

const health = new Source(() => getJson('/v1/health', { anyStatus: true }), 5000);
const status = new Source(() => getJson('/v1/status'), 5000);
const failed = new Source(() => getJson('/v1/drives/failed'), 5000);
let windowId = '1h';
const historyLoad = (id) => () => getJson(`/v1/metrics/history?window=${id}`);
const history = new Source(historyLoad(windowId), WINDOWS.find((w) => w.id === windowId).interval);
const metrics = new Source(() => getText('/v1/metrics').then(parsePrometheus), 5000);

// ---- header ----

function header() {
  const summary = h('span', { class: 'health-summary', 'data-testid': 'health-summary' });
  const slot = h('span', { class: 'health-badge', 'data-testid': 'health-badge' }, skeleton('badge-skeleton'));
  const render = () => {
    if (health.data) {
      const b = healthBadge(health.data);
      replace(summary, `${healthSummary(health.data)} ${health.data.rdma_active ? 'RDMA active' : 'TCP only'}`);
      replace(slot, badge(b.text, b.tone));
    } else if (health.error) {
      replace(summary);
      replace(slot, badge('Status unavailable', 'red'));
    } else {
      replace(summary);
      replace(slot, skeleton('badge-skeleton'));
    }
  };
  health.subscribe(render);
  const link = (href, text, ic) =>
    h('a', { href, class: 'nav-link', 'data-nav': href, onclick: (e) => navigate(e, href) }, icon(ic, 16), text);
  return h(
    'header',
    { class: 'top' },
    h('a', { class: 'brand', href: '/', onclick: (e) => navigate(e, '/') }, h('span', { class: 'mark' }, icon('database', 18)), 'Vantu Console'),
    h('nav', { class: 'nav' }, link('/', 'Overview', 'layout-dashboard'), link('/metrics', 'Live Metrics', 'activity')),
    h('div', { class: 'health' }, summary, slot),
  );
}

// ---- Overview ----

function card(title, value, sub, bar) {
  return h(
    'div',
    { class: 'card stat' },
    h('div', { class: 'stat-title' }, title),
    h('div', { class: 'stat-value' }, value),
    sub !== undefined ? h('div', { class: 'stat-sub' }, sub) : null,
    bar !== undefined ? h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: { width: `${Math.min(100, Math.max(0, bar * 100))}%` } })) : null,
  );
}

function statCards(s) {
  const dash = '—';
  if (!s) {
    return ['Memory used', 'Slabs', 'Blocks total', 'Uptime', 'Storage used', 'Raw capacity', 'Block size'].map((t) => card(t, dash));
  }
  const m = s.memory ?? {};
  const st = s.storage;
  const ratio = (a, b) => (b > 0 ? a / b : 0);
  return [
    card('Memory used', formatBytes(m.used_bytes), `of ${formatBytes(m.total_bytes)}`, ratio(m.used_bytes, m.total_bytes)),
    card('Slabs', (m.slabs_allocated ?? 0).toLocaleString(), `of ${(m.slabs_total ?? 0).toLocaleString()} allocated`),
    card('Blocks total', (s.blocks_total ?? 0).toLocaleString(), `${(s.blocks_persisted ?? 0).toLocaleString()} persisted`),
    card('Uptime', formatUptime(s.uptime_seconds)),
    st
      ? card('Storage used', formatBytes(st.used_bytes_total), `of ${formatBytes(st.usable_bytes_total)}`, ratio(st.used_bytes_total, st.usable_bytes_total))
      : card('Storage used', dash),
    st ? card('Raw capacity', formatBytes(st.raw_bytes_total), plural(st.num_devices ?? 0, 'device')) : card('Raw capacity', dash),
    st ? card('Block size', formatBytes(st.block_size_bytes), `${(st.total_blocks ?? 0).toLocaleString()} total blocks`) : card('Block size', dash),
  ];
}

function table(columns, rows) {
  return h(
    'div',
    { class: 'table-wrap' },
    h('table', {}, h('thead', {}, h('tr', {}, columns.map((c) => h('th', {}, c)))), h('tbody', {}, rows.map((r) => h('tr', {}, r.map((c) => h('td', {}, c)))))),
  );
}

function drivesSection(s, f) {
  const out = [];
  if (!s) return out;
  const st = s.storage;
  if (!st) {
    out.push(h('div', { class: 'card' }, h('h2', {}, icon('hard-drive'), 'Drives'),
      h('p', { class: 'muted' }, 'No drive-backed storage configured (memory-only mode) — nothing to show per-drive.')));
  } else {
    const rows = (st.devices ?? []).map((d) => {
      const b = driveBadge(d.device_id, f);
      return [`#${d.device_id}`, h('code', {}, String(d.path ?? '')), slotsText(d), formatBytes(d.used_bytes),
        formatBytes(d.usable_bytes), formatBytes(d.raw_capacity_bytes), formatBytes(d.metadata_bytes), badge(b.text, b.tone)];
    });
    out.push(h('div', { class: 'card' }, h('h2', {}, icon('hard-drive'), 'Drives'), h('p', { class: 'muted' }, drivesLine(st)),
      table(['Device', 'Path', 'Slots used', 'Used', 'Usable', 'Raw', 'Metadata', 'Status'], rows)));
  }
  if (f && f.length) {
    const rows = f.map((e) => [`#${e.device_id}`, (e.failure_count ?? 0).toLocaleString(), dateTime(e.first_failed_at),
      dateTime(e.last_failed_at), e.blacklisted ? badge('Yes', 'red') : 'No']);
    out.push(h('div', { class: 'card' }, h('h2', {}, 'Failed drives'), h('p', { class: 'muted' }, 'Consecutive I/O failure history per device'),
      table(['Device', 'Failure count', 'First failed', 'Last failed', 'Blacklisted'], rows)));
  }
  return out;
}

function overview() {
  const cards = h('div', { class: 'cards', 'data-testid': 'cards' });
  const drives = h('div', { class: 'drives' });
  const tabs = h('div', { class: 'tabs', role: 'tablist' });
  const charts = h('div', { class: 'charts', 'data-testid': 'charts' });
  const footer = h('p', { class: 'muted samples', 'data-testid': 'samples-line' });
  let drawn = new Map();

  const renderStatus = () => {
    replace(cards, statCards(status.data));
    replace(drives, drivesSection(status.data, failed.data));
  };
  const renderTabs = () => {
    replace(tabs, WINDOWS.map((w) => h('button', {
      class: `tab${w.id === windowId ? ' active' : ''}`, role: 'tab', 'aria-selected': w.id === windowId ? 'true' : 'false',
      onclick: () => {
        if (w.id === windowId) return;
        windowId = w.id;
        renderTabs();
        history.reset(historyLoad(w.id), w.interval);
      },
    }, w.label)));
  };
  const destroyCharts = () => {
    for (const c of drawn.values()) c.destroy();
    drawn = new Map();
  };
  const renderHistory = () => {
    const samples = Array.isArray(history.data) ? history.data : null;
    if (history.pending) {
      destroyCharts();
      replace(charts, [0, 1, 2, 3].map(() => skeleton('chart-skeleton')));
      replace(footer);
      return;
    }
    if (!samples || samples.length === 0) {
      destroyCharts();
      replace(charts, CHARTS.map((c) => h('div', { class: 'card chart' }, h('h3', {}, c.title),
        h('p', { class: 'empty' }, 'No samples yet — the server needs to run a bit longer to fill this window.'))));
      replace(footer);
      return;
    }
    if (drawn.size !== CHARTS.length) {
      destroyCharts();
      replace(charts);
      CHARTS.forEach((c, i) => {
        const canvas = h('canvas', { 'aria-label': c.title, role: 'img' });
        charts.append(h('div', { class: 'card chart', 'data-testid': 'chart' }, h('h3', {}, c.title),
          c.description ? h('p', { class: 'muted' }, c.description) : null, h('div', { class: 'chart-box' }, canvas)));
        drawn.set(i, drawChart(canvas, c, samples, windowId));
      });
    } else {
      CHARTS.forEach((c, i) => drawChart(null, c, samples, windowId, drawn.get(i)));
    }
    replace(footer, samplesLine(samples));
  };

  const page = h('section', { class: 'page' },
    h('h1', {}, 'Overview'), h('p', { class: 'lead' }, 'Server throughput, capacity, and health at a glance.'),
    cards, drives, tabs, charts, footer);
  const offs = [status.subscribe(renderStatus), failed.subscribe(renderStatus), history.subscribe(renderHistory)];
  renderStatus();
  renderTabs();
  renderHistory();
  for (const s of [status, failed, history]) s.start();
  return {
    el: page,
    leave() {
      offs.forEach((off) => off());
      for (const s of [status, failed, history]) s.stop();
      destroyCharts();
    },
  };
}

// ---- Live Metrics ----

function liveMetrics() {
  let filter = '';
  const input = h('input', { type: 'search', class: 'filter', placeholder: 'Filter by metric name or label…', 'aria-label': 'Filter',
    oninput: (e) => { filter = e.target.value; render(); } });
  const count = h('span', { class: 'muted', 'data-testid': 'series-count' });
  const body = h('div', { class: 'groups' });
  const render = () => {
    const all = metrics.data;
    if (!all) {
      replace(count);
      if (metrics.error) replace(body, h('p', { class: 'error' }, 'Failed to load /v1/metrics.'));
      else replace(body, [0, 1, 2, 3].map(() => skeleton('row-skeleton')));
      return;
    }
    const groups = groupSamples(all, filter);
    const shown = groups.reduce((n, [, list]) => n + list.length, 0);
    const time = metrics.fetchedAt ? metrics.fetchedAt.toLocaleTimeString() : '';
    replace(count, `${seriesCountText(shown, all.length, filter)} · updated ${time}`);
    const parts = [];
    if (metrics.error) parts.push(h('p', { class: 'error' }, 'Failed to load /v1/metrics.'));
    if (!groups.length) parts.push(h('p', { class: 'muted' }, `No series match “${filter.trim()}”.`));
    for (const [group, list] of groups) {
      parts.push(h('details', { class: 'card group', open: true },
        h('summary', {}, h('span', { class: 'group-name' }, group), h('span', { class: 'muted' }, `${list.length} series`)),
        table(['Metric', 'Value'], list.map((s) => [
          h('span', {}, h('span', { class: 'metric-name' }, s.name), s.labels.length ? h('span', { class: 'labels' }, labelText(s.labels)) : null),
          formatMetricValue(s.name, s.value),
        ]))));
    }
    replace(body, parts);
  };
  const page = h('section', { class: 'page' },
    h('h1', {}, 'Live Metrics'), h('p', { class: 'lead' }, 'Every series from GET /v1/metrics, grouped by subsystem — refreshed every 5s.'),
    h('div', { class: 'toolbar' }, input, count), body);
  const off = metrics.subscribe(render);
  render();
  metrics.start();
  return { el: page, leave() { off(); metrics.stop(); } };
}

// ---- routing ----

const root = document.getElementById('root');
const main = h('main', { class: 'content' });
let current = null;

function show() {
  if (current) current.leave();
  const path = window.location.pathname;
  current = path === '/metrics' ? liveMetrics() : overview();
  replace(main, current.el);
  for (const a of document.querySelectorAll('[data-nav]')) {
    a.classList.toggle('active', a.getAttribute('data-nav') === (path === '/metrics' ? '/metrics' : '/'));
  }
}

function navigate(e, href) {
  if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
  e.preventDefault();
  if (window.location.pathname !== href) {
    window.history.pushState({}, '', href);
    show();
  }
}

window.addEventListener('popstate', show);
root.replaceChildren(header(), main);
health.start();
show();
