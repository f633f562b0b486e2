// What the whole page shares besides the data: the open view, the drag highlight, the confirm dialog and
// short notices.
import { createStore } from './store';

export interface ConfirmRequest {
  text: string;
  detail?: string;
  yes: string;
  no: string;
  resolve: (answer: boolean) => void;
}

export interface UiState {
  tab: string;
  dragging: boolean;
  confirm: ConfirmRequest | null;
  notice: { text: string; error: boolean } | null;
}

export const ui = createStore<UiState>({ tab: 'downloads', dragging: false, confirm: null, notice: null });

export function showTab(tab: string): void {
  ui.update({ tab });
}

/** Asks a yes/no question in the page's own dialog; answers false when dismissed. */
export function confirmDialog(
  text: string,
  opts: { detail?: string; yes?: string; no?: string } = {},
): Promise<boolean> {
  return new Promise((resolve) => {
    const previous = ui.get().confirm;
    if (previous) previous.resolve(false);
    ui.update({
      confirm: {
        text,
        detail: opts.detail,
        yes: opts.yes ?? 'Yes',
        no: opts.no ?? 'Cancel',
        resolve: (answer) => {
          ui.update({ confirm: null });
          resolve(answer);
        },
      },
    });
  });
}

let noticeTimer: ReturnType<typeof setTimeout> | undefined;
export function notify(text: string, error = false): void {
  ui.update({ notice: { text, error } });
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => ui.update({ notice: null }), error ? 8000 : 4000);
}
