// The media report on screen: the file, whether it is being read, the answer. A new analysis clears the
// previous report at once, and an answer that arrives after a newer request is dropped.
import * as api from '../api';
import { reportError, reportSections, type ReportSection } from '../lib/report';
import { inputChanged } from './player';
import { createStore } from './store';
import { showTab } from './ui';

export interface MediaState {
  path: string;
  busy: boolean;
  error: string;
  sections: ReportSection[];
}

export const media = createStore<MediaState>({ path: '', busy: false, error: '', sections: [] });
let generation = 0;

export async function analyze(path: string): Promise<void> {
  const p = path.trim();
  if (!p) return;
  const mine = ++generation;
  inputChanged(p);
  media.set({ path: p, busy: true, error: '', sections: [] });
  const r = await api.get_media_details(p);
  if (mine !== generation) return;
  if (!r || api.isFailure(r)) {
    media.set({
      path: p,
      busy: false,
      error: reportError(p, api.errorOf(r, 'Unable to read media information')),
      sections: [],
    });
    return;
  }
  media.set({ path: p, busy: false, error: '', sections: reportSections(r as Record<string, unknown>) });
}

export function openMediaFile(path: string): void {
  showTab('mediainfo');
  void analyze(String(path));
}
