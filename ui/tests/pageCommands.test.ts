// Every kind of job command the page and the browser extension build today, made by their own builders over
// each choice a person (or the extension) can make: downloads of a link in each format, conversions with every
// preset form and subtitle choice, GIFs, pictures and frames. The back end's allowlist test runs this file
// with TARV_PAGE_COMMAND_TABLE set and checks that it accepts every command written there, so a new page
// option fails until the back end's list grows on purpose.
import { beforeEach, expect, test } from 'vitest';
import { writeFileSync } from 'node:fs';
import { AUDIO_FORMATS, convertCommand, downloadCommand, HEIGHTS, type FormatChoice } from '../src/lib/command';
import {
  BUILTIN_PRESETS,
  CONTAINERS,
  HARDWARE_VIDEO,
  keepsEveryStream,
  presetArgs,
  RESOLUTIONS,
  sanitizePreset,
  type Preset,
} from '../src/lib/presets';
import { audioCodecsFor, videoCodecsFor } from '../src/lib/codecs';
import {
  DEFAULT_GIF,
  GIF_DIRECTIONS,
  GIF_DITHERS,
  GIF_OPTIMIZE,
  GIF_SCALERS,
  gifLinkCommand,
  gifLocalCommand,
  gifOutputFor,
  type GifOptions,
} from '../src/lib/gif';
import {
  CONTAINER_SETTINGS,
  CROP_RATIOS,
  BACKGROUNDS,
  DEFAULT_IMAGE_OPTIONS,
  frameKey,
  frameLinkCommand,
  IMAGE_CONTAINERS,
  imageLocalCommand,
  imageOutput,
  linkPicturesCommand,
  ROTATIONS,
  frameSuffix,
  type ImageOptions,
} from '../src/lib/image';
import { languageArgs, sidecarMaps, subtitleArgs } from '../src/state/filecards';
import { outputFor } from '../src/views/ConvertView';
import { enqueueFromExtension } from '../src/extension';
import { jobs } from '../src/state/jobs';
import { settings } from '../src/state/settings';
import { convert } from '../src/state/convert';
import { installFakeApi } from './fixtures/fakeApi';

type Entry = { name: string; command: string; windows: boolean };

const LINKS = ['https://www.example.org/watch?v=a1&list=b', 'http://127.0.0.1:8080/clip.mp4'];
const FOLDERS = ['/home/u/Videos', '/srv/media/my clips'];
const WIN_FOLDER = 'C:\\Users\\u\\Videos';

function presetsOfEveryForm(): Preset[] {
  const out: Preset[] = [...BUILTIN_PRESETS];
  for (const container of CONTAINERS) {
    const videos = videoCodecsFor(container, HARDWARE_VIDEO);
    const audios = audioCodecsFor(container);
    for (const vcodec of videos)
      for (const height of [0, ...RESOLUTIONS.filter((h) => h === 720)])
        out.push(
          sanitizePreset({
            name: `${container} ${vcodec} ${height}`,
            container,
            vcodec,
            acodec: audios[0],
            quality: 23,
            height,
            abitrate: 192,
          })!,
        );
    for (const acodec of audios)
      out.push(
        sanitizePreset({
          name: `${container} ${acodec}`,
          container,
          vcodec: videos.find((v) => v !== 'none') ?? 'none',
          acodec,
          quality: 30,
          height: 0,
          abitrate: 128,
        })!,
      );
  }
  return out;
}

function gifVariants(): GifOptions[] {
  const out: GifOptions[] = [DEFAULT_GIF];
  for (const dither of GIF_DITHERS) out.push({ ...DEFAULT_GIF, dither, bayerScale: 3 });
  for (const scale of GIF_SCALERS) out.push({ ...DEFAULT_GIF, scale });
  for (const direction of GIF_DIRECTIONS) out.push({ ...DEFAULT_GIF, direction, speed: 2.5 });
  for (const optimize of GIF_OPTIMIZE) out.push({ ...DEFAULT_GIF, optimize, lossy: 80, sizeLimitMb: 4.5 });
  out.push({ ...DEFAULT_GIF, fps: 0, height: 0, colors: 16, loop: false, transparency: true, palette: 'frame' });
  out.push({ ...DEFAULT_GIF, start: '1.5', length: '0:03', crop: { x: 10, y: 5.5, w: 50, h: 60 } });
  out.push({ ...DEFAULT_GIF, start: '1:02:03.25', length: '' });
  return out;
}

function imageVariants(): ImageOptions[] {
  const out: ImageOptions[] = [];
  for (const container of IMAGE_CONTAINERS) {
    out.push({ ...DEFAULT_IMAGE_OPTIONS, container });
    if (container === 'auto') continue;
    for (const f of CONTAINER_SETTINGS[container]) {
      const values = f.choices ?? [String(f.min ?? 0), String(f.max ?? 0), f.def];
      for (const v of values) out.push({ ...DEFAULT_IMAGE_OPTIONS, container, settings: { [f.key]: v } });
    }
  }
  for (const [rotate] of ROTATIONS) out.push({ ...DEFAULT_IMAGE_OPTIONS, rotate });
  for (const crop_ratio of CROP_RATIOS) out.push({ ...DEFAULT_IMAGE_OPTIONS, crop_ratio });
  for (const background of [...BACKGROUNDS, '#0AABFF'])
    out.push({ ...DEFAULT_IMAGE_OPTIONS, container: 'png', background });
  out.push({ ...DEFAULT_IMAGE_OPTIONS, max_edge: '1920', metadata: 'keep' });
  return out;
}

function pageCommands(): Entry[] {
  const out: Entry[] = [];
  const add = (name: string, r: { ok: true; value: string } | { ok: false; error: string }, windows = false) => {
    expect(r, name).toMatchObject({ ok: true });
    if (r.ok) out.push({ name, command: r.value, windows });
  };
  const presets = presetsOfEveryForm();
  const choices: FormatChoice[] = [
    { kind: 'best' },
    ...HEIGHTS.map((height) => ({ kind: 'height' as const, height })),
    ...AUDIO_FORMATS.map((format) => ({ kind: 'audio' as const, format })),
    { kind: 'editsafe' },
    ...presets.map((preset) => ({ kind: 'convert' as const, preset })),
  ];
  for (const choice of choices)
    for (const link of LINKS)
      for (const folder of FOLDERS)
        add(`download ${JSON.stringify(choice)} ${folder}`, downloadCommand(link, folder, choice, 'mq3x7k2', false));
  for (const choice of choices.slice(0, 12))
    add(
      `download (Windows) ${JSON.stringify(choice)}`,
      downloadCommand(LINKS[0], WIN_FOLDER, choice, 'mq3x7k2', true),
      true,
    );
  add(
    'download into a folder holding % and quotes',
    downloadCommand(LINKS[0], '/tmp/my "dl" 100%', { kind: 'best' }, 'T', false),
  );

  for (const preset of presets) {
    const input = '/home/u/Videos/holiday clip.mov';
    const output = outputFor(input, '', '', preset, true);
    // As the Convert view adds a subtitle choice: none to a preset that keeps every stream.
    const hasMaps = presetArgs(preset).includes('-map');
    const extras = keepsEveryStream(preset)
      ? [[]]
      : [[], subtitleArgs(preset.container, '2', hasMaps), languageArgs(preset.container, 'fr', hasMaps)];
    for (const extra of extras)
      add(`convert ${preset.name} ${extra.join(' ')}`, convertCommand(input, output, preset, false, extra));
    // Subtitles as separate files: every track, the track chosen on the card, the selection's language.
    for (const [code, language] of [
      ['', ''],
      ['2', ''],
      ['', 'fr'],
    ])
      add(
        `convert ${preset.name} subtitles as files ${code}${language}`,
        convertCommand(input, output, preset, false, [], sidecarMaps(code, language)),
      );
    add(
      `convert (Windows) ${preset.name}`,
      convertCommand('C:\\Users\\u\\clip.mov', 'C:\\Users\\u\\clip_converted.' + preset.container, preset, true),
      true,
    );
    add(
      `convert (Windows) ${preset.name} subtitles as files`,
      convertCommand(
        'C:\\Users\\u\\clip.mov',
        'C:\\Users\\u\\clip_converted.' + preset.container,
        preset,
        true,
        [],
        sidecarMaps('', ''),
      ),
      true,
    );
  }

  for (const o of gifVariants()) {
    const input = '/home/u/Videos/holiday.mp4';
    add(`gif file ${JSON.stringify(o)}`, gifLocalCommand(input, gifOutputFor(input, '', '', false), o, false));
    add(`gif link ${JSON.stringify(o)}`, gifLinkCommand(LINKS[0], FOLDERS[0], o, 'mq3x7k2', false));
  }
  add('gif link (Windows)', gifLinkCommand(LINKS[0], WIN_FOLDER, DEFAULT_GIF, 'mq3x7k2', true), true);

  for (const o of imageVariants()) {
    const picture = '/home/u/Pictures/photo.heic';
    add(`image file ${JSON.stringify(o)}`, imageLocalCommand(picture, imageOutput(picture, '', o), o));
    const video = '/home/u/Videos/holiday.mkv';
    add(
      `frame of a file ${JSON.stringify(o)}`,
      imageLocalCommand(video, imageOutput(video, '/home/u/Pictures', o, frameSuffix(12.5)), o, 12.5),
    );
    add(
      `frame of a link ${JSON.stringify(o)}`,
      frameLinkCommand(LINKS[0], FOLDERS[0], frameKey(LINKS[0]), o, 83.25, 'A "title" · 日本'),
    );
    add(`pictures of a link ${JSON.stringify(o)}`, linkPicturesCommand(LINKS[1], FOLDERS[0], o, 'Post title'));
  }
  add('frame of a link without a title', frameLinkCommand(LINKS[1], FOLDERS[1], 'vabc', DEFAULT_IMAGE_OPTIONS, 0));
  // A JPEG converted to JPEG beside itself: the output is named as the input (the back end picks a free name).
  const jpeg = '/home/u/Pictures/pic1.jpg';
  add(
    'image converted beside itself',
    imageLocalCommand(jpeg, imageOutput(jpeg, '', DEFAULT_IMAGE_OPTIONS), DEFAULT_IMAGE_OPTIONS),
  );

  // The browser extension's requests, queued through the page's own function.
  const records: Record<string, unknown>[] = [
    {},
    { mediaKind: 'audio' },
    { presetId: 'MP4 H.264 720p' },
    { mediaKind: 'image', settings: { mode: 'image', container: 'webp', iMaxEdge: 1200 } },
    { mediaKind: 'video', settings: { mode: 'v', container: 'mp4', vCodec: 'h264_nvenc', vRes: 1080, vCrf: 28 } },
    { mediaKind: 'audio', settings: { mode: 'a', container: 'opus', aBitrate: 96 } },
    {
      mediaKind: 'video',
      settings: { mode: 'av', container: 'webm', vCodec: 'libvpx-vp9', aCodec: 'libopus', vCrf: 30 },
    },
    { mediaKind: 'video', settings: { mode: 'av', container: 'mkv', vCodec: 'copy', aCodec: 'copy' } },
  ];
  for (const rec of records) {
    jobs.set({ jobs: [], currentId: null });
    const answer = enqueueFromExtension({ url: LINKS[0], title: 'From "the" browser', ...rec });
    // Only a request for a page's pictures waits for the page: these are answered at once.
    if (typeof answer !== 'string') throw new Error(`extension ${JSON.stringify(rec)} was not answered at once`);
    expect(JSON.parse(answer)).toMatchObject({ ok: true });
    for (const j of jobs.get().jobs)
      out.push({ name: `extension ${JSON.stringify(rec)}`, command: j.command, windows: false });
  }
  return out;
}

beforeEach(() => {
  installFakeApi(
    () => [],
    () => ({}),
  );
  jobs.set({ jobs: [], currentId: null });
  settings.set({
    saved: { defaultOutput: FOLDERS[0] },
    draft: { defaultOutput: FOLDERS[0] },
    loaded: true,
    saving: false,
    error: '',
  });
  convert.update({ hardware: [...HARDWARE_VIDEO] });
});

test('every kind of command the page builds, written out for the back end', () => {
  const table = pageCommands();
  expect(table.length).toBeGreaterThan(300);
  const target = process.env.TARV_PAGE_COMMAND_TABLE;
  if (target) writeFileSync(target, JSON.stringify({ commands: table }, null, 1));
});
