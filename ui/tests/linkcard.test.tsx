// The link card view with a recording bridge: a card with its labels, a playlist whose entry cards come from
// one batch, a gallery post with one item or all, a failed picture fetched by the application, Cancel.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { LinkCardView } from '../src/views/LinkCardView';
import { formatDuration, linkCard, lookUp, onBatchDone, onEntryCard } from '../src/state/linkcard';
import { jobs } from '../src/state/jobs';
import { settings } from '../src/state/settings';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

const card = (over: Record<string, unknown> = {}) => ({
  ok: true,
  title: 'A test clip',
  thumbnail: 'http://127.0.0.1:9/thumb.jpg',
  thumbnails: [],
  is_playlist: false,
  entries: [],
  platform: 'web',
  count: 0,
  duration: 62,
  uploader: '',
  total_duration: 0,
  total_duration_complete: false,
  specs: ['H.264', '360p'],
  subtitles: [{ code: 'en', name: 'English', auto: false }],
  cookies_failed: false,
  width: 640,
  height: 360,
  fps: 0,
  audio_only: false,
  vcodec: 'avc1',
  acodec: '',
  galleryPreview: null,
  ...over,
});

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  jobs.set({ jobs: [], currentId: null });
  settings.set({ saved: { defaultOutput: '/out' }, draft: {}, loaded: true, saving: false, error: '' });
});
afterEach(cleanup);

test('durations', () => {
  expect(formatDuration(0)).toBe('');
  expect(formatDuration(62)).toBe('1:02');
  expect(formatDuration(3723)).toBe('1:02:03');
});

test('a link card with its labels, then Download', async () => {
  answers.get_video_info = () => card({ title: '<b>bold</b>' });
  const view = render(<LinkCardView />);
  await lookUp('http://127.0.0.1:9/page.html');
  await waitFor(() => expect(view.container.querySelector('#link-card-title')?.textContent).toBe('<b>bold</b>'));
  expect(view.container.querySelector('b')).toBeNull();
  const specs = [...view.container.querySelectorAll('#link-card-specs .spec')].map((s) => s.textContent);
  expect(specs).toEqual(['H.264', '360p']);
  expect(view.container.querySelector('#link-card-duration')!.textContent).toBe('1:02');
  expect(view.container.querySelector('#link-card-subtitles')!.textContent).toContain('English');
  fireEvent.click(view.container.querySelector('#link-card-download')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  expect(jobs.get().jobs[0].source).toBe('http://127.0.0.1:9/page.html');
});

test('a picture the page cannot load is fetched by the application', async () => {
  answers.get_video_info = () => card();
  answers.fetch_remote_thumbnail = () => ({ ok: true, thumbnail: 'data:image/png;base64,AAAA' });
  const view = render(<LinkCardView />);
  await lookUp('http://127.0.0.1:9/page.html');
  const img = await waitFor(() => view.container.querySelector('#link-card-picture') as HTMLImageElement);
  fireEvent.error(img);
  await waitFor(() => expect(linkCard.get().picture).toBe('data:image/png;base64,AAAA'));
  expect(calls.find((c) => c.method === 'fetch_remote_thumbnail')!.args).toEqual([
    'http://127.0.0.1:9/thumb.jpg',
    'http://127.0.0.1:9/page.html',
  ]);
});

test('a playlist lists its entries, then one batch fills their cards', async () => {
  const entries = [1, 2, 3].map((i) => ({
    url: `http://h/${i}`,
    id: `${i}`,
    title: `Entry ${i}`,
    duration: 10,
    thumbnail: '',
  }));
  answers.get_video_info = () => card({ is_playlist: true, count: 3, entries, specs: [] });
  answers.start_video_info_batch = () => ({ ok: true, count: 3 });
  const view = render(<LinkCardView />);
  await lookUp('http://h/playlist?list=1');
  await waitFor(() => expect(view.container.querySelectorAll('.link-entry').length).toBe(3));
  const batch = calls.find((c) => c.method === 'start_video_info_batch')!;
  const [batchId, targets] = batch.args as [string, { id: string; url: string }[]];
  expect(targets.map((t) => t.url)).toEqual(['http://h/1', 'http://h/2', 'http://h/3']);
  onEntryCard(batchId, '1', card({ title: 'Second', specs: ['720p'] }));
  onEntryCard('another batch', '0', card({ title: 'Wrong' }));
  onBatchDone(batchId);
  await waitFor(() =>
    expect(view.container.querySelector('[data-entry="1"] .entry-title')!.textContent).toBe('Second'),
  );
  expect(view.container.querySelector('[data-entry="0"] .entry-title')!.textContent).toBe('Entry 1');
  expect(view.container.querySelector('[data-entry="1"] .spec')!.textContent).toBe('720p');
});

test('a gallery post offers one item or all', async () => {
  answers.get_video_info = () => ({
    ok: false,
    error: 'no video',
    title: '',
    thumbnail: '',
    thumbnails: [],
    is_playlist: false,
    platform: 'web',
    count: 0,
    duration: 0,
    looksLikeImageGallery: true,
  });
  answers.get_gallery_post_preview = () => ({
    ok: true,
    count: 4,
    caption: 'Holiday',
    mediaUrls: ['http://i/1.jpg'],
    container: 'JPG',
    imageUrls: [],
    videoUrls: [],
    videoNums: [],
    imageNums: [1, 2, 3, 4],
    imageCount: 4,
    videoCount: 0,
    isMixed: false,
  });
  answers.probe_gallery_post = () => ({ ok: true, count: 4, signIn: false });
  const view = render(<LinkCardView />);
  await lookUp('https://www.instagram.com/p/X/');
  await waitFor(() => expect(view.container.querySelector('#gallery-caption')?.textContent).toBe('Holiday'));
  expect(view.container.querySelector('#gallery-counts')!.textContent).toContain('4 items');
  fireEvent.click(view.container.querySelector('#gallery-one')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  expect(calls.find((c) => c.method === 'start_download')!.args[2]).toBe('1');
});

test('Cancel stops the running probe', async () => {
  answers.get_video_info = () => new Promise(() => {});
  answers.cancel_video_info = () => ({ ok: true, killed: 1 });
  const view = render(<LinkCardView />);
  void lookUp('http://h/slow');
  await waitFor(() =>
    expect((view.container.querySelector('#link-card-cancel') as HTMLButtonElement).disabled).toBe(false),
  );
  fireEvent.click(view.container.querySelector('#link-card-cancel')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'cancel_video_info')).toBe(true));
  await waitFor(() => expect(view.container.querySelector('#link-card-error')!.textContent).toBe('Cancelled'));
});

test("a page's own facts: who made it, when, and what it says of itself (as text)", async () => {
  answers.get_video_info = () =>
    card({ uploader: 'Jane Doe', upload_date: '2019-03-05', description: 'A walk <i>at</i> sunset.' });
  const view = render(<LinkCardView />);
  await lookUp('http://127.0.0.1:9/walk.html');
  await waitFor(() => expect(view.container.querySelector('#link-card-uploader')?.textContent).toBe('Jane Doe'));
  expect(view.container.querySelector('#link-card-date')?.textContent).toBe('2019-03-05');
  expect(view.container.querySelector('#link-card-description')?.textContent).toBe('A walk <i>at</i> sunset.');
  expect(view.container.querySelector('#link-card-description i')).toBeNull();
});
