// The Player's eyedropper: while it is on, the player is paused and a click on the picture asks the
// application for the colour there (the median of a 5 x 5 zone of the picture itself, not of the screen), shown
// with a swatch and copied. The last colour picked is also offered to Images as the background that fills
// transparency.
import * as api from '../api';
import { copyText } from '../lib/clipboard';
import { PICKED_BACKGROUND } from '../lib/image';
import { command, player } from './player';
import { createStore } from './store';
import { notify } from './ui';

export interface ColorPickState {
  /** The eyedropper is on: a click on the picture picks. */
  picking: boolean;
  busy: boolean;
  /** The last colour picked, "#RRGGBB"; '' before the first. */
  hex: string;
  /** Why the last pick gave no colour; '' when it gave one. */
  error: string;
}

export const colorPick = createStore<ColorPickState>({ picking: false, busy: false, hex: '', error: '' });

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a click at (x, y) falls on a picture of w x h pixels that the player shows fitted inside `box` and
 * centred in it: fractions of the picture's width and height, below 0 or above 1 beside the picture. Without
 * the picture's size, fractions of the box.
 */
export function pointOnPicture(x: number, y: number, box: Box, w: number, h: number): { fx: number; fy: number } {
  let { left, top, width, height } = box;
  if (w > 0 && h > 0 && width > 0 && height > 0) {
    const scale = Math.min(width / w, height / h);
    left += (width - w * scale) / 2;
    top += (height - h * scale) / 2;
    width = w * scale;
    height = h * scale;
  }
  return { fx: width > 0 ? (x - left) / width : -1, fy: height > 0 ? (y - top) / height : -1 };
}

/** Turns the eyedropper on (pausing what plays, so the user aims at one picture) or off. */
export async function setPicking(on: boolean): Promise<void> {
  colorPick.update({ picking: on, error: '' });
  const st = player.get().state;
  if (on && st && !st.paused) await command('pause');
}

/**
 * Picks the colour under a click on the picture. A click beside the picture or a pick with no picture shown
 * gets the application's own answer ("Invalid point", "No player") and changes nothing.
 */
export async function pickAt(x: number, y: number, box: Box): Promise<void> {
  const s = colorPick.get();
  if (!s.picking || s.busy) return;
  const st = player.get().state;
  const w = st?.dw || st?.width || 0;
  const h = st?.dh || st?.height || 0;
  const { fx, fy } = pointOnPicture(x, y, box, w, h);
  colorPick.update({ busy: true });
  const r = await api.player_pick_color(fx, fy);
  const hex = !api.isFailure(r) && r && typeof r.hex === 'string' ? r.hex.toUpperCase() : '';
  if (!PICKED_BACKGROUND.test(hex)) {
    const error = api.errorOf(r, 'Capture failed');
    colorPick.update({ busy: false, error });
    notify(error, true);
    return;
  }
  colorPick.update({ busy: false, hex, error: '' });
  notify((await copyText(hex)) ? `Colour ${hex} copied` : `Colour ${hex}`);
}
