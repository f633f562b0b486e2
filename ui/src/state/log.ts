// The job log. Appending costs a push; at most once per FLUSH_MS the screen is redrawn, and only the lines in
// view are drawn: the log's element holds a spacer as tall as every kept line and one block with the lines of
// the visible rows, placed at their offset. A redraw writes to the page and reads nothing from its layout, so
// whatever the number of lines it costs the same few dozen lines of text. "Copy log" gives every kept line.
export const MAX_KEPT = 200000;
// Measured in the window drawn without a GPU: the same lines drawn from a timer cost the page about two thirds
// of what drawing them from requestAnimationFrame does, and the job ends sooner; ten times a second is as fast
// as anyone reads a scrolling log.
const FLUSH_MS = 100;
// Rows drawn above and below the visible ones, so that a short scroll shows lines already there.
const OVERSCAN_ROWS = 30;
// Used until the element has been measured (and where nothing is laid out, as in tests).
const FALLBACK_ROW_PX = 17;
const FALLBACK_CHAR_PX = 7.2;
const FALLBACK_VIEW_PX = 400;
const FALLBACK_COLUMNS = 160;

type Frame = (cb: () => void) => unknown;

// Columns a line takes in a monospaced font: East Asian wide characters count two, a tab up to the next stop.
function columnsOf(text: string): number {
  let cols = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c === 9) cols += 8 - (cols % 8);
    else if (
      (c >= 0x1100 && c <= 0x115f) ||
      (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) ||
      (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) ||
      (c >= 0x1f300 && c <= 0x1faff) ||
      (c >= 0x20000 && c <= 0x3fffd)
    )
      cols += 2;
    else cols += 1;
  }
  return cols;
}

export class LogBuffer {
  private lines: string[] = [];
  private first = 0; // lines before this index were dropped (removed in one go once there are MAX_KEPT of them)
  // rowEnd[i]: rows taken by lines[0..i] wrapped at `columns` (the dropped ones included until removed).
  private rowEnd: number[] = [];
  private columns = FALLBACK_COLUMNS;
  private rowPx = FALLBACK_ROW_PX;
  private charPx = FALLBACK_CHAR_PX;
  private viewPx = FALLBACK_VIEW_PX;
  private scrollPx = 0; // the element's scroll offset as last seen (or set)
  private follow = true; // the view stays on the last line while new ones arrive
  private scheduled = false;
  private el: HTMLElement | null = null;
  private spacer: HTMLElement | null = null;
  private view: HTMLElement | null = null;
  private drawn = ''; // the text of the block, as last drawn
  private drawnTop = -1;
  private resize: ResizeObserver | null = null;
  private listeners = new Set<(line: string) => void>();
  private onScroll = () => this.scrolled();

  constructor(private frame: Frame = (cb) => setTimeout(cb, FLUSH_MS)) {}

  /** Lines seen by page logic (error messages, already-downloaded files) as they arrive. */
  onLine(fn: (line: string) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  append(line: string): void {
    const text = String(line);
    this.lines.push(text);
    const before = this.rowEnd.length ? this.rowEnd[this.rowEnd.length - 1] : 0;
    this.rowEnd.push(before + this.rowsOf(text));
    // Dropping the oldest line one at a time would move every kept line on each append.
    if (this.lines.length - this.first > MAX_KEPT) ++this.first;
    if (this.first >= MAX_KEPT) {
      this.lines.splice(0, this.first);
      this.rowEnd.splice(0, this.first);
      this.first = 0;
    }
    for (const fn of this.listeners) fn(text);
    if (this.el) this.schedule();
  }

  all(): readonly string[] {
    return this.first ? this.lines.slice(this.first) : this.lines;
  }

  text(): string {
    const kept = this.all();
    return kept.length ? kept.join('\n') + '\n' : '';
  }

  clear(): void {
    this.lines = [];
    this.rowEnd = [];
    this.first = 0;
    this.follow = true;
    this.scrollPx = 0;
    if (this.el) this.draw();
  }

  /** Shows the log in `el` (or stops showing it with null). */
  attach(el: HTMLElement | null): void {
    if (this.el) {
      this.el.removeEventListener('scroll', this.onScroll);
      this.resize?.disconnect();
      this.resize = null;
    }
    this.el = el;
    this.spacer = this.view = null;
    this.drawn = '';
    this.drawnTop = -1;
    if (!el) return;
    el.textContent = '';
    this.spacer = document.createElement('div');
    this.spacer.className = 'log-spacer';
    this.view = document.createElement('div');
    this.view.className = 'log-lines';
    el.append(this.spacer, this.view);
    el.addEventListener('scroll', this.onScroll, { passive: true });
    this.follow = true;
    // The row and the character are measured once; the view's size is then told by the observer, not read.
    this.measure(el);
    if (typeof ResizeObserver !== 'undefined') {
      this.resize = new ResizeObserver((entries) => {
        const box = entries[entries.length - 1]?.contentRect;
        if (box) this.sized(box.width, box.height);
      });
      this.resize.observe(el);
    }
    this.draw();
  }

  /** Draws what arrived since the last redraw; exported for tests. */
  flush(): void {
    this.scheduled = false;
    if (this.el) this.draw();
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame(() => this.flush());
  }

  private rowsOf(text: string): number {
    return Math.max(1, Math.ceil(columnsOf(text) / this.columns));
  }

  private rowsBefore(i: number): number {
    return i > 0 ? this.rowEnd[i - 1] : 0;
  }

  private totalRows(): number {
    return this.rowEnd.length ? this.rowEnd[this.rowEnd.length - 1] - this.rowsBefore(this.first) : 0;
  }

  // The first kept line whose rows reach past `row` (rows counted from the first kept line).
  private lineAtRow(row: number): number {
    const base = this.rowsBefore(this.first);
    let lo = this.first;
    let hi = this.lines.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.rowEnd[mid] - base > row) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  private measure(el: HTMLElement): void {
    const probe = document.createElement('span');
    probe.textContent = 'M'.repeat(64);
    this.view!.appendChild(probe);
    const box = probe.getBoundingClientRect();
    if (box.height > 0) this.rowPx = box.height;
    if (box.width > 0) this.charPx = box.width / 64;
    probe.remove();
    this.sized(el.clientWidth, el.clientHeight);
  }

  private sized(width: number, height: number): void {
    if (height > 0) this.viewPx = height;
    const columns = width > 0 ? Math.max(20, Math.floor(width / this.charPx)) : this.columns;
    if (columns !== this.columns) {
      // Every kept line's rows again; once per change of width, never per line drawn.
      this.columns = columns;
      let rows = this.rowsBefore(this.first);
      for (let i = this.first; i < this.lines.length; ++i) {
        rows += this.rowsOf(this.lines[i]);
        this.rowEnd[i] = rows;
      }
      this.drawnTop = -1;
    }
    if (this.el) this.schedule();
  }

  private scrolled(): void {
    const el = this.el;
    if (!el) return;
    // Read in the scroll event, when the page's layout is up to date: no forced layout.
    this.scrollPx = el.scrollTop;
    this.follow = this.scrollPx + this.viewPx >= this.totalRows() * this.rowPx - this.rowPx / 2;
    this.draw(false);
  }

  private draw(moveScroll = true): void {
    const el = this.el;
    const view = this.view;
    if (!el || !view || !this.spacer) return;
    const total = this.totalRows();
    const height = total * this.rowPx;
    this.spacer.style.height = `${height}px`;
    const viewRows = Math.ceil(this.viewPx / this.rowPx);
    if (this.follow) this.scrollPx = Math.max(0, height - this.viewPx);
    const firstRow = Math.max(0, Math.floor(this.scrollPx / this.rowPx) - OVERSCAN_ROWS);
    let text = '';
    let top = 0;
    if (this.lines.length > this.first) {
      const from = this.lineAtRow(firstRow);
      const last = this.lineAtRow(firstRow + viewRows + 2 * OVERSCAN_ROWS);
      text = this.lines.slice(from, last + 1).join('\n') + '\n';
      top = (this.rowsBefore(from) - this.rowsBefore(this.first)) * this.rowPx;
    }
    if (text !== this.drawn) {
      view.textContent = text;
      this.drawn = text;
    }
    if (top !== this.drawnTop) {
      view.style.transform = `translateY(${top}px)`;
      this.drawnTop = top;
    }
    // Past the end: the page stops it at the last line whatever the padding.
    if (moveScroll && this.follow) el.scrollTop = height + this.viewPx;
  }
}

export const jobLog = new LogBuffer();
