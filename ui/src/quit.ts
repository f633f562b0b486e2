// Closing while a job runs asks first; a confirmed close stops the job, waits for its end, then closes.
import * as api from './api';
import { historyWritten, holdQueue, jobs, runningJob } from './state/jobs';
import { settings } from './state/settings';
import { confirmDialog } from './state/ui';

export const QUIT_QUESTION = 'Stop the running job and quit?';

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
 * "Stop and quit" stops the queue first: the cancelled job ends (with its history entry) and no waiting job starts.
 */
export async function confirmQuit(): Promise<void> {
  if (asking) return;
  if (runningJob()) {
    asking = true;
    let yes: boolean;
    try {
      yes = await confirmDialog(QUIT_QUESTION, { yes: 'Stop and quit', no: 'Keep running' });
    } finally {
      asking = false;
    }
    if (!yes) return;
    holdQueue(true);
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
