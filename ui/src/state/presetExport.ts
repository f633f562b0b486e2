// Export of one kind's stored presets to a file the user names in the save dialog. The back end copies the
// kind's own presets file as it is on disk; a dismissed dialog is not an error.
import * as api from '../api';
import { notify } from './ui';

export type PresetKind = 'video' | 'gif' | 'image';

/** Opens the save dialog for `kind`'s presets; answers the file written, or '' (cancelled or failed). */
export async function exportPresets(kind: PresetKind): Promise<string> {
  const r = await api.export_presets_dialog(kind === 'gif', kind === 'image');
  if (api.isFailure(r)) {
    if (!r.cancelled) notify(api.errorOf(r, 'Could not export the presets'), true);
    return '';
  }
  const path = typeof r.path === 'string' ? r.path : '';
  notify(path ? `Presets exported to ${path}` : 'Presets exported');
  return path;
}
