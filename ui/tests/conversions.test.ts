// Conversion commands shared with the back end's reference test (tests/convert/test_reference_conversions):
// tests/fixtures/conversion_cases.json holds what the page's own builders write for each built-in preset,
// for a subtitle track chosen on a file's card and for the picture jobs; this test checks the table is what
// the builders write today (TARV_WRITE_FIXTURES=1 rewrites it), so the back end runs the page's commands.
import { describe, expect, test } from 'vitest';
import { readFileSync, writeFileSync } from 'node:fs';
import { convertCommand } from '../src/lib/command';
import { DEFAULT_IMAGE_OPTIONS, imageLocalCommand, type ImageOptions } from '../src/lib/image';
import { BUILTIN_PRESETS, keepsEveryStream, presetArgs, type Preset } from '../src/lib/presets';
import { languageArgs, subtitleArgs } from '../src/state/filecards';

const FILE = `${process.cwd()}/tests/fixtures/conversion_cases.json`;
const preset = (name: string): Preset => BUILTIN_PRESETS.find((p) => p.name === name)!;

function build() {
  const presets = BUILTIN_PRESETS.map((p) => {
    const cmd = convertCommand('{input}', `{output}.${p.container}`, p, false);
    return { name: p.name, ext: p.container, command: cmd.ok ? cmd.value : '' };
  });
  // A track chosen on a file's card, with a preset that does not keep every stream.
  const mkvH264: Preset = { ...preset('MP4 H.264'), name: 'MKV H.264', container: 'mkv' };
  const picked = convertCommand(
    '{input}',
    '{output}.mkv',
    mkvH264,
    false,
    subtitleArgs('mkv', '1', presetArgs(mkvH264).includes('-map')),
  );
  // A language chosen for a selection of several files, with a preset that keeps its own stream choice.
  const mp4H264 = preset('MP4 H.264');
  const language = convertCommand(
    '{input}',
    '{output}.mp4',
    mp4H264,
    false,
    languageArgs('mp4', 'ger', presetArgs(mp4H264).includes('-map')),
  );
  const pictures: { name: string; command: string }[] = [];
  const picture = (name: string, o: Partial<ImageOptions>) => {
    const cmd = imageLocalCommand('{input}', '{output}', { ...DEFAULT_IMAGE_OPTIONS, ...o });
    pictures.push({ name, command: cmd.ok ? cmd.value : '' });
  };
  for (const container of ['jpeg', 'png', 'webp', 'tiff', 'gif'] as const) {
    picture(`${container} keep`, { container, metadata: 'keep' });
    picture(`${container} strip`, { container, metadata: 'strip' });
  }
  picture('tiff 16-bit keep', { container: 'tiff', metadata: 'keep', settings: { color_depth: '16bit' } });
  return {
    presets,
    subtitles: [
      { name: 'MKV H.264 with the second subtitle track', ext: 'mkv', command: picked.ok ? picked.value : '' },
      { name: 'MP4 H.264 with the German subtitles', ext: 'mp4', command: language.ok ? language.value : '' },
    ],
    pictures,
  };
}

describe('conversion table shared with the back end', () => {
  const built = build();
  if (process.env.TARV_WRITE_FIXTURES === '1') writeFileSync(FILE, JSON.stringify(built, null, 1) + '\n');
  const table = JSON.parse(readFileSync(FILE, 'utf8'));
  test('is what the builders write', () => {
    expect(table).toEqual(built);
    for (const group of [table.presets, table.subtitles, table.pictures])
      for (const c of group) expect(c.command).not.toBe('');
  });
});

describe('MKV (copy streams)', () => {
  const mkv = preset('MKV (copy streams)');
  test('maps every stream but data tracks, and copies subtitles as they are', () => {
    expect(keepsEveryStream(mkv)).toBe(true);
    expect(presetArgs(mkv)).toEqual(['-map', '0', '-map', '-0:d?', '-c:v', 'copy', '-c:a', 'copy', '-c:s', 'copy']);
  });
  test('a re-encoding or another container keeps its own stream choice', () => {
    expect(keepsEveryStream({ ...mkv, vcodec: 'libx264' })).toBe(false);
    expect(keepsEveryStream({ ...mkv, container: 'mp4' })).toBe(false);
  });
  test('a subtitle track chosen for MKV is copied in its own format', () => {
    expect(subtitleArgs('mkv', '1', true)).toEqual(['-map', '0:s:1', '-c:s', 'copy']);
  });
});
