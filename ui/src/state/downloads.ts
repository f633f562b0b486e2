// Links becoming queued download jobs with the chosen format.
import { describeChoice, downloadCommand, normalizeLink, type FormatChoice } from '../lib/command';
import { enqueue, newJobId } from './jobs';
import { settings } from './settings';
import { createStore } from './store';

export interface DownloadsState {
  choice: FormatChoice;
  status: string;
  error: boolean;
}

export const downloads = createStore<DownloadsState>({ choice: { kind: 'best' }, status: '', error: false });

/** Queues each link; answers the error of the first refused one, or ''. */
export function queueLinks(texts: string[], choice: FormatChoice = downloads.get().choice): string {
  const folder = String(settings.get().saved.defaultOutput ?? '');
  let queued = 0;
  let error = '';
  for (const text of texts) {
    const link = normalizeLink(text);
    if (!link.ok) {
      error ||= link.error;
      continue;
    }
    const cmd = downloadCommand(link.value, folder, choice, newJobId());
    if (!cmd.ok) {
      error ||= cmd.error;
      continue;
    }
    enqueue({ kind: 'download', source: link.value, choice: describeChoice(choice), command: cmd.value });
    ++queued;
  }
  downloads.update({
    status: error || (queued ? `${queued === 1 ? 'Link' : `${queued} links`} added to the queue` : ''),
    error: !!error,
  });
  return error;
}

/** Links in a dropped or pasted text (text/uri-list or plain text): web links only, comments skipped. */
export function linksInText(text: string): string[] {
  return text
    .split(/[\r\n]+/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#') && /^https?:\/\//i.test(l));
}
