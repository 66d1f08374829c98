// The console's icons, drawn from the locked lucide package into one sprite file (icons.svg) at
// build time; the page refers to them as /icons.svg#<id>, so no icon code is bundled.
import { Activity, Database, HardDrive, LayoutDashboard } from 'lucide';

export const ICONS = {
  activity: Activity,
  database: Database,
  'hard-drive': HardDrive,
  'layout-dashboard': LayoutDashboard,
};

const escape = (v) => String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
const element = ([tag, attrs]) =>
  `<${tag}${Object.entries(attrs).map(([k, v]) => ` ${k}="${escape(v)}"`).join('')}/>`;

export function sprite() {
  const symbols = Object.entries(ICONS).map(([id, node]) =>
    `<symbol id="${id}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ` +
    `stroke-linecap="round" stroke-linejoin="round">${node.map(element).join('')}</symbol>`);
  return `<svg xmlns="http://www.w3.org/2000/svg">${symbols.join('')}</svg>\n`;
}
