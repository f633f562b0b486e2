// What the page offers follows the encoders the shipped ffmpeg holds: with a build that lacks x265, libaom and
// SVT-AV1 (the Windows setup's smaller build), no preset, codec or image format needs one of them, and a job
// that names one anyway says so in words. A probe that failed for another reason hides nothing.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, render, waitFor } from '@testing-library/preact';
import { videoCodecsFor } from '../src/lib/codecs';
import { humanError } from '../src/lib/errors';
import { imageContainersFor } from '../src/lib/image';
import { allPresets, convert } from '../src/state/convert';
import { BUILD_ENCODERS, encoders, held, probeBuildEncoders } from '../src/state/encoders';
import { ConvertView } from '../src/views/ConvertView';
import { ImageView } from '../src/views/ImageView';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
const LIGHT_BUILD_LACKS = ['libx265', 'libsvtav1', 'libaom-av1'];

beforeEach(() => {
  calls.length = 0;
  encoders.set({ missing: [], probed: false });
  installFakeApi(
    () => calls,
    () => ({
      probe_video_encoders: (names: string[]) => ({
        ok: true,
        encoders: Object.fromEntries(
          names.map((n) => [
            n,
            LIGHT_BUILD_LACKS.includes(n)
              ? { available: false, reason: `Unknown encoder '${n}'` }
              : n === 'libwebp'
                ? { available: false, reason: 'probe timed out after 15s' }
                : { available: true, reason: '' },
          ]),
        ),
      }),
      load_custom_presets: () => ({
        ok: true,
        data: JSON.stringify({
          'Mine x265': { container: 'mkv', vcodec: 'libx265', quality: 24, height: 0, acodec: 'aac', abitrate: 160 },
          'Mine x264': { container: 'mkv', vcodec: 'libx264', quality: 24, height: 0, acodec: 'aac', abitrate: 160 },
        }),
      }),
    }),
  );
});
afterEach(cleanup);

test('the probe asks once for the encoders the page names; only an unknown encoder counts as missing', async () => {
  await probeBuildEncoders();
  await probeBuildEncoders();
  const probes = calls.filter((c) => c.method === 'probe_video_encoders');
  expect(probes).toEqual([{ method: 'probe_video_encoders', args: [BUILD_ENCODERS, false] }]);
  expect(encoders.get().missing).toEqual(LIGHT_BUILD_LACKS);
  expect(held('libwebp')).toBe(true);
  expect(held('libx264')).toBe(true);
});

test('with the smaller build: no preset, codec or image format that needs a missing encoder', async () => {
  const before = allPresets().map((p) => p.name);
  expect(before).toContain('MP4 H.265 (smaller)');
  await probeBuildEncoders();
  const names = allPresets().map((p) => p.name);
  expect(names).not.toContain('MP4 H.265 (smaller)');
  expect(names).toContain('MP4 H.264');
  expect(names).toContain('WebM VP9');
  const missing = encoders.get().missing;
  expect(videoCodecsFor('mkv', ['h264_mf'], missing)).toEqual(['copy', 'none', 'libx264', 'libvpx-vp9', 'h264_mf']);
  expect(videoCodecsFor('webm', [], missing)).toEqual(['copy', 'none', 'libvpx-vp9']);
  expect(imageContainersFor(missing)).not.toContain('avif');
  expect(imageContainersFor(missing)).toContain('webp');
  expect(imageContainersFor([])).toContain('avif');
});

test("the Convert and Image views offer what the build holds, the person's own presets included", async () => {
  await probeBuildEncoders();
  convert.update({ custom: [] });
  const v = render(<ConvertView active />);
  await waitFor(() => expect(convert.get().custom.length).toBe(2));
  await waitFor(() => {
    const presets = [...v.container.querySelectorAll('#convert-preset option')].map((o) => o.textContent);
    expect(presets).toContain('Mine x264');
    expect(presets).not.toContain('Mine x265');
    expect(presets).not.toContain('MP4 H.265 (smaller)');
  });
  const codecs = [...v.container.querySelectorAll('#convert-vcodec option')].map((o) => (o as HTMLOptionElement).value);
  expect(codecs).toContain('libx264');
  expect(codecs).not.toContain('libx265');
  expect(codecs).not.toContain('libsvtav1');
  cleanup();
  const image = render(<ImageView active />);
  const formats = [...image.container.querySelectorAll('#img-container option')].map(
    (o) => (o as HTMLOptionElement).value,
  );
  expect(formats).toContain('jpeg');
  expect(formats).not.toContain('avif');
});

test('a job that names an encoder the build lacks, or whose hardware encoder has no software stand-in, says so', () => {
  const words = 'This build of ffmpeg has no encoder for the chosen codec: choose another preset or codec.';
  expect(humanError(["[vost#0:0 @ 0x1] Unknown encoder 'libx265'"], '')).toBe(words);
  expect(
    humanError(
      [
        '[hevc_mf @ 0x1] could not find any MFT',
        '[Error] The graphics card could not encode this video (hevc_mf), and this build of ffmpeg has no software ' +
          'encoder to take its place (libx265 or libx264): choose another video codec.',
      ],
      '',
    ),
  ).toBe(words);
});
