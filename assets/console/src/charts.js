// Area charts of the metrics history, drawn with Chart.js (only the parts used are bundled).
import {
  CategoryScale,
  Chart,
  Filler,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  Tooltip,
} from 'chart.js';
import { AXIS_FORMAT, historySeries } from './data.js';

Chart.register(CategoryScale, LinearScale, LineController, LineElement, PointElement, Filler, Legend, Tooltip);
Chart.defaults.font.family = "'Inter', system-ui, sans-serif";
Chart.defaults.animation = false;

const COLORS = ['#0d9488', '#6366f1', '#f59e0b', '#e11d48', '#0ea5e9'];

function rgba(hex, a) {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
}

export function drawChart(canvas, chart, samples, windowId, existing) {
  const { labels, series } = historySeries(samples, chart, windowId);
  const format = AXIS_FORMAT[chart.axis];
  const datasets = series.map((s, i) => ({
    label: s.label,
    data: s.values,
    borderColor: COLORS[i % COLORS.length],
    backgroundColor: rgba(COLORS[i % COLORS.length], chart.stacked ? 0.35 : 0.12),
    fill: chart.stacked ? (i === 0 ? 'origin' : '-1') : 'origin',
    borderWidth: 1.5,
    pointRadius: 0,
    pointHitRadius: 6,
    tension: 0.25,
  }));
  if (existing) {
    existing.data.labels = labels;
    existing.data.datasets = datasets;
    existing.update('none');
    return existing;
  }
  return new Chart(canvas, {
    type: 'line',
    data: { labels, datasets },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { display: series.length > 1, position: 'bottom', labels: { boxWidth: 10, boxHeight: 10 } },
        tooltip: {
          enabled: true,
          callbacks: { label: (ctx) => `${ctx.dataset.label}: ${format(ctx.parsed.y)}` },
        },
      },
      scales: {
        x: { ticks: { maxTicksLimit: 6, maxRotation: 0 }, grid: { display: false } },
        y: {
          stacked: !!chart.stacked,
          beginAtZero: true,
          // Whole steps where a fraction of a byte or a count would print the same label twice.
          ticks: { maxTicksLimit: 5, precision: chart.axis === 'latency' ? undefined : 0, callback: (v) => format(Number(v)) },
        },
      },
    },
  });
}
