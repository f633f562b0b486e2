// The desktop notification when the queue has run dry: one per batch of ended jobs, only when the window
// is not in front (the person is elsewhere), through the application's notify_windows, and the taskbar
// button's flash.
import * as api from '../api';
import type { Job } from './jobs';

const notified = new Set<string>();

export interface QueueNotice {
  title: string;
  message: string;
  target: string | null;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The notice for the jobs that ended since the last one; null while a job waits or runs, or when none ended. */
export function queueDoneNotice(list: Job[], already: ReadonlySet<string> = notified): QueueNotice | null {
  if (
    list.some(
      (j) => j.status === 'waiting' || j.status === 'starting' || j.status === 'running' || j.status === 'paused',
    )
  )
    return null;
  const fresh = list.filter((j) => (j.status === 'done' || j.status === 'failed') && !already.has(j.id));
  if (!fresh.length) return null;
  const done = fresh.filter((j) => j.status === 'done');
  const failed = fresh.length - done.length;
  const files = done.reduce((n, j) => n + Math.max(1, j.outputs.length), 0);
  const parts: string[] = [];
  if (done.length) parts.push(plural(files, 'file', 'files'));
  if (failed) parts.push(`${failed} failed`);
  const last = done.length ? done[done.length - 1] : null;
  const target = last && last.outputs.length ? last.outputs[last.outputs.length - 1] : null;
  return { title: failed && !done.length ? 'Queue finished' : 'Done', message: parts.join(', '), target };
}

/** Whether the window is the one the person is working in. The window itself says so (the page's own
 * document.hidden and hasFocus stay true while another program's window is in front of it); without its answer
 * the page's view is taken. */
async function windowInFront(): Promise<boolean> {
  const r = await api.window_state();
  if (!api.isFailure(r) && typeof r?.active === 'boolean') return r.active;
  return typeof document !== 'undefined' && !document.hidden && document.hasFocus();
}

/** Called when a job has ended and nothing else runs. */
export async function notifyIfQueueDone(list: Job[]): Promise<void> {
  const notice = queueDoneNotice(list);
  if (!notice) return;
  for (const j of list) if (j.status === 'done' || j.status === 'failed') notified.add(j.id);
  if (await windowInFront()) return;
  // The taskbar button flashes until the window comes forward (Windows), beside the notification.
  void api.flash_taskbar_icon();
  void api.notify_windows(notice.title, notice.message, notice.target);
}
