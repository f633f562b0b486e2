// Queued links in Downloads with what a probe of the link found: the title (as text) and the picture, as soon
// as the probe answers, the address below; no probe of their own; the file's name once it is written.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { DownloadsView } from '../src/views/DownloadsView';
import { queueLinks } from '../src/state/downloads';
import { jobs, onOutput } from '../src/state/jobs';
import { linkInfo } from '../src/state/linkInfo';
import { lookUp, onEntryCard, linkCard } from '../src/state/linkcard';
import { settings } from '../src/state/settings';
import { recordingApi } from './fixtures/fakeApi';

const { calls, answers, reset } = recordingApi();
const LINK = 'http://127.0.0.1:9/watch/1';
const card = (title: string, thumbnail = 'http://127.0.0.1:9/t1.jpg') => ({
  ok: true,
  title,
  thumbnail,
  thumbnails: [],
  is_playlist: false,
  platform: 'web',
  count: 0,
  duration: 3,
});

beforeEach(() => {
  // Each job stays running: the queue is what is looked at.
  reset({ start_download: () => new Promise(() => {}) });
  jobs.set({ jobs: [], currentId: null });
  linkInfo.set({ byLink: {} });
  settings.set({ saved: { defaultOutput: '/out' }, draft: {}, loaded: true, saving: false, error: '' });
});
afterEach(cleanup);

const probes = () => calls.filter((c) => c.method === 'get_video_info').length;
const cardOf = (v: { container: Element }, n: number) =>
  v.container.querySelectorAll('#queue .job-card, #current-job')[n] as HTMLElement;

test('a link the Link card read shows its title and picture in the queue, without a probe of its own', async () => {
  answers.get_video_info = () => card('Sunset <b>over</b> the bay');
  await lookUp(LINK);
  const v = render(<DownloadsView active />);
  queueLinks([LINK, 'http://127.0.0.1:9/watch/2']);
  queueLinks([LINK]);
  await waitFor(() => expect(jobs.get().jobs.length).toBe(3));
  const queued = v.container.querySelectorAll('#queue .job-card');
  expect(queued.length).toBe(3);
  // The second link was never probed: its address; the first, queued twice, its title each time.
  expect(queued[1].querySelector('.job-title')?.textContent).toBe('http://127.0.0.1:9/watch/2');
  expect(queued[1].querySelector('.job-link-thumb')).toBeNull();
  expect(queued[0].querySelector('.job-title')?.textContent).toBe('Sunset <b>over</b> the bay');
  expect(queued[2].querySelector('.job-title')?.textContent).toBe('Sunset <b>over</b> the bay');
  expect(queued[2].querySelector('.job-title b')).toBeNull();
  expect(queued[2].querySelector('.job-link')?.textContent).toBe(LINK);
  expect(queued[2].querySelector('.job-link-thumb')?.getAttribute('src')).toBe('http://127.0.0.1:9/t1.jpg');
  expect(v.container.querySelector('#current-job h2')?.textContent).toBe('Sunset <b>over</b> the bay');
  expect(probes()).toBe(1);
});

test('a link queued while its probe runs shows the title once the probe answers; the file names it after', async () => {
  let answer!: (r: unknown) => void;
  answers.get_video_info = () => new Promise((r) => (answer = r));
  const v = render(<DownloadsView active />);
  const looking = lookUp(LINK);
  queueLinks([LINK]);
  await waitFor(() => expect(jobs.get().jobs.length).toBe(1));
  expect(v.container.querySelector('#current-job h2')?.textContent).toBe(LINK);
  await act(async () => {
    answer(card('Night train'));
    await looking;
  });
  await waitFor(() => expect(v.container.querySelector('#current-job h2')?.textContent).toBe('Night train'));
  await act(() => onOutput('/out/Night train.mp4'));
  expect(v.container.querySelector('#current-job h2')?.textContent).toBe('Night train.mp4');
  expect(probes()).toBe(1);
});

test("a playlist entry's card names the queued entry; a picture the page cannot load is fetched once", async () => {
  linkCard.set({ ...linkCard.get(), batchId: 'b1', entries: [{ id: '0', entry: { url: LINK } as any, info: null }] });
  onEntryCard('b1', '0', card('First entry', 'https://img.example/e.jpg'));
  answers.fetch_remote_thumbnail = () => ({ ok: true, thumbnail: 'data:image/jpeg;base64,AAAA' });
  const v = render(<DownloadsView active />);
  queueLinks([LINK]);
  await waitFor(() => expect(v.container.querySelectorAll('#queue .job-card').length).toBe(1));
  const img = v.container.querySelector('#queue .job-link-thumb') as HTMLImageElement;
  expect(img.getAttribute('src')).toBe('https://img.example/e.jpg');
  fireEvent.error(img);
  await waitFor(() =>
    expect(v.container.querySelector('#queue .job-link-thumb')?.getAttribute('src')).toBe(
      'data:image/jpeg;base64,AAAA',
    ),
  );
  expect(calls.filter((c) => c.method === 'fetch_remote_thumbnail').map((c) => c.args)).toEqual([
    ['https://img.example/e.jpg', LINK],
  ]);
  expect(v.container.querySelector('#queue .job-title')?.textContent).toBe('First entry');
  expect(probes()).toBe(0);
});

test('a failed probe keeps the address', async () => {
  answers.get_video_info = () => ({ ok: false, error: 'HTTP Error 404', title: '' });
  await lookUp(LINK);
  const v = render(<DownloadsView active />);
  queueLinks([LINK]);
  await waitFor(() => expect(jobs.get().jobs.length).toBe(1));
  expect(cardOf(v, 0).querySelector('h2')?.textContent).toBe(LINK);
});
