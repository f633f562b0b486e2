// What the page's probes of links found out, kept by link for the page's lifetime: the title and picture of
// each link a probe read (the Link card's look-up, a playlist's entry cards). A queued download shows them
// until its file is written, so it never probes a link again for its card.
import * as api from '../api';
import { normalizeLink } from '../lib/command';
import { createStore } from './store';

export interface LinkFacts {
  title: string;
  /** The link's picture: a remote address, or a data URI once the application fetched it. */
  thumbnail: string;
}

export const linkInfo = createStore<{ byLink: Record<string, LinkFacts> }>({ byLink: {} });

function keyOf(link: string): string {
  const n = normalizeLink(link);
  return n.ok ? n.value : link.trim();
}

/** Keeps what a probe of `link` answered (a card that read the link, with a title). */
export function rememberLinkInfo(link: string, info: api.VideoInfo | null | undefined): void {
  if (!link || !info || info.ok !== true || typeof info.title !== 'string' || !info.title.trim()) return;
  const key = keyOf(link);
  const before = linkInfo.get().byLink[key];
  const thumbnail = typeof info.thumbnail === 'string' ? info.thumbnail : '';
  // A picture the application already fetched is kept over the remote address it came from.
  const kept =
    before && before.thumbnail.startsWith('data:') && !thumbnail.startsWith('data:') ? before.thumbnail : thumbnail;
  linkInfo.set((s) => ({ byLink: { ...s.byLink, [key]: { title: info.title.trim(), thumbnail: kept } } }));
}

/** Keeps the picture the application fetched for `link` (the page could not load the remote one). */
export function rememberLinkPicture(link: string, dataUri: string): void {
  const key = keyOf(link);
  const before = linkInfo.get().byLink[key];
  if (!before || !dataUri.startsWith('data:')) return;
  linkInfo.set((s) => ({ byLink: { ...s.byLink, [key]: { ...before, thumbnail: dataUri } } }));
}

export function factsOf(byLink: Record<string, LinkFacts>, link: string): LinkFacts | null {
  return byLink[keyOf(link)] ?? null;
}

const fetching = new Set<string>();
/** The remote picture of a queued link failed to load in the page: the application fetches it, once. */
export async function linkPictureFailed(link: string): Promise<void> {
  const facts = factsOf(linkInfo.get().byLink, link);
  if (!facts || !facts.thumbnail || facts.thumbnail.startsWith('data:') || fetching.has(facts.thumbnail)) return;
  fetching.add(facts.thumbnail);
  const r = await api.fetch_remote_thumbnail(facts.thumbnail, link);
  const uri = !api.isFailure(r) && r && typeof r.thumbnail === 'string' ? r.thumbnail : '';
  if (uri) rememberLinkPicture(link, uri);
  else linkInfo.set((s) => ({ byLink: { ...s.byLink, [keyOf(link)]: { ...facts, thumbnail: '' } } }));
}
