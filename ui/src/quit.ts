// Closing while a job runs asks first; a confirmed close stops the job, waits for its end, then closes.
import * as api from './api';
import { jobs, runningJob } from './state/jobs';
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
  }
  await api.window_close();
}

/** The page's close button: the application decides (hide to the tray, or ask here through tarvConfirmQuit). */
export const closeWindow = () => api.window_close();
