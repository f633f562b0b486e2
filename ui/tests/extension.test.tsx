// The browser extension's side of the page with a recording bridge: the window.tarv* functions answer
// JSON text (a link queued like a pasted one, codec and image choices by container, mode snapshots kept in
// the settings, site sign-ins through the Accounts calls), and Settings → Browser extension shows the link
// state, the browsers by icon with "Add", and the packaged files.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { installExtensionApi } from '../src/extension';
import { ExtensionSettings } from '../src/views/ExtensionSettings';
import { extensionState } from '../src/state/extension';
import { jobs } from '../src/state/jobs';
import { settings } from '../src/state/settings';
import { history } from '../src/state/history';
import { convert } from '../src/state/convert';
import { siteAccounts } from '../src/state/siteAccounts';
import { ui } from '../src/state/ui';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};
const page = window as unknown as Record<string, (...a: unknown[]) => unknown>;
const answer = async (fn: string, ...args: unknown[]) => JSON.parse(String(await page[fn](...args)));

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  jobs.set({ jobs: [], currentId: null });
  settings.set({
    saved: { defaultOutput: '/out' },
    draft: { defaultOutput: '/out' },
    loaded: true,
    saving: false,
    error: '',
  });
  history.set({ items: [], loaded: false, error: '' });
  extensionState.set({
    link: '',
    browsers: [],
    files: { chromium: false, firefox: false },
    outdated: false,
    status: '',
    error: false,
  });
  convert.update({ hardware: [] });
  siteAccounts.update({ locked: false, verdicts: {} });
  installExtensionApi();
});
afterEach(cleanup);

test('a link from the extension is queued like a pasted one', async () => {
  expect(await answer('tarvEnqueue', { type: 'enqueue', url: 'https://example.org/v/1' })).toMatchObject({
    ok: true,
    queued: 1,
  });
  expect(jobs.get().jobs.map((j) => j.source)).toEqual(['https://example.org/v/1']);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  expect(await answer('tarvEnqueue', { type: 'enqueue', url: 'javascript:alert(1)' })).toMatchObject({
    ok: false,
    code: 'INVALID_URL',
  });
  expect(await answer('tarvEnqueue', { type: 'enqueue' })).toMatchObject({ ok: false, code: 'INVALID_URL' });
  expect(jobs.get().jobs.length).toBe(1);
});

test('the format the extension chose becomes the job: a preset of its mode, the pictures, or the current choice', async () => {
  const sent = async (rec: Record<string, unknown>) => {
    jobs.set({ jobs: [], currentId: null });
    const r = await answer('tarvEnqueue', { type: 'enqueue', url: 'https://example.org/v/1', ...rec });
    return { r, job: jobs.get().jobs[0] };
  };
  // No settings: the Downloads view's own choice; audio without settings: MP3.
  expect((await sent({})).job.command).toMatch(/^yt-dlp -o /);
  expect((await sent({ mediaKind: 'audio' })).job.choice).toBe('Audio only (MP3)');
  // A mode's settings: the container and codecs as chosen, checked against what the container holds.
  const webm = await sent({
    settings: { mode: 'av', container: 'webm', vCodec: 'libvpx-vp9', aCodec: 'libopus', vCrf: 30 },
    mediaKind: 'video',
    title: 'A "clip"',
    cookies: '.x.org\tTRUE\t/\tFALSE\t0\tsid\tv\n',
  });
  expect(webm.r).toMatchObject({ ok: true, queued: 1 });
  expect(webm.job.command).toContain('|URL_MEDIA_PIPELINE| ffmpeg -y -i');
  expect(webm.job.command).toContain('-c:v libvpx-vp9 -crf 30');
  expect(webm.job.command).toContain('-c:a libopus');
  expect(webm.job.command).toMatch(/video\.webm"$/);
  expect(webm.job.title).toBe('A "clip"');
  expect(webm.job.cookies).toContain('sid');
  await waitFor(() =>
    expect(calls.some((c) => c.method === 'start_download' && String(c.args[1]).includes('sid'))).toBe(true),
  );
  expect((await sent({ settings: { mode: 'v', container: 'mkv', vCodec: 'libx265' } })).job.command).toContain('-an');
  expect((await sent({ settings: { mode: 'a', container: 'opus' }, mediaKind: 'audio' })).job.command).toContain(
    '-vn -c:a libopus',
  );
  // Refused: a codec the container cannot hold, a container of the other kind, an unknown one.
  for (const settings of [
    { mode: 'av', container: 'webm', vCodec: 'libx264' },
    { mode: 'a', container: 'mp4' },
    { mode: 'av', container: 'avi' },
  ]) {
    const { r, job } = await sent({ settings, mediaKind: settings.mode === 'a' ? 'audio' : 'video' });
    expect(r, JSON.stringify(settings)).toMatchObject({ ok: false, code: 'INVALID_SETTINGS' });
    expect(job).toBeUndefined();
  }
  // A preset by name, and an unknown one.
  expect((await sent({ presetId: 'MP3 audio' })).job.choice).toBe('Convert: MP3 audio');
  expect((await sent({ presetId: 'Nope' })).r).toMatchObject({ ok: false, code: 'INVALID_SETTINGS' });
  // Pictures: the link's pictures downloaded and converted with the image settings.
  const pics = await sent({
    settings: { mode: 'image', container: 'png', iMaxEdge: '800' },
    mediaKind: 'image',
    title: 'Post',
  });
  expect(pics.job.command).toBe(
    'yt-dlp -o "/out/%(title)s.%(ext)s" "https://example.org/v/1" |IMAGE_CONVERSION_PIPELINE|' +
      'gallery_title=Post|container=png|max_edge=800|metadata=strip',
  );
});

test('every page function answers JSON text', async () => {
  answers.check_auth_status = () => ({ ok: true, status: { authenticated: false, services: {} } });
  for (const [fn, arg] of [
    ['tarvGetMediaOptions', undefined],
    ['tarvGetCodecOptions', {}],
    ['tarvGetImageOptions', {}],
    ['tarvGetModeSnapshot', { mode: 'av' }],
    ['tarvGetAuthStatus', undefined],
    ['tarvGetSettings', undefined],
  ] as const) {
    const raw = await page[fn](arg);
    expect(typeof raw, fn).toBe('string');
    expect(JSON.parse(String(raw)).ok, fn).toBe(true);
  }
  expect(await answer('tarvGetSettings')).toEqual({ ok: true, settings: { defaultOutput: '/out' } });
  expect(await answer('tarvGetExtensionProgress')).toEqual({ ok: true, job: null, waiting: 0 });
  expect(await answer('tarvQueueControl', { action: 'pause' })).toEqual({ ok: true });
  expect(calls.some((c) => c.method === 'pause_download')).toBe(true);
  expect((await answer('tarvGetPresets')).ok).toBe(true);
});

test('media, codec and image choices offer what the containers take', async () => {
  convert.update({ hardware: ['h264_nvenc', 'av1_nvenc'] });
  const media = await answer('tarvGetMediaOptions');
  expect(media.containers).toContain('webm');
  expect(media.audioOnlyContainers).toEqual(['mp3', 'm4a', 'opus', 'flac', 'wav']);
  expect(media.videoCodecs).toEqual(expect.arrayContaining(['libx264', 'libvpx-vp9', 'h264_nvenc']));
  expect(media.presets).toContain('MP4 H.264');
  expect(media.autoDetectMediaType).toBe(true);
  // Table of containers: what is offered, and a codec the container cannot hold replaced.
  const cases: [Record<string, unknown>, Record<string, unknown>][] = [
    [
      { container: 'webm', vCodec: 'libx264', aCodec: 'aac' },
      {
        container: 'webm',
        videoCodecs: ['copy', 'none', 'libvpx-vp9', 'libsvtav1', 'av1_nvenc'],
        audioCodecs: ['libopus', 'copy', 'none'],
        vCodec: 'libvpx-vp9',
        aCodec: 'libopus',
      },
    ],
    [
      { container: 'mp4', vCodec: 'h264_nvenc', aCodec: 'aac' },
      { vCodec: 'h264_nvenc', aCodec: 'aac' },
    ],
    [
      { container: 'mov', vCodec: 'av1_nvenc', aCodec: 'libopus' },
      { vCodec: 'libx264', aCodec: 'aac' },
    ],
    [
      { container: 'mp3', vCodec: 'libx264', aCodec: 'aac' },
      { videoCodecs: ['none'], audioCodecs: ['libmp3lame'], vCodec: 'none', aCodec: 'libmp3lame' },
    ],
    [
      { vCodec: null, aCodec: null, container: null },
      { container: 'mp4', vCodec: 'libx264', aCodec: 'aac' },
    ],
  ];
  for (const [arg, expected] of cases)
    expect(await answer('tarvGetCodecOptions', arg), JSON.stringify(arg)).toMatchObject({ ok: true, ...expected });
  expect(await answer('tarvGetCodecOptions', { container: 'avi' })).toEqual({
    ok: false,
    code: 'BAD_REQUEST',
    message: 'Unknown container.',
  });
  const images = await answer('tarvGetImageOptions', { container: null });
  expect(images.containers[1]).toEqual({ key: 'jpeg', label: 'JPEG' });
  expect(images.rotations).toContain('cw90');
  const png = await answer('tarvGetImageOptions', { container: 'png' });
  expect(png.settings.map((f: { key: string }) => f.key)).toEqual(['compression', 'predictor']);
  expect((await answer('tarvGetImageOptions', { container: 'auto' })).settings).toEqual([]);
  expect((await answer('tarvGetImageOptions', { container: 'psd' })).code).toBe('BAD_REQUEST');
});

test('mode snapshots and media type detection are kept in the settings', async () => {
  expect(await answer('tarvGetModeSnapshot', { mode: 'v' })).toEqual({ ok: true, mode: 'v', settings: null });
  expect(
    await answer('tarvSaveModeSnapshot', { mode: 'v', settings: { container: 'mkv', vCodec: 'libx265' } }),
  ).toEqual({ ok: true, mode: 'v' });
  expect(await answer('tarvSaveModeSnapshot', { mode: 'a', settings: { aCodec: 'libopus' } })).toEqual({
    ok: true,
    mode: 'a',
  });
  const saved = calls.filter((c) => c.method === 'save_settings').pop()!.args[0] as Record<string, unknown>;
  expect(saved).toEqual({
    defaultOutput: '/out',
    extModeSnapshots: { v: { container: 'mkv', vCodec: 'libx265' }, a: { aCodec: 'libopus' } },
  });
  expect(await answer('tarvGetModeSnapshot', { mode: 'v' })).toEqual({
    ok: true,
    mode: 'v',
    settings: { container: 'mkv', vCodec: 'libx265' },
  });
  expect((await answer('tarvGetModeSnapshot', { mode: 'gif' })).code).toBe('BAD_REQUEST');
  expect(await answer('tarvSetAutoDetectMediaType', { value: false })).toEqual({ ok: true, value: false });
  expect(settings.get().saved.autoDetectMediaType).toBe(false);
  expect((await answer('tarvGetMediaOptions')).autoDetectMediaType).toBe(false);
  expect((await answer('tarvSetAutoDetectMediaType', { value: 'no' })).code).toBe('BAD_REQUEST');
  // A failed write is told, and the settings stay as they were.
  answers.save_settings = () => ({ ok: false, error: 'disk full' });
  expect(await answer('tarvSaveModeSnapshot', { mode: 'av', settings: {} })).toEqual({
    ok: false,
    code: 'WRITE_FAILED',
    message: 'disk full',
  });
  expect(Object.keys(settings.get().saved.extModeSnapshots as object)).toEqual(['v', 'a']);
});

test('site sign-ins from the extension go through the Accounts calls', async () => {
  const status = { authenticated: true, services: { youtube: true }, needs_session: ['instagram'] };
  answers.check_auth_status = () => ({ ok: true, status, locked: false });
  expect(await answer('tarvGetAuthStatus')).toEqual({ ok: true, status, locked: false });
  expect(
    await answer('tarvAuthConnect', {
      service: 'youtube',
      url: 'https://accounts.google.com/ServiceLogin?service=youtube',
    }),
  ).toEqual({ ok: true, service: 'youtube' });
  expect(calls.find((c) => c.method === 'open_auth_window')!.args).toEqual([
    'youtube',
    'https://accounts.google.com/ServiceLogin?service=youtube',
  ]);
  expect(siteAccounts.get().locked).toBe(true);
  answers.open_auth_window = () => ({ ok: false, error: 'A sign-in window is already open' });
  expect(await answer('tarvAuthConnect', { service: 'reddit', url: '' })).toEqual({
    ok: false,
    code: 'AUTH_FAILED',
    message: 'A sign-in window is already open',
  });
  expect(calls.filter((c) => c.method === 'open_auth_window')[1].args).toEqual([
    'reddit',
    'https://www.reddit.com/login/',
  ]);
  answers.verify_service_session = (s) => ({ ok: true, service: s, state: 'valid', source: 'profile' });
  expect(await answer('tarvAuthVerify', { service: 'youtube' })).toEqual({
    ok: true,
    service: 'youtube',
    state: 'valid',
    source: 'profile',
  });
  expect(siteAccounts.get().verdicts.youtube.state).toBe('valid');
  expect(await answer('tarvAuthDisconnect', { service: 'youtube' })).toEqual({ ok: true, service: 'youtube' });
  expect(calls.find((c) => c.method === 'delete_service_cookies')!.args).toEqual(['youtube']);
  answers.delete_service_cookies = () => ({ ok: false, error: 'Unknown service: x' });
  expect((await answer('tarvAuthDisconnect', { service: 'vimeo' })).code).toBe('APP_ERROR');
  for (const fn of ['tarvAuthConnect', 'tarvAuthDisconnect', 'tarvAuthVerify'])
    expect(await answer(fn, { service: 'myspace' }), fn).toEqual({
      ok: false,
      code: 'BAD_REQUEST',
      message: 'Unknown service.',
    });
  answers.check_auth_status = () => ({ ok: false, error: 'profile locked' });
  expect(await answer('tarvGetAuthStatus')).toEqual({ ok: false, code: 'APP_ERROR', message: 'profile locked' });
});

test('history entries and opening one', async () => {
  answers.get_history = () => ({
    ok: true,
    items: [
      {
        id: 'a',
        title: 'A',
        url: 'https://x/a',
        path: '/out/a.mp4',
        status: 'success',
        commands: ['yt-dlp --password ***'],
      },
      { id: 'b', title: 'B', url: 'https://x/b', path: null, status: 'failed' },
    ],
  });
  const h = await answer('tarvGetExtensionHistory');
  expect(h.items.map((i: { id: string }) => i.id)).toEqual(['a', 'b']);
  expect(h.items[0]).not.toHaveProperty('commands');
  expect(await answer('tarvOpenHistoryFile', 'a', 'file')).toEqual({ ok: true, path: '/out/a.mp4', alternates: [] });
  expect((await answer('tarvOpenHistoryFile', 'b', 'file')).code).toBe('NOT_FOUND');
  expect(await answer('tarvOpenHistoryFile', 'a', 'folder')).toEqual({ ok: true });
  expect(calls.find((c) => c.method === 'open_file_location')!.args).toEqual(['/out/a.mp4']);
  // An entry that knows its file under another name too hands that name over as an alternate.
  answers.get_history = () => ({
    ok: true,
    items: [{ id: 'c', path: '/out/It', completeName: "/out/It's here.mp4", status: 'success' }],
  });
  history.set({ items: [], loaded: false, error: '' });
  expect(await answer('tarvOpenHistoryFile', 'c', 'file')).toEqual({
    ok: true,
    path: '/out/It',
    alternates: ["/out/It's here.mp4"],
  });
});

test('settings from the extension are saved whole; showTab opens known views only', async () => {
  expect(await answer('tarvSetSettings', { patch: { minimizeToTray: false } })).toMatchObject({ ok: true });
  expect(calls.find((c) => c.method === 'save_settings')!.args[0]).toEqual({
    defaultOutput: '/out',
    minimizeToTray: false,
  });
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
  answers.extension_install = (key: unknown) =>
    key === 'firefox' ? { ok: false, error: 'Browser not found.' } : { ok: true };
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
  await waitFor(() =>
    expect(calls.some((c) => c.method === 'extension_install' && c.args[0] === 'chromium')).toBe(true),
  );
  fireEvent.click(items[1].querySelector('.ext-add')!);
  await waitFor(() => expect(q('#ext-status')!.textContent).toBe('Browser not found.'));
  expect(q('#ext-show-xpi')).toBeNull();
  fireEvent.click(q('#ext-show-files')!);
  await waitFor(() =>
    expect(calls.some((c) => c.method === 'show_extension_files' && c.args[0] === 'chromium')).toBe(true),
  );
  // The application's outdated notice turns the state, and its next reading decides.
  answers.extension_link_state = () => ({ state: 'outdated' });
  page.tarvExtensionOutdated();
  await waitFor(() => expect(q('#ext-link-state')!.textContent).toContain('out of date'));
  answers.extension_link_state = () => ({ state: 'connected' });
  await waitFor(() => expect(q('#ext-link-state')!.textContent).toBe('connected'), { timeout: 5000 });
});

test('"Send all" queues every link of the page as a job of its own; the progress of an idle queue is no job', async () => {
  answers.get_playlist_urls = () => ({
    ok: true,
    urls: ['https://x.org/a.mp4', 'https://x.org/b.mp4', 'https://x.org/c.mp4'],
    entries: [],
  });
  const r = await answer('tarvEnqueue', {
    url: 'https://x.org/list.html',
    settings: null,
    mediaKind: null,
    presetId: null,
    expandPlaylist: true,
  });
  expect(r).toMatchObject({ ok: true, queued: 3 });
  expect(jobs.get().jobs.map((j) => j.source)).toEqual([
    'https://x.org/a.mp4',
    'https://x.org/b.mp4',
    'https://x.org/c.mp4',
  ]);
  expect(calls.find((c) => c.method === 'get_playlist_urls')?.args).toEqual(['https://x.org/list.html']);
  // Without it, the page itself.
  await answer('tarvEnqueue', { url: 'https://x.org/one.html', settings: null, mediaKind: null, presetId: null });
  expect(jobs.get().jobs).toHaveLength(4);
  // Once every job has ended, nothing is "working".
  jobs.set((s) => ({ ...s, jobs: s.jobs.map((j) => ({ ...j, status: 'done', percent: 100 })) }));
  expect(await answer('tarvGetExtensionProgress')).toEqual({ ok: true, job: null, waiting: 0 });
});
