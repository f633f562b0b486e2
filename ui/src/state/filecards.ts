// Cards of the local files being converted: what each file really is (probed when its extension says nothing
// or can mislead), its quick card (thumbnail, duration, badges, text subtitle tracks) and the subtitle track
// chosen to keep. Files are read one at a time so that a big drop never starts dozens of probes at once.
import * as api from '../api';
import type { InputKind, LocalFileInfo } from '../api';
import { extOf, kindOfExt } from '../lib/mediakind';
import { createStore } from './store';

export interface FileCard {
  kind: InputKind | 'subtitle' | null; // null while probing
  info: LocalFileInfo | null;
  error: string;
  subtitle: string; // the chosen track's code, '' for none
}

export const fileCards = createStore<{ cards: Record<string, FileCard> }>({ cards: {} });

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
      cards[p] = { kind: needsProbe(p) ? null : k, info: null, error: '', subtitle: '' };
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
    }
  });
}

export function chooseSubtitle(path: string, code: string): void {
  patch(path, { subtitle: code });
}

/** ffmpeg options keeping text subtitle track `code` in a container that can hold it; none otherwise. */
export function subtitleArgs(container: string, code: string, hasMaps: boolean): string[] {
  if (!code || !/^\d+$/.test(code)) return [];
  const codec = ({ mkv: 'srt', mp4: 'mov_text', mov: 'mov_text', webm: 'webvtt' } as Record<string, string>)[container];
  if (!codec) return [];
  // Naming one stream turns ffmpeg's own choice off: video and audio are named too when the preset did not.
  return [...(hasMaps ? [] : ['-map', '0:v:0?', '-map', '0:a?']), '-map', `0:s:${code}`, '-c:s', codec];
}

export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}
