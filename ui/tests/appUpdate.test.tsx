// The update panel and its state: snapshots pushed through onAppUpdate drive the status line, the progress bar
// and the buttons; "Install and restart" waits for an empty job queue; the "updated" notice shows once.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { UpdatePanel } from '../src/views/UpdatePanel';
import { SettingsView } from '../src/views/SettingsView';
import {
  appUpdate,
  applySnapshot,
  canCheck,
  canInstall,
  downloadPercent,
  parseSnapshot,
  resetAppUpdate,
  startAppUpdate,
  statusLine,
} from '../src/state/appUpdate';
import { jobs, type Job } from '../src/state/jobs';
import { applySettings, settings } from '../src/state/settings';
import { ui } from '../src/state/ui';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

const snap = (patch: Record<string, unknown> = {}) => ({
  status: 'idle',
  current: '1.0.0',
  version: null,
  notes: [],
  done: 0,
  total: 0,
  error: null,
  ...patch,
});

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  window.reactCallbacks = {};
  resetAppUpdate();
  jobs.set({ jobs: [], currentId: null });
  settings.set({ saved: {}, draft: {}, loaded: false, saving: false, error: '' });
  ui.update({ notice: null });
});
afterEach(cleanup);

test('snapshots are read defensively', () => {
  const cases: [unknown, string | null][] = [
    [snap({ status: 'ready', version: '1.2.0', done: 10, total: 10 }), 'ready'],
    [null, null],
    [[], null],
    [{ status: 'exploded' }, null],
    [{ status: 'downloading', done: -3, total: 'x', notes: ['a', 4, 'b'], version: 7 }, 'downloading'],
  ];
  for (const [raw, status] of cases) expect(parseSnapshot(raw)?.status ?? null).toBe(status);
  const odd = parseSnapshot({ status: 'downloading', done: -3, total: 'x', notes: ['a', 4, 'b'], version: 7 })!;
  expect(odd).toMatchObject({ done: 0, total: 0, notes: ['a', 'b'], version: null, error: null });
  // A malformed push keeps the last known state.
  applySnapshot(snap({ status: 'uptodate' }));
  applySnapshot({ status: 42 });
  expect(appUpdate.get().snap.status).toBe('uptodate');
});

test('status lines, percent and what each state allows', () => {
  const table: [Record<string, unknown>, string, boolean, boolean][] = [
    // snapshot, line, can check, can install (no job)
    [{}, '', true, false],
    [{ status: 'checking' }, 'Checking for updates…', false, false],
    [{ status: 'uptodate' }, 'Tarv is up to date.', true, false],
    [{ status: 'available', version: '1.3.0', total: 100 }, 'Version 1.3.0 is available.', true, false],
    [
      { status: 'downloading', version: '1.3.0', done: 50, total: 200 },
      'Downloading version 1.3.0… 25 %',
      false,
      false,
    ],
    [{ status: 'ready', version: '1.3.0', done: 200, total: 200 }, 'Version 1.3.0 is ready to install.', false, true],
    [
      { status: 'failed', error: "The download didn't match its signature, so it was deleted." },
      "The download didn't match its signature, so it was deleted.",
      true,
      false,
    ],
  ];
  for (const [patch, line, check, install] of table) {
    const s = parseSnapshot(snap(patch))!;
    const state = { snap: s, appVersion: null, installing: false, installError: '', checkError: '' };
    expect(statusLine(s)).toBe(line);
    expect(canCheck(state)).toBe(check);
    expect(canInstall(state, false)).toBe(install);
    expect(canInstall(state, true)).toBe(false);
  }
  expect(downloadPercent(parseSnapshot(snap({ status: 'downloading', done: 5, total: 0 }))!)).toBe(0);
  expect(downloadPercent(parseSnapshot(snap({ status: 'downloading', done: 500, total: 100 }))!)).toBe(100);
});

test('the panel follows onAppUpdate pushes through checking, downloading and ready', async () => {
  answers.get_app_version = () => ({ ok: true, version: '1.0.0' });
  answers.get_app_update_state = () => ({ ok: true, ...snap() });
  answers.take_updated_notice = () => ({ ok: true, version: null });
  const view = render(<UpdatePanel />);
  await startAppUpdate();
  const q = (sel: string) => view.container.querySelector(sel);
  await waitFor(() => expect(q('#app-version')!.textContent).toBe('Tarv 1.0.0'));
  expect(q('#app-update-install')).toBeNull();
  window.reactCallbacks!.onAppUpdate(snap({ status: 'checking' }));
  await waitFor(() => expect(q('#app-update-status')!.textContent).toBe('Checking for updates…'));
  expect((q('#app-update-check') as HTMLButtonElement).disabled).toBe(true);
  window.reactCallbacks!.onAppUpdate(
    snap({ status: 'downloading', version: '1.1.0', notes: ['<b>Faster</b>'], done: 30, total: 120 }),
  );
  await waitFor(() => expect((q('#app-update-progress .progress-bar') as HTMLElement).style.width).toBe('25%'));
  // Release notes from outside are text, never markup.
  expect(q('#app-update-notes b')).toBeNull();
  expect(q('#app-update-notes')!.textContent).toBe('<b>Faster</b>');
  window.reactCallbacks!.onAppUpdate(
    snap({ status: 'ready', version: '1.1.0', notes: ['Faster'], done: 120, total: 120 }),
  );
  await waitFor(() => expect(q('#app-update-install')).not.toBeNull());
  expect(q('#app-update-progress')).toBeNull();
  expect(ui.get().notice).toBeNull();
});

test('"Install and restart" waits for the job queue and shows a refused start', async () => {
  applySnapshot(snap({ status: 'ready', version: '1.1.0', done: 1, total: 1 }));
  jobs.set({ jobs: [{ id: 'j', status: 'running' } as Job], currentId: 'j' });
  const view = render(<UpdatePanel />);
  const button = () => view.container.querySelector('#app-update-install') as HTMLButtonElement;
  expect(button().disabled).toBe(true);
  expect(view.container.querySelector('#app-update-wait')).not.toBeNull();
  jobs.set({ jobs: [{ id: 'j', status: 'done' } as Job], currentId: null });
  await waitFor(() => expect(button().disabled).toBe(false));
  answers.install_app_update = () => ({ ok: false, error: "Couldn't start the update." });
  fireEvent.click(button());
  await waitFor(() =>
    expect(view.container.querySelector('#app-update-install-error')!.textContent).toBe("Couldn't start the update."),
  );
  expect(calls.filter((c) => c.method === 'install_app_update').length).toBe(1);
  // The update stays ready, so the user can try again.
  expect(button().disabled).toBe(false);
  answers.install_app_update = () => ({ ok: true });
  fireEvent.click(button());
  await waitFor(() => expect(button().textContent).toBe('Restarting…'));
  expect(button().disabled).toBe(true);
});

test('"Check for updates" asks the application and shows its answer; a failure can be retried', async () => {
  applySnapshot(
    snap({ status: 'failed', version: '1.1.0', error: "Couldn't download the update. Tarv tries again later." }),
  );
  answers.check_app_update = () => ({ ok: true, ...snap({ status: 'idle', version: '1.1.0' }) });
  const view = render(<UpdatePanel />);
  expect(view.container.querySelector('#app-update-status')!.classList.contains('error')).toBe(true);
  fireEvent.click(view.container.querySelector('#app-update-check')!);
  await waitFor(() => expect(appUpdate.get().snap.status).toBe('idle'));
  expect(calls.map((c) => c.method)).toContain('check_app_update');
});

test('a check that ends without an answer says so', async () => {
  answers.check_app_update = () => ({ ok: true, ...snap({ status: 'idle' }) });
  const view = render(<UpdatePanel />);
  fireEvent.click(view.container.querySelector('#app-update-check')!);
  await waitFor(() => expect(calls.map((c) => c.method)).toContain('check_app_update'));
  applySnapshot(snap({ status: 'checking' }));
  applySnapshot(snap({ status: 'idle' }));
  await waitFor(() =>
    expect(view.container.querySelector('#app-update-check-error')?.textContent).toBe(
      "Couldn't check for updates: the update server could not be reached. Try again later.",
    ),
  );
  // A check that answers clears it.
  fireEvent.click(view.container.querySelector('#app-update-check')!);
  applySnapshot(snap({ status: 'checking' }));
  applySnapshot(snap({ status: 'uptodate' }));
  await waitFor(() => expect(view.container.querySelector('#app-update-check-error')).toBeNull());
  // Pushes the person did not ask for say nothing.
  applySnapshot(snap({ status: 'checking' }));
  applySnapshot(snap({ status: 'idle' }));
  expect(appUpdate.get().checkError).toBe('');
});

test('the "updated" notice is shown once, at the first start only', async () => {
  let taken = false;
  answers.take_updated_notice = () => {
    const v = taken ? null : '1.1.0';
    taken = true;
    return { ok: true, version: v };
  };
  await startAppUpdate();
  expect(ui.get().notice?.text).toBe('Updated to 1.1.0');
  ui.update({ notice: null });
  await startAppUpdate();
  expect(calls.filter((c) => c.method === 'take_updated_notice').length).toBe(1);
  expect(ui.get().notice).toBeNull();
});

test('the automatic download is a setting of the form, off unless set', async () => {
  answers.count_images_in_folder = () => ({ ok: true, count: 0, size: 0 });
  applySettings({ appTheme: 'light' });
  const view = render(<SettingsView active />);
  const box = view.container.querySelector('#set-autoUpdateApp') as HTMLInputElement;
  expect(box.checked).toBe(false);
  fireEvent.click(box);
  await waitFor(() => expect(settings.get().draft.autoUpdateApp).toBe(true));
  fireEvent.submit(view.container.querySelector('#settings-form')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'save_settings')).toBe(true));
  expect(calls.find((c) => c.method === 'save_settings')!.args[0]).toMatchObject({ autoUpdateApp: true });
});

test('installed by the package manager: the panel says the updates come with it and offers no check', async () => {
  applySnapshot(snap({ packageManager: true }));
  expect(statusLine(appUpdate.get().snap)).toContain("installed with the system's package manager");
  expect(canCheck(appUpdate.get())).toBe(false);
  const v = render(<UpdatePanel />);
  expect(v.container.querySelector('#app-update-status')!.textContent).toContain('sudo apt upgrade');
  expect(v.container.querySelector('#app-update-check')).toBeNull();
  expect(parseSnapshot(snap())!.packageManager).toBe(false);
  // Nor a setting to download them: the package manager brings every update.
  answers.count_images_in_folder = () => ({ ok: true, count: 0, size: 0 });
  applySettings({ appTheme: 'light' });
  const settingsView = render(<SettingsView active />);
  expect(settingsView.container.querySelector('#set-autoUpdateApp')).toBeNull();
  expect(settingsView.container.querySelector('#set-minimizeToTray')).not.toBeNull();
});
