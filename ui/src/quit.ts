// Closing while a job runs asks first; a confirmed close stops the job, waits for its end, then closes.
import * as api from './api';
import { historyWritten, holdQueue, jobs, keepWaitingInHistory, runningJob } from './state/jobs';
import { settings } from './state/settings';
import { confirmDialog } from './state/ui';

export const QUIT_QUESTION = 'Stop the running job and quit?';

/** The question names what a quit stops: the running job and the waiting ones ("1 running, 3 waiting"). */
export function quitQuestion(): { text: string; detail?: string } {
  const all = jobs.get().jobs;
  const running = all.filter((j) => j.status === 'starting' || j.status === 'running' || j.status === 'paused').length;
  const waiting = all.filter((j) => j.status === 'waiting').length;
  if (!waiting) return { text: QUIT_QUESTION };
  return {
    text: `Stop the running job and quit? ${running} running, ${waiting} waiting`,
    detail: 'The waiting links are kept in History as not started: Download again brings them back.',
  };
}

function jobEnded(timeoutMs: number): Promise<void> {
  return new Promise((resolve) => {
    if (!runningJob()) return resolve();
    const timer = setTimeout(done, timeoutMs);
    const unsub = jobs.subscribe(() => {
      if (!runningJob()) done();
    });
    function done() {
      clearTimeout(timer);
      unsub();
      resolve();
    }
  });
}

let asking = false;

/**
 * The close of the page's own button, or of the window when the application asks. A close asked again while
 * the question is up changes nothing; "Keep running" leaves everything as it was, and the next close asks again.
 * "Stop and quit" stops the queue first: the cancelled job ends (with its history entry) and no waiting job starts;
 * the waiting ones are kept in History as not started.
 */
export async function confirmQuit(): Promise<void> {
  if (asking) return;
  if (runningJob()) {
    asking = true;
    let yes: boolean;
    try {
      const q = quitQuestion();
      yes = await confirmDialog(q.text, { detail: q.detail, yes: 'Stop and quit', no: 'Keep running' });
    } finally {
      asking = false;
    }
    if (!yes) return;
    holdQueue(true);
    // The waiting jobs are written first: a quit never loses a link it did not start.
    keepWaitingInHistory();
    await api.cancel_download();
    await jobEnded(10000);
    // The cancelled job's history entry is written before the window goes.
    await Promise.race([historyWritten(), new Promise((r) => setTimeout(r, 5000))]);
  }
  const r = await api.window_close();
  // The window did not go after all: the queue goes on.
  if (api.isFailure(r)) holdQueue(false);
}

/**
 * The page's close button. With "keep running in the tray" the application decides (it hides the window, or
 * asks through tarvConfirmQuit when no tray can keep it); otherwise the close quits, so the page asks first.
 */
export function closeWindow(): Promise<unknown> {
  if (runningJob() && settings.get().saved.minimizeToTray === false) return confirmQuit();
  return api.window_close();
}
