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
Chart.defaults.font.family = "'Nunito Sans Variable', system-ui, sans-serif";
Chart.defaults.animation = false;

const COLORS = ['#0d9488', '#6366f1', '#f59e0b', '#e11d48', '#0ea5e9'];

function rgba(hex, a) {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
}

// The tooltip as page text in the chart's box, so that it reads like the rest of the page: the
// sample's time, then each series' value in the chart's format.
function htmlTooltip(format) {
  return ({ chart, tooltip }) => {
    const box = chart.canvas.parentNode;
    let el = box.querySelector('.tooltip');
    if (!el) {
      el = document.createElement('div');
      el.className = 'tooltip';
      el.setAttribute('role', 'tooltip');
      box.append(el);
    }
    if (tooltip.opacity === 0) {
      el.style.opacity = '0';
      return;
    }
    const title = document.createElement('div');
    title.className = 'tooltip-title';
    title.textContent = (tooltip.title ?? []).join(' ');
    const lines = (tooltip.dataPoints ?? []).map((p) => {
      const line = document.createElement('div');
      const swatch = document.createElement('span');
      swatch.className = 'tooltip-swatch';
      swatch.style.background = p.dataset.borderColor;
      line.append(swatch, `${p.dataset.label}: ${format(p.parsed.y)}`);
      return line;
    });
    el.replaceChildren(title, ...lines);
    el.style.left = `${tooltip.caretX}px`;
    el.style.top = `${tooltip.caretY}px`;
    el.style.opacity = '1';
  };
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
        tooltip: { enabled: false, external: htmlTooltip(format) },
      },
      scales: {
        x: { ticks: { maxTicksLimit: 6, maxRotation: 0 }, grid: { display: false } },
        y: {
          stacked: !!chart.stacked,
          beginAtZero: true,
          // Whole steps where a fraction of a byte or a count would print the same label twice; a
          // rate per second may well be a fraction.
          ticks: {
            maxTicksLimit: 5,
            precision: chart.axis === 'latency' || chart.perSecond ? undefined : 0,
            callback: (v) => format(Number(v)),
          },
        },
      },
    },
  });
}
