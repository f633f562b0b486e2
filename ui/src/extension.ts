// The page functions the browser extension's requests reach (the application evaluates
// "window.F ? window.F(args) : null" and waits for the value). Each answers JSON text. A link sent by the
// extension is queued exactly like one pasted into the link box; its menus are offered the Convert view's
// containers and codecs and the Image view's settings; the extension's per-mode choices are kept in the
// settings; site sign-ins go through the same calls as the Accounts view.
import * as api from './api';
import type { HistoryItem } from './api';
import { downloads, queueLinks } from './state/downloads';
import { normalizeLink, type FormatChoice } from './lib/command';
import { loadAccount } from './state/account';
import { allPresets, convert } from './state/convert';
import { encoders } from './state/encoders';
import { refreshSiteAccounts, siteAccounts, SITE_SERVICES } from './state/siteAccounts';
import { audioCodecsFor, isContainer, videoCodecsFor } from './lib/codecs';
import {
  AUDIO_BITRATES,
  AUDIO_CODECS,
  AUDIO_ONLY_CONTAINERS,
  CONTAINERS,
  RESOLUTIONS,
  sanitizePreset,
} from './lib/presets';
import {
  BACKGROUNDS,
  CONTAINER_LABELS,
  CONTAINER_SETTINGS,
  CROP_RATIOS,
  DEFAULT_IMAGE_OPTIONS,
  imageContainersFor,
  linkPicturesCommand,
  ROTATIONS,
  type ImageOptions,
} from './lib/image';
import { history, historyAlternates, loadHistory } from './state/history';
import { currentJob, enqueue, isEnded, jobs, startNext } from './state/jobs';
import { applySettings, settings } from './state/settings';
import { extensionState, refreshExtension } from './state/extension';
import { showTab, notify } from './state/ui';
import { VIEWS } from './views';

type Answer = Record<string, unknown> | unknown[];
const text = (a: Answer) => JSON.stringify(a);
const refusal = (code: string, message: string) => text({ ok: false, code, message });

/** The encoders the shipped ffmpeg lacks: their codecs and containers are not offered. */
const missing = () => encoders.get().missing;

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

const num = (v: unknown): number | undefined => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
  return Number.isFinite(n) ? n : undefined;
};

/**
 * What the extension's choices ask for: a preset by name, the pictures of the link, or a format built from
 * the media settings of its mode (container, codecs, size, quality, audio bit rate), every value checked
 * against the Convert view's own lists. No settings: the Downloads view's current choice (audio: MP3).
 */
export function extensionChoice(rec: Record<string, unknown>): {
  choice?: FormatChoice;
  pictures?: ImageOptions;
  error?: string;
} {
  const s = obj(rec.settings);
  const mode = typeof s.mode === 'string' ? s.mode : null;
  const kind = rec.mediaKind ?? (mode === 'a' ? 'audio' : mode === 'image' ? 'image' : mode ? 'video' : null);
  if (typeof rec.presetId === 'string') {
    const preset = allPresets().find((p) => p.name === rec.presetId);
    return preset ? { choice: { kind: 'convert', preset } } : { error: 'Unknown preset.' };
  }
  if (kind === 'image') {
    const container =
      typeof s.container === 'string' && (imageContainersFor(missing()) as string[]).includes(s.container)
        ? (s.container as ImageOptions['container'])
        : DEFAULT_IMAGE_OPTIONS.container;
    const edge = num(s.iMaxEdge);
    return { pictures: { ...DEFAULT_IMAGE_OPTIONS, container, max_edge: edge ? String(Math.round(edge)) : '' } };
  }
  const container = s.container;
  if (container === undefined && s.vCodec === undefined && s.aCodec === undefined)
    return { choice: kind === 'audio' ? { kind: 'audio', format: 'mp3' } : downloads.get().choice };
  if (!isContainer(container)) return { error: 'Unknown container.' };
  const audioOnly = AUDIO_ONLY_CONTAINERS.has(container);
  if (kind === 'audio' && !audioOnly) return { error: 'Choose an audio container for audio.' };
  if (kind !== 'audio' && audioOnly) return { error: 'Choose a video container for video.' };
  const videos = videoCodecsFor(container, convert.get().hardware, missing());
  const audios = audioCodecsFor(container);
  const first = (list: string[]) => list.find((c) => c !== 'copy' && c !== 'none') ?? list[0];
  const vcodec = mode === 'a' || audioOnly ? 'none' : typeof s.vCodec === 'string' ? s.vCodec : first(videos);
  const acodec = mode === 'v' ? 'none' : typeof s.aCodec === 'string' ? s.aCodec : first(audios);
  if (!videos.includes(vcodec)) return { error: `${container} cannot hold ${vcodec} video.` };
  if (!audios.includes(acodec) && !(mode === 'v' && acodec === 'none'))
    return { error: `${container} cannot hold ${acodec} audio.` };
  const preset = sanitizePreset({
    name: 'Browser extension',
    container,
    vcodec,
    acodec,
    quality: num(s.vCrf) ?? 23,
    height: num(s.vRes) ?? 0,
    abitrate: num(s.aBitrate) ?? 192,
  });
  return preset ? { choice: { kind: 'convert', preset } } : { error: 'These settings cannot be used.' };
}

/**
 * A link from the browser extension, queued like one pasted into the link box with the format it chose; with
 * expandPlaylist (the popup's "Send all"), every link the page holds, each as a job of its own.
 */
export function enqueueFromExtension(rec: unknown): string | Promise<string> {
  const r = obj(rec);
  const url = r.url;
  if (typeof url !== 'string' || !url) return text({ ok: false, code: 'INVALID_URL', message: 'Missing url.' });
  const { choice, pictures, error } = extensionChoice(r);
  if (error) return refusal('INVALID_SETTINGS', error);
  const extra = {
    title: typeof r.title === 'string' ? r.title : undefined,
    cookies: typeof r.cookies === 'string' && r.cookies ? r.cookies : undefined,
  };
  if (pictures) {
    const link = normalizeLink(url);
    if (!link.ok) return refusal('INVALID_URL', link.error);
    const folder = String(settings.get().saved.defaultOutput ?? '');
    const cmd = linkPicturesCommand(link.value, folder, pictures, extra.title ?? '');
    if (!cmd.ok) return refusal('INVALID_SETTINGS', cmd.error);
    enqueue({ kind: 'download', source: link.value, choice: 'Pictures', command: cmd.value, ...extra });
    return text({ ok: true, queued: 1, status: 'Link added to the queue' });
  }
  if (r.expandPlaylist === true) return enqueueAll(url, choice!, extra);
  const failed = queueLinks([url], choice, extra);
  if (failed) return text({ ok: false, code: 'INVALID_URL', message: failed });
  return text({ ok: true, queued: 1, status: downloads.get().status });
}

async function enqueueAll(
  url: string,
  choice: FormatChoice,
  extra: { title?: string; cookies?: string },
): Promise<string> {
  const list = await api.get_playlist_urls(url);
  const urls =
    !api.isFailure(list) && Array.isArray(list.urls) ? list.urls.filter((u) => typeof u === 'string' && u) : [];
  // A page whose links cannot be listed goes as itself, as Send does.
  const links = urls.length ? urls : [url];
  const before = jobs.get().jobs.length;
  const failed = queueLinks(links, choice, { cookies: extra.cookies });
  const queued = jobs.get().jobs.length - before;
  if (!queued)
    return text({ ok: false, code: 'INVALID_URL', message: failed || 'No link of this page could be queued.' });
  return text({ ok: true, queued, status: downloads.get().status });
}

function historyEntry(i: HistoryItem) {
  return {
    id: i.id,
    title: i.title ?? null,
    url: i.url ?? null,
    status: i.status ?? null,
    date: i.date ?? null,
    type: i.type ?? null,
    hasFile: typeof i.path === 'string' && !!i.path,
  };
}

async function historyItems(): Promise<HistoryItem[]> {
  if (!history.get().loaded) await loadHistory();
  return history.get().items;
}

async function openHistoryFile(id: unknown, mode: unknown): Promise<string> {
  const item = (await historyItems()).find((i) => i.id === id);
  const path = item && typeof item.path === 'string' ? item.path : '';
  if (!path)
    return text({ ok: false, code: 'NOT_FOUND', message: 'File not found. It may have been moved or deleted.' });
  // A file is opened by the application itself from this answer; a folder is shown from here.
  if (mode === 'file') return text({ ok: true, path, alternates: historyAlternates(item!) });
  const r = await api.open_file_location(path);
  return api.isFailure(r) ? text({ ok: false, code: 'OPEN_FAILED', message: api.errorOf(r) }) : text({ ok: true });
}

async function setSettings(arg: unknown): Promise<string> {
  const error = await saveSettingsPatch(obj(obj(arg).patch));
  return error ? refusal('WRITE_FAILED', error) : text({ ok: true, settings: settings.get().saved });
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
  // Only a job under way is "working": the last one that ended is not reported as running at 100 %.
  const current = currentJob();
  const job = current && !isEnded(current) ? current : null;
  const waiting = jobs.get().jobs.filter((j) => j.status === 'waiting').length;
  return text({
    ok: true,
    job: job
      ? {
          id: job.id,
          kind: job.kind,
          source: job.source,
          title: job.title,
          status: job.status,
          percent: job.percent,
          speed: job.speed,
          eta: job.eta,
        }
      : null,
    waiting,
  });
}

// ---------- media choices ----------

const MODES = ['av', 'v', 'a', 'image'];
const SNAPSHOTS_KEY = 'extModeSnapshots';

function mediaOptions(): string {
  const hardware = convert.get().hardware;
  return text({
    ok: true,
    containers: CONTAINERS,
    audioOnlyContainers: CONTAINERS.filter((c) => AUDIO_ONLY_CONTAINERS.has(c)),
    videoCodecs: videoCodecsFor('mkv', hardware, missing()),
    audioCodecs: AUDIO_CODECS,
    resolutions: RESOLUTIONS,
    audioBitrates: AUDIO_BITRATES,
    imageContainers: imageContainersFor(missing()),
    presets: allPresets().map((p) => p.name),
    autoDetectMediaType: settings.get().saved.autoDetectMediaType !== false,
  });
}

function codecOptions(arg: unknown): string {
  const a = obj(arg);
  const container = a.container ?? 'mp4';
  if (!isContainer(container)) return refusal('BAD_REQUEST', 'Unknown container.');
  const videoCodecs = videoCodecsFor(container, convert.get().hardware, missing());
  const audioCodecs = audioCodecsFor(container);
  // A codec the container cannot hold gives way to the container's first real choice.
  const pick = (given: unknown, list: string[]) =>
    typeof given === 'string' && list.includes(given)
      ? given
      : (list.find((c) => c !== 'copy' && c !== 'none') ?? list[0]);
  return text({
    ok: true,
    container,
    videoCodecs,
    audioCodecs,
    vCodec: pick(a.vCodec, videoCodecs),
    aCodec: pick(a.aCodec, audioCodecs),
  });
}

function imageOptions(arg: unknown): string {
  const container = obj(arg).container;
  const common = { rotations: ROTATIONS.map(([key]) => key), cropRatios: CROP_RATIOS, backgrounds: BACKGROUNDS };
  if (container === null || container === undefined)
    return text({
      ok: true,
      containers: imageContainersFor(missing()).map((c) => ({ key: c, label: CONTAINER_LABELS[c] })),
      ...common,
    });
  if (typeof container !== 'string' || !(imageContainersFor(missing()) as string[]).includes(container))
    return refusal('BAD_REQUEST', 'Unknown container.');
  const fields = container === 'auto' ? [] : CONTAINER_SETTINGS[container as keyof typeof CONTAINER_SETTINGS];
  return text({ ok: true, container, settings: fields, ...common });
}

function snapshots(): Record<string, unknown> {
  return obj(settings.get().saved[SNAPSHOTS_KEY]);
}

async function saveSettingsPatch(patch: Record<string, unknown>): Promise<string> {
  const saved = { ...settings.get().saved, ...patch };
  const r = await api.save_settings(saved);
  if (api.isFailure(r)) return api.errorOf(r);
  applySettings(saved);
  return '';
}

function getModeSnapshot(arg: unknown): string {
  const mode = obj(arg).mode;
  if (typeof mode !== 'string' || !MODES.includes(mode)) return refusal('BAD_REQUEST', 'Malformed mode.');
  const stored = snapshots()[mode];
  return text({ ok: true, mode, settings: stored && typeof stored === 'object' ? stored : null });
}

async function saveModeSnapshot(arg: unknown): Promise<string> {
  const a = obj(arg);
  if (typeof a.mode !== 'string' || !MODES.includes(a.mode)) return refusal('BAD_REQUEST', 'Malformed mode.');
  const error = await saveSettingsPatch({ [SNAPSHOTS_KEY]: { ...snapshots(), [a.mode]: obj(a.settings) } });
  return error ? refusal('WRITE_FAILED', error) : text({ ok: true, mode: a.mode });
}

async function setAutoDetect(arg: unknown): Promise<string> {
  const value = obj(arg).value;
  if (typeof value !== 'boolean') return refusal('BAD_REQUEST', 'Malformed value.');
  const error = await saveSettingsPatch({ autoDetectMediaType: value });
  return error ? refusal('WRITE_FAILED', error) : text({ ok: true, value });
}

// ---------- site sign-ins ----------

function knownService(arg: unknown): string | null {
  const service = obj(arg).service;
  return typeof service === 'string' && SITE_SERVICES.some((s) => s.key === service) ? service : null;
}

async function authStatus(): Promise<string> {
  const r = await api.check_auth_status();
  if (api.isFailure(r) || !r || typeof r !== 'object' || !('status' in r))
    return refusal('APP_ERROR', api.errorOf(r, 'Could not read the sign-in profile'));
  const reply = r as api.AuthStatusReply;
  void refreshSiteAccounts();
  return text({ ok: true, status: reply.status, locked: !!reply.locked });
}

async function authConnect(arg: unknown): Promise<string> {
  const service = knownService(arg);
  if (!service) return refusal('BAD_REQUEST', 'Unknown service.');
  const given = obj(arg).url;
  const url = typeof given === 'string' && given ? given : SITE_SERVICES.find((s) => s.key === service)!.signInUrl;
  const r = await api.open_auth_window(service, url);
  if (api.isFailure(r)) return refusal('AUTH_FAILED', api.errorOf(r));
  siteAccounts.update({ locked: true });
  return text({ ok: true, service });
}

async function authDisconnect(arg: unknown): Promise<string> {
  const service = knownService(arg);
  if (!service) return refusal('BAD_REQUEST', 'Unknown service.');
  const r = await api.delete_service_cookies(service);
  if (api.isFailure(r)) return refusal('APP_ERROR', api.errorOf(r));
  await refreshSiteAccounts();
  return text({ ok: true, service });
}

async function authVerify(arg: unknown): Promise<string> {
  const service = knownService(arg);
  if (!service) return refusal('BAD_REQUEST', 'Unknown service.');
  const r = await api.verify_service_session(service);
  if (api.isFailure(r) || !r) return refusal('APP_ERROR', api.errorOf(r, 'The check failed'));
  const verdict = r as api.SessionVerdict;
  siteAccounts.set((s) => ({ ...s, verdicts: { ...s.verdicts, [service]: verdict } }));
  return text(verdict as unknown as Record<string, unknown>);
}

export function installExtensionApi(): void {
  const fns: Record<string, (...args: any[]) => unknown> = {
    tarvEnqueue: (rec: unknown) => enqueueFromExtension(rec),
    tarvGetPresets: () => text({ ok: true, presets: allPresets().map((p) => p.name) }),
    tarvGetMediaOptions: () => mediaOptions(),
    tarvGetCodecOptions: (arg: unknown) => codecOptions(arg),
    tarvGetImageOptions: (arg: unknown) => imageOptions(arg),
    tarvGetExtensionHistory: async () =>
      text({ ok: true, items: (await historyItems()).slice(0, 100).map(historyEntry) }),
    tarvGetExtensionProgress: () => progress(),
    tarvOpenHistoryFile: (id: unknown, mode: unknown) => openHistoryFile(id, mode),
    tarvGetModeSnapshot: (arg: unknown) => getModeSnapshot(arg),
    tarvSaveModeSnapshot: (arg: unknown) => saveModeSnapshot(arg),
    tarvSetAutoDetectMediaType: (arg: unknown) => setAutoDetect(arg),
    tarvGetSettings: () => text({ ok: true, settings: settings.get().saved }),
    tarvSetSettings: (arg: unknown) => setSettings(arg),
    tarvGetAuthStatus: () => authStatus(),
    tarvAuthConnect: (arg: unknown) => authConnect(arg),
    tarvAuthDisconnect: (arg: unknown) => authDisconnect(arg),
    tarvAuthVerify: (arg: unknown) => authVerify(arg),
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
