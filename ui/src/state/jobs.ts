// The job queue. One job runs at a time: the page sends the next job's command once the running one has
// ended (onComplete). Each job is a card: waiting, starting, running, paused, then done, failed or cancelled.
import * as api from '../api';
import { failureLine, humanError } from '../lib/errors';
import { fileName } from '../lib/command';
import { jobLog } from './log';
import { createStore } from './store';
import { addHistory } from './history';
import { notifyIfQueueDone } from './queueDone';

export type JobStatus = 'waiting' | 'starting' | 'running' | 'paused' | 'done' | 'failed' | 'cancelled';
export type JobKind = 'download' | 'convert' | 'outside';

export interface Job {
  id: string;
  kind: JobKind;
  /** The link of a download, the input file of a conversion. */
  source: string;
  title: string;
  /** What was chosen (format or preset), shown on the card. */
  choice: string;
  command: string;
  galleryRange?: string;
  /** A cookie file's text sent with the download (from the browser extension); never shown or kept. */
  cookies?: string;
  status: JobStatus;
  percent: number;
  speed: string;
  eta: string;
  outputs: string[];
  message: string;
  details: string;
  startedAt: number;
  endedAt: number;
}

/** What a card holds of its run while it waits for one: nothing yet (a new card, or one run again). */
function waitingRun(): Pick<
  Job,
  'status' | 'percent' | 'speed' | 'eta' | 'outputs' | 'message' | 'details' | 'startedAt' | 'endedAt'
> {
  return {
    status: 'waiting',
    percent: 0,
    speed: '',
    eta: '',
    outputs: [],
    message: '',
    details: '',
    startedAt: 0,
    endedAt: 0,
  };
}

export interface JobsState {
  jobs: Job[];
  currentId: string | null;
}

export const jobs = createStore<JobsState>({ jobs: [], currentId: null });

let counter = 0;
export function newJobId(): string {
  counter += 1;
  return `${Date.now().toString(36)}${counter.toString(36)}`;
}

export const ENDED: ReadonlySet<JobStatus> = new Set(['done', 'failed', 'cancelled']);
export const isEnded = (j: Job) => ENDED.has(j.status);
const isActive = (j: Job) => j.status === 'starting' || j.status === 'running' || j.status === 'paused';

export function currentJob(): Job | null {
  const s = jobs.get();
  return s.jobs.find((j) => j.id === s.currentId) ?? null;
}

export function runningJob(): Job | null {
  return jobs.get().jobs.find(isActive) ?? null;
}

function patchJob(id: string, patch: Partial<Job>): void {
  jobs.set((s) => ({ ...s, jobs: s.jobs.map((j) => (j.id === id ? { ...j, ...patch } : j)) }));
}

export interface NewJob {
  kind: JobKind;
  source: string;
  title?: string;
  choice: string;
  command: string;
  /** gallery-dl's --range for one item of a post ("3"); none for the whole post. */
  galleryRange?: string;
  cookies?: string;
}

/** Adds a job at the end of the queue and starts it when nothing runs. */
export function enqueue(n: NewJob): Job {
  const job: Job = {
    id: newJobId(),
    kind: n.kind,
    source: n.source,
    title: n.title ?? '',
    choice: n.choice,
    command: n.command,
    ...(n.galleryRange ? { galleryRange: n.galleryRange } : {}),
    ...(n.cookies ? { cookies: n.cookies } : {}),
    ...waitingRun(),
  };
  jobs.set((s) => ({ ...s, jobs: [...s.jobs, job] }));
  startNext();
  return job;
}

export function removeJob(id: string): void {
  jobs.set((s) => {
    const j = s.jobs.find((x) => x.id === id);
    if (!j || isActive(j)) return s;
    return { ...s, jobs: s.jobs.filter((x) => x.id !== id) };
  });
}

export function clearEnded(): void {
  jobs.set((s) => ({ ...s, jobs: s.jobs.filter((j) => !isEnded(j) || j.id === s.currentId) }));
}

/** An ended job run again in place: the same card waits again, with what it was started with. */
export function retry(id: string): void {
  const j = jobs.get().jobs.find((x) => x.id === id);
  if (!j || !isEnded(j) || j.kind === 'outside') return;
  patchJob(id, waitingRun());
  startNext();
}

// Set while the program quits: the jobs left waiting stay waiting (a quit stops the queue, it never starts
// the next job only to kill it).
let held = false;
export function holdQueue(on: boolean): void {
  held = on;
  if (!on) startNext();
}
export const queueHeld = () => held;

/** The waiting jobs written to History as not started (a quit stops them), each once, in queue order. */
export function keepWaitingInHistory(): void {
  const waiting = jobs.get().jobs.filter((j) => j.status === 'waiting' && j.kind !== 'outside');
  for (const j of waiting) {
    const kept = { ...j, startedAt: Date.now() };
    historyWrites = historyWrites.then(() => recordHistory(kept, false)).catch(() => {});
  }
}

/** Starts the first waiting job when none is running. */
export function startNext(): void {
  if (held || runningJob()) return;
  const next = jobs.get().jobs.find((j) => j.status === 'waiting');
  if (!next) return;
  jobLog.clear();
  jobs.set((s) => ({
    jobs: s.jobs.map((j) => (j.id === next.id ? { ...j, status: 'starting', startedAt: Date.now(), percent: 0 } : j)),
    currentId: next.id,
  }));
  jobLog.append(`Starting: ${next.kind === 'download' ? next.source : fileName(next.source)}`);
  void api.start_download(next.command, next.cookies ?? null, next.galleryRange ?? null).then((r) => {
    const j = jobs.get().jobs.find((x) => x.id === next.id);
    if (!j || isEnded(j)) return;
    // A refusal before the job began has no onComplete: the job ends here.
    if (api.isFailure(r) && !r.cancelled && j.status === 'starting') {
      endJob(false, api.errorOf(r), false, null);
    }
  });
}

// ---------- callbacks of the running job ----------

/** A job the page did not start (another window, the command line): shown so its progress is not lost. */
function outsideJob(): Job {
  const existing = currentJob();
  if (existing && !isEnded(existing)) return existing;
  const job: Job = {
    id: newJobId(),
    kind: 'outside',
    source: '',
    title: 'Job started outside this page',
    choice: '',
    command: '',
    ...waitingRun(),
    status: 'running',
    startedAt: Date.now(),
  };
  jobs.set((s) => ({ jobs: [...s.jobs, job], currentId: job.id }));
  return job;
}

export function onProgress(percent: unknown, speed: unknown, eta: unknown): void {
  const j = currentJob() && !isEnded(currentJob()!) ? currentJob()! : outsideJob();
  let p = Number(percent);
  if (!Number.isFinite(p)) p = j.percent;
  p = Math.max(0, Math.min(100, p));
  // Lines read before a pause can still arrive after it: progress never overrides the paused state, and a
  // paused job shows no speed or time left.
  const status: JobStatus = j.status === 'paused' ? 'paused' : 'running';
  const sp = status === 'paused' || !speed ? '' : String(speed);
  const et = status === 'paused' || !eta ? '' : String(eta);
  if (p === j.percent && status === j.status && sp === j.speed && et === j.eta) return;
  patchJob(j.id, { percent: p, speed: sp, eta: et, status });
}

export function onPaused(paused: boolean): void {
  const j = currentJob();
  if (!j || isEnded(j)) return;
  // Nothing moves while paused: no speed and no time left are shown.
  patchJob(j.id, paused ? { status: 'paused', speed: '', eta: '' } : { status: 'running' });
}

/** A two-phase job's intermediate file (its downloaded source), never what the job produced. */
export function isTemporaryName(path: string): boolean {
  return /^__(temp|tarv)_/.test(fileName(path));
}

export function onOutput(path: unknown): void {
  const j = currentJob();
  if (!j || isEnded(j) || typeof path !== 'string' || !path || isTemporaryName(path)) return;
  if (j.outputs.includes(path)) return;
  // A conversion's title is the name the page planned for its output: the file really written (a free
  // "name (1)" beside one already there) names it instead.
  patchJob(j.id, { outputs: [...j.outputs, path], title: j.kind === 'convert' || !j.title ? fileName(path) : j.title });
}

export function onComplete(
  success: unknown,
  message: unknown,
  cancelled: unknown,
  galleryFiles: unknown,
  blocked: unknown,
): void {
  const msg = typeof message === 'string' ? message : '';
  if (msg) jobLog.append(msg);
  const files = Array.isArray(galleryFiles) ? galleryFiles.filter((f): f is string => typeof f === 'string') : null;
  endJob(!!success, msg, !!cancelled, files, typeof blocked === 'string' ? blocked : null);
}

function endJob(
  success: boolean,
  message: string,
  cancelled: boolean,
  files: string[] | null,
  blocked: string | null = null,
): void {
  const j = currentJob();
  if (!j || isEnded(j)) return;
  const status: JobStatus = cancelled ? 'cancelled' : success ? 'done' : 'failed';
  const lines = jobLog.all();
  const patch: Partial<Job> = { status, endedAt: Date.now(), speed: '', eta: '' };
  if (files?.length) patch.outputs = [...new Set([...j.outputs, ...files])];
  if (status === 'done') patch.percent = 100;
  if (status === 'failed') {
    patch.details = failureLine(lines, message);
    patch.message = blocked ? `Blocked: ${blocked}` : humanError(lines, message, j.kind === 'convert' ? j.source : '');
  } else if (status === 'cancelled') {
    patch.message = 'Cancelled';
  } else {
    patch.message = '';
  }
  patchJob(j.id, patch);
  const ended = { ...j, ...patch } as Job;
  if (ended.kind !== 'outside') historyWrites = historyWrites.then(() => recordHistory(ended)).catch(() => {});
  startNext();
  if (!runningJob()) void notifyIfQueueDone(jobs.get().jobs);
}

// The history entries being written, in order: a close after a cancel waits for them.
let historyWrites: Promise<void> = Promise.resolve();
export function historyWritten(): Promise<void> {
  return historyWrites;
}

async function recordHistory(j: Job, ran = true): Promise<void> {
  const r = ran ? await api.get_last_run_commands() : null;
  const commands =
    r && !api.isFailure(r) && Array.isArray((r as { commands?: unknown }).commands)
      ? (r as { commands: string[] }).commands
      : [];
  const output = j.outputs.length ? j.outputs[j.outputs.length - 1] : null;
  const specs = output && j.status === 'done' ? await outputSpecs(output) : {};
  await addHistory({
    id: `${j.startedAt}-${Math.random().toString(36).slice(2, 10)}`,
    date: new Date(j.startedAt || Date.now()).toISOString(),
    type: j.kind === 'convert' ? 'convert' : 'download',
    url: j.kind === 'download' ? j.source : undefined,
    input: j.kind === 'convert' ? j.source : undefined,
    title: j.title || (output ? fileName(output) : j.kind === 'convert' ? fileName(j.source) : j.source),
    path: output,
    status: j.status === 'done' ? 'success' : j.status === 'waiting' ? 'not_started' : j.status,
    format: j.choice || undefined,
    error: j.status === 'failed' ? j.message : undefined,
    commands,
    ...specs,
  });
}

/** The produced file's spec items and compact report, kept with its history item; nothing when unreadable. */
async function outputSpecs(path: string): Promise<{ outputSpecs?: string[]; detail?: unknown }> {
  const r = await api.get_output_specs(path, null);
  if (api.isFailure(r) || !r || !Array.isArray(r.specs)) return {};
  return { outputSpecs: r.specs.filter((x): x is string => typeof x === 'string'), detail: r.detail ?? undefined };
}

// ---------- controls ----------

export const pause = () => api.pause_download();
export const resume = () => api.resume_download();
export const cancel = () => api.cancel_download();
