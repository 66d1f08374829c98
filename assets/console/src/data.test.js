import { describe, expect, it } from 'vitest';
import {
  CHARTS,
  driveBadge,
  drivesLine,
  formatBytes,
  formatBytesPerSec,
  formatCount,
  formatLatencyUs,
  formatMetricValue,
  formatUptime,
  getJson,
  groupOf,
  groupSamples,
  healthBadge,
  historySeries,
  labelText,
  parsePrometheus,
  samplesLine,
  seriesCountText,
  slotsText,
} from './data.js';

describe('Prometheus reader', () => {
  it('reads names, labels and values and skips what is no sample', () => {
    const text = [
      '# HELP vantu_device_bytes_used Bytes',
      '# TYPE vantu_device_bytes_used gauge',
      'vantu_device_bytes_used{device="0"} 123456',
      '',
      '   ',
      'vantu_uptime_seconds 42',
      'vantu_request_latency_us_bucket{le="+Inf"} 7',
      'vantu_weird{path="a \\"quoted\\" \\\\ value",x="y"} 1.5',
      'vantu_nolabels{} 3',
      'no_space_here',
      'vantu_bad_value{a="b"} twelve',
      'vantu_inf +Inf',
    ].join('\n');
    const s = parsePrometheus(text);
    expect(s.map((x) => x.name)).toEqual([
      'vantu_device_bytes_used', 'vantu_uptime_seconds', 'vantu_request_latency_us_bucket', 'vantu_weird', 'vantu_nolabels', 'vantu_inf',
    ]);
    expect(s[0].labels).toEqual([['device', '0']]);
    expect(s[0].value).toBe(123456);
    expect(s[2].labels).toEqual([['le', '+Inf']]);
    expect(s[3].labels).toEqual([['path', 'a "quoted" \\ value'], ['x', 'y']]);
    expect(s[3].value).toBe(1.5);
    expect(s[4].labels).toEqual([]);
    expect(s[5].value).toBe(Infinity);
  });

  it('splits at the last space, so label values may hold spaces', () => {
    const [s] = parsePrometheus('vantu_admin_requests_total{path="/a b"} 9');
    expect(s.labels).toEqual([['path', '/a b']]);
    expect(s.value).toBe(9);
  });
});

describe('grouping', () => {
  it.each([
    ['vantu_device_bytes_used', 'Storage / Eviction'],
    ['vantu_request_latency_us_bucket', 'RPC / Protocol'],
    ['vantu_request_latency_us_sum', 'RPC / Protocol'],
    ['vantu_server_step_count', 'RPC / Protocol'],
    ['vantu_rdma_get_latency_us_count', 'RDMA / Network'],
    ['vantu_iouring_fsync_batch_size_bucket', 'Checkpoint / Journal / io_uring'],
    ['vantu_trim_pending', 'TRIM'],
    ['vantu_btree_cache_hits_total', 'B+Tree / Freelist'],
    ['vantu_uptime_seconds', 'Admin / General'],
    ['vantu_unlisted_metric', 'Admin / General'],
    ['vantu_unlisted_bucket', 'Admin / General'],
  ])('%s goes to %s', (name, group) => {
    expect(groupOf(name)).toBe(group);
  });

  it('orders groups as the table and series by name, and filters by name, label name or value', () => {
    const s = parsePrometheus([
      'vantu_uptime_seconds 5',
      'vantu_tcp_put_total 3',
      'vantu_allocate_total 1',
      'vantu_device_bytes_used{device="0"} 10',
      'vantu_admin_requests_total{path="/v1/metrics"} 2',
    ].join('\n'));
    const groups = groupSamples(s);
    expect(groups.map(([g]) => g)).toEqual(['RPC / Protocol', 'Storage / Eviction', 'Admin / General']);
    expect(groups[0][1].map((x) => x.name)).toEqual(['vantu_allocate_total', 'vantu_tcp_put_total']);
    const count = (f) => groupSamples(s, f).reduce((n, [, l]) => n + l.length, 0);
    expect(count('TCP_PUT')).toBe(1);
    expect(count('  device ')).toBe(1); // label name, trimmed, any case
    expect(count('/V1/METRICS')).toBe(1); // label value
    expect(count('nothing-like-this')).toBe(0);
    expect(count('')).toBe(5);
    expect(seriesCountText(1, 5, 'tcp')).toBe('1 of 5 series');
    expect(seriesCountText(5, 5, '  ')).toBe('5 series');
    expect(labelText([['device', '0'], ['op', 'put']])).toBe('{device="0", op="put"}');
  });
});

describe('number formats', () => {
  it.each([
    [0, '0 B'], [-5, '0 B'], [NaN, '0 B'], [undefined, '0 B'], [0.4, '0 B'], [0.6, '1 B'], [512, '512 B'],
    [1023, '1023 B'], [1024, '1.0 KiB'], [123456, '121 KiB'], [1536 * 1024 * 1024, '1.5 GiB'],
    [120 * 1024 * 1024, '120 MiB'], [99.94 * 1024, '99.9 KiB'], [2 ** 50, '1.0 PiB'], [2 ** 60, '1024 PiB'],
  ])('bytes %s -> %s', (v, want) => {
    expect(formatBytes(v)).toBe(want);
  });

  it('formats rates, counts, latency and uptime', () => {
    expect(formatBytesPerSec(1536)).toBe('1.5 KiB/s');
    expect(formatCount(950)).toBe('950');
    expect(formatCount(1234)).toBe('1.2K');
    expect(formatCount(3_400_000)).toBe('3.4M');
    expect(formatCount(NaN)).toBe('0');
    expect(formatLatencyUs(0)).toBe('0 µs');
    expect(formatLatencyUs(-1)).toBe('0 µs');
    expect(formatLatencyUs(NaN)).toBe('0 µs');
    expect(formatLatencyUs(999.4)).toBe('999 µs');
    expect(formatLatencyUs(1500)).toBe('1.50 ms');
    expect(formatUptime(90061)).toBe('1d 1h');
    expect(formatUptime(3599)).toBe('59m');
    expect(formatUptime(3600)).toBe('1h 0m');
    expect(formatUptime(0)).toBe('0m');
  });

  it('formats Live Metrics values by name and kind', () => {
    expect(formatMetricValue('vantu_device_bytes_used', 123456)).toBe('121 KiB');
    expect(formatMetricValue('vantu_allocate_total', 1234567)).toBe('1,234,567');
    expect(formatMetricValue('vantu_request_latency_us_sum', 12.34567)).toBe('12.346');
  });
});

describe('drives', () => {
  const failed = [
    { device_id: 1, failure_count: 3, first_failed_at: 1, last_failed_at: 2, blacklisted: false },
    { device_id: 2, failure_count: 9, first_failed_at: 1, last_failed_at: 2, blacklisted: true },
    { device_id: 7, failure_count: 1, first_failed_at: 1, last_failed_at: 2, blacklisted: false },
  ];
  it('badges each drive from the failed-drive list', () => {
    expect(driveBadge(0, failed)).toEqual({ text: 'Online', tone: 'green' });
    expect(driveBadge(1, failed)).toEqual({ text: '3 failures', tone: 'amber' });
    expect(driveBadge(2, failed)).toEqual({ text: 'Blacklisted', tone: 'red' });
    expect(driveBadge(0, undefined)).toEqual({ text: 'Online', tone: 'green' });
  });
  it('writes slot shares and the drives line', () => {
    expect(slotsText({ allocated_slots: 0, total_slots: 0 })).toBe('0 / 0 (0%)');
    expect(slotsText({ allocated_slots: 1, total_slots: 3 })).toBe('1 / 3 (33%)');
    // Rounded to the nearest whole percent: 52 of 127 is 40.9%, 2 of 3 66.7%, 1 of 200 0.5%.
    for (const [a, t, p] of [[52, 127, 41], [2, 3, 67], [29, 100, 29], [1, 200, 1], [1, 201, 0], [127, 127, 100]]) {
      expect(slotsText({ allocated_slots: a, total_slots: t })).toBe(`${a} / ${t} (${p}%)`);
    }
    expect(drivesLine({ num_devices: 1, total_blocks: 12345, block_size_bytes: 4194304, used_bytes_total: 0,
      usable_bytes_total: 1073741824, raw_bytes_total: 2147483648 }))
      .toBe('1 device · 12,345 blocks @ 4.0 MiB each · 0 B used of 1.0 GiB usable (2.0 GiB raw)');
    expect(drivesLine({ num_devices: 2, total_blocks: 0, block_size_bytes: 0, used_bytes_total: 0,
      usable_bytes_total: 0, raw_bytes_total: 0 })).toMatch(/^2 devices · /);
  });
});

describe('history', () => {
  const series = (chart) => chart.series.map(([, label]) => label);
  it('turns samples into one value list per listed member, missing members as 0', () => {
    const samples = [
      { ts_unix: 1700000000, tcp_put_ops: 5, tcp_get_ops: 1 },
      { ts_unix: 1700000001, tcp_put_ops: 7, rdma_put_ops: 'x' },
    ];
    const { labels, series } = historySeries(samples, CHARTS[0], '1m');
    expect(labels).toHaveLength(2);
    expect(labels[0]).toMatch(/\d\d.\d\d.\d\d/); // with seconds
    expect(series.map((s) => s.label)).toEqual(['RDMA put', 'RDMA get', 'TCP put', 'TCP get']);
    expect(series[2].values).toEqual([5, 7]);
    expect(series[3].values).toEqual([1, 0]);
    expect(series[0].values).toEqual([0, 0]);
    const day = historySeries(samples, CHARTS[0], '24h');
    expect(day.labels[0]).not.toMatch(/\d\d.\d\d.\d\d/);
    expect(samplesLine(samples)).toMatch(/^2 samples in this window · last updated /);
  });
  it('stacks the sample\'s own members in "Blocks by state"', () => {
    const chart = CHARTS.find((c) => c.title === 'Blocks by state');
    const sample = { ts_unix: 1700000000, blocks_total: 10, blocks_allocated: 1, blocks_committed: 2, blocks_persisted: 9,
      blocks_evicted: 3, blocks_deleted: 1 };
    const { series: drawn } = historySeries([sample], chart, '1m');
    expect(drawn.map((s) => s.values[0])).toEqual([1, 2, 9, 3, 1]);
    expect(series(chart)).toEqual(['Allocated', 'Committed', 'Persisted', 'Evicted', 'Deleted']);
  });
  it('plots an interval\'s growth per second under the per-second titles, and per interval elsewhere', () => {
    // One sample of each window: 16 MiB and 120 operations of each kind over its interval.
    const growth = { tcp_put_bytes: 16777216, tcp_get_bytes: 1048576, rdma_put_ops: 120, rdma_get_ops: 120, tcp_put_ops: 120,
      tcp_get_ops: 120, evicted_blocks: 30, eviction_passes: 3, evicted_bytes: 30 << 20, btree_cache_hits: 600,
      btree_cache_misses: 60, tcp_put_latency_us: 250, memory_used_bytes: 4096, journal_pending_entries: 7 };
    const chart = (title) => CHARTS.find((c) => c.title === title);
    const first = (title, windowId) => historySeries([{ ts_unix: 1700000000, ...growth }], chart(title), windowId)
      .series.map((s) => s.values[0]);
    for (const [windowId, seconds] of [['1m', 1], ['1h', 60], ['24h', 900]]) {
      expect(first('Throughput — bytes/sec', windowId), windowId).toEqual([16777216 / seconds, 1048576 / seconds]);
      expect(first('Throughput — operations/sec', windowId), windowId).toEqual([120, 120, 120, 120].map((n) => n / seconds));
      // Titled per interval: the interval's growth as it is.
      expect(first('Eviction activity', windowId), windowId).toEqual([30, 3]);
      expect(first('Eviction — bytes reclaimed', windowId), windowId).toEqual([30 << 20]);
      expect(first('B-tree cache', windowId), windowId).toEqual([600, 60]);
      // Means and levels are no growth.
      expect(first('Latency (avg)', windowId)[2], windowId).toBe(250);
      expect(first('Memory pool', windowId)[0], windowId).toBe(4096);
      expect(first('Journal & dirty queue depth', windowId)[0], windowId).toBe(7);
    }
    // A minute in which 16 MiB were written reads as its rate, 0.28 MB/s.
    expect(formatBytesPerSec(first('Throughput — bytes/sec', '1h')[0])).toBe('273 KiB/s');
    expect(formatBytesPerSec(first('Throughput — bytes/sec', '24h')[0])).toBe('18.2 KiB/s');
  });
  it('has the eleven charts with their series', () => {
    expect(CHARTS).toHaveLength(11);
    expect(CHARTS.filter((c) => c.stacked).map((c) => c.title)).toEqual(['Blocks by state', 'B-tree cache']);
  });
});

describe('requests', () => {
  const answer = (status, body) => async () => ({ ok: status >= 200 && status < 300, status, json: async () => body });
  it('reads the health document whatever the status', async () => {
    const doc = await getJson('/v1/health', { anyStatus: true, fetchImpl: answer(503, { status: 'unhealthy' }) });
    expect(healthBadge(doc)).toEqual({ text: 'Unhealthy', tone: 'red' });
    expect(healthBadge({ status: 'healthy' })).toEqual({ text: 'Healthy', tone: 'green' });
    expect(healthBadge({ status: 'degraded' })).toEqual({ text: 'Degraded', tone: 'amber' });
  });
  it('counts a non-2xx answer of the other documents as a failure', async () => {
    await expect(getJson('/v1/status', { fetchImpl: answer(500, {}) })).rejects.toThrow('HTTP 500');
    await expect(getJson('/v1/status', { fetchImpl: answer(200, { a: 1 }) })).resolves.toEqual({ a: 1 });
  });
});
