// The download tools' updates as Settings shows them: the installed yt-dlp's and gallery-dl's versions, when yt-dlp and
// gallery-dl were last checked, and a check the person asks for (the same check the daily loop runs).
import * as api from '../api';
import { createStore } from './store';

export interface ToolUpdateState {
  ytdlpVersion: string | null;
  galleryDlVersion?: string | null;
  /** The older of the tools' last checks; null: never (or one of them never). */
  lastCheck: string | null;
  loaded: boolean;
  checking: boolean;
  /** What the last check asked for here found, or why it failed. */
  result: string;
  error: string;
}

export const toolUpdates = createStore<ToolUpdateState>({
  ytdlpVersion: null,
  lastCheck: null,
  loaded: false,
  checking: false,
  result: '',
  error: '',
});

const text = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

/** "YYYY-MM-DD HH:MM" of a stored local stamp, or "never". */
export function lastCheckText(stamp: string | null): string {
  const m = stamp ? /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d)/.exec(stamp) : null;
  return m ? `${m[1]} ${m[2]}` : 'never';
}

/** Both tools' versions as installed now (read again after a check, which may have updated either). */
async function readVersions(): Promise<Partial<ToolUpdateState>> {
  const [ytdlp, gallery] = await Promise.all([api.get_ytdlp_version(), api.get_gallery_dl_version()]);
  const patch: Partial<ToolUpdateState> = {};
  if (!api.isFailure(ytdlp)) patch.ytdlpVersion = text(ytdlp.version);
  if (!api.isFailure(gallery)) patch.galleryDlVersion = text(gallery.version);
  return patch;
}

export async function loadToolUpdates(): Promise<void> {
  const [versions, status] = await Promise.all([readVersions(), api.get_update_status()]);
  const patch: Partial<ToolUpdateState> = { ...versions, loaded: true };
  if (!api.isFailure(status)) patch.lastCheck = text(status.last_check);
  toolUpdates.update(patch);
}

/** What a check found: the tools it updated or found current, and those that came with the system's packages
 * (their updates are the package manager's, so the check leaves them alone). */
export function checkResult(updated: boolean, system: string[]): string {
  const names = system.filter((s) => typeof s === 'string' && s);
  const own = names.length
    ? `${names.join(' and ')} ${names.length > 1 ? 'come' : 'comes'} with the system's packages: the package manager updates ${names.length > 1 ? 'them' : 'it'}.`
    : '';
  if (names.length >= 2 && !updated) return own;
  return [updated ? 'The tools were updated.' : 'The tools are up to date.', own].filter(Boolean).join(' ');
}

export async function checkToolUpdates(): Promise<void> {
  if (toolUpdates.get().checking) return;
  toolUpdates.update({ checking: true, result: '', error: '' });
  const r = await api.check_for_updates(null);
  const patch: Partial<ToolUpdateState> = { checking: false };
  if (r && typeof r === 'object' && 'last_check' in r) patch.lastCheck = text(r.last_check);
  if (api.isFailure(r))
    patch.error = r.busy === true ? 'A job is running: check again once it has ended.' : api.errorOf(r);
  else patch.result = checkResult(r.updated, Array.isArray(r.system) ? r.system : []);
  toolUpdates.update(patch);
  // An update changes the versions shown.
  toolUpdates.update(await readVersions());
}
