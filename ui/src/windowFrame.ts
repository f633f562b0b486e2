// What the page tells the window around it (on Windows; the Linux shell answers {ok: false} and nothing
// changes): that its first frame is drawn (the window, invisible until then, is revealed), the scheme it
// shows (the window's border follows), when a modal viewer veils it (the border takes the veil's colour),
// the running job's progress on the taskbar button. (The end of the queue flashes the button: queueDone.ts.)
import * as api from './api';
import { jobs, type Job } from './state/jobs';

let revealed = false;

/** Once the first frame is on screen: the window may show. */
export function revealAfterFirstFrame(): void {
  if (revealed) return;
  revealed = true;
  const reveal = () => void api.window_reveal();
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(reveal, 0));
  else setTimeout(reveal, 0);
}

let lastScheme = '';

/** The scheme the page now shows, sent when it changes. */
export function reportScheme(scheme: 'light' | 'dark'): void {
  if (scheme === lastScheme) return;
  lastScheme = scheme;
  void api.set_frame_scheme(scheme);
}

let veils = 0;

/** A modal viewer covers the page until the returned function is called (nested viewers count). */
export function holdVeil(): () => void {
  if (++veils === 1) void api.set_dark_frame(true);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--veils === 0) void api.set_dark_frame(false);
  };
}

export interface TaskbarProgress {
  state: 'none' | 'indeterminate' | 'normal' | 'paused';
  /** 0..1, in whole hundredths. */
  progress: number;
}

/** The taskbar button's progress for the queue: the active job's bar, a marquee while it starts. */
export function taskbarProgress(list: Job[]): TaskbarProgress {
  const active = list.find((j) => j.status === 'starting' || j.status === 'running' || j.status === 'paused');
  if (!active) return { state: 'none', progress: 0 };
  const progress = Math.round(Math.max(0, Math.min(100, active.percent))) / 100;
  if (active.status === 'paused') return { state: 'paused', progress };
  if (active.status === 'starting' || (progress === 0 && active.status === 'running' && !active.speed))
    return { state: 'indeterminate', progress: 0 };
  return { state: 'normal', progress };
}

let lastTaskbar = '';

function sendTaskbar(list: Job[]): void {
  const t = taskbarProgress(list);
  const key = `${t.state}:${t.progress}`;
  if (key === lastTaskbar) return;
  lastTaskbar = key;
  void api.set_taskbar_progress(t.progress, t.state);
}

/** Mirrors the queue's progress on the taskbar button from now on. */
export function installTaskbarProgress(): () => void {
  sendTaskbar(jobs.get().jobs);
  return jobs.subscribe(() => sendTaskbar(jobs.get().jobs));
}

/** Tests: back to a fresh page. */
export function resetWindowFrame(): void {
  revealed = false;
  lastScheme = '';
  veils = 0;
  lastTaskbar = '';
}
