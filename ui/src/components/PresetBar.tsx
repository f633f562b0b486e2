// The preset row of a view with presets of its own (GIF, Images): choose a saved preset, save the view's
// settings under a name, delete the preset shown, export the view's stored presets. The preset shown is the
// one whose settings are the view's.
import { useEffect, useState } from 'preact/hooks';
import { exportPresets } from '../state/presetExport';
import type { PresetShelf } from '../state/presetShelf';
import { useStore } from '../state/store';
import { notify } from '../state/ui';

export function PresetBar<T>(props: {
  id: string;
  shelf: PresetShelf<T>;
  /** The view's settings now. */
  current: object;
  onChoose: (options: T) => void;
  /** Whose stored presets the Export button writes out. */
  kind: 'gif' | 'image';
}) {
  const { id, shelf } = props;
  const s = useStore(shelf.store);
  const [name, setName] = useState('');
  useEffect(() => {
    if (!shelf.store.get().loaded) void shelf.load();
  }, [shelf]);
  const now = JSON.stringify(shelf.kept(props.current));
  const shown = s.custom.find((p) => JSON.stringify(p.options) === now)?.name ?? '';
  return (
    <div class="row" id={`${id}-presets`}>
      <label class="inline">
        Preset{' '}
        <select
          id={`${id}-preset`}
          value={shown}
          onChange={(e) => {
            const chosen = s.custom.find((p) => p.name === (e.target as HTMLSelectElement).value);
            if (chosen) props.onChoose(chosen.options);
          }}
        >
          <option value="">{s.custom.length ? '(these settings)' : '(no presets saved)'}</option>
          {s.custom.map((p) => (
            <option key={p.name} value={p.name}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <input
        type="text"
        id={`${id}-preset-name`}
        placeholder="Preset name"
        value={name}
        onInput={(e) => setName((e.target as HTMLInputElement).value)}
      />
      <button
        type="button"
        id={`${id}-save-preset`}
        onClick={async () => {
          const err = await shelf.save(name, props.current);
          notify(err || 'Preset saved', !!err);
          if (!err) setName('');
        }}
      >
        Save as preset
      </button>
      <button type="button" class="ghost" id={`${id}-export-presets`} onClick={() => void exportPresets(props.kind)}>
        Export…
      </button>
      {shown && (
        <button
          type="button"
          id={`${id}-delete-preset`}
          class="danger ghost"
          onClick={async () => {
            const err = await shelf.remove(shown);
            notify(err || 'Preset deleted', !!err);
          }}
        >
          Delete preset
        </button>
      )}
    </div>
  );
}
