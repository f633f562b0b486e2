// Cards of the local files being converted: what each file really is (probed when its extension says nothing
// or can mislead), its quick card (thumbnail, duration, badges, text subtitle tracks) and the subtitle track
// chosen to keep. Files are read one at a time so that a big drop never starts dozens of probes at once.
import * as api from '../api';
import type { InputKind, LocalFileInfo, SubtitleTrack } from '../api';
import { extOf, kindOfExt } from '../lib/mediakind';
import { createStore } from './store';

export interface FileCard {
  kind: InputKind | 'subtitle' | null; // null while probing
  info: LocalFileInfo | null;
  error: string;
  subtitle: string; // the chosen track's code, '' for none
  /** Every subtitle track of the file, picture ones included (null until read). */
  tracks: SubtitleTrack[] | null;
}

export const fileCards = createStore<{ cards: Record<string, FileCard> }>({ cards: {} });

/** A selection of several files: the text-subtitle languages found in them and the one chosen to keep. */
export const selectionSubtitles = createStore<{ key: string; languages: string[]; chosen: string }>({
  key: '',
  languages: [],
  chosen: '',
});

// Still or animated, or a container the extension does not name: ffprobe decides.
const PROBED_EXTS = new Set(['.gif', '.png', '.webp']);

export function needsProbe(path: string): boolean {
  return kindOfExt(path) === null || PROBED_EXTS.has(extOf(path));
}

function patch(path: string, p: Partial<FileCard>): void {
  fileCards.set((s) => {
    const cur = s.cards[path];
    if (!cur) return s;
    return { cards: { ...s.cards, [path]: { ...cur, ...p } } };
  });
}

let queue: Promise<unknown> = Promise.resolve();

/** Starts reading the cards of paths not seen yet and forgets the cards of paths no longer listed. */
export function syncCards(paths: string[]): void {
  const before = fileCards.get().cards;
  const cards: Record<string, FileCard> = {};
  const fresh: string[] = [];
  for (const p of paths) {
    if (before[p]) cards[p] = before[p];
    else {
      const k = kindOfExt(p);
      cards[p] = { kind: needsProbe(p) ? null : k, info: null, error: '', subtitle: '', tracks: null };
      fresh.push(p);
    }
  }
  fileCards.set({ cards });
  if (!fresh.length) return;
  queue = queue.then(async () => {
    const probe = fresh.filter(needsProbe);
    if (probe.length) {
      const r = await api.probe_input_kinds(probe);
      const kinds = !api.isFailure(r) && r?.kinds && typeof r.kinds === 'object' ? r.kinds : {};
      for (const p of probe) patch(p, { kind: (kinds as Record<string, InputKind>)[p] ?? 'unsupported' });
    }
    for (const p of fresh) {
      const card = fileCards.get().cards[p];
      if (!card || card.kind === 'unsupported' || card.kind === 'subtitle') continue;
      const info = await api.get_local_file_info(p);
      if (api.isFailure(info) || !info) patch(p, { error: api.errorOf(info, 'Unable to read this file') });
      else patch(p, { info: info as LocalFileInfo });
      if (card.kind === 'video' || card.kind === null) {
        const t = await api.list_subtitle_tracks(p);
        if (!api.isFailure(t) && t && Array.isArray(t.tracks)) patch(p, { tracks: t.tracks });
      }
    }
  });
}

/** Reads which text-subtitle languages a selection of several files holds (again only when it changed). */
export async function loadSelectionSubtitles(paths: string[]): Promise<void> {
  const key = paths.length > 1 ? paths.join(SELECTION_SEPARATOR) : '';
  if (key === selectionSubtitles.get().key) return;
  selectionSubtitles.set({ key, languages: [], chosen: '' });
  if (!key) return;
  const r = await api.list_selection_subtitle_languages(key);
  if (selectionSubtitles.get().key !== key) return;
  selectionSubtitles.update({ languages: Array.isArray(r) ? r.filter((l): l is string => typeof l === 'string') : [] });
}

export function chooseSelectionLanguage(language: string): void {
  selectionSubtitles.update({ chosen: language });
}

/**
 * ffmpeg options keeping the text subtitles of one language in every file of a selection: the application
 * keeps the language where a file has it and every subtitle track where it does not.
 */
export function languageArgs(container: string, language: string, hasMaps: boolean): string[] {
  if (!language || !/^[a-z]{2,8}$/.test(language)) return [];
  const codec = SUBTITLE_CODEC[container];
  if (!codec) return [];
  return [...(hasMaps ? [] : ['-map', '0:v:0?', '-map', '0:a?']), '-map', `0:s:m:language:${language}?`, '-c:s', codec];
}

export function chooseSubtitle(path: string, code: string): void {
  patch(path, { subtitle: code });
}

const SELECTION_SEPARATOR = '|MULTI|';
// MKV holds every subtitle format: a track is copied as it is (an ASS track keeps its styling; the back end
// writes MP4's mov_text as SubRip); the others take the one text format they hold.
const SUBTITLE_CODEC: Record<string, string> = { mkv: 'copy', mp4: 'mov_text', mov: 'mov_text', webm: 'webvtt' };

/** ffmpeg options keeping text subtitle track `code` in a container that can hold it; none otherwise. */
export function subtitleArgs(container: string, code: string, hasMaps: boolean): string[] {
  if (!code || !/^\d+$/.test(code)) return [];
  const codec = SUBTITLE_CODEC[container];
  if (!codec) return [];
  // Naming one stream turns ffmpeg's own choice off: video and audio are named too when the preset did not.
  return [...(hasMaps ? [] : ['-map', '0:v:0?', '-map', '0:a?']), '-map', `0:s:${code}`, '-c:s', codec];
}

/** Whether a file holds text subtitle tracks (those that can be written as separate files). */
export function hasTextSubtitles(card: FileCard | undefined): boolean {
  return !!card?.tracks?.some((t) => t.text);
}

/**
 * The tracks written as separate subtitle files: the one chosen on the file's card, else the language chosen
 * for a selection, else every subtitle track (the application keeps the text ones).
 */
export function sidecarMaps(code: string, language: string): string[] {
  if (code && /^\d+$/.test(code)) return ['-map', `0:s:${code}`];
  if (language && /^[a-z]{2,8}$/.test(language)) return ['-map', `0:s:m:language:${language}?`];
  return ['-map', '0:s?'];
}

export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}
