// Job commands: the shared table with the back end's tokeniser test, links, and what is refused.
import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { checkUserText, convertCommand, downloadCommand, joinPath, normalizeLink, quoteArg } from '../src/lib/command';
import {
  BUILTIN_PRESETS,
  parseCustomPresets,
  presetArgs,
  sanitizePreset,
  serializeCustomPresets,
} from '../src/lib/presets';

const table = JSON.parse(readFileSync(`${process.cwd()}/tests/fixtures/command_cases.json`, 'utf8'));

describe('shared table with the back end', () => {
  test.each(table.quoting as { text: string; posix: string }[])('quotes %j', ({ text, posix }) => {
    expect(quoteArg(text, false)).toBe(posix);
  });
  test.each(
    table.downloads as { name: string; link: string; folder: string; choice: never; tag?: string; command: string }[],
  )('$name', (c) => {
    expect(downloadCommand(c.link, c.folder, c.choice, c.tag ?? 'X', false)).toEqual({ ok: true, value: c.command });
  });
});

describe('links', () => {
  test.each([
    ['https://x.org/v', 'https://x.org/v'],
    ['  http://127.0.0.1:8080/a.mp4 ', 'http://127.0.0.1:8080/a.mp4'],
    ['www.x.org/v', 'https://www.x.org/v'],
    ['x.org', 'https://x.org'],
    ['localhost:8080/v', 'https://localhost:8080/v'],
    ['https://x.org/a"b', 'https://x.org/a%22b'],
    ['https://x.org/a|URL_MEDIA_PIPELINE|b', 'https://x.org/a%7CURL_MEDIA_PIPELINE%7Cb'],
  ])('%j is the link %j', (input, link) => {
    expect(normalizeLink(input)).toEqual({ ok: true, value: link });
  });
  test.each([
    '',
    '--exec touch /tmp/x',
    'ftp://x.org/a',
    'file:///etc/passwd',
    'javascript:alert(1)',
    'hello',
    'a b.org',
    'https://',
  ])('%j is refused', (input) => {
    expect(normalizeLink(input)).toEqual({ ok: false, error: 'Paste a link that begins with http:// or https://' });
  });
});

describe('typed paths', () => {
  test('a text holding a job marker is refused', () => {
    expect(checkUserText('/tmp/a|URL_MEDIA_PIPELINE|b', 'The output folder', false)).toMatch(/cannot hold/);
    const r = downloadCommand('https://x.org/v', '/tmp/x|EDIT_SAFE|', { kind: 'best' }, 'T', false);
    expect(r.ok).toBe(false);
  });
  test('no output folder asks for one', () => {
    expect(downloadCommand('https://x.org/v', '', { kind: 'best' }, 'T', false)).toEqual({
      ok: false,
      error: 'Choose an output folder in Settings first',
    });
  });
  test('a quote cannot be written under the Windows rule', () => {
    expect(checkUserText('C:\\a"b', 'The output folder', true)).toMatch(/double quote/);
    expect(quoteArg('C:\\Users\\me', true)).toBe('"C:\\Users\\me"');
    expect(joinPath('C:\\out\\', 'a.mp4', true)).toBe('C:\\out\\a.mp4');
  });
  test('converting a pipeline source needs a folder the converter can find again', () => {
    expect(downloadCommand('https://x.org/v', '/tmp/100%', { kind: 'audio', format: 'mp3' }, 'T', false).ok).toBe(
      false,
    );
    expect(downloadCommand('https://x.org/v', '/tmp/100%', { kind: 'best' }, 'T', false).ok).toBe(true);
  });
});

describe('conversion', () => {
  const h264 = BUILTIN_PRESETS[0];
  test('a local file becomes one ffmpeg command that never overwrites', () => {
    const r = convertCommand('/in/a "b".mkv', '/out/a_converted.mp4', h264, false);
    expect(r).toEqual({
      ok: true,
      value: `ffmpeg -n -i "/in/a \\"b\\".mkv" ${presetArgs(h264).join(' ')} "/out/a_converted.mp4"`,
    });
  });
  test('the output cannot be the input', () => {
    expect(convertCommand('/a.mp4', '/a.mp4', h264, false).ok).toBe(false);
  });
  test.each([
    [{ ...h264, height: 720 }, ['-vf', "scale=-2:'min(720,ih)'", '-c:v', 'libx264']],
    [{ ...h264, vcodec: 'copy', acodec: 'copy' as const }, ['-c:v', 'copy', '-c:a', 'copy']],
    [BUILTIN_PRESETS.find((p) => p.container === 'mp3')!, ['-vn', '-c:a', 'libmp3lame', '-b:a', '192k']],
    [{ ...h264, vcodec: 'h264_nvenc', quality: 25 }, ['-c:v', 'h264_nvenc', '-rc', 'vbr', '-cq', '25']],
    [{ ...h264, vcodec: 'hevc_mf', quality: 21 }, ['-c:v', 'hevc_mf', '-rate_control', 'quality', '-quality', '58']],
  ])('preset arguments %#', (preset, expected) => {
    const args = presetArgs(preset);
    const at = args.indexOf(expected[0]);
    expect(at).toBeGreaterThanOrEqual(0);
    expect(args.slice(at, at + expected.length)).toEqual(expected);
  });
  test('custom presets from a file keep only known values', () => {
    const text = JSON.stringify({
      Mine: { container: 'mkv', vcodec: 'libx265', quality: 99, height: 720, acodec: 'libopus', abitrate: 96 },
      Evil: {
        container: 'mp4',
        vcodec: 'libx264 -f null /etc/x',
        quality: 20,
        height: 0,
        acodec: 'aac',
        abitrate: 128,
      },
      Bad: 'not an object',
    });
    const got = parseCustomPresets(text);
    expect(got.map((p) => p.name)).toEqual(['Mine']);
    expect(got[0].quality).toBe(63);
    expect(parseCustomPresets(serializeCustomPresets(got))).toEqual(got);
    expect(parseCustomPresets('{broken')).toEqual([]);
    expect(sanitizePreset({ ...h264, container: 'exe' })).toBeNull();
  });
});
