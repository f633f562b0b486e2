// What the application calls in the page: the callbacks of window.reactCallbacks and the window.tarv*
// page functions, each turned into a store change. Other views add their callbacks with onCallback.
import * as jobsState from './state/jobs';
import { toolLog } from './state/gif';
import { jobLog } from './state/log';
import { applySettings } from './state/settings';
import { openMediaFile } from './state/media';
import { notify, ui } from './state/ui';
import { handleDrop, handleLinkDrop } from './drop';
import { confirmQuit } from './quit';

type Callback = (...args: any[]) => void;

declare global {
  interface Window {
    reactCallbacks?: Record<string, Callback>;
    tarvDownloadPaused?: (paused: boolean) => void;
    tarvAppendLog?: (line: string) => void;
    tarvOnFileDrop?: (paths: string[]) => void;
    tarvOnLinkDrop?: (links: string[]) => void;
    tarvDragState?: (dragging: boolean) => void;
    tarvConfirmQuit?: () => void;
    tarvNotice?: (text: string, error: boolean) => void;
    openMediaFile?: (path: string) => void;
    applyInitialSettings?: (settings: unknown) => void;
    __tarvLastDrop?: string[];
  }
}

const extra = new Map<string, Set<Callback>>();

/** Runs `fn` for every call of the callback `name` (besides the page's own handling). */
export function onCallback(name: string, fn: Callback): () => void {
  let set = extra.get(name);
  if (!set) extra.set(name, (set = new Set()));
  set.add(fn);
  ensureCallback(name);
  return () => set!.delete(fn);
}

function fanOut(name: string, args: unknown[]): void {
  for (const fn of extra.get(name) ?? []) fn(...args);
}

function ensureCallback(name: string): void {
  const cbs = (window.reactCallbacks ??= {});
  if (!cbs[name]) cbs[name] = (...args: unknown[]) => fanOut(name, args);
}

export function installBridge(): void {
  const own: Record<string, Callback> = {
    onLog: (line: unknown) => {
      const text = String(line);
      // The encoder probe also writes here when the page asks it outside any job: not a job's line.
      if (!jobsState.runningJob() && text.startsWith('[GPU]')) return;
      jobLog.append(text);
    },
    onProgress: (percent: unknown, speed: unknown, eta: unknown) => jobsState.onProgress(percent, speed, eta),
    onOutputDetected: (path: unknown) => jobsState.onOutput(path),
    onComplete: (success: unknown, message: unknown, cancelled: unknown, files: unknown, blocked: unknown) =>
      jobsState.onComplete(success, message, cancelled, files, blocked),
    // The link card and the update panel show these; the job log holds only the jobs' own lines.
    onVideoInfoResult: () => {},
    onVideoInfoBatchDone: () => {},
    onAppUpdate: () => {},
    onAppUpdateOpen: () => ui.update({ tab: 'settings' }),
  };
  const cbs: Record<string, Callback> = (window.reactCallbacks ??= {});
  for (const [name, fn] of Object.entries(own)) {
    cbs[name] = (...args: unknown[]) => {
      fn(...args);
      fanOut(name, args);
    };
  }
  for (const name of extra.keys()) ensureCallback(name);

  window.tarvDownloadPaused = (paused) => jobsState.onPaused(!!paused);
  // Raw tool lines of a conversion step: shown in the job log like onLog lines, and in the GIF panel's
  // tool output.
  window.tarvAppendLog = (line) => {
    jobLog.append(String(line));
    toolLog.append(String(line));
  };
  window.tarvOnFileDrop = (paths) => {
    if (!Array.isArray(paths)) return;
    const list = paths.filter((p): p is string => typeof p === 'string');
    window.__tarvLastDrop = list.slice();
    ui.update({ dragging: false });
    handleDrop(list);
  };
  window.tarvOnLinkDrop = (links) => {
    if (!Array.isArray(links)) return;
    ui.update({ dragging: false });
    handleLinkDrop(links.filter((l): l is string => typeof l === 'string'));
  };
  window.tarvDragState = (dragging) => ui.update({ dragging: !!dragging });
  window.tarvConfirmQuit = () => void confirmQuit();
  // A word from the application itself (a file a later launch handed over that cannot be opened).
  window.tarvNotice = (text, error) => notify(String(text), !!error);
  window.openMediaFile = (path) => openMediaFile(String(path));
  window.applyInitialSettings = (s) => applySettings(s);
}
