// The built-in player as the page drives it. The picture is drawn by the application beneath the page: the
// page leaves a hole (the player's stage) where the picture shows, keeps every other surface opaque, and
// tells the application where that hole is (player_show, then player_move at every change of its box, each
// measurement numbered so that an older one arriving late is dropped). The application answers through
// window.onLecteurMessage: media, shown (the first picture is on screen: the loading veil may go), state
// about ten times a second, and error when a server stops the stream.
import * as api from '../api';
import type { PlayerAudioFacts, PlayerMessage, PlayerRect, PlayerState, PlayerTracks } from '../api';
import { configurePlayerDiag, fullscreenStep, startPlayerDiag } from './playerDiag';
import { createStore } from './store';
import { notify, showTab } from './ui';

/** What a failed open says to the user: its cause where the back end names one ("File not found"), else its error. */
export function openFailureText(r: api.Failure): string {
  return typeof r.cause === 'string' && r.cause ? r.cause : api.errorOf(r, 'This media could not be played.');
}

export type PlayerPhase = 'idle' | 'loading' | 'shown' | 'error';

export interface PlayerViewState {
  phase: PlayerPhase;
  source: string;
  title: string;
  error: string;
  cancelling: boolean;
  audioOnly: boolean;
  audio: PlayerAudioFacts | null;
  tracks: PlayerTracks;
  state: PlayerState | null;
  fullscreen: boolean;
  /** A fullscreen switch is under way (from the freeze to the unfreeze). */
  switching: boolean;
  /** The video numbers of the post or selection being played (one entry for a single media). */
  videos: number[];
  /** The video shown: its number in `videos`' terms (1 = the first item). */
  videoIndex: number;
  /** A move to the previous or next video is under way. */
  stepping: boolean;
  /** The subtitles of the shown media are hidden (the track stays chosen). */
  subsHidden: boolean;
}

const IDLE: PlayerViewState = {
  phase: 'idle',
  source: '',
  title: '',
  error: '',
  cancelling: false,
  audioOnly: false,
  audio: null,
  tracks: {},
  state: null,
  fullscreen: false,
  switching: false,
  videos: [1],
  videoIndex: 1,
  stepping: false,
  subsHidden: false,
};

/** What player_available said: whether the player library is there (null until asked). */
export const playerLibrary = createStore<{ available: boolean | null; error: string }>({ available: null, error: '' });
export const MISSING_PLAYER =
  'The built-in player is not available: its library (libmpv) is missing. Install the libmpv2 package, then start Tarv again.';

/** Asks once whether the player library is installed and whether the player's diagnostics are on. */
export async function checkPlayer(): Promise<boolean> {
  const known = playerLibrary.get().available;
  if (known !== null) return known;
  const r = await api.player_available();
  if (api.isFailure(r) || !r) {
    playerLibrary.set({ available: null, error: '' });
    return true; // the question failed, not the player: let the open say what is wrong
  }
  const available = r.available !== false;
  // A library that is there but unusable says why; a missing one gets the install hint.
  const unusable = available ? '' : r.path && typeof r.reason === 'string' && r.reason ? r.reason : '';
  playerLibrary.set({
    available,
    error: available ? '' : unusable ? `The built-in player is not available: ${unusable}.` : MISSING_PLAYER,
  });
  configurePlayerDiag({ diag: r.diag === true, diagFs: r.diagFs === true }, () => player.get().phase !== 'idle');
  return available;
}

export const player = createStore<PlayerViewState>({ ...IDLE });

declare global {
  interface Window {
    onLecteurMessage?: (msg: unknown) => void;
  }
}

// ---------- measurements ----------

let hole: HTMLElement | null = null;
let bar: HTMLElement | null = null;
let seq = 0;
let lastLift: number | null = null;

/** The view hands over its hole (the picture area) and its control bar, or null when they go. */
export function attachElements(h: HTMLElement | null, b: HTMLElement | null): void {
  hole = h;
  bar = b;
}

export function rectOf(el: Element | null): PlayerRect {
  const r = el?.getBoundingClientRect();
  return { x: r?.left ?? 0, y: r?.top ?? 0, width: r?.width ?? 0, height: r?.height ?? 0 };
}

/** The share of the picture's height the control bar covers, so subtitles sit just above it (0 to 0.6). */
export function subLift(barHeight: number, holeHeight: number): number {
  if (!(holeHeight > 0) || !(barHeight > 0)) return 0;
  return Math.round(Math.min(0.6, barHeight / holeHeight) * 10000) / 10000;
}

/** Tells the application the bar's share when it changed since the last time (none while the bar is hidden). */
export function sendSubLift(): void {
  const h = hole?.getBoundingClientRect().height ?? 0;
  const b = bar && !bar.classList.contains('is-hidden') ? bar.getBoundingClientRect().height : 0;
  const lift = subLift(b, h);
  if (lift === lastLift) return;
  lastLift = lift;
  void api.player_command({ action: 'sub-lift', value: lift });
}

/** The numbers of the measurements sent so far (for the view's observer). */
export const lastSeq = () => seq;

/** Sends where the hole is now; a hole that is not laid out (its tab hidden) is not a measurement. */
export function sendMove(): void {
  if (player.get().phase === 'idle' || !hole) return;
  const rect = rectOf(hole);
  if (!(rect.width > 0) || !(rect.height > 0)) return;
  seq += 1;
  void api.player_move({ rect, seq });
  sendSubLift();
}

// ---------- open, cancel, close ----------

let generation = 0;

/** The page's frame clock (replaced by tests that count frames). */
export const timing = { frame: (cb: () => void) => void requestAnimationFrame(() => cb()) };
const nextFrame = () => new Promise<void>((resolve) => timing.frame(resolve));

function baseName(source: string): string {
  if (/^https?:\/\//i.test(source)) return source;
  return source.split(/[\\/]/).pop() || source;
}

/** The files of a selection of several files (one source text). */
export const SELECTION_SEPARATOR = '|MULTI|';
function selectionItems(source: string): string[] {
  return source
    .split(SELECTION_SEPARATOR)
    .map((p) => p.trim())
    .filter((p) => p);
}

function titleOf(source: string, index: number, title: string): string {
  if (!source.includes(SELECTION_SEPARATOR)) return title || baseName(source);
  return baseName(selectionItems(source)[index - 1] ?? source);
}

/**
 * Plays a local file, a selection of files or a link in the player tab, from its first video. `videoCount` is
 * the number of videos of a link's post (a selection counts its own files).
 */
export async function playMedia(source: string, title = '', videoCount = 1): Promise<void> {
  const src = source.trim();
  if (!src) return;
  const n = src.includes(SELECTION_SEPARATOR)
    ? selectionItems(src).length
    : Number.isInteger(videoCount) && videoCount > 1
      ? Math.min(videoCount, 1000)
      : 1;
  await showVideo(
    src,
    title,
    Array.from({ length: Math.max(1, n) }, (_v, i) => i + 1),
    1,
  );
}

async function showVideo(src: string, title: string, videos: number[], videoIndex: number): Promise<void> {
  const mine = ++generation;
  const previous = player.get();
  if (previous.fullscreen) await setFullscreen(false);
  player.set({ ...IDLE, phase: 'loading', source: src, title: titleOf(src, videoIndex, title), videos, videoIndex });
  showTab('player');
  if (!(await checkPlayer())) {
    if (mine === generation) player.update({ phase: 'error', error: playerLibrary.get().error || MISSING_PLAYER });
    return;
  }
  startPlayerDiag();
  // The tab and its veil are laid out before the hole is measured.
  await nextFrame();
  if (mine !== generation) return;
  if (player.get().cancelling) {
    player.set({ ...IDLE });
    return;
  }
  sendSubLift();
  const r = await api.player_show(
    videoIndex > 1
      ? { rect: rectOf(hole), source: src, video_index: videoIndex, mode: 'clip' }
      : { rect: rectOf(hole), source: src, mode: 'clip' },
  );
  if (mine !== generation) return;
  const now = player.get();
  if (api.isFailure(r)) {
    if (r.error === 'Cancelled' || now.cancelling) player.set({ ...IDLE });
    else player.update({ phase: 'error', error: openFailureText(r), cancelling: false });
    return;
  }
  if (now.cancelling) {
    // The open ended before the cancel reached it: the user asked for no player.
    player.set({ ...IDLE });
    await api.player_hide({ keep: false });
    return;
  }
  player.update({
    phase: now.phase === 'error' ? 'error' : 'shown',
    audioOnly: r.audioOnly === true || now.audioOnly,
    audio: r.audio ?? now.audio,
    tracks: r.tracks && Object.keys(r.tracks).length ? r.tracks : now.tracks,
    state: now.state ?? r.state ?? null,
    title: typeof r.title === 'string' && r.title ? r.title : now.title,
  });
  sendMove();
  // Engines open paused on their first picture; the user asked to play.
  if (player.get().phase === 'shown') void api.player_command({ action: 'play' });
}

/**
 * The previous (-1) or next (+1) video of the post or selection. The application swaps the picture without
 * an empty frame; when it cannot (no player shows this source any more) the video is shown the ordinary way.
 */
export async function stepVideo(delta: number): Promise<void> {
  const s = player.get();
  const at = s.videos.indexOf(s.videoIndex);
  const index = s.videos[at + delta];
  if (s.phase !== 'shown' || s.stepping || s.switching || at < 0 || index === undefined) return;
  const mine = ++generation;
  player.update({ stepping: true });
  const r = await api.player_switch({ source: s.source, video_index: index, mode: 'clip' });
  if (mine !== generation) return;
  if (api.isFailure(r)) {
    if (r.fallback === true) return showVideo(s.source, s.title, s.videos, index);
    if (r.error === 'Cancelled') player.set({ ...IDLE });
    else player.update({ phase: 'error', error: openFailureText(r), stepping: false });
    return;
  }
  const now = player.get();
  player.update({
    videoIndex: index,
    stepping: false,
    title: typeof r.title === 'string' && r.title ? r.title : titleOf(s.source, index, s.title),
    audioOnly: r.audioOnly === true,
    audio: r.audio ?? null,
    tracks: r.tracks && Object.keys(r.tracks).length ? r.tracks : now.tracks,
    state: r.state ?? now.state,
  });
  sendMove();
  if (player.get().phase === 'shown') void api.player_command({ action: 'play' });
}

/** The veil's Cancel: the application stops waiting for the open or for the first picture. */
export async function cancelOpen(): Promise<void> {
  if (player.get().phase !== 'loading') return;
  player.update({ cancelling: true });
  await api.player_cancel_open();
}

// The Close's hide while the application has not answered it: each page call runs on a thread of its own
// there, so a release sent meanwhile could arrive before the engine is kept, find nothing and leave it kept.
let keeping: Promise<unknown> | null = null;

/**
 * The editor's Close: the application keeps the engine paused for a while, so coming back to the same media
 * shows it at once (it closes it itself when nothing was shown or the stream was refused).
 */
export async function closePlayer(): Promise<void> {
  const phase = player.get().phase;
  if (phase === 'idle') return;
  // While loading, the pending show ends the player itself once the cancel has reached it.
  if (phase === 'loading') return cancelOpen();
  generation++;
  if (player.get().fullscreen) await setFullscreen(false);
  player.set({ ...IDLE });
  const hide = api.player_hide({ keep: true });
  keeping = hide;
  try {
    await hide;
  } finally {
    if (keeping === hide) keeping = null;
  }
}

let lastInput: string | null = null;

/**
 * The page's input that feeds the player (the looked-up link, the file of Media info) now holds `value`:
 * when it changed, the engines the application keeps for a return to the previous media are let go.
 */
export function inputChanged(value: string): void {
  const v = value.trim();
  if (!v || v === lastInput) return;
  lastInput = v;
  const release = () => void api.player_release();
  if (keeping) void keeping.then(release, release);
  else release();
}

export async function command(action: api.PlayerAction, value?: unknown): Promise<void> {
  const r = await api.player_command(value === undefined ? { action } : { action, value });
  if (api.isFailure(r) && player.get().phase === 'shown') notify(api.errorOf(r), true);
}

/** A track chosen in the bar's audio or subtitle menu (null: Off). The menu shows the engine's state, which the
 * ten-a-second push brings; the engine's own answer right after the choice is taken at once, so the menu never
 * goes back to the track left when no push follows (a push stopped or late), whatever redraws the bar. */
export async function chooseTrack(kind: 'audio' | 'sub', id: string | null): Promise<void> {
  const mine = generation;
  await command(kind, id);
  const r = await api.player_state();
  if (mine !== generation || api.isFailure(r) || !r?.state || player.get().phase !== 'shown') return;
  player.update({ state: r.state });
}

/** The arrows: five seconds from where the engine is. The pushed copy can be a moment behind (a pause just
 * made, a busy machine), and the engine reports a seek's target as soon as it was asked, so repeated presses
 * add up. */
export async function seekBy(delta: number): Promise<void> {
  const r = await api.player_state();
  const st = (!api.isFailure(r) && r?.state) || player.get().state;
  await command('seek', Math.max(0, (st?.position ?? 0) + delta));
}

/** Whether what is shown has played to its end (the engine stays on the last picture, paused). */
export function atEnd(st: api.PlayerState | null): boolean {
  if (!st) return false;
  return st.eof || (st.paused && st.duration > 0 && st.position >= st.duration - 0.25);
}

/** Play and Space: pause or play; at the end of the file, play again from the beginning. */
export async function playPause(): Promise<void> {
  const st = player.get().state;
  if (atEnd(st)) {
    await command('seek', 0);
    await command('play');
    return;
  }
  await command('toggle');
}

/** Hides or shows the subtitles of the shown media without changing the chosen track. */
export async function setSubtitlesVisible(visible: boolean): Promise<void> {
  const r = await api.player_command({ action: 'sub-visible', value: visible });
  if (api.isFailure(r)) {
    if (player.get().phase === 'shown') notify(api.errorOf(r), true);
    return;
  }
  player.update({ subsHidden: !visible });
}

/** One frame forward (+1) or back (-1); the engine pauses on it. */
export const stepFrame = (direction: 1 | -1) => command('frame-step', direction);

// ---------- fullscreen ----------

let fsBusy = false;
let rectBefore: PlayerRect | null = null;

/**
 * The window-level fullscreen: the application freezes the screen's image, the page takes its fullscreen
 * layout (class pv-plein on the root) while the window switches, and once the page has painted that layout
 * (two animation frames) the screen is unfrozen, so no intermediate state is ever seen.
 */
export async function setFullscreen(on: boolean): Promise<void> {
  const s = player.get();
  if (fsBusy || s.fullscreen === on || (on && s.phase === 'idle')) return;
  fsBusy = true;
  player.update({ switching: true });
  fullscreenStep('demande', on ? 'entree' : 'sortie');
  try {
    const before = rectOf(hole);
    await api.player_fullscreen_figer();
    if (on) rectBefore = before;
    const root = document.documentElement;
    root.classList.toggle('pv-plein', on);
    player.update({ fullscreen: on });
    const target: PlayerRect | null = on
      ? {
          x: 0,
          y: 0,
          width: window.screen?.width || window.innerWidth,
          height: window.screen?.height || window.innerHeight,
        }
      : rectBefore;
    fullscreenStep('mise en page', on ? 'pv-plein' : 'fenetre');
    const r = await api.player_fullscreen({ on, rect_cible: target });
    if (api.isFailure(r)) {
      root.classList.toggle('pv-plein', !on);
      player.update({ fullscreen: !on });
      fullscreenStep('refus', api.errorOf(r));
    }
    await nextFrame();
    await nextFrame();
    fullscreenStep('peint', on ? 'pv-plein' : 'fenetre');
  } finally {
    await api.player_fullscreen_degeler();
    fsBusy = false;
    player.update({ switching: false });
    fullscreenStep('fin', player.get().fullscreen ? 'plein ecran' : 'fenetre');
  }
}

// ---------- messages from the application ----------

function isObj(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export function handlePlayerMessage(raw: unknown): void {
  if (!isObj(raw)) return;
  const s = player.get();
  // Messages of a player the page has closed are late: nothing to show.
  if (s.phase === 'idle') return;
  const msg = raw as PlayerMessage;
  switch (msg.type) {
    case 'media':
      player.update({
        tracks: isObj(msg.tracks) ? (msg.tracks as PlayerTracks) : {},
        title: typeof msg.title === 'string' && msg.title ? msg.title : s.title,
        state: isObj(msg.state) ? (msg.state as PlayerState) : s.state,
        audioOnly: msg.audioOnly === true,
        audio: msg.audioOnly === true && isObj(msg.audio) ? (msg.audio as PlayerAudioFacts) : null,
        videoIndex: typeof msg.videoIndex === 'number' && msg.videoIndex >= 1 ? msg.videoIndex : s.videoIndex,
      });
      break;
    case 'shown':
      if (s.phase === 'loading' && !s.cancelling) player.update({ phase: 'shown' });
      break;
    case 'state': {
      const { type: _t, ...state } = msg;
      player.update({ state: state as PlayerState });
      break;
    }
    case 'error':
      player.update({
        phase: 'error',
        error: typeof msg.error === 'string' && msg.error ? msg.error : 'Playback stopped',
      });
      break;
    default:
      break;
  }
}

export function installPlayerMessages(): void {
  window.onLecteurMessage = handlePlayerMessage;
}

/** For tests: back to no player, no measurement sent. */
export function resetPlayer(): void {
  generation++;
  lastInput = null;
  keeping = null;
  seq = 0;
  lastLift = null;
  fsBusy = false;
  rectBefore = null;
  document.documentElement.classList.remove('pv-plein', 'pv-trou');
  player.set({ ...IDLE });
  playerLibrary.set({ available: null, error: '' });
}
