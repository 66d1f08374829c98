// A data source polled on its own timer: it keeps its last good answer, refetches on its
// interval, and pauses while the tab is hidden.
export class Source {
  constructor(load, interval) {
    this.load = load;
    this.interval = interval;
    this.data = undefined; // the last good answer
    this.error = null; // the last fetch's error, null after a success
    this.pending = true; // no answer (good or bad) yet
    this.listeners = new Set();
    this.timer = null;
    this.running = false;
    this.generation = 0;
    this.onVisibility = () => {
      if (!this.running) return;
      if (document.hidden) this.clear();
      else this.tick();
    };
  }

  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  start() {
    if (this.running) return;
    this.running = true;
    document.addEventListener('visibilitychange', this.onVisibility);
    if (!document.hidden) this.tick();
  }

  stop() {
    this.running = false;
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.clear();
  }

  // A new way of loading (another history window): fetch at once, then on the new interval.
  reset(load, interval) {
    this.load = load;
    this.interval = interval;
    this.data = undefined;
    this.error = null;
    this.pending = true;
    this.emit();
    if (this.running) {
      this.clear();
      if (!document.hidden) this.tick();
    }
  }

  clear() {
    this.generation++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  async tick() {
    this.clear();
    const mine = this.generation;
    try {
      const data = await this.load();
      if (mine !== this.generation) return;
      this.data = data;
      this.error = null;
      this.fetchedAt = new Date(); // the last successful fetch
    } catch (e) {
      if (mine !== this.generation) return;
      this.error = e;
    }
    this.pending = false;
    this.emit();
    if (this.running && mine === this.generation && !document.hidden) {
      this.timer = setTimeout(() => this.tick(), this.interval);
    }
  }

  emit() {
    for (const fn of this.listeners) fn(this);
  }
}
