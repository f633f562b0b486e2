// The player tab in a DOM with a recording bridge: numbered moves, the fullscreen order, the veil's Cancel,
// the subtitle lift, the hole only while a picture is shown, text-only errors, the sound-only panel, the
// menus and the application's messages.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { PlayerView, barTiming, clock } from '../src/views/PlayerView';
import {
  cancelOpen,
  closePlayer,
  handlePlayerMessage,
  timing,
  installPlayerMessages,
  player,
  playMedia,
  resetPlayer,
  sendSubLift,
  setFullscreen,
  stepVideo,
  subLift,
  MISSING_PLAYER,
} from '../src/state/player';
import { diagClock, flushPlayerDiag, resetPlayerDiag } from '../src/state/playerDiag';
import { ui } from '../src/state/ui';
import { installFakeApi } from './fixtures/fakeApi';

type Call = { method: string; args: any[] };
let calls: Call[] = [];
let answers: Record<string, (...a: any[]) => unknown> = {};
let log: string[] = [];
let observers: { cb: () => void; targets: Element[] }[] = [];
const sizes = new Map<string, { x: number; y: number; width: number; height: number }>();

class FakeObserver {
  entry: { cb: () => void; targets: Element[] };
  constructor(cb: () => void) {
    this.entry = { cb, targets: [] };
    observers.push(this.entry);
  }
  observe(el: Element) {
    this.entry.targets.push(el);
  }
  disconnect() {
    observers = observers.filter((o) => o !== this.entry);
  }
}

function box(id: string, width: number, height: number, x = 0, y = 40) {
  sizes.set(id, { x, y, width, height });
}

beforeEach(() => {
  calls = [];
  answers = {};
  log = [];
  observers = [];
  sizes.clear();
  (globalThis as any).ResizeObserver = FakeObserver;
  timing.frame = (cb) => {
    log.push('frame');
    setTimeout(cb, 0);
  };
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const s = sizes.get(this.id) ?? { x: 0, y: 0, width: 0, height: 0 };
    return {
      left: s.x,
      top: s.y,
      x: s.x,
      y: s.y,
      width: s.width,
      height: s.height,
      right: s.x + s.width,
      bottom: s.y + s.height,
      toJSON: () => s,
    } as DOMRect;
  });
  installFakeApi(
    () => calls,
    () => answers,
    (method) =>
      log.push(
        method === 'player_fullscreen'
          ? `player_fullscreen(${document.documentElement.classList.contains('pv-plein')})`
          : method,
      ),
  );
  resetPlayer();
  resetPlayerDiag();
  installPlayerMessages();
  ui.update({ tab: 'player' });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const last = <T,>(a: T[]): T => a[a.length - 1];
const named = (m: string) => calls.filter((c) => c.method === m);
const q = (v: { container: Element }, s: string) => v.container.querySelector(s) as HTMLElement | null;

async function shown(v: { container: Element }, source = '/m/film.mkv') {
  box('pv-hole', 800, 450, 0, 80);
  box('pv-bar', 800, 45, 0, 485);
  answers.player_show = () => ({ ok: true, shown: true, tracks: {}, state: null });
  await act(() => playMedia(source));
  await waitFor(() => expect(player.get().phase).toBe('shown'));
  expect(q(v, '#pv-veil')).toBeNull();
}

test('clock and sub-lift: the bar share of the hole, within 0..0.6', () => {
  expect([clock(0), clock(59.9), clock(61), clock(3600 + 62), clock(NaN)]).toEqual([
    '0:00',
    '0:59',
    '1:01',
    '1:01:02',
    '0:00',
  ]);
  expect(subLift(45, 450)).toBe(0.1);
  expect(subLift(56, 560 * 3)).toBe(0.0333);
  expect(subLift(400, 500)).toBe(0.6);
  expect(subLift(45, 0)).toBe(0);
  expect(subLift(0, 450)).toBe(0);
});

test('play: the rect of the hole and the sub-lift go before the show; the hole opens only once shown', async () => {
  const v = render(<PlayerView active />);
  box('pv-hole', 640, 360, 10, 80);
  box('pv-bar', 640, 72, 10, 368);
  let release!: (r: unknown) => void;
  answers.player_show = () => new Promise((r) => (release = r));
  const playing = playMedia('/m/film.mkv');
  await waitFor(() => expect(named('player_show').length).toBe(1));
  expect(named('player_command')[0].args[0]).toEqual({ action: 'sub-lift', value: 0.2 });
  expect(named('player_show')[0].args[0]).toEqual({
    rect: { x: 10, y: 80, width: 640, height: 360 },
    source: '/m/film.mkv',
    mode: 'clip',
  });
  // Loading: an opaque veil over the hole, the page is not see-through.
  expect(q(v, '#pv-veil')).not.toBeNull();
  expect(document.documentElement.classList.contains('pv-trou')).toBe(false);
  act(() =>
    handlePlayerMessage({
      type: 'media',
      tracks: { audio: [], sub: [] },
      title: 'Film',
      state: null,
      source: '/m/film.mkv',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: false,
      audio: null,
    }),
  );
  act(() => handlePlayerMessage({ type: 'shown' }));
  await waitFor(() => expect(q(v, '#pv-veil')).toBeNull());
  expect(document.documentElement.classList.contains('pv-trou')).toBe(true);
  expect(q(v, '#pv-title')!.textContent).toBe('Film');
  release({ ok: true, shown: true });
  await playing;
  // Another tab: the page is opaque again, and what played is paused.
  act(() =>
    handlePlayerMessage({ type: 'state', position: 3, duration: 10, paused: false, volume: 100, muted: false }),
  );
  v.rerender(<PlayerView active={false} />);
  await waitFor(() => expect(document.documentElement.classList.contains('pv-trou')).toBe(false));
  expect(last(named('player_command'))!.args[0]).toEqual({ action: 'pause' });
  // Closing hides the player and drops its late messages.
  v.rerender(<PlayerView active />);
  await act(() => closePlayer());
  expect(last(named('player_hide'))!.args[0]).toEqual({ keep: true });
  act(() => handlePlayerMessage({ type: 'state', position: 5 }));
  expect(player.get().phase).toBe('idle');
  expect(player.get().state).toBeNull();
});

test('every change of the hole is a move with a rising seq; a hidden hole sends nothing', async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  const before = named('player_move').length;
  const fire = () => act(() => observers.forEach((o) => o.cb()));
  box('pv-hole', 1000, 560, 0, 80);
  fire();
  box('pv-hole', 1200, 700, 0, 80);
  fire();
  box('pv-hole', 0, 0);
  fire();
  const moves = named('player_move')
    .slice(before)
    .map((c) => c.args[0]);
  expect(moves.map((m) => m.rect.width)).toEqual([1000, 1200]);
  const seqs = named('player_move').map((c) => c.args[0].seq);
  expect(seqs.length).toBeGreaterThanOrEqual(3);
  for (let i = 1; i < seqs.length; i++) expect(seqs[i]).toBeGreaterThan(seqs[i - 1]);
  // The bar's share follows the hole's height, sent only when it changed.
  box('pv-hole', 1200, 700, 0, 80);
  const lifts = () => named('player_command').filter((c) => c.args[0].action === 'sub-lift').length;
  const n = lifts();
  sendSubLift();
  expect(lifts()).toBe(n);
});

test('fullscreen: figer, then pv-plein with player_fullscreen, two frames, then degeler; the way back targets the old rect', async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  log = [];
  const switching = setFullscreen(true);
  expect(player.get().switching).toBe(true);
  await act(() => switching);
  expect(player.get().switching).toBe(false);
  expect(log).toEqual([
    'player_fullscreen_figer',
    'player_fullscreen(true)',
    'frame',
    'frame',
    'player_fullscreen_degeler',
  ]);
  expect(named('player_fullscreen')[0].args[0]).toEqual({
    on: true,
    rect_cible: {
      x: 0,
      y: 0,
      width: window.screen.width || window.innerWidth,
      height: window.screen.height || window.innerHeight,
    },
  });
  expect(q(v, '#pv-fullscreen')!.textContent).toBe('Exit fullscreen');
  log = [];
  fireEvent.keyDown(document, { key: 'Escape' });
  await waitFor(() => expect(last(log)).toBe('player_fullscreen_degeler'));
  expect(log.filter((l) => l !== 'player_move' && l !== 'player_command')).toEqual([
    'player_fullscreen_figer',
    'player_fullscreen(false)',
    'frame',
    'frame',
    'player_fullscreen_degeler',
  ]);
  expect(named('player_fullscreen')[1].args[0]).toEqual({
    on: false,
    rect_cible: { x: 0, y: 80, width: 800, height: 450 },
  });
  expect(document.documentElement.classList.contains('pv-plein')).toBe(false);
  // A refused switch puts the page back and still unfreezes.
  answers.player_fullscreen = () => ({ ok: false, error: 'Fullscreen failed' });
  log = [];
  await act(() => setFullscreen(true));
  expect(document.documentElement.classList.contains('pv-plein')).toBe(false);
  expect(player.get().fullscreen).toBe(false);
  expect(last(log)).toBe('player_fullscreen_degeler');
});

test("the veil's Cancel stops the open; a show that ends anyway is hidden again", async () => {
  const v = render(<PlayerView active />);
  box('pv-hole', 800, 450);
  let release!: (r: unknown) => void;
  answers.player_show = () => new Promise((r) => (release = r));
  const playing = playMedia('https://example.org/watch?v=1');
  await waitFor(() => expect(named('player_show').length).toBe(1));
  expect(q(v, '#pv-title')!.textContent).toBe('https://example.org/watch?v=1');
  fireEvent.click(q(v, '#pv-cancel')!);
  await waitFor(() => expect(named('player_cancel_open').length).toBe(1));
  expect(q(v, '#pv-veil')!.textContent).toContain('Cancelling');
  // A shown message that comes while cancelling does not open the hole.
  act(() => handlePlayerMessage({ type: 'shown' }));
  expect(document.documentElement.classList.contains('pv-trou')).toBe(false);
  release({ ok: false, error: 'Cancelled' });
  await act(() => playing);
  expect(player.get().phase).toBe('idle');
  expect(q(v, '#pv-veil')).toBeNull();
  expect(q(v, '#pv-error')).toBeNull();

  answers.player_show = () => new Promise((r) => (release = r));
  const again = playMedia('/m/a.mkv');
  await waitFor(() => expect(named('player_show').length).toBe(2));
  fireEvent.click(q(v, '#pv-cancel')!);
  await waitFor(() => expect(named('player_cancel_open').length).toBe(2));
  release({ ok: true, shown: true });
  await act(() => again);
  expect(player.get().phase).toBe('idle');
  expect(last(named('player_hide'))!.args[0]).toEqual({ keep: false });
  // A cancel before the show went out: no show at all.
  const third = playMedia('/m/b.mkv');
  await cancelOpen();
  await act(() => third);
  expect(named('player_show').length).toBe(2);
  expect(player.get().phase).toBe('idle');
});

test('errors are shown as text, from the show and from the stream', async () => {
  const v = render(<PlayerView active />);
  const nasty = '<img src=x onerror="window.__pwned=1">Could not open this source';
  answers.player_show = () => ({ ok: false, error: nasty });
  await act(() => playMedia('/m/bad.mkv'));
  await waitFor(() => expect(q(v, '#pv-error-text')).not.toBeNull());
  expect(q(v, '#pv-error-text')!.textContent).toBe(nasty);
  expect(v.container.querySelector('img')).toBeNull();
  expect(document.documentElement.classList.contains('pv-trou')).toBe(false);

  await shown(v, '/m/good.mkv');
  act(() =>
    window.onLecteurMessage!({
      type: 'error',
      ok: false,
      reason: 'stream_refused',
      error: '<b>The server refused</b>',
    }),
  );
  await waitFor(() => expect(q(v, '#pv-error-text')?.textContent).toBe('<b>The server refused</b>'));
  expect(v.container.querySelector('b')).toBeNull();
  expect(document.documentElement.classList.contains('pv-trou')).toBe(false);
  fireEvent.click(q(v, '#pv-error-close')!);
  await waitFor(() => expect(player.get().phase).toBe('idle'));
  // Malformed messages are ignored.
  for (const m of [null, 'shown', 42, [], { type: 'nope' }]) handlePlayerMessage(m);
});

test('a failed open says its cause where the back end names one', async () => {
  const v = render(<PlayerView active />);
  answers.player_show = () => ({ ok: false, error: 'Could not open this source', cause: 'File not found' });
  await act(() => playMedia('/m/gone.mkv'));
  await waitFor(() => expect(q(v, '#pv-error-text')?.textContent).toBe('File not found'));
  fireEvent.click(q(v, '#pv-error-close')!);
  await waitFor(() => expect(player.get().phase).toBe('idle'));
  answers.player_show = () => ({ ok: false, error: 'Could not resolve this link' });
  await act(() => playMedia('http://127.0.0.1:9/watch'));
  await waitFor(() => expect(q(v, '#pv-error-text')?.textContent).toBe('Could not resolve this link'));
});

test('a sound without picture: the audio panel, no hole, no subtitle menu', async () => {
  const v = render(<PlayerView active />);
  box('pv-hole', 800, 450);
  answers.player_show = () => {
    handlePlayerMessage({
      type: 'media',
      tracks: { audio: [{ id: '1', label: 'English · 2ch', selected: true }], sub: [] },
      title: 'Tone',
      state: null,
      source: '/m/tone.flac',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: true,
      audio: { codec: 'flac', samplerate: 44100, channels: 2, bitrate: 0 },
    });
    handlePlayerMessage({ type: 'shown' });
    return { ok: true, shown: true, audioOnly: true };
  };
  await act(() => playMedia('/m/tone.flac'));
  await waitFor(() => expect(q(v, '#pv-audio')).not.toBeNull());
  expect(q(v, '#pv-audio')!.textContent).toContain('Tone');
  expect(q(v, '#pv-audio')!.textContent).toContain('flac');
  expect(q(v, '#pv-audio')!.textContent).toContain('44100 Hz');
  expect(document.documentElement.classList.contains('pv-trou')).toBe(false);
  expect(q(v, '#pv-sub-track')).toBeNull();
  expect((q(v, '#pv-audio-track') as HTMLSelectElement).options.length).toBe(1);
  // No frames to step through in a sound.
  expect(q(v, '#pv-frame-back')).toBeNull();
  expect(q(v, '#pv-frame-next')).toBeNull();
  expect(q(v, '#pv-play')).not.toBeNull();
});

// Off chosen in the subtitle menu: the engine's answer right after the choice is what the menu shows, so a redraw
// before the next push (or with no push at all) does not bring the track that was left back.
test('Off in the subtitle menu stays Off without waiting for a push', async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  const st = {
    type: 'state',
    position: 5,
    duration: 120,
    paused: false,
    volume: 100,
    muted: false,
    speed: 1,
    fps: 25,
    width: 640,
    height: 360,
    dw: 640,
    dh: 360,
    buffered: 10,
    seeking: false,
    idle: false,
    audioId: '1',
    subId: '1' as string | null,
    videoCodec: 'h264',
    hwdec: null,
    eof: false,
  };
  act(() =>
    handlePlayerMessage({
      type: 'media',
      title: 'Film',
      state: null,
      source: '/m/film.mkv',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: false,
      audio: null,
      tracks: { audio: [{ id: '1', label: 'English' }], sub: [{ id: '1', label: 'English' }] },
    }),
  );
  act(() => handlePlayerMessage(st));
  const sub = q(v, '#pv-sub-track') as HTMLSelectElement;
  await waitFor(() => expect(q(v, '#pv-sub-track-text')!.textContent).toBe('English'));
  const { type: _t, ...engine } = st;
  answers.player_state = () => ({ ok: true, state: { ...engine, subId: null } });
  fireEvent.change(sub, { target: { value: '' } });
  await waitFor(() => expect(named('player_state').length).toBe(1));
  // Something else redraws the bar; no state push has come since the choice.
  act(() => player.update({ stepping: false }));
  await waitFor(() => expect(q(v, '#pv-sub-track-text')!.textContent).toBe('Off'));
  expect((q(v, '#pv-sub-track') as HTMLSelectElement).value).toBe('');
  expect(named('player_command').map((c) => c.args[0])).toContainEqual({ action: 'sub', value: null });
});

test('controls: state drives the bar; play, seek, volume and the track menus send commands', async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  act(() =>
    handlePlayerMessage({
      type: 'media',
      title: 'Film',
      state: null,
      source: '/m/film.mkv',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: false,
      audio: null,
      tracks: {
        audio: [
          { id: '1', label: 'English' },
          { id: '2', label: 'French' },
        ],
        sub: [{ id: '1', label: 'English' }],
      },
    }),
  );
  act(() =>
    handlePlayerMessage({
      type: 'state',
      position: 65.4,
      duration: 120,
      paused: true,
      volume: 80,
      muted: false,
      speed: 1,
      fps: 25,
      width: 640,
      height: 360,
      dw: 640,
      dh: 360,
      buffered: 10,
      seeking: false,
      idle: false,
      audioId: '1',
      subId: null,
      videoCodec: 'h264',
      hwdec: null,
      eof: false,
    }),
  );
  await waitFor(() => expect(q(v, '#pv-time')!.textContent).toBe('1:05 / 2:00'));
  expect(q(v, '#pv-play')!.textContent).toBe('Play');
  const sub = q(v, '#pv-sub-track') as HTMLSelectElement;
  expect(Array.from(sub.options).map((o) => o.textContent)).toEqual(['Off', 'English']);
  expect(sub.value).toBe('');
  // Each menu shows the chosen track's whole name beside the list it is chosen from.
  expect(q(v, '#pv-audio-track-text')!.textContent).toBe('English');
  expect(q(v, '#pv-sub-track-text')!.textContent).toBe('Off');
  fireEvent.click(q(v, '#pv-play')!);
  fireEvent.change(sub, { target: { value: '1' } });
  fireEvent.change(sub, { target: { value: '' } });
  fireEvent.change(q(v, '#pv-audio-track')!, { target: { value: '2' } });
  // A seek as the browser makes it: "input" while the thumb moves, then the slider's own "change" on release
  // (the testing library would turn a change into an input, as the compat layer does with onChange).
  const seekBar = q(v, '#pv-seek') as HTMLInputElement;
  seekBar.value = '30';
  seekBar.dispatchEvent(new Event('input', { bubbles: true }));
  seekBar.dispatchEvent(new Event('change', { bubbles: true }));
  fireEvent.change(q(v, '#pv-volume')!, { target: { value: '50' } });
  await waitFor(() => expect(named('player_command').length).toBeGreaterThanOrEqual(7));
  const sent = named('player_command')
    .map((c) => c.args[0])
    .filter((a) => a.action !== 'sub-lift');
  expect(sent).toEqual([
    { action: 'play' },
    { action: 'toggle' },
    { action: 'sub', value: '1' },
    { action: 'sub', value: null },
    { action: 'audio', value: '2' },
    { action: 'seek', value: 30 },
    { action: 'volume', value: 50 },
  ]);
  // After the seek the clock and the bar follow the engine again.
  act(() =>
    handlePlayerMessage({
      type: 'state',
      position: 31.2,
      duration: 120,
      paused: false,
      volume: 50,
      muted: false,
      speed: 1,
      fps: 25,
      width: 640,
      height: 360,
      dw: 640,
      dh: 360,
      buffered: 10,
      seeking: false,
      idle: false,
      audioId: '2',
      subId: null,
      videoCodec: 'h264',
      hwdec: null,
      eof: false,
    }),
  );
  await waitFor(() => expect(q(v, '#pv-time')!.textContent).toBe('0:31 / 2:00'));
  expect(seekBar.value).toBe('31.2');
  // A refused gesture is told as a notice.
  answers.player_command = () => ({ ok: false, error: 'No player' });
  fireEvent.click(q(v, '#pv-mute')!);
  await waitFor(() => expect(ui.get().notice?.text).toBe('No player'));
});

test('speed, frame steps and the subtitles shown or hidden go to the player', async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  act(() =>
    handlePlayerMessage({
      type: 'media',
      title: 'Film',
      state: null,
      source: '/m/film.mkv',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: false,
      audio: null,
      tracks: { audio: [], sub: [{ id: '1', label: 'English' }] },
    }),
  );
  act(() =>
    handlePlayerMessage({
      type: 'state',
      position: 1,
      duration: 10,
      paused: true,
      volume: 100,
      muted: false,
      speed: 1.5,
      subId: '1',
    }),
  );
  await waitFor(() => expect((q(v, '#pv-speed') as HTMLSelectElement).value).toBe('1.5'));
  calls = [];
  fireEvent.change(q(v, '#pv-speed')!, { target: { value: '2' } });
  fireEvent.click(q(v, '#pv-frame-next')!);
  fireEvent.click(q(v, '#pv-frame-back')!);
  expect(q(v, '#pv-sub-visible')!.textContent).toBe('Hide subtitles');
  fireEvent.click(q(v, '#pv-sub-visible')!);
  await waitFor(() => expect(q(v, '#pv-sub-visible')!.textContent).toBe('Show subtitles'));
  fireEvent.click(q(v, '#pv-sub-visible')!);
  await waitFor(() => expect(q(v, '#pv-sub-visible')!.textContent).toBe('Hide subtitles'));
  expect(named('player_command').map((c) => c.args[0])).toEqual([
    { action: 'speed', value: 2 },
    { action: 'frame-step', value: 1 },
    { action: 'frame-step', value: -1 },
    { action: 'sub-visible', value: false },
    { action: 'sub-visible', value: true },
  ]);
});

test("after a choice in a bar's menu the keys are the player's: Space, k and Home, not the menu's", async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  act(() =>
    handlePlayerMessage({
      type: 'media',
      title: 'Film',
      state: null,
      source: '/m/film.mkv',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: false,
      audio: null,
      tracks: {
        audio: [
          { id: '1', label: 'One' },
          { id: '2', label: 'Two' },
        ],
        sub: [{ id: '1', label: 'English' }],
      },
    }),
  );
  act(() => handlePlayerMessage(playing({ position: 30, paused: false })));
  for (const [menu, value] of [
    ['#pv-speed', '2'],
    ['#pv-audio-track', '2'],
    ['#pv-sub-track', '1'],
  ] as const) {
    const select = q(v, menu) as HTMLSelectElement;
    select.focus();
    fireEvent.change(select, { target: { value } });
    expect(document.activeElement?.id, menu).toBe('player-view');
    const n = named('player_command').length;
    fireEvent.keyDown(document.activeElement!, { key: 'k' });
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    await waitFor(() => expect(named('player_command').length).toBe(n + 2));
    expect(
      named('player_command')
        .slice(n)
        .map((c) => c.args[0]),
      menu,
    ).toEqual([{ action: 'toggle' }, { action: 'seek', value: 0 }]);
  }
});

test('without the player library: the tab says so and nothing is opened', async () => {
  answers.player_available = () => ({
    ok: true,
    available: false,
    path: null,
    composition: false,
    diag: false,
    diagFs: false,
  });
  const v = render(<PlayerView active />);
  await waitFor(() => expect(q(v, '#pv-missing')!.textContent).toBe(MISSING_PLAYER));
  await act(() => playMedia('/m/film.mkv'));
  expect(player.get().phase).toBe('error');
  expect(q(v, '#pv-error-text')!.textContent).toBe(MISSING_PLAYER);
  expect(named('player_show')).toEqual([]);
  expect(named('player_available').length).toBe(1);
});

test('a player library that is there but unusable: the tab gives its reason', async () => {
  answers.player_available = () => ({
    ok: true,
    available: false,
    path: 'C:\\Tarv\\bin\\libmpv-2.dll',
    composition: false,
    diag: false,
    diagFs: false,
    reason: 'the player library refuses the option d3d11-output-mode=composition (-5)',
  });
  const v = render(<PlayerView active />);
  await waitFor(() =>
    expect(q(v, '#pv-missing')!.textContent).toBe(
      'The built-in player is not available: the player library refuses the option d3d11-output-mode=composition (-5).',
    ),
  );
  await act(() => playMedia('/m/film.mkv'));
  expect(q(v, '#pv-error-text')!.textContent).toContain('refuses the option d3d11-output-mode');
  expect(named('player_show')).toEqual([]);
});

test('with the diagnostics on, the page sends what it sees of itself and its fullscreen steps', async () => {
  answers.player_available = () => ({
    ok: true,
    available: true,
    path: '/usr/lib/libmpv.so.2',
    composition: true,
    diag: true,
    diagFs: true,
  });
  let now = 1700000000000;
  diagClock.now = () => now++;
  diagClock.frame = (cb) => void setTimeout(cb, 5);
  const v = render(<PlayerView active />);
  await shown(v);
  await act(() => setFullscreen(true));
  await act(() => flushPlayerDiag());
  const batches = named('player_diag').map((c) => c.args[0]);
  const samples = batches.flatMap((b) => b.echantillons ?? []);
  const events = batches.flatMap((b) => b.evenements ?? []);
  expect(samples.length).toBeGreaterThanOrEqual(1);
  expect(samples[0]).toEqual([
    expect.any(Number),
    window.screenX,
    window.screenY,
    window.innerWidth,
    window.innerHeight,
  ]);
  expect(events.map((e: unknown[]) => e[1])).toEqual(['demande', 'mise en page', 'peint', 'fin']);
  expect(events[0][2]).toBe('entree');
  await act(() => closePlayer());
  diagClock.now = () => Date.now();
  diagClock.frame = (cb) => void requestAnimationFrame(() => cb());
});

test('Play on a history item: the downloaded video, else the link; a picture file plays its link', async () => {
  const { HistoryView } = await import('../src/views/HistoryView');
  const { history } = await import('../src/state/history');
  answers.get_history = () => ({
    ok: true,
    items: [
      { id: 'a', title: 'Clip', path: '/d/clip.mp4', url: 'https://example.org/v/1', status: 'success' },
      { id: 'b', title: 'Pic', path: '/d/pic.jpg', url: 'https://example.org/p/2', status: 'success' },
      { id: 'c', title: 'Local', path: '/d/notes.txt', status: 'success' },
    ],
  });
  history.set({ items: [], loaded: false, error: '' });
  const v = render(<HistoryView active />);
  await waitFor(() => expect(v.container.querySelectorAll('.history-item').length).toBe(3));
  const plays = Array.from(v.container.querySelectorAll('.history-item')).map((li) => !!li.querySelector('.act-play'));
  expect(plays).toEqual([true, true, false]);
  answers.player_show = () => ({ ok: false, error: 'No window' });
  fireEvent.click(v.container.querySelector('[data-id=a] .act-play')!);
  await waitFor(() => expect(named('player_show').length).toBe(1));
  expect(named('player_show')[0].args[0].source).toBe('/d/clip.mp4');
  expect(ui.get().tab).toBe('player');
  expect(player.get().title).toBe('Clip');
  fireEvent.click(v.container.querySelector('[data-id=b] .act-play')!);
  await waitFor(() => expect(named('player_show').length).toBe(2));
  expect(named('player_show')[1].args[0].source).toBe('https://example.org/p/2');
});

test('previous and next on a selection go through player_switch; a fallback answer shows the video instead', async () => {
  const v = render(<PlayerView active />);
  const sel = '/m/one.mkv|MULTI|/m/two.mkv|MULTI| |MULTI|/m/three.mkv';
  await shown(v, sel);
  expect(named('player_show')[0].args[0].source).toBe(sel);
  expect(named('player_show')[0].args[0].video_index).toBeUndefined();
  expect(q(v, '#pv-count')!.textContent).toBe('1 / 3');
  expect(q(v, '#pv-title')!.textContent).toBe('one.mkv');
  expect((q(v, '#pv-prev') as HTMLButtonElement).disabled).toBe(true);

  // Next: the switch answers with the new video; the view stays shown (no veil) and plays it.
  let release!: (r: unknown) => void;
  answers.player_switch = () => new Promise((r) => (release = r));
  fireEvent.click(q(v, '#pv-next')!);
  await waitFor(() => expect(named('player_switch').length).toBe(1));
  expect(named('player_switch')[0].args[0]).toEqual({ source: sel, video_index: 2, mode: 'clip' });
  expect(q(v, '#pv-veil')).toBeNull();
  expect((q(v, '#pv-next') as HTMLButtonElement).disabled).toBe(true);
  release({ ok: true, shown: true, switched: true, reused: false, title: null, tracks: {}, audioOnly: false });
  await waitFor(() => expect(player.get().videoIndex).toBe(2));
  expect(player.get().phase).toBe('shown');
  expect(q(v, '#pv-count')!.textContent).toBe('2 / 3');
  expect(q(v, '#pv-title')!.textContent).toBe('two.mkv');
  expect(last(named('player_command'))!.args[0]).toEqual({ action: 'play' });
  expect(named('player_show').length).toBe(1);

  // Previous: the application shows no player on this source any more, so the page shows video 1 itself.
  answers.player_switch = () => ({ ok: false, fallback: true });
  answers.player_show = () => ({ ok: true, shown: true, reused: true, tracks: {}, state: null });
  fireEvent.click(q(v, '#pv-prev')!);
  await waitFor(() => expect(named('player_show').length).toBe(2));
  expect(named('player_switch')[1].args[0]).toEqual({ source: sel, video_index: 1, mode: 'clip' });
  await waitFor(() => expect(player.get().phase).toBe('shown'));
  expect(player.get().videoIndex).toBe(1);
  expect(player.get().videos).toEqual([1, 2, 3]);
  expect(q(v, '#pv-count')!.textContent).toBe('1 / 3');
  // A video shown through the fallback names its index; the last video has no next.
  answers.player_switch = () => ({ ok: false, fallback: true });
  await act(() => stepVideo(1));
  await waitFor(() => expect(named('player_show').length).toBe(3));
  expect(named('player_show')[2].args[0]).toMatchObject({ source: sel, video_index: 2, mode: 'clip' });
  await waitFor(() => expect(player.get().phase).toBe('shown'));
  answers.player_switch = () => ({ ok: true, shown: true, switched: true, title: 'Third', tracks: {} });
  await act(() => stepVideo(1));
  await waitFor(() => expect(player.get().videoIndex).toBe(3));
  expect(q(v, '#pv-title')!.textContent).toBe('Third');
  expect((q(v, '#pv-next') as HTMLButtonElement).disabled).toBe(true);
  await act(() => stepVideo(1));
  expect(named('player_switch').length).toBe(4);

  // A switch that fails shows its error as text; a cancelled one leaves no player.
  answers.player_switch = () => ({ ok: false, error: 'Could not open this source' });
  await act(() => stepVideo(-1));
  await waitFor(() => expect(q(v, '#pv-error-text')?.textContent).toBe('Could not open this source'));
  await act(() => closePlayer());
  await shown(v, sel);
  answers.player_switch = () => ({ ok: false, error: 'Cancelled' });
  await act(() => stepVideo(1));
  await waitFor(() => expect(player.get().phase).toBe('idle'));

  // A single file and a link without a post count have no previous/next; a post with videos has.
  await shown(v, '/m/single.mkv');
  expect(q(v, '#pv-next')).toBeNull();
  box('pv-hole', 800, 450, 0, 80);
  answers.player_show = () => ({ ok: true, shown: true, tracks: {}, state: null });
  await act(() => playMedia('https://example.org/p/1', 'Post', 2));
  await waitFor(() => expect(q(v, '#pv-count')?.textContent).toBe('1 / 2'));
});

const playing = (patch: Record<string, unknown> = {}) => ({
  type: 'state',
  position: 10,
  duration: 120,
  paused: false,
  volume: 100,
  muted: false,
  speed: 1,
  fps: 25,
  width: 640,
  height: 360,
  dw: 640,
  dh: 360,
  buffered: 10,
  seeking: false,
  idle: false,
  audioId: null,
  subId: null,
  videoCodec: 'h264',
  hwdec: null,
  eof: false,
  ...patch,
});

test('the bar hides over a playing picture once the pointer rests, and comes back when it moves', async () => {
  barTiming.idleMs = 100;
  const v = render(<PlayerView active />);
  await shown(v);
  act(() => handlePlayerMessage(playing()));
  expect(q(v, '#pv-bar')!.classList.contains('is-hidden')).toBe(false);
  await waitFor(() => expect(q(v, '#pv-bar')!.classList.contains('is-hidden')).toBe(true));
  expect(q(v, '#player-view')!.dataset.bar).toBe('hidden');
  // The subtitles come down to the bottom of the picture while the bar is away.
  await waitFor(() => expect(last(named('player_command'))!.args[0]).toEqual({ action: 'sub-lift', value: 0 }));
  act(() => {
    document.dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
  });
  await waitFor(() => expect(q(v, '#pv-bar')!.classList.contains('is-hidden')).toBe(false));
  await waitFor(() => expect(last(named('player_command'))!.args[0]).toEqual({ action: 'sub-lift', value: 0.1 }));
  // Paused, it stays.
  act(() => handlePlayerMessage(playing({ paused: true })));
  await new Promise((r) => setTimeout(r, 300));
  expect(q(v, '#pv-bar')!.classList.contains('is-hidden')).toBe(false);
  barTiming.idleMs = 3000;
});

test('at the end Play and Space play again from the start; the arrows on the seek bar seek five seconds', async () => {
  const v = render(<PlayerView active />);
  await shown(v);
  act(() => handlePlayerMessage(playing({ position: 120, paused: true, eof: true })));
  const before = named('player_command').length;
  fireEvent.click(q(v, '#pv-play')!);
  await waitFor(() => expect(named('player_command').length).toBe(before + 2));
  expect(
    named('player_command')
      .slice(before)
      .map((c) => c.args[0]),
  ).toEqual([{ action: 'seek', value: 0 }, { action: 'play' }]);
  act(() => handlePlayerMessage(playing({ position: 119.9, paused: true, eof: false })));
  const mid = named('player_command').length;
  fireEvent.keyDown(q(v, '#pv-mute')!, { key: ' ' });
  await waitFor(() => expect(named('player_command').length).toBe(mid + 2));
  expect(
    named('player_command')
      .slice(mid)
      .map((c) => c.args[0]),
  ).toEqual([{ action: 'seek', value: 0 }, { action: 'play' }]);
  // Focus on the seek bar (a click on it), then →: five seconds on, not a step of the slider.
  act(() => handlePlayerMessage(playing({ position: 40, paused: true })));
  const seekBar = q(v, '#pv-seek') as HTMLInputElement;
  seekBar.focus();
  const n = named('player_command').length;
  fireEvent.keyDown(seekBar, { key: 'ArrowRight' });
  await waitFor(() => expect(named('player_command').length).toBe(n + 1));
  expect(last(named('player_command'))!.args[0]).toEqual({ action: 'seek', value: 45 });
  // Counted from the engine's own position when the pushed copy is behind (a pause a moment ago).
  answers.player_state = () => ({ ok: true, state: { ...playing({ position: 41.2, paused: true }), type: undefined } });
  fireEvent.keyDown(seekBar, { key: 'ArrowLeft' });
  await waitFor(() => expect(named('player_command').length).toBe(n + 2));
  expect(last(named('player_command'))!.args[0]).toEqual({ action: 'seek', value: 36.2 });
  // The volume slider keeps its own arrows.
  (q(v, '#pv-volume') as HTMLInputElement).focus();
  fireEvent.keyDown(q(v, '#pv-volume')!, { key: 'ArrowLeft' });
  await new Promise((r) => setTimeout(r, 0));
  expect(named('player_command').length).toBe(n + 2);
});

test("the sound panel shows the file's artist, album and title", async () => {
  const v = render(<PlayerView active />);
  box('pv-hole', 800, 450);
  answers.player_show = () => {
    handlePlayerMessage({
      type: 'media',
      tracks: { audio: [], sub: [] },
      title: 'song.mp3',
      state: null,
      source: '/m/song.mp3',
      mode: 'clip',
      videoIndex: 1,
      clip: null,
      audioOnly: true,
      audio: {
        codec: 'mp3',
        samplerate: 44100,
        channels: 2,
        bitrate: 128000,
        artist: 'The Testers',
        album: 'Loopback',
        title: 'Sine Song',
      },
    });
    handlePlayerMessage({ type: 'shown' });
    return { ok: true, shown: true, audioOnly: true };
  };
  await act(() => playMedia('/m/song.mp3'));
  await waitFor(() => expect(q(v, '#pv-audio')).not.toBeNull());
  expect(q(v, '.pv-audio-title')!.textContent).toBe('Sine Song');
  const rows = Array.from(v.container.querySelectorAll('#pv-audio tr')).map((r) => r.textContent);
  expect(rows.slice(0, 2)).toEqual(['ArtistThe Testers', 'AlbumLoopback']);
});
