// The player's opt-in diagnostics as the page takes part in them: when the application says its movement or
// fullscreen diagnostics are on (player_available: diag, diagFs), the page samples where it sees itself at
// each animation frame while a player is open ([t_ms, screenX, screenY, innerW, innerH], a sample only when
// something changed) and notes the steps of its fullscreen switches ([t_ms, step, detail]); both go to
// player_diag in small batches.
import * as api from '../api';

let movements = false;
let fullscreenSteps = false;
let samples: number[][] = [];
let events: unknown[][] = [];
let last = '';
let flushTimer: ReturnType<typeof setTimeout> | null = null;
let sampling = false;
let open: () => boolean = () => false;

export const diagClock = { now: () => Date.now(), frame: (cb: () => void) => void requestAnimationFrame(() => cb()) };

export function configurePlayerDiag(on: { diag?: boolean; diagFs?: boolean }, playerOpen: () => boolean): void {
  movements = on.diag === true;
  fullscreenSteps = on.diagFs === true;
  open = playerOpen;
}

function scheduleFlush(): void {
  if (flushTimer) return;
  flushTimer = setTimeout(() => void flushPlayerDiag(), 500);
}

export async function flushPlayerDiag(): Promise<void> {
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  if (!samples.length && !events.length) return;
  const batch: { echantillons?: number[][]; evenements?: unknown[][] } = {};
  if (samples.length) batch.echantillons = samples;
  if (events.length) batch.evenements = events;
  samples = [];
  events = [];
  await api.player_diag(batch);
}

function sample(): void {
  const s = [
    Math.floor(diagClock.now()),
    Math.round(window.screenX),
    Math.round(window.screenY),
    window.innerWidth,
    window.innerHeight,
  ];
  const key = s.slice(1).join(',');
  if (key === last) return;
  last = key;
  samples.push(s);
  scheduleFlush();
}

/** Starts the per-frame sampling while a player is open (a no-op when the switch is off or it runs). */
export function startPlayerDiag(): void {
  if (!movements || sampling) return;
  sampling = true;
  last = '';
  const tick = () => {
    if (!movements || !open()) {
      sampling = false;
      void flushPlayerDiag();
      return;
    }
    sample();
    diagClock.frame(tick);
  };
  diagClock.frame(tick);
}

/** One step of a fullscreen switch, when those diagnostics are on. */
export function fullscreenStep(step: string, detail: string): void {
  if (!fullscreenSteps) return;
  events.push([Math.floor(diagClock.now()), step, detail]);
  scheduleFlush();
}

/** For tests. */
export function resetPlayerDiag(): void {
  movements = fullscreenSteps = sampling = false;
  samples = [];
  events = [];
  last = '';
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
}
