// What the page knows of the browser extension between visits to its settings: the link state and the
// installed browsers as last read, and whether the application said the extension is out of date.
import * as api from '../api';
import type { ExtensionBrowser, ExtensionLinkState } from '../api';
import { createStore } from './store';

export interface ExtensionState {
  link: ExtensionLinkState | '';
  browsers: ExtensionBrowser[];
  files: { chromium: boolean; firefox: boolean };
  outdated: boolean;
  status: string;
  error: boolean;
}

export const extensionState = createStore<ExtensionState>({
  link: '',
  browsers: [],
  files: { chromium: false, firefox: false },
  outdated: false,
  status: '',
  error: false,
});

export async function refreshExtension(): Promise<void> {
  const [link, browsers, files] = await Promise.all([
    api.extension_link_state(),
    api.extension_browsers(),
    api.extension_files_available(),
  ]);
  const state = !api.isFailure(link) && link && typeof link.state === 'string' ? link.state : '';
  extensionState.update({
    link: state,
    // The application's own state decides from here: a notice is over once it says the extension is current.
    outdated: state === 'outdated',
    browsers: Array.isArray(browsers) ? browsers.filter((b) => b && typeof b.key === 'string') : [],
    files:
      !api.isFailure(files) && files
        ? { chromium: !!files.chromium, firefox: !!files.firefox }
        : { chromium: false, firefox: false },
  });
}

export async function addToBrowser(b: ExtensionBrowser): Promise<void> {
  const r = await api.extension_install(b.key);
  extensionState.update(
    api.isFailure(r)
      ? { status: api.errorOf(r), error: true }
      : { status: `${b.name} is opening the extension's page.`, error: false },
  );
}

export async function showFiles(family: 'chromium' | 'firefox'): Promise<void> {
  const r = await api.show_extension_files(family);
  extensionState.update(
    api.isFailure(r)
      ? { status: api.errorOf(r), error: true }
      : { status: `Extension files: ${String(r.path)}`, error: false },
  );
}
