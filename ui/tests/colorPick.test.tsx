// The Player's eyedropper: where a click falls on a letterboxed picture, the pause before aiming, the colour
// shown with a swatch, a refused pick changing nothing, and the colour offered to Images as its background.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { imagePairs } from '../src/lib/image';
import { colorPick, pointOnPicture } from '../src/state/colorPick';
import { images } from '../src/state/images';
import { player, resetPlayer } from '../src/state/player';
import { ui } from '../src/state/ui';
import { ImageView } from '../src/views/ImageView';
import { PlayerView } from '../src/views/PlayerView';
import { recordingApi } from './fixtures/fakeApi';

const { calls, answers, reset } = recordingApi();
const HOLE = { left: 0, top: 80, width: 800, height: 450 };

beforeEach(() => {
  reset();
  (globalThis as any).ResizeObserver = class {
    observe() {}
    disconnect() {}
  };
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const b = this.id === 'pv-hole' ? HOLE : { left: 0, top: 0, width: 0, height: 0 };
    return { ...b, x: b.left, y: b.top, right: b.left + b.width, bottom: b.top + b.height } as DOMRect;
  });
  resetPlayer();
  colorPick.set({ picking: false, busy: false, hex: '', error: '' });
  ui.update({ notice: null });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

test.each([
  // A 16:9 picture fills an 800x450 box: its corners and middle.
  ['16:9 picture, top-left', 0, 80, 640, 360, 0, 0],
  ['16:9 picture, middle', 400, 305, 640, 360, 0.5, 0.5],
  ['16:9 picture, bottom-right', 800, 530, 640, 360, 1, 1],
  // A 4:3 picture is centred with bars at its sides: 600 wide from x 100.
  ['4:3 picture, its left edge', 100, 305, 640, 480, 0, 0.5],
  ['4:3 picture, a quarter in', 250, 305, 640, 480, 0.25, 0.5],
  ['4:3 picture, the bar beside it', 50, 305, 640, 480, -1 / 12, 0.5],
  ['no size known: the box', 200, 192.5, 0, 0, 0.25, 0.25],
])('a click on %s', (_name, x, y, w, h, fx, fy) => {
  const p = pointOnPicture(x, y, HOLE, w, h);
  expect(p.fx).toBeCloseTo(fx, 6);
  expect(p.fy).toBeCloseTo(fy, 6);
});

async function playing() {
  const v = render(<PlayerView active />);
  await act(() => {
    player.update({
      phase: 'shown',
      source: '/m/bands.mkv',
      state: { paused: false, position: 1, duration: 10, dw: 640, dh: 360, width: 640, height: 360 } as any,
    });
  });
  return { v, q: (s: string) => v.container.querySelector(s) as HTMLElement };
}

test('the eyedropper pauses, picks where the click falls on the picture and shows the colour', async () => {
  const { q } = await playing();
  expect(q('#pv-pick-swatch')).toBeNull();
  fireEvent.click(q('#pv-pick'));
  const pause = () => calls.some((c) => c.method === 'player_command' && c.args[0].action === 'pause');
  await waitFor(() => expect(pause()).toBe(true));
  expect(q('#pv-hole').classList.contains('is-picking')).toBe(true);

  answers.player_pick_color = () => ({ ok: true, hex: '#0aabff' });
  fireEvent.click(q('#pv-hole'), { clientX: 200, clientY: 80 + 450 * 0.75 });
  await waitFor(() => expect(q('#pv-pick-hex')?.textContent).toBe('#0AABFF'));
  expect(calls.find((c) => c.method === 'player_pick_color')?.args).toEqual([0.25, 0.75]);
  expect(['#0AABFF', 'rgb(10, 171, 255)']).toContain(q('#pv-pick-swatch').style.backgroundColor);
  expect(ui.get().notice?.text).toMatch(/^Colour #0AABFF/);
  // A double click while picking is two picks, not fullscreen.
  fireEvent.dblClick(q('#pv-hole'));
  expect(calls.some((c) => c.method === 'player_fullscreen')).toBe(false);
});

test.each([
  ['a click beside the picture', { ok: false, error: 'Invalid point' }],
  ['no picture any more', { ok: false, error: 'No player' }],
  ['an answer that is not a colour', { ok: true, hex: 'red' }],
])('%s: the error shows and the colour stays', async (_name, answer) => {
  const { q } = await playing();
  colorPick.update({ hex: '#112233' });
  fireEvent.click(q('#pv-pick'));
  answers.player_pick_color = () => answer;
  fireEvent.click(q('#pv-hole'), { clientX: 10, clientY: 100 });
  await waitFor(() => expect(ui.get().notice?.error).toBe(true));
  expect(ui.get().notice?.text).toBe('error' in answer ? answer.error : 'Capture failed');
  expect(q('#pv-pick-hex').textContent).toBe('#112233');
  expect(colorPick.get().hex).toBe('#112233');
});

test('a click with the eyedropper off picks nothing', async () => {
  const { q } = await playing();
  fireEvent.click(q('#pv-hole'), { clientX: 10, clientY: 100 });
  await new Promise((r) => setTimeout(r, 0));
  expect(calls.some((c) => c.method === 'player_pick_color')).toBe(false);
});

test('Images offers the picked colour as the background, and its job carries it', async () => {
  colorPick.update({ hex: '#0AABFF' });
  const v = render(<ImageView active />);
  const select = v.container.querySelector('#img-background') as HTMLSelectElement;
  expect(Array.from(select.options).map((o) => o.textContent)).toContain('picked #0AABFF');
  fireEvent.change(select, { target: { value: '#0AABFF' } });
  await waitFor(() => expect(images.get().options.background).toBe('#0AABFF'));
  const pairs = imagePairs({ ...images.get().options, container: 'png' });
  expect(pairs.ok && pairs.value).toContain('|background=#0AABFF|');
});
