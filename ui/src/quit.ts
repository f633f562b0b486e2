// Closing while a job runs asks first; a confirmed close stops the job, waits for its end, then closes.
import * as api from './api';
import { historyWritten, jobs, runningJob } from './state/jobs';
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

/** The close of the page's own button, or of the window when the application asks. */
export async function confirmQuit(): Promise<void> {
  if (runningJob()) {
    const yes = await confirmDialog(QUIT_QUESTION, { yes: 'Stop and quit', no: 'Keep running' });
    if (!yes) return;
    await api.cancel_download();
    await jobEnded(10000);
    // The cancelled job's history entry is written before the window goes.
    await Promise.race([historyWritten(), new Promise((r) => setTimeout(r, 5000))]);
  }
  await api.window_close();
}

/**
 * The page's close button. With "keep running in the tray" the application decides (it hides the window, or
 * asks through tarvConfirmQuit when no tray can keep it); otherwise the close quits, so the page asks first.
 */
export function closeWindow(): Promise<unknown> {
  if (runningJob() && settings.get().saved.minimizeToTray === false) return confirmQuit();
  return api.window_close();
}
