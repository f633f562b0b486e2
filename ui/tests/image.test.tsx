// Image jobs: the command of a picture, of a frame of a local video and of a frame of a link; refusals of
// values that would add pairs; the frame picker asking for the exact frame; keys released when unused.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import {
  DEFAULT_IMAGE_OPTIONS,
  autoContainer,
  frameKeyOf,
  frameLinkCommand,
  imageLocalCommand,
  imageOutput,
  imagePairs,
  linkPicturesCommand,
} from '../src/lib/image';
import { ImageView, images, parseTime, releaseUnusedFrameKeys } from '../src/views/ImageView';
import { jobs } from '../src/state/jobs';
import { ui } from '../src/state/ui';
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
  jobs.set({ jobs: [], currentId: null });
});
afterEach(cleanup);

test('commands of pictures and frames', () => {
  const o = { ...DEFAULT_IMAGE_OPTIONS, container: 'webp' as const, settings: { quality: '70' }, max_edge: '100' };
  const out = imageOutput('/a/b c.png', '', o);
  expect(out).toBe('/a/b c.webp');
  expect(imageLocalCommand('/a/b c.png', out, o)).toEqual({
    ok: true,
    value:
      '|IMAGE_LOCAL_PIPELINE|input=/a/b c.png|output=/a/b c.webp|container=webp|quality=70|max_edge=100|metadata=strip',
  });
  const f = imageLocalCommand('/v.mp4', '/v.jpg', DEFAULT_IMAGE_OPTIONS, 2.5 / 30);
  expect(f.ok && f.value.endsWith('|frame_time=0.083333')).toBe(true);
  expect(imageLocalCommand('/a|b.png', '/o.png', DEFAULT_IMAGE_OPTIONS).ok).toBe(false);
  expect(imagePairs({ ...DEFAULT_IMAGE_OPTIONS, max_edge: '9' }).ok).toBe(false);
  expect(imagePairs({ ...DEFAULT_IMAGE_OPTIONS, container: 'png', settings: { predictor: 'x|output_dir=/' } }).ok).toBe(
    false,
  );
  expect(autoContainer('/x/scan.TIF')).toBe('tiff');
  expect(autoContainer('/x/y.heic')).toBe('png');
  expect(imageOutput('/x/y.heic', '/o', { ...DEFAULT_IMAGE_OPTIONS, container: 'auto' }, '_1')).toBe('/o/y_1.png');

  const link = frameLinkCommand('https://h/v?a=1', '/out', 'k-1', DEFAULT_IMAGE_OPTIONS, 12.5, 'My clip');
  expect(link.ok).toBe(true);
  const cmd = link.ok ? link.value : '';
  expect(cmd).toContain(' -o "/out/%(title)s.%(ext)s" ');
  expect(cmd).toContain('|IMAGE_FRAMES_URL_PIPELINE|share=k-1|suffix=_12_500|title=My%20clip|container=jpeg');
  expect(frameKeyOf(cmd)).toBe('k-1');
  expect(frameKeyOf('yt-dlp x')).toBe(null);
  expect(frameLinkCommand('https://h/v', '/o"ut', 'k', DEFAULT_IMAGE_OPTIONS, 1).ok).toBe(false);
  expect(frameLinkCommand('https://h/v', '/out', 'a.b', DEFAULT_IMAGE_OPTIONS, 1).ok).toBe(false);
  expect(parseTime('1:02.5')).toBe(62.5);
  expect(parseTime('12')).toBe(12);
  expect(parseTime('x')).toBeNaN();
});

test('the frame picker asks for the middle of the chosen frame and exports it', async () => {
  answers.get_media_details = () => ({ ok: true, general: { duration: 2 }, video: [{ frameRate: 25 }] });
  answers.frame_thumbnail = () => ({ ok: true, url: 'data:image/jpeg;base64,AAAA' });
  images.update({ mode: 'video', video: '/m/clip.mp4', folder: '/out' });
  const view = render(<ImageView active />);
  await waitFor(() => expect(view.container.querySelector('#img-slider')).not.toBeNull());
  fireEvent.input(view.container.querySelector('#img-slider')!, { target: { value: '7' } });
  await waitFor(() => {
    const last = calls.filter((c) => c.method === 'frame_thumbnail').pop();
    expect(last?.args[0]).toEqual({ path: '/m/clip.mp4', time: 7.5 / 25 });
  });
  await waitFor(() =>
    expect(view.container.querySelector('#img-thumb')?.getAttribute('src')).toBe('data:image/jpeg;base64,AAAA'),
  );
  fireEvent.click(view.container.querySelector('#img-export-frame')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  const cmd = String(calls.find((c) => c.method === 'start_download')!.args[0]);
  expect(cmd).toBe(
    '|IMAGE_LOCAL_PIPELINE|input=/m/clip.mp4|output=/out/clip_0_300.jpg|container=jpeg|metadata=strip|frame_time=0.300000',
  );
});

test("a link's pictures: downloaded full size, then converted with the settings", async () => {
  const o = { ...DEFAULT_IMAGE_OPTIONS, container: 'png' as const, settings: { compression: '9' } };
  expect(linkPicturesCommand('https://h/p/1', '/out', o, 'A post')).toEqual({
    ok: true,
    value:
      'yt-dlp -o "/out/%(title)s.%(ext)s" "https://h/p/1" |IMAGE_CONVERSION_PIPELINE|gallery_title=A%20post|container=png|compression=9|metadata=strip',
  });
  expect(linkPicturesCommand('https://h/p/1', '', o).ok).toBe(false);
  expect(linkPicturesCommand('https://h/p/1', '/o|ut', o).ok).toBe(false);
  expect(linkPicturesCommand('https://h/p" -x', '/out', o).ok).toBe(false);
  images.update({ mode: 'link', link: 'https://h/p/2', folder: '/pics', options: o });
  answers.probe_gallery_post = () => ({ ok: true, count: 3 });
  const view = render(<ImageView active />);
  fireEvent.click(view.container.querySelector('#img-link-pictures')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  expect(calls.find((c) => c.method === 'start_download')!.args[0]).toContain(
    '"https://h/p/2" |IMAGE_CONVERSION_PIPELINE|container=png',
  );
  // One job whatever the link holds: the notice counts no pictures it cannot know of yet.
  expect(jobs.get().jobs).toHaveLength(1);
  expect(ui.get().notice?.text).toBe(
    "The link's pictures were added to the queue: one job converts every picture it holds",
  );
});

test('a link where the probe finds no pictures is said, and nothing is queued', async () => {
  for (const [answer, said] of [
    [{ ok: true, count: 0 }, 'No pictures were found at this link: nothing was added to the queue.'],
    [{ ok: true, count: 0, signIn: true }, 'This link shows its pictures only when signed in'],
  ] as const) {
    cleanup();
    calls.length = 0;
    jobs.set({ jobs: [], currentId: null });
    images.update({ mode: 'link', link: 'https://h/page.html', folder: '/pics', error: '' });
    answers.probe_gallery_post = () => answer;
    const view = render(<ImageView active />);
    fireEvent.click(view.container.querySelector('#img-link-pictures')!);
    await waitFor(() => expect(view.container.querySelector('#img-error')?.textContent).toContain(said));
    expect(jobs.get().jobs).toHaveLength(0);
    expect(calls.some((c) => c.method === 'start_download')).toBe(false);
  }
});

test('a link key is released once no job of the queue carries it', async () => {
  images.update({ mode: 'link', link: 'https://h/v', linkTime: '3', folder: '/out' });
  const view = render(<ImageView active />);
  fireEvent.click(view.container.querySelector('#img-link-add')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  const job = jobs.get().jobs[0];
  const key = frameKeyOf(job.command)!;
  expect(key).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
  expect(calls.some((c) => c.method === 'release_frame_video')).toBe(false);
  jobs.set((s) => ({ ...s, jobs: s.jobs.map((j) => ({ ...j, status: 'done' as const })) }));
  releaseUnusedFrameKeys();
  await waitFor(() => expect(calls.find((c) => c.method === 'release_frame_video')?.args).toEqual([key]));
});

test("the player's frame: its capture and position; without a player, the file's frame", async () => {
  answers.get_media_details = () => ({ ok: true, general: { duration: 2 }, video: [{ frameRate: 25 }] });
  answers.frame_thumbnail = () => ({ ok: true, url: 'data:image/jpeg;base64,RklMRQ==' });
  answers.player_capture_frame = () => ({ ok: true, position: 1.23, url: 'data:image/jpeg;base64,UExBWQ==' });
  images.update({ mode: 'video', video: '/m/clip.mp4', folder: '/out' });
  const view = render(<ImageView active />);
  await waitFor(() =>
    expect(view.container.querySelector('#img-thumb')?.getAttribute('src')).toBe('data:image/jpeg;base64,RklMRQ=='),
  );
  const before = calls.filter((c) => c.method === 'frame_thumbnail').length;
  fireEvent.click(view.container.querySelector('#img-player-frame')!);
  await waitFor(() =>
    expect(view.container.querySelector('#img-thumb')?.getAttribute('src')).toBe('data:image/jpeg;base64,UExBWQ=='),
  );
  expect((view.container.querySelector('#img-slider') as HTMLInputElement).value).toBe('30');
  expect(view.container.querySelector('#img-frame-time')?.textContent).toContain('frame 31 of 50');
  await new Promise((r) => setTimeout(r, 200));
  expect(calls.filter((c) => c.method === 'frame_thumbnail').length).toBe(before);
  expect(view.container.querySelector('#img-thumb')?.getAttribute('src')).toBe('data:image/jpeg;base64,UExBWQ==');
  fireEvent.click(view.container.querySelector('#img-export-frame')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'start_download')).toBe(true));
  expect(String(calls.find((c) => c.method === 'start_download')!.args[0])).toContain('|frame_time=1.220000');

  answers.player_capture_frame = () => ({ ok: false, error: 'No player' });
  answers.frame_thumbnail = () => ({ ok: true, url: 'data:image/jpeg;base64,QkFDSw==' });
  fireEvent.click(view.container.querySelector('#img-player-frame')!);
  await waitFor(() =>
    expect(view.container.querySelector('#img-thumb')?.getAttribute('src')).toBe('data:image/jpeg;base64,QkFDSw=='),
  );
  expect(calls.filter((c) => c.method === 'frame_thumbnail').pop()?.args[0]).toEqual({
    path: '/m/clip.mp4',
    time: 30.5 / 25,
  });
  expect(view.container.querySelector('#img-frame-status')?.textContent).toBe('No player');
});
