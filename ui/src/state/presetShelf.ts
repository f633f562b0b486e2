// A view's own named presets (the GIF and Images views'): the list read from the back end's presets file of
// that view, saved whole on each change. The file is an object keyed by name; entries that cannot be read
// back as the view's options are skipped, never shown half.
import * as api from '../api';
import { presetFileEntries } from '../lib/presets';
import { createStore, type Store } from './store';

export interface NamedPreset<T> {
  name: string;
  options: T;
}

export interface PresetShelf<T> {
  store: Store<{ custom: NamedPreset<T>[]; loaded: boolean }>;
  /** A view's settings as a preset keeps them (also what is compared with the saved ones); null: not keepable. */
  kept(raw: unknown): T | null;
  /** Reads the presets file; a failed read keeps what the page had. */
  load(): Promise<void>;
  /** Saves the view's settings under the name (replacing one of that name); answers the error shown, or ''. */
  save(name: string, settings: unknown): Promise<string>;
  /** Answers the error shown, or ''. */
  remove(name: string): Promise<string>;
}

export const PRESET_NAME_MAX = 80;

/** The presets file's text read into presets; bad entries are skipped. */
export function parseNamedPresets<T>(data: string, sanitize: (raw: unknown) => T | null): NamedPreset<T>[] {
  const out: NamedPreset<T>[] = [];
  for (const [raw, value] of presetFileEntries(data)) {
    const name = raw.trim().slice(0, PRESET_NAME_MAX);
    const options = sanitize(value);
    if (name && options && !out.some((p) => p.name === name)) out.push({ name, options });
  }
  return out;
}

export function serializeNamedPresets<T>(presets: NamedPreset<T>[]): string {
  const doc: Record<string, T> = {};
  for (const p of presets) doc[p.name] = p.options;
  return JSON.stringify(doc);
}

export function presetShelf<T>(
  read: () => Promise<api.Result<{ data: string }>>,
  write: (presets_json: string) => Promise<api.Result>,
  sanitize: (raw: unknown) => T | null,
): PresetShelf<T> {
  const store = createStore<{ custom: NamedPreset<T>[]; loaded: boolean }>({ custom: [], loaded: false });
  const put = async (custom: NamedPreset<T>[]): Promise<string> => {
    const r = await write(serializeNamedPresets(custom));
    if (api.isFailure(r)) return api.errorOf(r);
    store.update({ custom });
    return '';
  };
  return {
    store,
    kept: sanitize,
    async load() {
      const r = await read();
      if (!api.isFailure(r) && r && typeof r.data === 'string')
        store.update({ custom: parseNamedPresets(r.data, sanitize), loaded: true });
    },
    save(raw, settings) {
      const name = raw.trim();
      if (!name) return Promise.resolve('Give the preset a name');
      if (name.length > PRESET_NAME_MAX)
        return Promise.resolve(`A preset name has at most ${PRESET_NAME_MAX} characters`);
      const kept = sanitize(settings);
      if (!kept) return Promise.resolve('These settings cannot be kept as a preset');
      const others = store.get().custom.filter((p) => p.name !== name);
      return put([...others, { name, options: kept }]);
    },
    remove(name) {
      return put(store.get().custom.filter((p) => p.name !== name));
    },
  };
}
