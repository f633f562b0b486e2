// The Media info tab's folder list: the media files directly in a chosen folder, newest first or by name.
import * as api from '../api';
import type { MediaFolderEntry } from '../api';
import { createStore } from './store';

export interface MediaFolderState {
  folder: string;
  files: MediaFolderEntry[];
  busy: boolean;
  error: string;
}

export const mediaFolder = createStore<MediaFolderState>({ folder: '', files: [], busy: false, error: '' });
let generation = 0;

export async function openFolder(folder: string): Promise<void> {
  const f = folder.trim();
  if (!f) return;
  const mine = ++generation;
  mediaFolder.set({ folder: f, files: [], busy: true, error: '' });
  const r = await api.list_media_files(f);
  if (mine !== generation) return;
  if (api.isFailure(r)) {
    mediaFolder.set({ folder: f, files: [], busy: false, error: api.errorOf(r, 'Folder not found') });
    return;
  }
  const files = Array.isArray(r?.files)
    ? r.files.filter((e) => e && typeof e.path === 'string' && typeof e.name === 'string')
    : [];
  mediaFolder.set({ folder: f, files, busy: false, error: files.length ? '' : 'No media files in this folder' });
}

export function closeFolder(): void {
  ++generation;
  mediaFolder.set({ folder: '', files: [], busy: false, error: '' });
}
