// The history of ended jobs as the application keeps it (get_history), newest first.
import * as api from '../api';
import type { HistoryItem } from '../api';
import { createStore } from './store';

export interface HistoryState {
  items: HistoryItem[];
  loaded: boolean;
  error: string;
}

export const history = createStore<HistoryState>({ items: [], loaded: false, error: '' });

export async function loadHistory(): Promise<void> {
  const r = await api.get_history();
  if (api.isFailure(r)) {
    history.update({ error: api.errorOf(r), loaded: true });
    return;
  }
  const items = Array.isArray(r?.items) ? r.items.filter((i) => i && typeof i === 'object') : [];
  history.set({ items, loaded: true, error: '' });
}

export async function addHistory(item: HistoryItem): Promise<void> {
  const clean = Object.fromEntries(Object.entries(item).filter(([, v]) => v !== undefined)) as HistoryItem;
  await api.add_to_history(clean);
  await loadHistory();
}

export async function removeHistory(id: string): Promise<void> {
  const r = await api.remove_history_item(id);
  if (api.isFailure(r)) history.update({ error: api.errorOf(r) });
  await loadHistory();
}

export async function clearHistory(): Promise<void> {
  const r = await api.clear_history();
  if (api.isFailure(r)) history.update({ error: api.errorOf(r) });
  await loadHistory();
}

/**
 * The other paths an entry knows for its file, tried when its main path is gone: the name the media report
 * read (complete), the output the job first detected, and older entries' own fields.
 */
export function historyAlternates(item: HistoryItem): string[] {
  const main = typeof item.path === 'string' ? item.path : '';
  const specs =
    item.outputSpecs && typeof item.outputSpecs === 'object' ? (item.outputSpecs as Record<string, unknown>) : {};
  const out: string[] = [];
  for (const v of [item.completeName, item.detectedOutput, item.outputPath, specs.completeName, specs.path]) {
    if (typeof v === 'string' && v && v !== main && !out.includes(v)) out.push(v);
  }
  return out;
}

export type HistoryStatus = 'done' | 'failed' | 'cancelled' | 'notstarted' | 'unknown';

/** The stored status as the page names it. */
export function historyStatus(item: HistoryItem): HistoryStatus {
  const s = String(item.status ?? '').toLowerCase();
  if (s === 'success' || s === 'done' || s === 'completed') return 'done';
  if (s === 'failed' || s === 'error') return 'failed';
  if (s === 'cancelled' || s === 'canceled') return 'cancelled';
  // A waiting job that a quit stopped before it began.
  if (s === 'not_started') return 'notstarted';
  return 'unknown';
}

/** Output specs when the item has them: an object of fields or a text. */
export function outputSpecsText(item: HistoryItem): string {
  const s = item.outputSpecs ?? item.output_specs;
  if (!s) return '';
  if (typeof s === 'string') return s;
  if (typeof s === 'object') {
    return Object.entries(s as Record<string, unknown>)
      .filter(([, v]) => v !== null && v !== undefined && v !== '' && typeof v !== 'object')
      .map(([, v]) => String(v))
      .join(' · ');
  }
  return '';
}
