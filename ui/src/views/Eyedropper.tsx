// The Player's eyedropper button and the last colour it picked: a swatch and its "#RRGGBB" text.
import { useEffect } from 'preact/hooks';
import { colorPick, setPicking } from '../state/colorPick';
import { useStore } from '../state/store';

export function Eyedropper(props: { disabled: boolean }) {
  const s = useStore(colorPick);
  // The eyedropper goes off with the picture it was aiming at.
  useEffect(() => () => colorPick.update({ picking: false }), []);
  return (
    <span class="pv-pick">
      <button
        type="button"
        id="pv-pick"
        class={s.picking ? 'is-on' : undefined}
        aria-pressed={s.picking}
        disabled={props.disabled}
        title={s.picking ? 'Click on the picture to pick its colour' : 'Pick a colour from the picture'}
        onClick={() => void setPicking(!s.picking)}
      >
        {s.picking ? 'Picking…' : 'Pick colour'}
      </button>
      {s.hex && (
        <span id="pv-pick-colour" class="pv-pick-colour" title={`${s.hex}, copied`}>
          <span id="pv-pick-swatch" class="pv-swatch" style={{ backgroundColor: s.hex }} />
          <code id="pv-pick-hex">{s.hex}</code>
        </span>
      )}
    </span>
  );
}
