// The web view's console is invisible in the shipped program, so the page's own errors and the calls the
// bridge failed would leave no trace: they go to app.log through log_frontend ("[front] ..." lines).
// Answers of {ok: false} from a method are the method's business (shown to the user), not relayed here.
import * as api from './api';

const MAX_CHARS = 4000; // what the back end keeps of one message anyway

function describe(reason: unknown): string {
  if (reason instanceof Error)
    return reason.stack && reason.stack.includes(reason.message) ? reason.stack : `${reason.name}: ${reason.message}`;
  return String(reason);
}

export function relayPageError(message: string): void {
  void api.log_frontend('error', message.slice(0, MAX_CHARS));
}

/** Installed once at start-up, before anything else can fail. */
export function installErrorRelay(target: Window = window): void {
  // A failing log_frontend is not relayed again: that would loop.
  api.onCallFailure((method, error) => {
    if (method !== 'log_frontend') relayPageError(`call ${method} failed: ${error}`);
  });
  target.addEventListener('error', (e: ErrorEvent) => {
    const where = e.filename ? ` (${e.filename}:${e.lineno}:${e.colno})` : '';
    relayPageError(`uncaught: ${e.error !== undefined && e.error !== null ? describe(e.error) : e.message}${where}`);
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    relayPageError(`unhandled rejection: ${describe(e.reason)}`);
  });
}
