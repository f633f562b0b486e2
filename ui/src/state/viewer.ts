// The media viewer of the Media info tab: a picture shown through the loopback image server, a video or an
// audio file played through the loopback video server. Calls to the servers are made one after another, so
// a stop never overtakes the start that follows it; a file opened while an answer is on its way wins.
import * as api from '../api';
import { kindOfExt } from '../lib/mediakind';
import { createStore } from './store';

export interface ViewerState {
  path: string;
  kind: 'image' | 'video' | 'audio' | null;
  url: string;
  converted: boolean;
  busy: boolean;
  error: string;
}

const EMPTY: ViewerState = { path: '', kind: null, url: '', converted: false, busy: false, error: '' };
export const viewer = createStore<ViewerState>({ ...EMPTY });

let chain: Promise<unknown> = Promise.resolve();
let generation = 0;
// What the servers hold for the page: released or stopped when the viewer moves on.
let holdsImages = false;
let holdsVideo = false;

function inTurn<T>(fn: () => Promise<T>): Promise<T> {
  const next = chain.then(fn, fn);
  chain = next.catch(() => undefined);
  return next;
}

async function letGo(keepVideo: boolean): Promise<void> {
  if (holdsImages) {
    holdsImages = false;
    await api.release_image_previews();
  }
  // A second start replaces the served file on the same port: no stop between two players.
  if (holdsVideo && !keepVideo) {
    holdsVideo = false;
    await api.stop_video_server();
  }
}

/** Shows `path` in the viewer (or closes the viewer with an empty path). */
export function showInViewer(path: string): Promise<void> {
  const mine = ++generation;
  const k = path ? kindOfExt(path) : null;
  const kind = k === 'image' || k === 'video' || k === 'audio' ? k : null;
  viewer.set({ ...EMPTY, path: kind ? path : '', kind, busy: !!kind });
  return inTurn(async () => {
    await letGo(kind === 'video' || kind === 'audio');
    if (mine !== generation || !kind) return;
    if (kind === 'image') {
      const r = await api.image_preview_url(path);
      holdsImages = true;
      if (mine !== generation) return;
      if (api.isFailure(r) || typeof r?.url !== 'string') {
        viewer.update({ busy: false, error: api.errorOf(r, "This image couldn't be shown.") });
        return;
      }
      viewer.update({ busy: false, url: r.url, converted: !!r.converted });
      return;
    }
    const r = await api.start_video_server(path);
    if (!api.isFailure(r) && typeof r?.url === 'string' && r.url) holdsVideo = true;
    if (mine !== generation) return;
    if (api.isFailure(r) || typeof r?.url !== 'string' || !r.url) {
      viewer.update({ busy: false, error: api.errorOf(r, "This file couldn't be played.") });
      return;
    }
    viewer.update({ busy: false, url: r.url });
  });
}

export const closeViewer = () => showInViewer('');
