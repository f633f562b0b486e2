// The new views in a DOM with a recording bridge: a picture link's preview (park on close, release when the
// link changes), the GIF panel's fields reaching the job, the contact-sheet dialog's cancel and refusal.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { useRef } from 'preact/hooks';
import { LinkImagePreview } from '../src/views/LinkImagePreview';
import { GifView } from '../src/views/GifView';
import { ContactSheetDialog } from '../src/views/ContactSheetDialog';
import { jobs } from '../src/state/jobs';
import { gif } from '../src/state/gif';
import { DEFAULT_GIF } from '../src/lib/gif';
import { installFakeApi } from './fixtures/fakeApi';

let calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};
beforeEach(() => {
  calls = [];
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  jobs.set({ jobs: [], currentId: null });
});
afterEach(cleanup);
const names = () => calls.map((c) => c.method);

function LinkBox() {
  const ref = useRef<HTMLInputElement>(null);
  return (
    <form>
      <input id="li" ref={ref} />
      <LinkImagePreview input={ref} />
    </form>
  );
}

test('a picture link: preview, park on close, release when the link changes', async () => {
  answers.image_preview_remote_url = () => ({ ok: true, url: 'http://127.0.0.1:9/r/tok/x.png', converted: false });
  const v = render(<LinkBox />);
  const field = v.container.querySelector('#li') as HTMLInputElement;
  fireEvent.input(field, { target: { value: 'https://example.org/watch?v=1' } });
  expect(v.container.querySelector('#link-image-preview')).toBeNull();
  fireEvent.input(field, { target: { value: 'https://example.org/cat.png' } });
  await waitFor(() => expect(v.container.querySelector('#link-image-preview')).not.toBeNull());
  fireEvent.click(v.container.querySelector('#link-image-preview')!);
  await waitFor(() =>
    expect(v.container.querySelector('#link-image-img')?.getAttribute('src')).toBe('http://127.0.0.1:9/r/tok/x.png'),
  );
  fireEvent.click(v.container.querySelector('#link-image-close')!);
  fireEvent.input(field, { target: { value: 'https://example.org/dog.jpg' } });
  await waitFor(() =>
    expect(names()).toEqual([
      'image_preview_remote_url',
      'park_remote_image_previews',
      'release_remote_image_previews',
    ]),
  );
  answers.image_preview_remote_url = () => ({ ok: false, error: 'Unable to reach the image server.' });
  fireEvent.click(v.container.querySelector('#link-image-preview')!);
  await waitFor(() =>
    expect(v.container.querySelector('#link-image-status')?.textContent).toBe('Unable to reach the image server.'),
  );
});

test('the GIF panel: fields reach the job command', async () => {
  gif.set({
    source: 'file',
    input: '',
    link: '',
    folder: '',
    name: '',
    options: { ...DEFAULT_GIF },
    jobId: null,
    jobLimitMb: 0,
    error: '',
  });
  const v = render(<GifView />);
  const q = (s: string) => v.container.querySelector(s) as HTMLInputElement;
  fireEvent.click(q('#gif-start'));
  await waitFor(() => expect(q('#gif-status').textContent).toBe('Choose the video to convert'));
  fireEvent.input(q('#gif-input'), { target: { value: '/v/clip.mp4' } });
  fireEvent.change(q('#gif-fps'), { target: { value: '10' } });
  fireEvent.change(q('#gif-height'), { target: { value: '240' } });
  fireEvent.change(q('#gif-direction'), { target: { value: 'reverse' } });
  fireEvent.input(q('#gif-sizelimit'), { target: { value: '4.5' } });
  fireEvent.input(q('#gif-clip-start'), { target: { value: '2' } });
  fireEvent.click(q('#gif-crop-on'));
  await waitFor(() => expect(q('#gif-crop-w')).not.toBeNull());
  fireEvent.input(q('#gif-crop-w'), { target: { value: '50' } });
  fireEvent.click(q('#gif-start'));
  await waitFor(() => expect(names()).toContain('start_download'));
  const cmd = String(calls.find((c) => c.method === 'start_download')!.args[0]);
  expect(cmd).toContain('|input=/v/clip.mp4|output=/v/clip.gif|clip_args=-ss 2 |fps=10|res=240|');
  expect(cmd).toContain('|sizelimit=4.5|');
  expect(cmd).toContain('|direction=reverse|');
  expect(cmd).toContain('|crop=0:0:0.5:1');
  await waitFor(() => expect(v.container.querySelector('#gif-job')).not.toBeNull());
});

test('the contact sheet dialog: cancel while building, a refusal shown', async () => {
  let answer!: (v: unknown) => void;
  answers.contact_sheet_frames = () => new Promise((r) => (answer = r));
  const v = render(<ContactSheetDialog path="/v/film.mkv" onClose={() => {}} />);
  await waitFor(() => expect(v.container.querySelector('#cs-cancel')).not.toBeNull());
  fireEvent.click(v.container.querySelector('#cs-cancel')!);
  await waitFor(() => expect(names()).toContain('cancel_contact_sheet_frames'));
  answer({ ok: false, cancelled: true, error: 'Cancelled' });
  await waitFor(() => expect(v.container.querySelector('#cs-status')?.textContent).toBe('Cancelled'));
  expect(v.container.querySelector('#cs-close')).not.toBeNull();
  cleanup();
  answers.contact_sheet_frames = () => ({ ok: false, error: 'Video too short for a contact sheet' });
  const w = render(<ContactSheetDialog path="/v/short.mp4" onClose={() => {}} />);
  await waitFor(() =>
    expect(w.container.querySelector('#cs-status')?.textContent).toBe('Video too short for a contact sheet'),
  );
  expect((calls.find((c) => c.method === 'contact_sheet_frames')!.args[0] as { filePath: string }).filePath).toBe(
    '/v/film.mkv',
  );
});
