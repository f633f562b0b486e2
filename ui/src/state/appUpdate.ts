// The application's own update as the page sees it: the snapshot the back end pushes with onAppUpdate (or
// answers to get_app_update_state / check_app_update), the running version, and the install request.
import * as api from '../api';
import type { AppUpdateSnapshot } from '../api';
import { onCallback } from '../bridge';
import { jobs, isEnded } from './jobs';
import { createStore } from './store';
import { notify } from './ui';

export interface AppUpdateState {
  snap: AppUpdateSnapshot;
  /** The running version for the settings footer; null when the application has none. */
  appVersion: string | null;
  installing: boolean;
  /** Why the last install request was refused (the update stays ready). */
  installError: string;
  /** A check the person asked for ended without an answer (the back end goes back to idle quietly). */
  checkError: string;
}

const EMPTY: AppUpdateSnapshot = {
  status: 'idle',
  current: null,
  version: null,
  notes: [],
  done: 0,
  total: 0,
  error: null,
};
const STATUSES = new Set(['idle', 'checking', 'uptodate', 'available', 'downloading', 'ready', 'failed']);

export const appUpdate = createStore<AppUpdateState>({
  snap: EMPTY,
  appVersion: null,
  installing: false,
  installError: '',
  checkError: '',
});

const text = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

/** Reads a snapshot from the back end; anything malformed keeps the page's last known state. */
export function parseSnapshot(raw: unknown): AppUpdateSnapshot | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.status !== 'string' || !STATUSES.has(r.status)) return null;
  return {
    status: r.status as AppUpdateSnapshot['status'],
    current: text(r.current),
    version: text(r.version),
    notes: Array.isArray(r.notes) ? r.notes.filter((n): n is string => typeof n === 'string') : [],
    done: count(r.done),
    total: count(r.total),
    error: text(r.error),
    packageManager: r.packageManager === true,
  };
}

// A check the person asked for: from its request until the pass has answered something.
let asked: 'no' | 'sent' | 'checking' = 'no';

export function applySnapshot(raw: unknown): void {
  const snap = parseSnapshot(raw);
  if (!snap) return;
  const cur = appUpdate.get();
  let checkError = cur.checkError;
  if (asked !== 'no' && snap.status === 'checking') {
    asked = 'checking';
    checkError = '';
  } else if (asked === 'checking' && snap.status === 'idle') {
    // The pass went back to idle without a verdict: the manifest could not be fetched or was not trusted.
    asked = 'no';
    checkError = "Couldn't check for updates: the update server could not be reached. Try again later.";
  } else if (snap.status !== 'idle') {
    asked = 'no';
    checkError = '';
  }
  appUpdate.set({
    ...cur,
    snap,
    appVersion: snap.current ?? cur.appVersion,
    installError: snap.status === 'ready' ? cur.installError : '',
    checkError,
  });
}

/** Percent of the download, 0 when the size is unknown. */
export function downloadPercent(s: AppUpdateSnapshot): number {
  if (s.total <= 0) return 0;
  return Math.max(0, Math.min(100, (s.done / s.total) * 100));
}

/** The line that says where the update stands. */
export function statusLine(s: AppUpdateSnapshot): string {
  if (s.packageManager)
    return "Tarv was installed with the system's package manager: its updates come with it (sudo apt update && sudo apt upgrade).";
  const v = s.version ?? '';
  switch (s.status) {
    case 'checking':
      return 'Checking for updates…';
    case 'uptodate':
      return 'Tarv is up to date.';
    case 'available':
      return `Version ${v} is available.`;
    case 'downloading':
      return `Downloading version ${v}… ${Math.floor(downloadPercent(s))} %`;
    case 'ready':
      return `Version ${v} is ready to install.`;
    case 'failed':
      return s.error ?? "Couldn't download the update.";
    default:
      return '';
  }
}

/** True while a job is queued or running: the install waits for the queue to finish. */
export function jobsBusy(): boolean {
  return jobs.get().jobs.some((j) => !isEnded(j));
}

/** "Install and restart" is offered only for a ready update, with no job in the queue and no install under way. */
export function canInstall(s: AppUpdateState, busy: boolean): boolean {
  return s.snap.status === 'ready' && !busy && !s.installing;
}

/** "Check for updates" is refused only while a pass is running or an update waits to be installed. */
export function canCheck(s: AppUpdateState): boolean {
  return !s.snap.packageManager && !['checking', 'downloading', 'ready'].includes(s.snap.status) && !s.installing;
}

export async function checkForAppUpdate(): Promise<void> {
  asked = 'sent';
  appUpdate.update({ checkError: '' });
  const r = await api.check_app_update();
  if (api.isFailure(r)) {
    asked = 'no';
    appUpdate.update({ checkError: api.errorOf(r, "Couldn't check for updates.") });
    return;
  }
  // The answer is the state before the pass began: it never takes back what the pass has pushed since.
  if (asked === 'sent' || (r as { status?: unknown }).status !== 'idle') applySnapshot(r);
}

export async function installAppUpdate(): Promise<boolean> {
  const cur = appUpdate.get();
  if (!canInstall(cur, jobsBusy())) return false;
  appUpdate.set({ ...cur, installing: true, installError: '' });
  const r = await api.install_app_update();
  if (api.isFailure(r)) {
    appUpdate.set({
      ...appUpdate.get(),
      installing: false,
      installError: api.errorOf(r, "Couldn't start the update."),
    });
    return false;
  }
  // The application quits on its own shortly; the panel stays in "installing" until then.
  return true;
}

let started = false;
/** At page start: follows the pushes, reads the version and the state, and shows the "updated" notice once. */
export async function startAppUpdate(): Promise<void> {
  if (started) return;
  started = true;
  onCallback('onAppUpdate', applySnapshot);
  const [version, state, notice] = await Promise.all([
    api.get_app_version(),
    api.get_app_update_state(),
    api.take_updated_notice(),
  ]);
  if (!api.isFailure(version)) appUpdate.update({ appVersion: text(version.version) ?? appUpdate.get().appVersion });
  if (!api.isFailure(state)) applySnapshot(state);
  if (!api.isFailure(notice) && text(notice.version)) notify(`Updated to ${notice.version}`);
}

/** For tests: forget the start so it can run again. */
export function resetAppUpdate(): void {
  started = false;
  asked = 'no';
  appUpdate.set({ snap: EMPTY, appVersion: null, installing: false, installError: '', checkError: '' });
}
