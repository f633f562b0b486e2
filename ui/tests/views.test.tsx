// Views rendered in a DOM with a recording bridge: the report of a real file, text kept as text, the
// settings indicator, and Clear asking first.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { readFileSync } from 'node:fs';
import { MediaInfoView } from '../src/views/MediaInfoView';
import { SettingsView } from '../src/views/SettingsView';
import { HistoryView } from '../src/views/HistoryView';
import { DownloadsView } from '../src/views/DownloadsView';
import { ConfirmDialog } from '../src/components/ConfirmDialog';
import { JobCard } from '../src/components/JobCard';
import { analyze, media } from '../src/state/media';
import { applySettings, settings } from '../src/state/settings';
import { jobs } from '../src/state/jobs';
import { queueLinks } from '../src/state/downloads';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  media.set({ path: '', busy: false, error: '', sections: [] });
  settings.set({ saved: {}, draft: {}, loaded: false, saving: false, error: '' });
});
afterEach(cleanup);

test('the report of a two-audio file, values as text', async () => {
  const report = JSON.parse(readFileSync(`${process.cwd()}/tests/fixtures/reports/two.mkv.json`, 'utf8'));
  report.general.tags = [{ label: 'Title', value: '<img src=x onerror=alert(1)>' }];
  answers.get_media_details = () => report;
  const view = render(<MediaInfoView />);
  await analyze('/media/two.mkv');
  await waitFor(() => expect(view.container.querySelectorAll('#mi-sections h2').length).toBe(4));
  const heads = [...view.container.querySelectorAll('#mi-sections h2')].map((h) => h.textContent);
  expect(heads).toEqual(['General', 'Video', 'Audio #1', 'Audio #2']);
  expect(view.container.querySelectorAll('#mi-sections img').length).toBe(0);
  expect(view.container.textContent).toContain('<img src=x onerror=alert(1)>');
  expect((view.container.querySelector('#mi-path') as HTMLInputElement).value).toBe('/media/two.mkv');
  // A new analysis clears the previous report at once.
  answers.get_media_details = () => new Promise(() => {});
  void analyze('/media/other.mkv');
  await waitFor(() => expect(view.container.querySelectorAll('#mi-sections h2').length).toBe(0));
  expect(view.container.querySelector('#mi-status')!.textContent).toBe('Analyzing…');
});

test('"Saved" only once a save was made and while the form matches it', async () => {
  answers.count_images_in_folder = () => ({ ok: true, count: 0, size: 0 });
  applySettings({ appTheme: 'light', defaultOutput: '/out', minimizeToTray: true });
  const view = render(<SettingsView active />);
  const status = () => view.container.querySelector('#settings-status')!.textContent;
  // Read, not saved: nothing to say yet.
  expect(status()).toBe('');
  fireEvent.change(view.container.querySelector('#set-appTheme')!, { target: { value: 'dark' } });
  await waitFor(() => expect(status()).toBe('Unsaved changes'));
  // Settings pushed by the application do not erase what is being edited.
  applySettings({ appTheme: 'light', defaultOutput: '/out', minimizeToTray: true });
  await waitFor(() => expect(settings.get().draft.appTheme).toBe('dark'));
  fireEvent.submit(view.container.querySelector('#settings-form')!);
  await waitFor(() => expect(status()).toBe('Saved'));
  expect(calls.find((c) => c.method === 'save_settings')!.args[0]).toMatchObject({ appTheme: 'dark' });
  // A failed save says why, and not "Saved".
  answers.save_settings = () => ({ ok: false, error: 'The disk is full' });
  fireEvent.change(view.container.querySelector('#set-appTheme')!, { target: { value: 'light' } });
  fireEvent.submit(view.container.querySelector('#settings-form')!);
  await waitFor(() => expect(status()).toBe('The disk is full'));
});

test('a missing output folder can be created', async () => {
  answers.count_images_in_folder = () => ({ ok: false, count: 0, size: 0, error: 'Folder not found' });
  applySettings({ defaultOutput: '/nowhere/new' });
  const view = render(<SettingsView active />);
  await waitFor(() => expect(view.container.querySelector('#folder-create')).not.toBeNull());
  fireEvent.click(view.container.querySelector('#folder-create')!);
  await waitFor(() =>
    expect(calls.some((c) => c.method === 'create_directory' && c.args[0] === '/nowhere/new')).toBe(true),
  );
});

test("a history entry's other known paths of its file go with Open as alternates", async () => {
  answers.get_history = () => ({
    ok: true,
    items: [{ id: 'a', title: "It's", path: '/out/It', completeName: "/out/It's.mp4", status: 'success' }],
  });
  const view = render(<HistoryView active />);
  await waitFor(() => expect(view.container.querySelector('.act-open')).not.toBeNull());
  fireEvent.click(view.container.querySelector('.act-open')!);
  await waitFor(() =>
    expect(calls.find((c) => c.method === 'open_file')?.args).toEqual(['/out/It', ["/out/It's.mp4"]]),
  );
});

test('a finished job shows a thumbnail of its file and opens it with its earlier name as an alternate', async () => {
  answers.generate_thumbnail = (p) => ({ ok: true, thumbnail: `data:image/jpeg;base64,${btoa(String(p))}` });
  const job = {
    id: 'j',
    kind: 'download' as const,
    source: 'https://x/v',
    title: 'V',
    choice: '',
    command: '',
    status: 'done' as const,
    percent: 100,
    speed: '',
    eta: '',
    outputs: ['/out/video.mp4', '/out/V.mp4'],
    message: '',
    details: '',
    startedAt: 1,
    endedAt: 2,
  };
  const view = render(<JobCard job={job} />);
  await waitFor(() =>
    expect(view.container.querySelector('.job-thumb')?.getAttribute('src')).toBe(
      `data:image/jpeg;base64,${btoa('/out/V.mp4')}`,
    ),
  );
  expect(calls.filter((c) => c.method === 'generate_thumbnail').map((c) => c.args[0])).toEqual(['/out/V.mp4']);
  fireEvent.click(view.container.querySelector('.act-open')!);
  await waitFor(() =>
    expect(calls.find((c) => c.method === 'open_file')?.args).toEqual(['/out/V.mp4', ['/out/video.mp4']]),
  );
  // A failed job, or a sound, has no picture to show.
  cleanup();
  render(<JobCard job={{ ...job, id: 'k', outputs: ['/out/a.mp3'] }} />);
  render(<JobCard job={{ ...job, id: 'l', status: 'failed' }} />);
  await new Promise((r) => setTimeout(r, 10));
  expect(calls.filter((c) => c.method === 'generate_thumbnail').length).toBe(1);
});

test('history entries with status and actions; Clear asks first', async () => {
  answers.get_history = () => ({
    ok: true,
    items: [
      {
        id: 'a',
        date: '2026-01-02T03:04:05Z',
        url: 'https://x.org/v',
        title: 'A video',
        path: '/out/a.mp4',
        status: 'success',
      },
      { id: 'b', date: '2026-01-02T03:05:05Z', url: 'https://x.org/w', title: 'Broken', path: null, status: 'failed' },
    ],
  });
  const view = render(
    <>
      <HistoryView active />
      <ConfirmDialog />
    </>,
  );
  await waitFor(() => expect(view.container.querySelectorAll('#history-list li').length).toBe(2));
  expect([...view.container.querySelectorAll('#history-list .badge')].map((b) => b.textContent)).toEqual([
    'Done',
    'Failed',
  ]);
  expect(view.container.querySelectorAll('.act-open').length).toBe(1);
  expect(view.container.querySelectorAll('.act-again').length).toBe(2);
  fireEvent.click(view.container.querySelector('.act-open')!);
  await waitFor(() => expect(calls.find((c) => c.method === 'open_file')?.args).toEqual(['/out/a.mp4', null]));
  expect(view.container.querySelector('.when')!.textContent).not.toContain('T03:04');
  fireEvent.click(view.container.querySelector('#history-clear')!);
  await waitFor(() => expect(view.container.querySelector('#confirm-dialog')).not.toBeNull());
  expect(calls.some((c) => c.method === 'clear_history')).toBe(false);
  fireEvent.click(view.container.querySelector('#confirm-yes')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'clear_history')).toBe(true));
});

test('Downloads brings a job added from another tab into view when it shows again, not one added on it', async () => {
  settings.set({
    saved: { defaultOutput: '/out' },
    draft: { defaultOutput: '/out' },
    loaded: true,
    saving: false,
    error: '',
  });
  jobs.set({ jobs: [], currentId: null });
  const scrolled: string[] = [];
  // jsdom lays nothing out: the card asked to come into view is what counts.
  const had = Object.prototype.hasOwnProperty.call(Element.prototype, 'scrollIntoView');
  const before = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push((this as HTMLElement).dataset.job ?? '');
  };
  try {
    const view = render(<DownloadsView active />);
    expect(queueLinks(['http://h.test/1'])).toBe('');
    await waitFor(() => expect(view.container.querySelectorAll('#queue .job-card').length).toBe(1));
    view.rerender(<DownloadsView active={false} />);
    expect(queueLinks(['http://h.test/2', 'http://h.test/3'])).toBe('');
    await waitFor(() => expect(view.container.querySelectorAll('#queue .job-card').length).toBe(3));
    expect(scrolled).toEqual([]);
    view.rerender(<DownloadsView active />);
    await waitFor(() => expect(scrolled).toEqual([jobs.get().jobs[2].id]));
    // Shown again with nothing new: the place the user left stays.
    view.rerender(<DownloadsView active={false} />);
    view.rerender(<DownloadsView active />);
    await new Promise((r) => setTimeout(r, 0));
    expect(scrolled).toHaveLength(1);
  } finally {
    if (had) Element.prototype.scrollIntoView = before;
    else delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  }
});
