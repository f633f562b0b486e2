// Display forms of sizes, durations, bit rates and dates.

export function formatBytes(n: unknown): string {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 0) return '';
  if (v < 1024) return `${v} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let x = v;
  let u = -1;
  do {
    x /= 1024;
    ++u;
  } while (x >= 1024 && u < units.length - 1);
  return `${x.toFixed(x < 10 ? 2 : 1)} ${units[u]}`;
}

export function formatDuration(seconds: unknown): string {
  // No duration (a picture's) is no text, never "0:00".
  if (seconds === null || seconds === undefined || seconds === '') return '';
  const s = Number(seconds);
  if (!Number.isFinite(s) || s < 0) return '';
  const whole = Math.floor(s);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const sec = whole % 60;
  const ms = Math.round((s - whole) * 1000);
  const pad = (x: number, w = 2) => String(x).padStart(w, '0');
  return `${h ? `${h}:${pad(m)}` : `${m}`}:${pad(sec)}${ms ? `.${pad(ms, 3)}` : ''}`;
}

export function formatBitrate(bps: unknown): string {
  const v = Number(bps);
  if (!Number.isFinite(v) || v <= 0) return '';
  if (v >= 1e6) return `${(v / 1e6).toFixed(2)} Mb/s`;
  return `${Math.round(v / 1000)} kb/s`;
}

/** A stored ISO-8601 stamp (UTC or with an offset) as local date and time; the text itself when unreadable. */
export function formatLocalDateTime(stamp: unknown, locale?: string): string {
  if (stamp === null || stamp === undefined || stamp === '') return '';
  let d: Date;
  if (typeof stamp === 'number') d = new Date(stamp > 1e12 ? stamp : stamp * 1000);
  else {
    let text = String(stamp);
    // Python's isoformat() without an offset is UTC here.
    if (/^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d+)?)?$/.test(text)) text += 'Z';
    d = new Date(text);
  }
  if (Number.isNaN(d.getTime())) return String(stamp);
  return d.toLocaleString(locale, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}
