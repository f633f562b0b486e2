// The player tab: a stage whose picture area is a hole in the page while the picture is shown (the
// application draws the video beneath the page), an opaque loading veil with Cancel until the first picture,
// the control bar over the bottom of the picture, the audio and subtitle menus, fullscreen, the eyedropper, and
// a panel of the sound's facts for a source without picture. Everything around the hole stays opaque.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import type { PlayerTrack } from '../api';
import { formatBitrate } from '../lib/format';
import { AudioAnalysis } from './AudioAnalysis';
import { Eyedropper } from './Eyedropper';
import { colorPick, pickAt } from '../state/colorPick';
import {
  attachElements,
  cancelOpen,
  checkPlayer,
  chooseTrack,
  closePlayer,
  command,
  inputChanged,
  player,
  playerLibrary,
  playMedia,
  playPause,
  seekBy,
  sendMove,
  sendSubLift,
  setFullscreen,
  setSubtitlesVisible,
  stepFrame,
  stepVideo,
} from '../state/player';
import { useStore } from '../state/store';
import './player.css';

export function clock(seconds: unknown): string {
  const v = Number(seconds);
  const s = Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

function trackLabel(t: PlayerTrack): string {
  return String(t.label || t.lang || t.codec || `Track ${t.id}`);
}

// A track menu: the native list to choose from (keyboard and popup as every menu), laid over the chosen track's
// name, which wraps so that a long title reads whole instead of being cut at the menu's edge.
function TrackMenu(props: {
  id: string;
  title: string;
  tracks: PlayerTrack[];
  current: string | null;
  off: boolean;
  onPick: (id: string | null) => void;
}) {
  if (!props.tracks.length) return null;
  const chosen = props.tracks.find((t) => String(t.id) === props.current);
  const shown = chosen ? trackLabel(chosen) : props.off ? 'Off' : trackLabel(props.tracks[0]);
  return (
    <label class="pv-menu" title={props.title}>
      <span class="small">{props.title}</span>
      <span class="pv-menu-pick">
        <span class="pv-menu-text" id={`${props.id}-text`} aria-hidden="true">
          {shown}
        </span>
        <select
          id={props.id}
          value={props.current ?? ''}
          title={shown}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            props.onPick(v === '' ? null : v);
            backToPlayer();
          }}
        >
          {props.off && <option value="">Off</option>}
          {props.tracks.map((t) => (
            <option key={String(t.id)} value={String(t.id)}>
              {trackLabel(t)}
            </option>
          ))}
        </select>
      </span>
    </label>
  );
}

/** After a choice in one of the bar's menus the keys are the player's again: a focused menu would take Space,
 * k and Home for itself (reopening, or picking its first item). */
export function backToPlayer(): void {
  document.getElementById('player-view')?.focus({ preventScroll: true });
}

const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];

function Controls() {
  const s = useStore(player);
  const st = s.state;
  const [drag, setDrag] = useState<number | null>(null);
  // The seek is made on the slider's own "change" (its release), listened to directly: the compat layer turns
  // an onChange of an input into a second "input" listener, which ran before onInput and left the drag value
  // in place of the position for good (the clock and the bar froze after the first seek).
  const seek = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const el = seek.current;
    if (!el) return undefined;
    const commit = () => {
      setDrag(null);
      void command('seek', Number(el.value));
    };
    el.addEventListener('change', commit);
    return () => el.removeEventListener('change', commit);
  }, []);
  const ready = s.phase === 'shown';
  const duration = st?.duration ?? 0;
  const position = drag ?? st?.position ?? 0;
  const at = s.videos.indexOf(s.videoIndex);
  const several = s.videos.length > 1;
  const busy = !ready || s.stepping || s.switching;
  return (
    <div class="pv-controls">
      {several && (
        <span class="pv-steps">
          <button
            type="button"
            id="pv-prev"
            disabled={busy || at <= 0}
            onClick={() => void stepVideo(-1)}
            title="Previous video"
          >
            Previous
          </button>
          <span id="pv-count" class="small">
            {at + 1} / {s.videos.length}
          </span>
          <button
            type="button"
            id="pv-next"
            disabled={busy || at < 0 || at >= s.videos.length - 1}
            onClick={() => void stepVideo(1)}
            title="Next video"
          >
            Next
          </button>
        </span>
      )}
      <button
        type="button"
        id="pv-play"
        disabled={!ready}
        onClick={() => void playPause()}
        title={st?.paused ? 'Play' : 'Pause'}
      >
        {!st || st.paused ? 'Play' : 'Pause'}
      </button>
      <span id="pv-time" class="small">
        {clock(position)} / {clock(duration)}
      </span>
      <input
        type="range"
        id="pv-seek"
        ref={seek}
        min={0}
        max={duration > 0 ? duration : 0}
        step="0.1"
        value={position}
        disabled={!ready || !(duration > 0)}
        onInput={(e) => setDrag(Number((e.target as HTMLInputElement).value))}
      />
      {/* A sound has no frames to step through. */}
      {!s.audioOnly && (
        <span class="pv-frames">
          <button
            type="button"
            id="pv-frame-back"
            disabled={!ready}
            onClick={() => void stepFrame(-1)}
            title="One frame back"
          >
            ◀︎|
          </button>
          <button
            type="button"
            id="pv-frame-next"
            disabled={!ready}
            onClick={() => void stepFrame(1)}
            title="One frame forward"
          >
            |▶︎
          </button>
        </span>
      )}
      <label class="pv-menu" title="Speed">
        <span class="small">Speed</span>
        <select
          id="pv-speed"
          disabled={!ready}
          value={String(st?.speed ?? 1)}
          onChange={(e) => {
            void command('speed', Number((e.target as HTMLSelectElement).value));
            backToPlayer();
          }}
        >
          {SPEEDS.map((v) => (
            <option key={v} value={String(v)}>
              {v}×
            </option>
          ))}
        </select>
      </label>
      <button type="button" id="pv-mute" disabled={!ready} onClick={() => void command('mute', !st?.muted)}>
        {st?.muted ? 'Unmute' : 'Mute'}
      </button>
      <input
        type="range"
        id="pv-volume"
        min={0}
        max={130}
        step={1}
        value={st?.volume ?? 100}
        disabled={!ready}
        title="Volume"
        onChange={(e) => void command('volume', Number((e.target as HTMLInputElement).value))}
      />
      <TrackMenu
        id="pv-audio-track"
        title="Audio"
        tracks={s.tracks.audio ?? []}
        current={st?.audioId ?? null}
        off={false}
        onPick={(id) => void chooseTrack('audio', id)}
      />
      {!s.audioOnly && (
        <TrackMenu
          id="pv-sub-track"
          title="Subtitles"
          tracks={s.tracks.sub ?? []}
          current={st?.subId ?? null}
          off
          onPick={(id) => void chooseTrack('sub', id)}
        />
      )}
      {!s.audioOnly && (s.tracks.sub ?? []).length > 0 && (
        <button
          type="button"
          id="pv-sub-visible"
          disabled={!ready || !st?.subId}
          onClick={() => void setSubtitlesVisible(s.subsHidden)}
        >
          {s.subsHidden ? 'Show subtitles' : 'Hide subtitles'}
        </button>
      )}
      {!s.audioOnly && <Eyedropper disabled={!ready} />}
      <button
        type="button"
        id="pv-fullscreen"
        disabled={s.phase === 'idle'}
        onClick={() => void setFullscreen(!s.fullscreen)}
      >
        {s.fullscreen ? 'Exit fullscreen' : 'Fullscreen'}
      </button>
    </div>
  );
}

function AudioPanel() {
  const s = useStore(player);
  const a = s.audio;
  const rows: [string, string][] = [];
  if (a?.artist) rows.push(['Artist', a.artist]);
  if (a?.album) rows.push(['Album', a.album]);
  if (a?.codec) rows.push(['Codec', a.codec]);
  if (a && a.samplerate > 0) rows.push(['Sample rate', `${a.samplerate} Hz`]);
  if (a && a.channels > 0) rows.push(['Channels', String(a.channels)]);
  if (a && a.bitrate > 0) rows.push(['Bit rate', formatBitrate(a.bitrate)]);
  return (
    <div id="pv-audio" class="pv-audio">
      <div class="pv-audio-title">{a?.title || s.title}</div>
      <p class="muted small">Sound only</p>
      {rows.length > 0 && (
        <table class="rows">
          <tbody>
            {rows.map(([k, v]) => (
              <tr key={k}>
                <td class="label">{k}</td>
                <td class="value">{v}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <AudioAnalysis
        source={s.source}
        position={s.state?.position ?? 0}
        duration={s.state?.duration ?? 0}
        codec={a?.codec ?? null}
      />
    </div>
  );
}

/** The tab's own input: a file (typed or browsed) or a link, played at once. */
function OpenForm() {
  const [text, setText] = useState('');
  const play = (value: string) => {
    const v = value.trim();
    if (!v) return;
    inputChanged(v);
    // The player's keys (k, Space, f) go to the player from now on, not into the field.
    const field = document.activeElement;
    if (field instanceof HTMLElement && field.closest('#pv-open-form')) field.blur();
    document.getElementById('player-view')?.focus({ preventScroll: true });
    void playMedia(v);
  };
  return (
    <form
      id="pv-open-form"
      class="row pv-open"
      onSubmit={(e) => {
        e.preventDefault();
        play(text);
      }}
    >
      <input
        id="pv-source"
        type="text"
        value={text}
        placeholder="A file's path or a link"
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
      />
      <button
        type="button"
        id="pv-browse"
        onClick={async () => {
          const r = await api.browse_input();
          const path = typeof r === 'string' ? r : Array.isArray(r) && typeof r[0] === 'string' ? r[0] : '';
          if (!path) return;
          setText(path);
          play(path);
        }}
      >
        Open file…
      </button>
      <button type="submit" id="pv-open" class="primary">
        Play
      </button>
    </form>
  );
}

/** Keys of the player while its tab shows a picture or a sound; never while a text field has the focus. */
function playerKey(e: KeyboardEvent, active: boolean): boolean {
  const s = player.get();
  if (e.key === 'Escape' && s.fullscreen) {
    void setFullscreen(false);
    return true;
  }
  if (!active || s.phase !== 'shown' || e.ctrlKey || e.altKey || e.metaKey) return false;
  const t = e.target as HTMLElement | null;
  const type = t instanceof HTMLInputElement ? t.type : '';
  if (
    t &&
    (t.tagName === 'TEXTAREA' ||
      t.tagName === 'SELECT' ||
      t.isContentEditable ||
      (t.tagName === 'INPUT' && !['range', 'checkbox', 'radio', 'button'].includes(type)))
  )
    return false;
  switch (e.key) {
    case ' ':
    case 'k':
      void playPause();
      return true;
    case 'ArrowLeft':
    case 'ArrowRight':
      // The volume slider moves by itself; the seek bar, clicked or not, seeks five seconds as the keys do.
      if (type === 'range' && t?.id !== 'pv-seek') return false;
      void seekBy(e.key === 'ArrowLeft' ? -5 : 5);
      return true;
    case 'Home':
      void command('seek', 0);
      return true;
    case 'm':
      void command('mute', !s.state?.muted);
      return true;
    case 'f':
      void setFullscreen(!s.fullscreen);
      return true;
    default:
      return false;
  }
}

/** How long the control bar stays over a playing picture once the pointer and the keys are still (tests
 * shorten it). */
export const barTiming = { idleMs: 3000 };

export function PlayerView(props: { active: boolean }) {
  const s = useStore(player);
  const lib = useStore(playerLibrary);
  const holeRef = useRef<HTMLDivElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const open = s.phase !== 'idle';
  const picking = useStore(colorPick).picking && s.phase === 'shown';

  // The bar lies over the bottom of the picture only while it is wanted: it hides after a few still seconds
  // of playing, and comes back with a movement of the pointer, a key, a pause or the pointer over it.
  const [idle, setIdle] = useState(false);
  const overBar = useRef(false);
  const idleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const playing = props.active && s.phase === 'shown' && !s.audioOnly && !!s.state && !s.state.paused;
  const wake = () => {
    setIdle(false);
    clearTimeout(idleTimer.current);
    idleTimer.current = setTimeout(() => {
      if (!overBar.current) setIdle(true);
    }, barTiming.idleMs);
  };
  useEffect(() => {
    if (!playing) {
      clearTimeout(idleTimer.current);
      setIdle(false);
      return undefined;
    }
    wake();
    const onActivity = () => wake();
    document.addEventListener('mousemove', onActivity);
    document.addEventListener('keydown', onActivity);
    return () => {
      document.removeEventListener('mousemove', onActivity);
      document.removeEventListener('keydown', onActivity);
      clearTimeout(idleTimer.current);
    };
  }, [playing]);
  const barHidden = playing && idle;
  // Subtitles sit above the bar while it shows, at the bottom of the picture once it hides.
  useEffect(() => {
    if (open) sendSubLift();
  }, [barHidden, open]);

  useLayoutEffect(() => {
    attachElements(holeRef.current, barRef.current);
    return () => attachElements(null, null);
  });

  // Every change of the hole's box is a new, numbered measurement.
  useEffect(() => {
    const el = holeRef.current;
    if (!el || typeof ResizeObserver !== 'function') return undefined;
    const ro = new ResizeObserver(() => sendMove());
    ro.observe(el);
    if (barRef.current) ro.observe(barRef.current);
    return () => ro.disconnect();
  }, [open]);

  // Whether the player can run here at all, asked once the tab is first seen.
  useEffect(() => {
    if (props.active) void checkPlayer();
  }, [props.active]);

  // The page is see-through at the hole only while a picture is shown in this tab. Set in the same commit as
  // the phase, before the frame is drawn, so no frame shows a see-through page without its picture.
  const hole = props.active && s.phase === 'shown' && !s.audioOnly;
  useLayoutEffect(() => {
    document.documentElement.classList.toggle('pv-trou', hole);
    return () => document.documentElement.classList.remove('pv-trou');
  }, [hole]);

  // Leaving the tab pauses what plays; coming back shows it where it was.
  useEffect(() => {
    if (!props.active && s.phase === 'shown' && s.state && !s.state.paused) void command('pause');
  }, [props.active]);

  // Space plays and pauses, whatever button has the focus: the key never presses that button.
  const active = useRef(props.active);
  active.current = props.active;
  useEffect(() => {
    let handled = false;
    const down = (e: KeyboardEvent) => {
      handled = playerKey(e, active.current);
      if (handled) e.preventDefault();
    };
    const up = (e: KeyboardEvent) => {
      if (handled && (e.key === ' ' || e.key === 'k')) e.preventDefault();
    };
    document.addEventListener('keydown', down);
    document.addEventListener('keyup', up);
    return () => {
      document.removeEventListener('keydown', down);
      document.removeEventListener('keyup', up);
    };
  }, []);

  return (
    <div
      id="player-view"
      tabIndex={-1}
      class={`player-view${hole ? ' is-hole' : ''}${barHidden ? ' is-idle' : ''}`}
      data-phase={s.phase}
      data-switching={s.switching ? '1' : undefined}
      data-bar={barHidden ? 'hidden' : 'shown'}
    >
      <div class="pv-head row between">
        <span id="pv-title" class="pv-title">
          {open ? s.title : 'Player'}
        </span>
        <span class="row">
          <OpenForm />
          {open && (
            <button type="button" id="pv-close" class="ghost" onClick={() => void closePlayer()}>
              Close
            </button>
          )}
        </span>
      </div>
      <div class="pv-stage">
        <div
          id="pv-hole"
          class={`pv-hole${picking ? ' is-picking' : ''}`}
          ref={holeRef}
          onClick={(e) => {
            const r = holeRef.current?.getBoundingClientRect();
            if (picking && r) void pickAt(e.clientX, e.clientY, r);
          }}
          onDblClick={() => {
            if (!picking) void setFullscreen(!s.fullscreen);
          }}
        />
        {!open && (
          <div class="pv-cover pv-empty">
            {lib.available === false ? (
              <p id="pv-missing" class="error">
                {lib.error}
              </p>
            ) : (
              <p class="muted">
                Nothing is playing. Open a file or a link above, or use Play on a dropped file, in Media info, on a
                history item or on a link.
              </p>
            )}
          </div>
        )}
        {s.phase === 'loading' && (
          <div id="pv-veil" class="pv-cover">
            <p>{s.cancelling ? 'Cancelling…' : 'Loading…'}</p>
            <button type="button" id="pv-cancel" disabled={s.cancelling} onClick={() => void cancelOpen()}>
              Cancel
            </button>
          </div>
        )}
        {s.phase === 'error' && (
          <div id="pv-error" class="pv-cover">
            <p id="pv-error-text" class="error">
              {s.error}
            </p>
            <button type="button" id="pv-error-close" onClick={() => void closePlayer()}>
              Close
            </button>
          </div>
        )}
        {s.phase === 'shown' && s.audioOnly && <AudioPanel />}
        {open && (
          <div
            id="pv-bar"
            class={`pv-bar${barHidden ? ' is-hidden' : ''}`}
            ref={barRef}
            onMouseEnter={() => {
              overBar.current = true;
            }}
            onMouseLeave={() => {
              overBar.current = false;
            }}
          >
            <Controls />
          </div>
        )}
      </div>
    </div>
  );
}
