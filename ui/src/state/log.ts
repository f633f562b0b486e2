// The job log. Appending costs a push and, at most once per FLUSH_MS, one block of text added to the screen:
// lines are never laid out one by one. The screen keeps the last MAX_SHOWN lines; "Copy log" gives every line
// of the job (the last MAX_KEPT).
export const MAX_SHOWN = 5000;
export const MAX_KEPT = 200000;
// Measured in the window drawn without a GPU: the same lines drawn from a timer cost the page about two thirds
// of what drawing them from requestAnimationFrame does, and the job ends sooner; ten times a second is as fast
// as anyone reads a scrolling log.
const FLUSH_MS = 100;

type Frame = (cb: () => void) => unknown;

export class LogBuffer {
  private lines: string[] = [];
  private first = 0; // lines before this index were dropped (removed in one go once there are MAX_KEPT of them)
  private pending: string[] = [];
  private scheduled = false;
  private el: HTMLElement | null = null;
  private shownCounts: number[] = []; // lines in each text node on screen
  private shown = 0;
  private listeners = new Set<(line: string) => void>();

  constructor(private frame: Frame = (cb) => setTimeout(cb, FLUSH_MS)) {}

  /** Lines seen by page logic (error messages, already-downloaded files) as they arrive. */
  onLine(fn: (line: string) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  append(line: string): void {
    const text = String(line);
    this.lines.push(text);
    // Dropping the oldest line one at a time would move every kept line on each append.
    if (this.lines.length - this.first > MAX_KEPT) ++this.first;
    if (this.first >= MAX_KEPT) {
      this.lines.splice(0, this.first);
      this.first = 0;
    }
    for (const fn of this.listeners) fn(text);
    if (!this.el) return;
    this.pending.push(text);
    if (!this.scheduled) {
      this.scheduled = true;
      this.frame(() => this.flush());
    }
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
    this.first = 0;
    this.pending = [];
    this.shownCounts = [];
    this.shown = 0;
    if (this.el) this.el.textContent = '';
  }

  /** Shows the log in `el` (or stops showing it with null). */
  attach(el: HTMLElement | null): void {
    this.el = el;
    this.pending = [];
    this.shownCounts = [];
    this.shown = 0;
    if (!el) return;
    el.textContent = '';
    const tail = this.lines.slice(-MAX_SHOWN);
    if (tail.length) this.addNode(tail);
  }

  /** Draws what arrived since the last flush; exported for tests. */
  flush(): void {
    this.scheduled = false;
    const el = this.el;
    if (!el || !this.pending.length) {
      this.pending = [];
      return;
    }
    let batch = this.pending;
    this.pending = [];
    if (batch.length > MAX_SHOWN) batch = batch.slice(-MAX_SHOWN);
    const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
    this.addNode(batch);
    while (this.shown > MAX_SHOWN && el.firstChild) {
      const first = this.shownCounts[0];
      const extra = this.shown - MAX_SHOWN;
      if (first <= extra) {
        el.removeChild(el.firstChild);
        this.shownCounts.shift();
        this.shown -= first;
      } else {
        const node = el.firstChild.firstChild as Text;
        let cut = 0;
        for (let k = 0; k < extra; ++k) cut = node.data.indexOf('\n', cut) + 1;
        node.deleteData(0, cut);
        this.shownCounts[0] -= extra;
        this.shown -= extra;
      }
    }
    if (atBottom) el.scrollTop = el.scrollHeight;
  }

  // Each flush's lines go into their own block: the browser then lays out only the new block, not the
  // thousands of lines already shown (one growing text block made every frame re-wrap all of them).
  private addNode(batch: string[]): void {
    const block = document.createElement('div');
    block.appendChild(document.createTextNode(batch.join('\n') + '\n'));
    this.el!.appendChild(block);
    this.shownCounts.push(batch.length);
    this.shown += batch.length;
  }
}

export const jobLog = new LogBuffer();
