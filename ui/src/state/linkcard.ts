// What a pasted link holds before it is downloaded: its card (title, picture, badge, duration, labels,
// subtitles), a playlist's entries with their cards filled by one batch, a gallery post's caption and counts
// with the choice of one item or all, and the cancel of running probes.
import * as api from '../api';
import { onCallback } from '../bridge';
import { describeChoice, downloadCommand, normalizeLink } from '../lib/command';
import { friendlyError } from '../lib/errors';
import { downloads } from './downloads';
import { enqueue, newJobId } from './jobs';
import { rememberLinkInfo, rememberLinkPicture } from './linkInfo';
import { inputChanged } from './player';
import { settings } from './settings';
import { createStore } from './store';

export interface EntryCard {
  id: string;
  entry: api.PlaylistEntry;
  info: api.VideoInfo | null;
}
export interface LinkCardState {
  url: string;
  busy: boolean;
  error: string;
  /** The tool's own words behind `error`, shown under Details. */
  detail: string;
  card: api.VideoInfo | null;
  entries: EntryCard[];
  batchId: string;
  batchDone: boolean;
  gallery: api.GalleryPreview | null;
  galleryCount: number | null;
  picture: string;
}

const EMPTY: LinkCardState = {
  url: '',
  busy: false,
  error: '',
  detail: '',
  card: null,
  entries: [],
  batchId: '',
  batchDone: false,
  gallery: null,
  galleryCount: null,
  picture: '',
};

export const linkCard = createStore<LinkCardState>({ ...EMPTY });

/** "1:02:03" / "4:05" from seconds; "" for none. */
export function formatDuration(seconds: number | undefined | null): string {
  if (!seconds || !Number.isFinite(seconds) || seconds <= 0) return '';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

/** A failed look-up in words, with the tool's own line kept for Details. */
export function readError(raw: string, fallback = 'This link could not be read.'): Partial<LinkCardState> {
  return { busy: false, error: friendlyError(raw, fallback), detail: raw };
}

let probeSerial = 0;

/** Looks a link up: its card, then a playlist's entry cards or a gallery post's preview. */
export async function lookUp(text: string): Promise<void> {
  const link = normalizeLink(text);
  if (!link.ok) {
    linkCard.set({ ...EMPTY, url: text, error: link.error });
    return;
  }
  const serial = ++probeSerial;
  const url = link.value;
  inputChanged(url);
  linkCard.set({ ...EMPTY, url, busy: true });
  const card = await api.get_video_info(url);
  if (serial !== probeSerial) return;
  if (!card || (api.isFailure(card) && !('title' in card))) {
    linkCard.update(readError(api.errorOf(card, '')));
    return;
  }
  const info = card as api.VideoInfo;
  if (!info.ok && info.looksLikeImageGallery) {
    linkCard.update({ card: info });
    const [preview, count] = await Promise.all([api.get_gallery_post_preview(url), api.probe_gallery_post(url)]);
    if (serial !== probeSerial) return;
    const gallery = preview && (preview as api.GalleryPreview).ok ? (preview as api.GalleryPreview) : null;
    const counted = count && !api.isFailure(count) && typeof count.count === 'number' ? count.count : null;
    linkCard.update({
      busy: false,
      gallery,
      galleryCount: counted ?? gallery?.count ?? null,
      ...(gallery ? { error: '', detail: '' } : readError(info.error ?? '', 'The post could not be read.')),
    });
    return;
  }
  if (!info.ok) {
    linkCard.update({
      card: info,
      ...(info.cancelled ? { busy: false, error: 'Cancelled', detail: '' } : readError(info.error ?? '')),
    });
    return;
  }
  linkCard.update({ card: info, busy: false, picture: info.thumbnail });
  rememberLinkInfo(url, info);
  if (info.is_playlist) await fillPlaylist(url, info, serial);
}

async function fillPlaylist(url: string, info: api.VideoInfo, serial: number): Promise<void> {
  let entries = info.entries ?? [];
  if (!entries.length) {
    const listing = await api.get_playlist_urls(url);
    if (serial !== probeSerial) return;
    if (!api.isFailure(listing)) entries = listing.entries;
  }
  const batchId = `lc-${newJobId()}`;
  const cards: EntryCard[] = entries.map((entry, i) => ({ id: `${i}`, entry, info: null }));
  linkCard.update({ entries: cards, batchId, batchDone: !cards.length });
  if (!cards.length) return;
  const r = await api.start_video_info_batch(
    batchId,
    cards.map((c) => ({ id: c.id, url: c.entry.url })),
  );
  if (api.isFailure(r)) linkCard.update({ batchDone: true, error: api.errorOf(r) });
}

/** One card of a running batch (onVideoInfoResult). */
export function onEntryCard(batchId: unknown, targetId: unknown, info: unknown): void {
  const s = linkCard.get();
  if (batchId !== s.batchId || !info || typeof info !== 'object') return;
  const entry = s.entries.find((e) => e.id === String(targetId));
  if (entry) rememberLinkInfo(entry.entry.url, info as api.VideoInfo);
  linkCard.update({
    entries: s.entries.map((e) => (e.id === String(targetId) ? { ...e, info: info as api.VideoInfo } : e)),
  });
}

export function onBatchDone(batchId: unknown): void {
  if (batchId === linkCard.get().batchId) linkCard.update({ batchDone: true });
}

/** Stops every running probe; the waiting calls answer "Cancelled". */
export async function cancelProbes(): Promise<void> {
  ++probeSerial;
  linkCard.update({ busy: false });
  await api.cancel_video_info();
  const s = linkCard.get();
  if (!s.card && !s.error) linkCard.update({ error: 'Cancelled' });
}

/** The picture failed to load in the page: the application fetches it instead. */
export async function pictureFailed(): Promise<void> {
  const s = linkCard.get();
  if (!s.picture || s.picture.startsWith('data:')) {
    linkCard.update({ picture: '' });
    return;
  }
  const r = await api.fetch_remote_thumbnail(s.picture, s.url);
  const picture = !api.isFailure(r) && typeof r.thumbnail === 'string' ? r.thumbnail : '';
  linkCard.update({ picture });
  if (picture) rememberLinkPicture(s.url, picture);
}

/** Queues the download of a link (a gallery post: one item by its range, or every item). */
export function download(url: string, galleryRange?: string): string {
  const folder = String(settings.get().saved.defaultOutput ?? '');
  const choice = downloads.get().choice;
  const cmd = downloadCommand(url, folder, choice, newJobId());
  if (!cmd.ok) return cmd.error;
  enqueue({
    kind: 'download',
    source: url,
    choice: describeChoice(choice),
    command: cmd.value,
    ...(galleryRange ? { galleryRange } : {}),
  });
  return '';
}

/** Wires the batch callbacks once. */
let wired = false;
export function wireLinkCardCallbacks(): void {
  if (wired) return;
  wired = true;
  onCallback('onVideoInfoResult', (b, t, i) => onEntryCard(b, t, i));
  onCallback('onVideoInfoBatchDone', (b) => onBatchDone(b));
}
