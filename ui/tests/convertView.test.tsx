// The Convert view's commands for a subtitle track chosen on a file's card: a preset that keeps every stream
// adds nothing (every track is already kept, each in its own format) and says how a rotated video is copied;
// a re-encoding into MKV copies the chosen track in its own format.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { ConvertView } from '../src/views/ConvertView';
import { convert } from '../src/state/convert';
import { chooseSubtitle, fileCards } from '../src/state/filecards';
import { jobs } from '../src/state/jobs';
import { BUILTIN_PRESETS } from '../src/lib/presets';
import { installFakeApi } from './fixtures/fakeApi';

let calls: { method: string; args: unknown[] }[] = [];
const localInfo = () => ({
  ok: true,
  title: 'clip',
  thumbnail: '',
  duration: 1,
  specs: [],
  subtitles: [],
  width: 320,
  height: 180,
  fps: 25,
  vcodec: 'h264',
  acodec: 'aac',
});
beforeEach(() => {
  calls = [];
  fileCards.set({ cards: {} });
  installFakeApi(
    () => calls,
    () => ({
      get_local_file_info: localInfo,
      list_subtitle_tracks: () => ({ ok: true, tracks: [] }),
      load_custom_presets: () => ({ ok: true, data: '{}' }),
    }),
  );
  jobs.set({ jobs: [], currentId: null });
});
afterEach(cleanup);

async function queued(presetName: string, container?: 'mkv'): Promise<{ text: string; note: boolean }> {
  const base = BUILTIN_PRESETS.find((p) => p.name === presetName)!;
  convert.update({
    files: ['/v/clip.mkv'],
    preset: { ...base, ...(container ? { container } : {}) },
    folder: '/out',
    name: '',
  });
  const v = render(<ConvertView active={false} />);
  await waitFor(() => expect(fileCards.get().cards['/v/clip.mkv']).toBeTruthy());
  chooseSubtitle('/v/clip.mkv', '1');
  const note = v.container.querySelector('#convert-rotation-note') !== null;
  fireEvent.click(v.container.querySelector('#convert-start')!);
  await waitFor(() => expect(jobs.get().jobs.length).toBe(1));
  const text = jobs.get().jobs[0].command;
  cleanup();
  return { text, note };
}

test('MKV (copy streams) keeps every track; a chosen one adds nothing', async () => {
  const { text, note } = await queued('MKV (copy streams)');
  expect(text).toBe(
    'ffmpeg -n -i "/v/clip.mkv" -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy "/out/clip_converted.mkv"',
  );
  expect(note).toBe(true);
});

test('a re-encoding into MKV copies the chosen track in its own format', async () => {
  const { text, note } = await queued('MP4 H.264', 'mkv');
  expect(text).toContain('-map 0:s:1 -c:s copy "/out/clip_converted.mkv"');
  expect(note).toBe(false);
});

test("the hardware encoders found working are named after the machine's cards", async () => {
  installFakeApi(
    () => calls,
    () => ({
      load_custom_presets: () => ({ ok: true, data: '{}' }),
      probe_video_encoders: (names: string[]) => ({
        ok: true,
        encoders: Object.fromEntries(
          names.map((n) => [n, { available: n === 'h264_nvenc' || n === 'h264_qsv', reason: '' }]),
        ),
      }),
      list_gpu_adapters: () => ({
        ok: true,
        adapters: [{ vendor: 'NVIDIA', name: 'GeForce RTX 3060', vendorId: '10de' }],
      }),
    }),
  );
  convert.update({ hardwareProbed: false, hardware: [], adapters: {}, files: [], preset: { ...BUILTIN_PRESETS[0] } });
  const v = render(<ConvertView active />);
  const options = () => [...v.container.querySelectorAll('option')].map((o) => o.textContent);
  await waitFor(() => expect(options()).toContain('h264_nvenc (GeForce RTX 3060)'));
  expect(options()).toContain('h264_qsv (hardware)');
  expect(options().some((o) => o?.startsWith('hevc_nvenc'))).toBe(false);
});

// Subtitles as separate files: offered for a source with text subtitles only; the command follows the video's
// output with the tracks' maps and one ".srt" name beside it, and the video itself takes no subtitle choice.
test.each([
  ['every track', '', '-map 0:s? -c:s srt "/out/clip_converted.srt"'],
  ['the track chosen on the card', '1', '-map 0:s:1 -c:s srt "/out/clip_converted.srt"'],
])('subtitles as separate files: %s', async (_name, chosen, tail) => {
  installFakeApi(
    () => calls,
    () => ({
      get_local_file_info: localInfo,
      list_subtitle_tracks: () => ({
        ok: true,
        tracks: [
          { index: 2, label: 'English', language: 'eng', codec: 'subrip', text: true, default: false, forced: false },
          { index: 3, label: 'French', language: 'fre', codec: 'ass', text: true, default: false, forced: false },
        ],
      }),
      load_custom_presets: () => ({ ok: true, data: '{}' }),
    }),
  );
  const base = BUILTIN_PRESETS.find((p) => p.name === 'MP4 H.264')!;
  convert.update({ files: ['/v/clip.mkv'], preset: { ...base }, folder: '/out', name: '', sidecar: false });
  const v = render(<ConvertView active={false} />);
  const box = () => v.container.querySelector('#convert-sub-sidecar') as HTMLInputElement | null;
  await waitFor(() => expect(box()).not.toBeNull());
  if (chosen) chooseSubtitle('/v/clip.mkv', chosen);
  fireEvent.click(box()!);
  await waitFor(() => expect(convert.get().sidecar).toBe(true));
  fireEvent.click(v.container.querySelector('#convert-start')!);
  await waitFor(() => expect(jobs.get().jobs.length).toBe(1));
  const text = jobs.get().jobs[0].command;
  expect(text.endsWith(`"/out/clip_converted.mp4" ${tail}`)).toBe(true);
  expect(text).not.toContain('mov_text');
  convert.update({ sidecar: false });
});

test('subtitles as separate files are not offered for a source without text subtitles', async () => {
  convert.update({ files: ['/v/clip.mkv'], preset: { ...BUILTIN_PRESETS[0] }, folder: '/out', name: '' });
  const v = render(<ConvertView active={false} />);
  await waitFor(() => expect(fileCards.get().cards['/v/clip.mkv']?.tracks).toEqual([]));
  expect(v.container.querySelector('#convert-sub-sidecar')).toBeNull();
});
