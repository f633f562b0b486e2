// What the page tells the application about engines it may keep: the editor's Close keeps the engine for a
// return, a cancelled or refused show does not, and a new link or file in the page's inputs lets kept engines go.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { PlayerView } from '../src/views/PlayerView';
import { MediaInfoView } from '../src/views/MediaInfoView';
import { LinkCardView } from '../src/views/LinkCardView';
import { closePlayer, handlePlayerMessage, playMedia, player, resetPlayer, timing } from '../src/state/player';
import { analyze, openMediaFile } from '../src/state/media';
import { lookUp } from '../src/state/linkcard';
import { installFakeApi } from './fixtures/fakeApi';

type Call = { method: string; args: unknown[] };
let calls: Call[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

beforeEach(() => {
  calls = [];
  answers = {};
  (globalThis as any).ResizeObserver = class {
    observe() {}
    disconnect() {}
  };
  timing.frame = (cb) => void setTimeout(cb, 0);
  installFakeApi(
    () => calls,
    () => answers,
  );
  resetPlayer();
});
afterEach(cleanup);

const named = (m: string) => calls.filter((c) => c.method === m);
const hides = () => named('player_hide').map((c) => c.args[0]);

test('the Close button of a shown player keeps the engine; a reuse plays at once', async () => {
  const v = render(<PlayerView active />);
  answers.player_show = () => ({ ok: true, shown: true });
  await act(() => playMedia('/m/film.mkv'));
  act(() => handlePlayerMessage({ type: 'shown' }));
  expect(player.get().phase).toBe('shown');
  fireEvent.click(v.container.querySelector('#pv-close')!);
  await waitFor(() => expect(hides()).toEqual([{ keep: true }]));
  expect(player.get().phase).toBe('idle');
  // Coming back: the same show request; the application answers from the kept engine.
  answers.player_show = () => ({ ok: true, shown: true, reused: true, title: 'Film' });
  await act(() => playMedia('/m/film.mkv'));
  expect(named('player_show').map((c) => (c.args[0] as { source: string }).source)).toEqual([
    '/m/film.mkv',
    '/m/film.mkv',
  ]);
  expect(player.get()).toMatchObject({ phase: 'shown', title: 'Film' });
  expect(named('player_command').slice(-1)[0].args[0]).toEqual({ action: 'play' });
  // The error screen's Close goes the same way: the application refuses to keep a refused stream itself.
  act(() => handlePlayerMessage({ type: 'error', error: 'The server refused to stream this video to the player' }));
  fireEvent.click(v.container.querySelector('#pv-error-close')!);
  await waitFor(() => expect(hides()).toEqual([{ keep: true }, { keep: true }]));
});

test('a show that ends after Cancel is closed, not kept', async () => {
  let release: (v: unknown) => void = () => {};
  answers.player_show = () => new Promise((r) => (release = r));
  const playing = playMedia('/m/a.mkv');
  await waitFor(() => expect(named('player_show').length).toBe(1));
  await closePlayer(); // while loading: a cancel
  expect(named('player_cancel_open').length).toBe(1);
  release({ ok: true, shown: true });
  await act(() => playing);
  expect(hides()).toEqual([{ keep: false }]);
});

test('a new file or link in the inputs lets kept engines go, once per change', async () => {
  answers.get_media_details = () => ({ ok: true });
  answers.get_video_info = () => ({ ok: false, error: 'no' });
  await analyze('/m/a.mkv');
  expect(named('player_release').length).toBe(1);
  // The same file again (a second analysis, the same drop): what is kept for it stays.
  await analyze(' /m/a.mkv ');
  openMediaFile('/m/a.mkv');
  await act(() => Promise.resolve());
  expect(named('player_release').length).toBe(1);
  openMediaFile('/m/b.mkv');
  await waitFor(() => expect(named('player_release').length).toBe(2));
  // A link looked up in the link card is the same input; a text that is no link changes nothing.
  await lookUp('http://127.0.0.1:9/v.mp4');
  expect(named('player_release').length).toBe(3);
  await lookUp('not a link');
  await lookUp('http://127.0.0.1:9/v.mp4');
  expect(named('player_release').length).toBe(3);
  await analyze('');
  expect(named('player_release').length).toBe(3);
  // The release goes out before the new input is read.
  const order = calls.map((c) => c.method).filter((m) => m === 'player_release' || m === 'get_media_details');
  expect(order.slice(0, 2)).toEqual(['player_release', 'get_media_details']);
});

test('a new file while the Close is still on its way lets the engine go after it is kept', async () => {
  const v = render(<PlayerView active />);
  answers.player_show = () => ({ ok: true, shown: true });
  await act(() => playMedia('/m/a.mkv'));
  act(() => handlePlayerMessage({ type: 'shown' }));
  let kept: (v: unknown) => void = () => {};
  answers.player_hide = () => new Promise((r) => (kept = r));
  fireEvent.click(v.container.querySelector('#pv-close')!);
  await waitFor(() => expect(hides()).toEqual([{ keep: true }]));
  openMediaFile('/m/b.mkv');
  await act(() => Promise.resolve());
  expect(named('player_release').length).toBe(0);
  kept({ ok: true, kept: true });
  await waitFor(() => expect(named('player_release').length).toBe(1));
  const order = calls.map((c) => c.method).filter((m) => m === 'player_hide' || m === 'player_release');
  expect(order).toEqual(['player_hide', 'player_release']);
  // With nothing on its way, the next change releases at once.
  openMediaFile('/m/c.mkv');
  expect(named('player_release').length).toBe(2);
});

test('typing a path in Media info and pasting a link in the link card release through the views', async () => {
  answers.get_media_details = () => ({ ok: true });
  answers.get_video_info = () => ({ ok: false, error: 'no' });
  const mi = render(<MediaInfoView active />);
  const path = mi.container.querySelector('#mi-path') as HTMLInputElement;
  fireEvent.input(path, { target: { value: '/m/typed.mkv' } });
  const form = path.closest('form');
  expect(form).not.toBeNull();
  fireEvent.submit(form!);
  await waitFor(() => expect(named('player_release').length).toBe(1));
  cleanup();
  const lc = render(<LinkCardView />);
  const link = lc.container.querySelector('#link-card-input') as HTMLInputElement;
  link.value = 'http://127.0.0.1:9/clip.mp4';
  fireEvent.submit(link.closest('form')!);
  await waitFor(() => expect(named('player_release').length).toBe(2));
});
