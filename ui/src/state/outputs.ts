// Opening what a job produced, from any view: the file with its application or its folder, and a word when
// what happened is not what was asked (the file gone, nothing on the machine to open it).
import * as api from '../api';
import { fileName } from '../lib/command';
import { notify } from './ui';

/** `alternates`: other known paths of the same file, tried when `path` is gone (History's older names). */
export async function openOutput(path: string, reveal: boolean, alternates: string[] = []): Promise<boolean> {
  const r = reveal
    ? await api.open_file_location(path)
    : await api.open_file(path, alternates.length ? alternates : null);
  if (api.isFailure(r)) {
    notify(api.errorOf(r, reveal ? 'No file manager could show this folder.' : 'The file could not be opened.'), true);
    return false;
  }
  const answer = (r ?? {}) as { fallback?: unknown; missing?: unknown };
  if (!reveal && answer.fallback === 'folder') {
    notify(
      answer.missing
        ? `${fileName(path)} is no longer there: its folder was opened instead.`
        : `${fileName(path)} is not a media file: it is shown in its folder instead.`,
      !!answer.missing,
    );
  }
  return true;
}
