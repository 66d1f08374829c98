// The console's data side: reading the admin API's documents and the Prometheus text, grouping,
// filtering and number formats. Pure functions, no DOM.

// ---- Prometheus text ----

// Metric groups of the Live Metrics page, in display order, with the base names (without the
// leading "vantu_") that belong to each. Names found nowhere go to the last group.
export const GROUPS = [
  ['RPC / Protocol', ['allocate_total', 'lookup_total', 'delete_total', 'commit_total', 'read_total', 'write_total',
    'read_bytes_total', 'write_bytes_total', 'connect_total', 'exists_total', 'not_found_total', 'no_space_total',
    'invalid_requests_total', 'request_latency_us', 'server_step_seconds', 'server_step_count',
    'server_step_bytes_total', 'tcp_put_total', 'tcp_get_total', 'tcp_put_bytes_total', 'tcp_get_bytes_total',
    'tcp_put_latency_us', 'tcp_get_latency_us']],
  ['RDMA / Network', ['rdma_errors_total', 'rdma_connections_active', 'rdma_active', 'rdma_put_latency_us',
    'rdma_get_latency_us']],
  ['Storage / Eviction', ['device_slots_used', 'device_capacity_raw_bytes', 'device_capacity_usable_bytes',
    'device_bytes_used', 'storage_raw_bytes', 'storage_usable_bytes', 'storage_used_bytes', 'storage_evictions_total',
    'storage_evictions_unindexed_total', 'storage_evicted_bytes_total', 'storage_eviction_passes_total',
    'storage_eviction_starved_passes_total', 'resident_evictions_total', 'blocks_by_state']],
  ['Checkpoint / Journal / io_uring', ['dirty_queue_depth', 'journal_pending_entries', 'journal_flush_duration_us',
    'iouring_write_us', 'iouring_fsync_us', 'iouring_fsync_batch_size', 'persist_us', 'writer_wait_us',
    'persist_pre_wait_us', 'persist_post_wait_us', 'allocate_duration_us']],
  ['B+Tree / Freelist', ['btree_cache_hits_total', 'btree_cache_misses_total', 'btree_leaf_miss_us',
    'freelist_cas_retries_total', 'slab_double_free_total']],
  ['TRIM', ['trim_extents_total', 'trim_bytes_total', 'trim_errors_total', 'trim_latency_us', 'trim_pending']],
  ['Admin / General', ['admin_requests_total', 'blocks_total', 'blocks_persisted', 'slabs_allocated', 'slabs_total',
    'slabs_largest_free_run', 'memory_used_bytes', 'memory_total_bytes', 'uptime_seconds']],
];
const FALLBACK_GROUP = 'Admin / General';
const GROUP_OF = new Map(GROUPS.flatMap(([group, names]) => names.map((n) => [n, group])));

// "a=\"x\",b=\"y\"" -> [["a","x"],["b","y"]], with \" and \\ in values unescaped.
function parseLabels(text) {
  const labels = [];
  let i = 0;
  while (i < text.length) {
    while (i < text.length && (text[i] === ',' || text[i] === ' ')) i++;
    const eq = text.indexOf('=', i);
    if (eq < 0) break;
    const name = text.slice(i, eq).trim();
    i = eq + 1;
    if (text[i] !== '"') break;
    i++;
    let value = '';
    while (i < text.length && text[i] !== '"') {
      if (text[i] === '\\' && i + 1 < text.length) {
        const next = text[i + 1];
        value += next === 'n' ? '\n' : next;
        i += 2;
      } else {
        value += text[i++];
      }
    }
    i++;
    labels.push([name, value]);
  }
  return labels;
}

// One entry per sample line: { name, labels: [[k, v]...], value, series }.
export function parsePrometheus(text) {
  const out = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const sp = line.lastIndexOf(' ');
    if (sp < 0) continue;
    const series = line.slice(0, sp).trim();
    const valueText = line.slice(sp + 1);
    const value = Number(valueText === '+Inf' ? 'Infinity' : valueText === '-Inf' ? '-Infinity' : valueText);
    if (valueText === '' || (Number.isNaN(value) && valueText !== 'NaN')) continue;
    const brace = series.indexOf('{');
    const close = series.lastIndexOf('}');
    const name = brace < 0 ? series : series.slice(0, brace);
    const inner = brace < 0 || close <= brace ? '' : series.slice(brace + 1, close);
    out.push({ name, labels: inner.trim() ? parseLabels(inner) : [], value, series });
  }
  return out;
}

export function groupOf(name) {
  const base = name.startsWith('vantu_') ? name.slice('vantu_'.length) : name;
  if (GROUP_OF.has(base)) return GROUP_OF.get(base);
  for (const suffix of ['_bucket', '_sum', '_count']) {
    if (base.endsWith(suffix)) {
      const stem = base.slice(0, -suffix.length);
      if (GROUP_OF.has(stem)) return GROUP_OF.get(stem);
    }
  }
  return FALLBACK_GROUP;
}

export function matchesFilter(sample, filter) {
  const f = filter.trim().toLowerCase();
  if (!f) return true;
  if (sample.name.toLowerCase().includes(f)) return true;
  return sample.labels.some(([k, v]) => k.toLowerCase().includes(f) || v.toLowerCase().includes(f));
}

// [[group, samples sorted by name]] in display order, groups without samples left out.
export function groupSamples(samples, filter = '') {
  const by = new Map(GROUPS.map(([g]) => [g, []]));
  for (const s of samples) if (matchesFilter(s, filter)) by.get(groupOf(s.name)).push(s);
  const out = [];
  for (const [g, list] of by) {
    if (!list.length) continue;
    list.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    out.push([g, list]);
  }
  return out;
}

export function labelText(labels) {
  return labels.length ? `{${labels.map(([k, v]) => `${k}="${v}"`).join(', ')}}` : '';
}

export function seriesCountText(shown, total, filter) {
  return filter.trim() ? `${shown} of ${total} series` : `${total} series`;
}

// ---- number formats ----

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatBytes(v) {
  if (typeof v !== 'number' || Number.isNaN(v) || v <= 0) return '0 B';
  if (v < 1024) return `${v.toFixed(0)} B`;
  let unit = -1;
  let scaled = v;
  while (unit < UNITS.length - 1 && scaled >= 1024) {
    scaled /= 1024;
    unit++;
  }
  return `${scaled >= 100 ? scaled.toFixed(0) : scaled.toFixed(1)} ${UNITS[unit]}`;
}

export function formatBytesPerSec(v) {
  return `${formatBytes(v)}/s`;
}

const COMPACT = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });
export function formatCount(v) {
  if (typeof v !== 'number' || Number.isNaN(v)) return '0';
  return COMPACT.format(v);
}

export function formatLatencyUs(v) {
  if (typeof v !== 'number' || Number.isNaN(v) || v <= 0) return '0 µs';
  if (v < 1000) return `${Math.round(v)} µs`;
  return `${(v / 1000).toFixed(2)} ms`;
}

export function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const DECIMALS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 3 });
export function formatMetricValue(name, v) {
  if (name.includes('bytes')) return formatBytes(v);
  if (!Number.isFinite(v)) return String(v);
  return Number.isInteger(v) ? GROUPED.format(v) : DECIMALS.format(v);
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// ---- status and drives ----

// The share rounded to a whole percent (a × 100 first: 29 / 100 × 100 is 28.999…).
export function slotsText(device) {
  const a = device.allocated_slots ?? 0;
  const t = device.total_slots ?? 0;
  const p = t === 0 ? 0 : Math.round((a * 100) / t);
  return `${a.toLocaleString()} / ${t.toLocaleString()} (${p}%)`;
}

export function drivesLine(storage) {
  const n = storage.num_devices ?? (storage.devices ?? []).length;
  return (
    `${n} device${n === 1 ? '' : 's'} · ${Number(storage.total_blocks ?? 0).toLocaleString('en-US')} blocks @ ` +
    `${formatBytes(storage.block_size_bytes)} each · ${formatBytes(storage.used_bytes_total)} used of ` +
    `${formatBytes(storage.usable_bytes_total)} usable (${formatBytes(storage.raw_bytes_total)} raw)`
  );
}

// The status badge of one drive: { text, tone } with tone "red", "amber" or "green".
export function driveBadge(deviceId, failed) {
  const entries = (failed ?? []).filter((f) => f.device_id === deviceId);
  if (entries.some((f) => f.blacklisted)) return { text: 'Blacklisted', tone: 'red' };
  if (entries.length) return { text: `${entries[0].failure_count} failures`, tone: 'amber' };
  return { text: 'Online', tone: 'green' };
}

const HEALTH = { healthy: ['Healthy', 'green'], degraded: ['Degraded', 'amber'], unhealthy: ['Unhealthy', 'red'] };
export function healthBadge(health) {
  const [text, tone] = HEALTH[health?.status] ?? ['Unhealthy', 'red'];
  return { text, tone };
}

export function healthSummary(health) {
  return `${health.drives_online ?? 0}/${health.drives_total ?? 0} drives ·`;
}

// ---- requests ----

// A same-origin GET. Documents other than health count a status outside 2xx as a failure; the
// health request reads its JSON body whatever the status.
export async function getJson(path, { anyStatus = false, fetchImpl = globalThis.fetch } = {}) {
  const res = await fetchImpl(path, { method: 'GET', credentials: 'same-origin', cache: 'no-store' });
  if (!anyStatus && !res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.json();
}

export async function getText(path, { fetchImpl = globalThis.fetch } = {}) {
  const res = await fetchImpl(path, { method: 'GET', credentials: 'same-origin', cache: 'no-store' });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.text();
}

// ---- history ----

// `interval` is the poll period in milliseconds; `sampleSeconds` the time one sample of the
// window's series covers.
export const WINDOWS = [
  { id: '1m', label: 'Last 1m', interval: 5000, sampleSeconds: 1 },
  { id: '1h', label: 'Last 1h', interval: 30000, sampleSeconds: 60 },
  { id: '24h', label: 'Last 24h', interval: 60000, sampleSeconds: 900 },
];

// `perSecond`: the members are an interval's growth, drawn as a rate per second.
export const CHARTS = [
  { title: 'Throughput — operations/sec', description: 'Put/get rate across both transports', axis: 'count', perSecond: true,
    series: [['rdma_put_ops', 'RDMA put'], ['rdma_get_ops', 'RDMA get'], ['tcp_put_ops', 'TCP put'], ['tcp_get_ops', 'TCP get']] },
  { title: 'Throughput — bytes/sec', description: 'TCP payload throughput (RDMA moves data out-of-band)', axis: 'bytesPerSec',
    perSecond: true,
    series: [['tcp_put_bytes', 'TCP put'], ['tcp_get_bytes', 'TCP get']] },
  { title: 'Latency (avg)', description: 'Mean per-op latency over each sample interval', axis: 'latency',
    series: [['rdma_put_latency_us', 'RDMA put'], ['rdma_get_latency_us', 'RDMA get'], ['tcp_put_latency_us', 'TCP put'], ['tcp_get_latency_us', 'TCP get']] },
  { title: 'Memory pool', description: 'Bounce-buffer pool usage', axis: 'bytes',
    series: [['memory_used_bytes', 'Used'], ['memory_total_bytes', 'Total']] },
  { title: 'Storage capacity', description: 'Raw, usable, and used bytes across all drives', axis: 'bytes',
    series: [['storage_used_bytes', 'Used'], ['storage_usable_bytes', 'Usable'], ['storage_raw_bytes', 'Raw']] },
  { title: 'Blocks by state', description: 'Allocated → committed → persisted → evicted/deleted', axis: 'count', stacked: true,
    series: [['blocks_allocated', 'Allocated'], ['blocks_committed', 'Committed'], ['blocks_persisted', 'Persisted'],
      ['blocks_evicted', 'Evicted'], ['blocks_deleted', 'Deleted']] },
  { title: 'RDMA active connections', description: null, axis: 'count',
    series: [['rdma_active_connections', 'Connections']] },
  { title: 'Eviction activity', description: 'Blocks reclaimed and reclaim passes per interval', axis: 'count',
    series: [['evicted_blocks', 'Blocks evicted'], ['eviction_passes', 'Reclaim passes']] },
  { title: 'Eviction — bytes reclaimed', description: null, axis: 'bytes',
    series: [['evicted_bytes', 'Bytes reclaimed']] },
  { title: 'B-tree cache', description: 'Cache accesses split by hit vs. miss', axis: 'count', stacked: true,
    series: [['btree_cache_hits', 'Hits'], ['btree_cache_misses', 'Misses']] },
  { title: 'Journal & dirty queue depth', description: null, axis: 'count',
    series: [['journal_pending_entries', 'Journal pending'], ['dirty_queue_depth', 'Dirty queue']] },
];

export const AXIS_FORMAT = {
  count: formatCount,
  bytes: formatBytes,
  bytesPerSec: formatBytesPerSec,
  latency: formatLatencyUs,
};

// The x labels and one value list per series of a chart, oldest sample first. A member missing
// from a sample, or not a number, counts as 0.
const sampleNumber = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function historySeries(samples, chart, windowId) {
  const withSeconds = windowId !== '24h';
  const labels = samples.map((s) =>
    new Date(s.ts_unix * 1000).toLocaleTimeString(undefined, {
      hour: '2-digit',
      minute: '2-digit',
      ...(withSeconds ? { second: '2-digit' } : {}),
    }),
  );
  const seconds = chart.perSecond ? WINDOWS.find((w) => w.id === windowId)?.sampleSeconds ?? 1 : 1;
  const series = chart.series.map(([member, label]) => ({
    member,
    label,
    values: samples.map((s) => sampleNumber(s[member]) / seconds),
  }));
  return { labels, series };
}

export function samplesLine(samples) {
  const last = samples[samples.length - 1];
  const time = last ? new Date(last.ts_unix * 1000).toLocaleTimeString() : '—';
  return `${samples.length} samples in this window · last updated ${time}`;
}
