// A path field with a Browse button: a file (browse_input) or a folder (browse_output without a name).
import * as api from '../api';

export function FilePicker(props: {
  id?: string;
  value: string;
  placeholder?: string;
  folder?: boolean;
  onChange: (v: string) => void;
  onPick?: (paths: string[]) => void;
}) {
  const browse = async () => {
    if (props.folder) {
      const r = await api.browse_output(null, props.value || null);
      if (typeof r === 'string') props.onChange(r);
      return;
    }
    const r = await api.browse_input();
    const paths =
      typeof r === 'string' ? [r] : Array.isArray(r) ? r.filter((p): p is string => typeof p === 'string') : [];
    if (!paths.length) return;
    if (props.onPick) props.onPick(paths);
    else props.onChange(paths[0]);
  };
  return (
    <span class="row picker">
      <input
        id={props.id}
        type="text"
        value={props.value}
        placeholder={props.placeholder}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => props.onChange((e.target as HTMLInputElement).value)}
      />
      <button type="button" onClick={() => void browse()}>
        Browse…
      </button>
    </span>
  );
}
