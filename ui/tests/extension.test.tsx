// The browser extension's side of the page with a recording bridge: the window.tarv* functions answer
// JSON text (a link queued like a pasted one, a missing feature UNSUPPORTED), and Settings → Browser
// extension shows the link state, the browsers by icon with "Add", and the packaged files.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { installExtensionApi } from '../src/extension';
import { ExtensionSettings } from '../src/views/ExtensionSettings';
import { extensionState } from '../src/state/extension';
import { jobs } from '../src/state/jobs';
import { settings } from '../src/state/settings';
import { history } from '../src/state/history';
import { ui } from '../src/state/ui';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};
const page = window as unknown as Record<string, (...a: unknown[]) => unknown>;
const answer = async (fn: string, ...args: unknown[]) => JSON.parse(String(await page[fn](...args)));

beforeEach(() => {
  calls.length = 0;
  answers = {};
  window.tarv = {
    api: new Proxy({}, {
      get: (_t, method: string) => async (...args: unknown[]) => {
        calls.push({ method, args });
        return answers[method] ? answers[method](...args) : { ok: true };
      },
    }),
  };
  jobs.set({ jobs: [], currentId: null });
  settings.set({ saved: { defaultOutput: '/out' }, draft: { defaultOutput: '/out' }, loaded: true, saving: false, error: '' });
  history.set({ items: [], loaded: false, error: '' });
  extensionState.set({ link: '', browsers: [], files: { chromium: false, firefox: false }, outdated: false, status: '', error: false });
  installExtensionApi();
});
afterEach(cleanup);

test('a link from the extension is queued like a pasted one', async () => {
  expect(await answer('tarvEnqueue', { type: 'enqueue', url: 'https://example.org/v/1' })).toMatchObject({ ok: true, queued: 1 });
  expect(jobs.get().jobs.map((j) => j.source)).toEqual(['https://example.org/v/1']);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  expect(await answer('tarvEnqueue', { type: 'enqueue', url: 'javascript:alert(1)' })).toMatchObject({ ok: false, code: 'INVALID_URL' });
  expect(await answer('tarvEnqueue', { type: 'enqueue' })).toMatchObject({ ok: false, code: 'INVALID_URL' });
  expect(jobs.get().jobs.length).toBe(1);
});

test('every page function answers JSON text; missing features say UNSUPPORTED', async () => {
  for (const fn of ['tarvGetMediaOptions', 'tarvGetCodecOptions', 'tarvGetImageOptions', 'tarvGetModeSnapshot',
    'tarvSaveModeSnapshot', 'tarvSetAutoDetectMediaType', 'tarvGetAuthStatus', 'tarvAuthConnect', 'tarvAuthDisconnect',
    'tarvAuthVerify']) {
    const a = await answer(fn, {});
    expect(a.ok, fn).toBe(false);
    expect(a.code, fn).toBe('UNSUPPORTED');
    expect(typeof a.message).toBe('string');
  }
  expect(await answer('tarvGetSettings')).toEqual({ ok: true, settings: { defaultOutput: '/out' } });
  expect(await answer('tarvGetExtensionProgress')).toEqual({ ok: true, job: null, waiting: 0 });
  expect(await answer('tarvQueueControl', { action: 'pause' })).toEqual({ ok: true });
  expect(calls.some((c) => c.method === 'pause_download')).toBe(true);
  expect((await answer('tarvGetPresets')).ok).toBe(true);
});

test('history entries and opening one', async () => {
  answers.get_history = () => ({ ok: true, items: [
    { id: 'a', title: 'A', url: 'https://x/a', path: '/out/a.mp4', status: 'success', commands: ['yt-dlp --password ***'] },
    { id: 'b', title: 'B', url: 'https://x/b', path: null, status: 'failed' },
  ] });
  const h = await answer('tarvGetExtensionHistory');
  expect(h.items.map((i: { id: string }) => i.id)).toEqual(['a', 'b']);
  expect(h.items[0]).not.toHaveProperty('commands');
  expect(await answer('tarvOpenHistoryFile', 'a', 'file')).toEqual({ ok: true, path: '/out/a.mp4', alternates: [] });
  expect((await answer('tarvOpenHistoryFile', 'b', 'file')).code).toBe('NOT_FOUND');
  expect(await answer('tarvOpenHistoryFile', 'a', 'folder')).toEqual({ ok: true });
  expect(calls.find((c) => c.method === 'open_file_location')!.args).toEqual(['/out/a.mp4']);
});

test('settings from the extension are saved whole; showTab opens known views only', async () => {
  expect(await answer('tarvSetSettings', { patch: { minimizeToTray: false } })).toMatchObject({ ok: true });
  expect(calls.find((c) => c.method === 'save_settings')!.args[0]).toEqual({ defaultOutput: '/out', minimizeToTray: false });
  expect(settings.get().saved.minimizeToTray).toBe(false);
  page.tarvShowTab('history');
  expect(ui.get().tab).toBe('history');
  page.tarvShowTab('<nowhere>');
  expect(ui.get().tab).toBe('history');
  page.tarvAccountChanged();
  await waitFor(() => expect(calls.some((c) => c.method === 'account_get')).toBe(true));
});

test('Settings → Browser extension: link state, browsers with Add, packaged files', async () => {
  answers.extension_link_state = () => ({ state: 'connected' });
  answers.extension_browsers = () => [
    { key: 'chromium', name: 'Chromium', icon: 'data:image/png;base64,iVBORw0KGgo=' },
    { key: 'firefox', name: '<b>Firefox</b>', icon: null },
  ];
  answers.extension_files_available = () => ({ chromium: true, firefox: false });
  answers.show_extension_files = () => ({ ok: true, path: '/opt/tarv/extension' });
  answers.extension_install = (key: unknown) => (key === 'firefox' ? { ok: false, error: 'Browser not found.' } : { ok: true });
  const view = render(<ExtensionSettings active />);
  const q = (sel: string) => view.container.querySelector(sel);
  await waitFor(() => expect(q('#ext-link-state')!.textContent).toBe('connected'));
  const items = [...view.container.querySelectorAll('#ext-browsers li')];
  expect(items.map((li) => li.getAttribute('data-key'))).toEqual(['chromium', 'firefox']);
  expect(items[0].querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  expect(items[1].querySelector('img')).toBeNull();
  expect(items[1].querySelector('b')).toBeNull();
  expect(items[1].textContent).toContain('<b>Firefox</b>');
  fireEvent.click(items[0].querySelector('.ext-add')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'extension_install' && c.args[0] === 'chromium')).toBe(true));
  fireEvent.click(items[1].querySelector('.ext-add')!);
  await waitFor(() => expect(q('#ext-status')!.textContent).toBe('Browser not found.'));
  expect(q('#ext-show-xpi')).toBeNull();
  fireEvent.click(q('#ext-show-files')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'show_extension_files' && c.args[0] === 'chromium')).toBe(true));
  // The application's outdated notice turns the state, and its next reading decides.
  answers.extension_link_state = () => ({ state: 'outdated' });
  page.tarvExtensionOutdated();
  await waitFor(() => expect(q('#ext-link-state')!.textContent).toContain('out of date'));
  answers.extension_link_state = () => ({ state: 'connected' });
  await waitFor(() => expect(q('#ext-link-state')!.textContent).toBe('connected'), { timeout: 5000 });
});
