// The settings as saved, and the form's draft: "Saved" is shown only once a save was made here and while the
// two are the same.
import * as api from '../api';
import type { Settings } from '../api';
import { createStore } from './store';

export interface SettingsState {
  saved: Settings;
  draft: Settings;
  loaded: boolean;
  saving: boolean;
  error: string;
  /** A save asked for in this form succeeded: only then does the form say "Saved". */
  savedHere?: boolean;
}

export const settings = createStore<SettingsState>({ saved: {}, draft: {}, loaded: false, saving: false, error: '' });

export function isDirty(s: SettingsState): boolean {
  const keys = new Set([...Object.keys(s.saved), ...Object.keys(s.draft)]);
  for (const k of keys) if (JSON.stringify(s.saved[k]) !== JSON.stringify(s.draft[k])) return true;
  return false;
}

/** Settings pushed by the application or read at start: they become both the saved values and the draft. */
export function applySettings(s: unknown): void {
  if (!s || typeof s !== 'object' || Array.isArray(s)) return;
  const obj = { ...(s as Settings) };
  const cur = settings.get();
  // A draft with unsaved changes keeps them; only an untouched form follows.
  settings.set({ ...cur, saved: obj, draft: isDirty(cur) ? { ...obj, ...changedKeys(cur) } : obj, loaded: true });
}

function changedKeys(s: SettingsState): Settings {
  const out: Settings = {};
  for (const k of Object.keys(s.draft))
    if (JSON.stringify(s.saved[k]) !== JSON.stringify(s.draft[k])) out[k] = s.draft[k];
  return out;
}

export function editSetting(key: string, value: unknown): void {
  const cur = settings.get();
  settings.set({ ...cur, draft: { ...cur.draft, [key]: value }, error: '' });
}

export function revertSettings(): void {
  const cur = settings.get();
  settings.set({ ...cur, draft: { ...cur.saved }, error: '' });
}

export async function saveSettings(): Promise<boolean> {
  const cur = settings.get();
  const toSave = { ...cur.draft };
  settings.set({ ...cur, saving: true, error: '' });
  const r = await api.save_settings(toSave);
  if (api.isFailure(r)) {
    settings.set({ ...settings.get(), saving: false, error: api.errorOf(r) });
    return false;
  }
  const after = settings.get();
  settings.set({ ...after, saved: toSave, saving: false, savedHere: true });
  return true;
}

export async function loadSettings(): Promise<void> {
  const r = await api.get_settings();
  if (r && typeof r === 'object' && !api.isFailure(r)) {
    const s = (r as { settings?: unknown }).settings;
    applySettings(s && typeof s === 'object' ? s : r);
  }
}

/** The scheme the page shows: the setting, else the system's, else the scheme the window was opened with. */
export function effectiveTheme(s: Settings): 'light' | 'dark' {
  const t = s.appTheme;
  if (t === 'light' || t === 'dark') return t;
  if (t === 'system' && typeof matchMedia === 'function')
    return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  return new URLSearchParams(location.search).get('scheme') === 'dark' ? 'dark' : 'light';
}
