// Export of one kind's stored presets to a file the user names in the save dialog. The back end copies the
// kind's own presets file as it is on disk; a dismissed dialog is not an error. With no preset saved there is
// nothing to export: the page says so rather than writing an empty file.
import * as api from '../api';
import { notify } from './ui';

export type PresetKind = 'video' | 'gif' | 'image';

export const NOTHING_TO_EXPORT = 'No presets are saved yet: there is nothing to export.';

const LOADERS: Record<PresetKind, () => ReturnType<typeof api.load_custom_presets>> = {
  video: api.load_custom_presets,
  gif: api.load_custom_gif_presets,
  image: api.load_custom_image_presets,
};

/** Whether the kind's stored presets are known to be none (an answer that cannot be read is not). */
async function noneSaved(kind: PresetKind): Promise<boolean> {
  const r = await LOADERS[kind]();
  if (api.isFailure(r) || typeof r?.data !== 'string') return false;
  try {
    const v: unknown = JSON.parse(r.data);
    return !!v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0;
  } catch {
    return false;
  }
}

/** Opens the save dialog for `kind`'s presets; answers the file written, or '' (cancelled or failed). */
export async function exportPresets(kind: PresetKind): Promise<string> {
  if (await noneSaved(kind)) {
    notify(NOTHING_TO_EXPORT);
    return '';
  }
  const r = await api.export_presets_dialog(kind === 'gif', kind === 'image');
  if (api.isFailure(r)) {
    if (!r.cancelled) notify(api.errorOf(r, 'Could not export the presets'), true);
    return '';
  }
  const path = typeof r.path === 'string' ? r.path : '';
  notify(path ? `Presets exported to ${path}` : 'Presets exported');
  return path;
}
