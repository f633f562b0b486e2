// The page functions the browser extension's requests reach (the application evaluates
// "window.F ? window.F(args) : null" and waits for the value). Each answers JSON text; a request for a
// feature this page does not have answers {ok: false, code: "UNSUPPORTED", message}. A link sent by the
// extension is queued exactly like one pasted into the link box.
import * as api from './api';
import type { HistoryItem } from './api';
import { downloads, queueLinks } from './state/downloads';
import { loadAccount } from './state/account';
import { allPresets } from './state/convert';
import { history, loadHistory } from './state/history';
import { currentJob, jobs, startNext } from './state/jobs';
import { applySettings, settings } from './state/settings';
import { extensionState, refreshExtension } from './state/extension';
import { showTab, notify } from './state/ui';
import { VIEWS } from './views';

type Answer = Record<string, unknown> | unknown[];
const text = (a: Answer) => JSON.stringify(a);
const unsupported = (what: string) =>
  text({ ok: false, code: 'UNSUPPORTED', message: `${what} is not available in this version of Tarv.` });

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function enqueueFromExtension(rec: unknown): string {
  const url = obj(rec).url;
  if (typeof url !== 'string' || !url) return text({ ok: false, code: 'INVALID_URL', message: 'Missing url.' });
  const error = queueLinks([url]);
  if (error) return text({ ok: false, code: 'INVALID_URL', message: error });
  return text({ ok: true, queued: 1, status: downloads.get().status });
}

function historyEntry(i: HistoryItem) {
  return { id: i.id, title: i.title ?? null, url: i.url ?? null, status: i.status ?? null, date: i.date ?? null,
    type: i.type ?? null, hasFile: typeof i.path === 'string' && !!i.path };
}

async function historyItems(): Promise<HistoryItem[]> {
  if (!history.get().loaded) await loadHistory();
  return history.get().items;
}

async function openHistoryFile(id: unknown, mode: unknown): Promise<string> {
  const item = (await historyItems()).find((i) => i.id === id);
  const path = item && typeof item.path === 'string' ? item.path : '';
  if (!path) return text({ ok: false, code: 'NOT_FOUND', message: 'File not found. It may have been moved or deleted.' });
  // A file is opened by the application itself from this answer; a folder is shown from here.
  if (mode === 'file') return text({ ok: true, path, alternates: [] });
  const r = await api.open_file_location(path);
  return api.isFailure(r) ? text({ ok: false, code: 'OPEN_FAILED', message: api.errorOf(r) }) : text({ ok: true });
}

async function setSettings(arg: unknown): Promise<string> {
  const patch = obj(obj(arg).patch);
  const saved = { ...settings.get().saved, ...patch };
  const r = await api.save_settings(saved);
  if (api.isFailure(r)) return text({ ok: false, code: 'WRITE_FAILED', message: api.errorOf(r) });
  applySettings(saved);
  return text({ ok: true, settings: saved });
}

async function queueControl(arg: unknown): Promise<string> {
  const action = obj(arg).action;
  let r: unknown = { ok: true };
  if (action === 'pause') r = await api.pause_download();
  else if (action === 'resume') r = await api.resume_download();
  else if (action === 'cancel') r = await api.cancel_download();
  else if (action === 'start') startNext();
  else return text({ ok: false, code: 'BAD_REQUEST', message: 'Malformed queue action.' });
  return api.isFailure(r) ? text({ ok: false, code: 'APP_ERROR', message: api.errorOf(r) }) : text({ ok: true });
}

function progress(): string {
  const job = currentJob();
  const waiting = jobs.get().jobs.filter((j) => j.status === 'waiting').length;
  return text({
    ok: true,
    job: job ? { id: job.id, kind: job.kind, source: job.source, title: job.title, status: job.status,
      percent: job.percent, speed: job.speed, eta: job.eta } : null,
    waiting,
  });
}

export function installExtensionApi(): void {
  const fns: Record<string, (...args: any[]) => unknown> = {
    tarvEnqueue: (rec: unknown) => enqueueFromExtension(rec),
    tarvGetPresets: () => text({ ok: true, presets: allPresets().map((p) => p.name) }),
    tarvGetMediaOptions: () => unsupported('Media options'),
    tarvGetCodecOptions: () => unsupported('Codec options'),
    tarvGetImageOptions: () => unsupported('Image options'),
    tarvGetExtensionHistory: async () => text({ ok: true, items: (await historyItems()).slice(0, 100).map(historyEntry) }),
    tarvGetExtensionProgress: () => progress(),
    tarvOpenHistoryFile: (id: unknown, mode: unknown) => openHistoryFile(id, mode),
    tarvGetModeSnapshot: () => unsupported('Mode snapshots'),
    tarvSaveModeSnapshot: () => unsupported('Mode snapshots'),
    tarvSetAutoDetectMediaType: () => unsupported('Media type detection'),
    tarvGetSettings: () => text({ ok: true, settings: settings.get().saved }),
    tarvSetSettings: (arg: unknown) => setSettings(arg),
    tarvGetAuthStatus: () => unsupported('Site sign-in'),
    tarvAuthConnect: () => unsupported('Site sign-in'),
    tarvAuthDisconnect: () => unsupported('Site sign-in'),
    tarvAuthVerify: () => unsupported('Site sign-in'),
    tarvQueueControl: (arg: unknown) => queueControl(arg),
    tarvShowTab: (tab: unknown) => {
      if (typeof tab === 'string' && VIEWS.some((v) => v.id === tab)) showTab(tab);
      return null;
    },
    tarvAccountChanged: () => {
      void loadAccount();
      return null;
    },
    tarvExtensionOutdated: () => {
      extensionState.update({ outdated: true });
      void refreshExtension();
      notify('The browser extension is out of date. Update it from Settings → Browser extension.', true);
      return null;
    },
  };
  const w = window as unknown as Record<string, unknown>;
  for (const [name, fn] of Object.entries(fns)) w[name] = fn;
}
