// The GIF and Images views' own presets: what a preset keeps and refuses (a presets file is outside text),
// and in each view the list read at start, a preset chosen, saved under a name and deleted, each save
// writing the whole list to the view's own presets file.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { DEFAULT_GIF, gifPreset } from '../src/lib/gif';
import { DEFAULT_IMAGE_OPTIONS, imagePreset } from '../src/lib/image';
import { gif, gifPresets } from '../src/state/gif';
import { imagePresets, images } from '../src/state/images';
import { NOTHING_TO_EXPORT } from '../src/state/presetExport';
import { parseNamedPresets } from '../src/state/presetShelf';
import { ui } from '../src/state/ui';
import { GifView } from '../src/views/GifView';
import { ConvertView } from '../src/views/ConvertView';
import { ImageView } from '../src/views/ImageView';
import { recordingApi } from './fixtures/fakeApi';

const { calls, answers, reset } = recordingApi();
const saved = (method: string) => {
  const made = calls.filter((c) => c.method === method);
  return JSON.parse(String(made[made.length - 1].args[0]));
};

beforeEach(() => {
  reset();
  gifPresets.store.set({ custom: [], loaded: false });
  imagePresets.store.set({ custom: [], loaded: false });
  gif.update({ source: 'file', input: '', options: { ...DEFAULT_GIF }, error: '' });
  images.update({ mode: 'pictures', files: [], options: { ...DEFAULT_IMAGE_OPTIONS }, error: '' });
});
afterEach(cleanup);

const { start: _s, length: _l, crop: _c, ...GIF_KEPT } = DEFAULT_GIF;

test.each([
  ['the defaults', {}, GIF_KEPT],
  [
    'a full set',
    { ...GIF_KEPT, fps: 10, dither: 'bayer', bayerScale: 3 },
    { ...GIF_KEPT, fps: 10, dither: 'bayer', bayerScale: 3 },
  ],
  [
    "the clip and the crop are the video's, not the preset's",
    { start: '2', length: '1', crop: { x: 0, y: 0, w: 50, h: 50 } },
    GIF_KEPT,
  ],
  ['a number out of range', { colors: 999 }, null],
  ['a value of the wrong type', { fps: '15' }, null],
  ['an unknown palette', { palette: 'local' }, null],
  ['an unknown ditherer', { dither: 'x|output=/etc' }, null],
  ['not an object', ['fps', 15], null],
])('a GIF preset: %s', (_name, raw, want) => {
  expect(gifPreset(raw)).toEqual(want);
});

test.each([
  ['the defaults', DEFAULT_IMAGE_OPTIONS, DEFAULT_IMAGE_OPTIONS],
  [
    "only the container's own settings, in its fields' order",
    { ...DEFAULT_IMAGE_OPTIONS, container: 'webp', settings: { preset: 'photo', quality: '70', colors: '8' } },
    { ...DEFAULT_IMAGE_OPTIONS, container: 'webp', settings: { quality: '70', preset: 'photo' } },
  ],
  ['a setting out of range', { ...DEFAULT_IMAGE_OPTIONS, container: 'png', settings: { compression: '12' } }, null],
  ['a setting not among its choices', { ...DEFAULT_IMAGE_OPTIONS, settings: { quality: '3' } }, null],
  ['a longest edge too small', { ...DEFAULT_IMAGE_OPTIONS, max_edge: '9' }, null],
  ['an unknown container', { ...DEFAULT_IMAGE_OPTIONS, container: 'heic' }, null],
  ['an unknown rotation', { ...DEFAULT_IMAGE_OPTIONS, rotate: 'cw45' }, null],
  ['a missing field', { container: 'png' }, null],
])('an image preset: %s', (_name, raw, want) => {
  expect(imagePreset(raw)).toEqual(want);
});

test("a presets file's entries that are not presets are left out, the others kept", () => {
  const data = JSON.stringify({ ' Small ': { fps: 10 }, Broken: { colors: 1 }, '': {}, Big: { height: 720 } });
  expect(parseNamedPresets(data, gifPreset).map((p) => p.name)).toEqual(['Small', 'Big']);
  expect(parseNamedPresets('not json', gifPreset)).toEqual([]);
  expect(parseNamedPresets('[1]', gifPreset)).toEqual([]);
});

test('GIF presets: listed at start, chosen, saved under a name, deleted', async () => {
  answers.load_custom_gif_presets = () => ({
    ok: true,
    data: JSON.stringify({ Tiny: { ...GIF_KEPT, fps: 8, height: 120 } }),
  });
  const v = render(<GifView />);
  const q = (s: string) => v.container.querySelector(s) as HTMLInputElement;
  await waitFor(() => expect(q('#gif-preset').querySelectorAll('option').length).toBe(2));
  fireEvent.change(q('#gif-preset'), { target: { value: 'Tiny' } });
  await waitFor(() => expect(q('#gif-fps').value).toBe('8'));
  expect(q('#gif-height').value).toBe('120');
  expect(q('#gif-preset').value).toBe('Tiny');

  // Changed settings are no longer the preset; saved under a name they are, and the clip stays out.
  fireEvent.change(q('#gif-height'), { target: { value: '240' } });
  fireEvent.input(q('#gif-clip-start'), { target: { value: '3' } });
  await waitFor(() => expect(q('#gif-preset').value).toBe(''));
  expect(q('#gif-delete-preset')).toBeNull();
  fireEvent.input(q('#gif-preset-name'), { target: { value: 'Medium' } });
  fireEvent.click(q('#gif-save-preset'));
  await waitFor(() => expect(q('#gif-preset').value).toBe('Medium'));
  expect(saved('save_custom_gif_presets')).toEqual({
    Tiny: { ...GIF_KEPT, fps: 8, height: 120 },
    Medium: { ...GIF_KEPT, fps: 8, height: 240 },
  });

  fireEvent.click(q('#gif-delete-preset'));
  await waitFor(() => expect(q('#gif-preset').querySelectorAll('option').length).toBe(2));
  expect(saved('save_custom_gif_presets')).toEqual({ Tiny: { ...GIF_KEPT, fps: 8, height: 120 } });
});

test('a preset is saved only with a name, and a failed save changes nothing', async () => {
  answers.load_custom_gif_presets = () => ({ ok: true, data: '{}' });
  const v = render(<GifView />);
  const q = (s: string) => v.container.querySelector(s) as HTMLInputElement;
  await waitFor(() => expect(gifPresets.store.get().loaded).toBe(true));
  expect(await gifPresets.save('  ', DEFAULT_GIF)).toBe('Give the preset a name');
  answers.save_custom_gif_presets = () => ({ ok: false, error: 'Disk full' });
  fireEvent.input(q('#gif-preset-name'), { target: { value: 'Mine' } });
  fireEvent.click(q('#gif-save-preset'));
  await waitFor(() => expect(calls.some((c) => c.method === 'save_custom_gif_presets')).toBe(true));
  expect(await gifPresets.save('Mine', DEFAULT_GIF)).toBe('Disk full');
  expect(gifPresets.store.get().custom).toEqual([]);
  expect(q('#gif-preset').querySelectorAll('option').length).toBe(1);
});

test('Image presets: listed at start, chosen, saved under a name, deleted', async () => {
  const web = { ...DEFAULT_IMAGE_OPTIONS, container: 'webp', settings: { quality: '60' }, max_edge: '1024' };
  answers.load_custom_image_presets = () => ({ ok: true, data: JSON.stringify({ Web: web }) });
  const v = render(<ImageView active />);
  const q = (s: string) => v.container.querySelector(s) as HTMLInputElement;
  await waitFor(() => expect(q('#img-preset').querySelectorAll('option').length).toBe(2));
  fireEvent.change(q('#img-preset'), { target: { value: 'Web' } });
  await waitFor(() => expect(q('#img-container').value).toBe('webp'));
  expect(q('#img-set-quality').value).toBe('60');
  expect(q('#img-max-edge').value).toBe('1024');

  fireEvent.change(q('#img-container'), { target: { value: 'png' } });
  fireEvent.input(q('#img-preset-name'), { target: { value: 'Lossless' } });
  fireEvent.click(q('#img-save-preset'));
  await waitFor(() => expect(q('#img-preset').value).toBe('Lossless'));
  expect(saved('save_custom_image_presets')).toEqual({
    Web: web,
    Lossless: { ...web, container: 'png', settings: {} },
  });

  fireEvent.click(q('#img-delete-preset'));
  await waitFor(() => expect(saved('save_custom_image_presets')).toEqual({ Web: web }));
  expect(calls.some((c) => c.method === 'save_custom_gif_presets')).toBe(false);
});

// Each view's Export button asks for its own kind's file; the notice names the file written, a dismissed
// dialog shows nothing and a refused write shows the reason; with none of its kind saved it says so and
// opens no dialog.
test.each([
  ['Convert', () => <ConvertView active />, '#convert-export', [false, false]],
  ['GIF', () => <GifView />, '#gif-export-presets', [true, false]],
  ['Images', () => <ImageView active />, '#img-export-presets', [false, true]],
])('%s exports its own presets', async (_view, view, button, kind) => {
  const v = render(view());
  const click = async (answer: unknown) => {
    reset({ export_presets_dialog: () => answer });
    ui.update({ notice: null });
    fireEvent.click(v.container.querySelector(button) as HTMLElement);
    await waitFor(() => expect(calls.some((c) => c.method === 'export_presets_dialog')).toBe(true));
    expect(calls.find((c) => c.method === 'export_presets_dialog')?.args).toEqual(kind);
    await new Promise((r) => setTimeout(r, 0));
    return ui.get().notice;
  };
  expect(await click({ ok: true, path: '/home/u/mine.json' })).toEqual({
    text: 'Presets exported to /home/u/mine.json',
    error: false,
  });
  expect(await click({ ok: false, cancelled: true })).toBeNull();
  expect(await click({ ok: false, error: 'Permission denied' })).toEqual({ text: 'Permission denied', error: true });
  const loader =
    { 'false,false': 'load_custom_presets', 'true,false': 'load_custom_gif_presets' }[String(kind)] ??
    'load_custom_image_presets';
  for (const stored of ['{}', '{\n}']) {
    reset({
      [loader]: () => ({ ok: true, data: stored }),
      export_presets_dialog: () => ({ ok: true, path: '/x.json' }),
    });
    ui.update({ notice: null });
    fireEvent.click(v.container.querySelector(button) as HTMLElement);
    await waitFor(() => expect(ui.get().notice).toEqual({ text: NOTHING_TO_EXPORT, error: false }));
    expect(calls.some((c) => c.method === 'export_presets_dialog')).toBe(false);
  }
});
