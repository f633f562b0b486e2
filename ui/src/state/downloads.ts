// Links becoming queued download jobs with the chosen format.
import {
  AUDIO_FORMATS,
  HEIGHTS,
  describeChoice,
  downloadCommand,
  normalizeLink,
  type FormatChoice,
} from '../lib/command';
import { allPresets } from './convert';
import { enqueue, newJobId, type NewJob } from './jobs';
import { settings } from './settings';
import { createStore } from './store';

export interface DownloadsState {
  choice: FormatChoice;
  status: string;
  error: boolean;
}

export const downloads = createStore<DownloadsState>({ choice: { kind: 'best' }, status: '', error: false });

/** The choice a job was made with, read back from its description (what History keeps); none when unknown. */
export function choiceFromDescription(text: unknown): FormatChoice | null {
  if (typeof text !== 'string' || !text) return null;
  const choices: FormatChoice[] = [
    { kind: 'best' },
    { kind: 'editsafe' },
    ...HEIGHTS.map((height) => ({ kind: 'height' as const, height })),
    ...AUDIO_FORMATS.map((format) => ({ kind: 'audio' as const, format })),
    ...allPresets().map((preset) => ({ kind: 'convert' as const, preset })),
  ];
  return choices.find((c) => describeChoice(c) === text) ?? null;
}

/** Queues each link; answers the error of the first refused one, or ''. */
export function queueLinks(
  texts: string[],
  choice: FormatChoice = downloads.get().choice,
  extra: Pick<NewJob, 'title' | 'cookies'> = {},
): string {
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
    enqueue({ kind: 'download', source: link.value, choice: describeChoice(choice), command: cmd.value, ...extra });
    ++queued;
  }
  setStatus(error || (queued ? `${queued === 1 ? 'Link' : `${queued} links`} added to the queue` : ''), !!error);
  return error;
}

let statusTimer: ReturnType<typeof setTimeout> | undefined;
/** The line under the link box says what the last action did, and only for a while: a confirmation goes after a
 * few seconds, an error when the link is edited (clearStatus). */
export function setStatus(status: string, error: boolean): void {
  clearTimeout(statusTimer);
  downloads.update({ status, error });
  if (status && !error) statusTimer = setTimeout(() => downloads.update({ status: '', error: false }), 4000);
}

export function clearStatus(): void {
  if (downloads.get().status) setStatus('', false);
}

/** Links in a dropped or pasted text (text/uri-list or plain text): web links only, comments skipped. */
export function linksInText(text: string): string[] {
  return text
    .split(/[\r\n]+/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#') && /^https?:\/\//i.test(l));
}
