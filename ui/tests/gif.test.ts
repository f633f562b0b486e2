// GIF job commands: the pairs the converter reads, the checks that keep a typed value from adding a pair or
// an option, and the link form's download under a private prefix.
import { expect, test } from 'vitest';
import {
  checkGifOptions,
  clipArgs,
  clipSeconds,
  cropValue,
  DEFAULT_GIF,
  gifLinkCommand,
  gifLocalCommand,
  gifOutputFor,
  gifPairs,
  type GifOptions,
} from '../src/lib/gif';

const opts = (patch: Partial<GifOptions> = {}): GifOptions => ({ ...DEFAULT_GIF, ...patch });
const pairsOf = (cmd: string) =>
  Object.fromEntries(
    cmd
      .split('|')
      .filter((p) => p.includes('='))
      .map((p) => {
        const at = p.indexOf('=');
        return [p.slice(0, at), p.slice(at + 1)];
      }),
  );

test('the default local job', () => {
  const r = gifLocalCommand('/v/clip.mp4', '/v/clip.gif', opts(), false);
  expect(r).toEqual({
    ok: true,
    value:
      '|GIF_LOCAL_PIPELINE|input=/v/clip.mp4|output=/v/clip.gif|fps=15|res=480|scale=lanczos|colors=256' +
      '|dither=sierra2_4a|loop=1|alpha=0|optimize=-O2|lossy=0|sizelimit=0|speed=1|direction=forward|palette=global',
  });
});

test('every option reaches its pair', () => {
  const r = gifLocalCommand(
    '/v/a b.mkv',
    '/o/x.gif',
    opts({
      fps: 10,
      height: 240,
      colors: 2,
      dither: 'bayer',
      bayerScale: 3,
      scale: 'bicubic',
      loop: false,
      transparency: true,
      speed: 0.5,
      direction: 'boomerang',
      palette: 'frame',
      optimize: '-O3',
      lossy: 40,
      sizeLimitMb: 4.5,
      start: '1:05.5',
      length: '10',
      crop: { x: 10, y: 20, w: 50, h: 60 },
    }),
    false,
  );
  expect(r.ok).toBe(true);
  expect(pairsOf(r.ok ? r.value : '')).toEqual({
    input: '/v/a b.mkv',
    output: '/o/x.gif',
    clip_args: '-ss 1:05.5 -t 10 ',
    fps: '10',
    res: '240',
    scale: 'bicubic',
    colors: '2',
    dither: 'bayer:bayer_scale=3',
    loop: '0',
    alpha: '1',
    optimize: '-O3',
    lossy: '40',
    sizelimit: '4.5',
    speed: '0.5',
    direction: 'boomerang',
    palette: 'frame',
    crop: '0.1:0.2:0.5:0.6',
  });
});

test.each([
  [{ fps: 1.5 }, 'frame rate'],
  [{ fps: 500 }, 'frame rate'],
  [{ height: -1 }, 'height'],
  [{ colors: 1 }, 'colours'],
  [{ colors: 257 }, 'colours'],
  [{ colors: NaN }, 'colours'],
  [{ dither: 'sierra3' }, 'ditherer'],
  [{ dither: 'bayer', bayerScale: 6 }, 'Bayer'],
  [{ scale: 'lanczos:x' }, 'scaler'],
  [{ speed: 0.1 }, 'speed'],
  [{ speed: 5 }, 'speed'],
  [{ direction: 'up' as never }, 'direction'],
  [{ optimize: '--batch' }, 'optimisation'],
  [{ lossy: 201 }, 'loss'],
  [{ lossy: -1 }, 'loss'],
  [{ sizeLimitMb: -1 }, 'size limit'],
  [{ sizeLimitMb: NaN }, 'size limit'],
  [{ start: '-i /etc/passwd' }, 'start'],
  [{ start: '10|fps=1' }, 'start'],
  [{ length: '0' }, 'more than 0'],
  [{ length: '1:2:3:4' }, 'length'],
  [{ crop: { x: 60, y: 0, w: 50, h: 50 } }, 'crop'],
  [{ crop: { x: 0, y: 0, w: 0, h: 50 } }, 'crop'],
] as [Partial<GifOptions>, string][])('refused: %j', (patch, word) => {
  const err = checkGifOptions(opts(patch));
  expect(err?.toLowerCase()).toContain(word.toLowerCase());
  expect(gifLocalCommand('/v/c.mp4', '/v/c.gif', opts(patch), false).ok).toBe(false);
});

test('paths that would add a pair, a line or overwrite the input are refused', () => {
  expect(gifLocalCommand('/v/a|fps=1.mp4', '/v/a.gif', opts(), false)).toMatchObject({ ok: false });
  expect(gifLocalCommand('/v/a.mp4', '/v/a|x.gif', opts(), false)).toMatchObject({ ok: false });
  expect(gifLocalCommand('/v/a\n.mp4', '/v/a.gif', opts(), false)).toMatchObject({ ok: false });
  expect(gifLocalCommand('/v/a.mp4', '/v/a.png', opts(), false)).toEqual({
    ok: false,
    error: 'The output must end in .gif',
  });
  expect(gifLocalCommand('/v/a.gif', '/v/a.gif', opts(), false)).toMatchObject({ ok: false });
  expect(gifLocalCommand('/v/a.mp4', '/v/a|GIF_PIPELINE|.gif', opts(), false)).toMatchObject({ ok: false });
  // Quotes, commas and semicolons are only characters of a path.
  expect(gifLocalCommand('/v/it\'s "a", b;c.mp4', '/v/o.gif', opts(), false).ok).toBe(true);
});

test('clip times, crop values and output names', () => {
  expect([
    clipSeconds('90'),
    clipSeconds('1:30'),
    clipSeconds('0:01:05.5'),
    clipSeconds('1:2:3:4'),
    clipSeconds('x'),
  ]).toEqual([90, 90, 65.5, null, null]);
  expect(clipArgs(opts())).toBe('');
  expect(clipArgs(opts({ start: ' 5 ' }))).toBe('-ss 5 ');
  expect(cropValue(null)).toBe('');
  expect(cropValue({ x: 0, y: 0, w: 100, h: 100 })).toBe('');
  expect(cropValue({ x: 0, y: 0, w: 100, h: 99 })).toBe('0:0:1:0.99');
  expect(cropValue({ x: 100 / 3, y: 0, w: 50, h: 50 })).toBe('0.333333:0:0.5:0.5');
  expect(gifOutputFor('/v/clip.final.mp4', '', '', false)).toBe('/v/clip.final.gif');
  expect(gifOutputFor('/v/clip.mp4', '/out/', 'party.GIF', false)).toBe('/out/party.gif');
  expect(gifPairs(opts({ speed: 1.23456789 })).find(([k]) => k === 'speed')).toEqual(['speed', '1.234568']);
});

test('the link form downloads under a private prefix and converts in the same folder', () => {
  const r = gifLinkCommand('example.org/v?id=1', '/out', opts({ fps: 10, start: '5' }), 'k1', false);
  expect(r.ok).toBe(true);
  const text = r.ok ? r.value : '';
  const [download, params] = text.split(' |GIF_PIPELINE|');
  expect(download).toBe(
    'yt-dlp -f "bv*[height<=?1080]/b[height<=?1080]/b" -o "/out/__temp_gif_k1_%(title)s.%(ext)s" "https://example.org/v?id=1"',
  );
  expect(pairsOf(params)).toMatchObject({ tempprefix: '__temp_gif_k1', output: '/out/__temp_gif_k1.gif', fps: '10' });
  expect(pairsOf(params).clip_args).toBeUndefined();
  expect(gifLinkCommand('ftp://x/y', '/out', opts(), 'k', false)).toMatchObject({ ok: false });
  expect(gifLinkCommand('https://x.org/y', '', opts(), 'k', false)).toEqual({
    ok: false,
    error: 'Choose an output folder first',
  });
  expect(gifLinkCommand('https://x.org/y', '/o/100%', opts(), 'k', false)).toMatchObject({ ok: false });
  expect(gifLinkCommand('https://x.org/y', '/o|p', opts(), 'k', false)).toMatchObject({ ok: false });
});

test('the made GIF is said in bytes and MiB against its limit, in the unit the limit is measured in', async () => {
  const { gifResultText, MIB } = await import('../src/state/gif');
  expect(MIB).toBe(1048576);
  expect(gifResultText(['640×360', '10 fps'], 1031198, 1)).toBe(
    'Made: 640×360 · 10 fps · 1,031,198 bytes (0.98 MiB) — within the 1 MiB limit (1,048,576 bytes)',
  );
  expect(gifResultText([], 2 * MIB, 1.5)).toBe(
    'Made: 2,097,152 bytes (2.00 MiB) — over the 1.5 MiB limit (1,572,864 bytes): this is the smallest GIF the settings allowed',
  );
  expect(gifResultText(['320×240'], 1000, 0)).toBe('Made: 320×240 · 1,000 bytes (0.00 MiB)');
  // One unit: a size among the file's own items is left out of the line.
  expect(gifResultText(['320×240', '345 KiB'], 1000, 0)).toBe('Made: 320×240 · 1,000 bytes (0.00 MiB)');
  // The search lowered the height asked: said; a GIF as high as asked says nothing of it.
  expect(gifResultText(['426×240'], 1000, 1, 480)).toContain('To fit, the height was lowered from 480 to 240 lines');
  expect(gifResultText(['240×426'], 1000, 1, 480)).toContain('lowered from 480 to 240 lines');
  expect(gifResultText(['854×480'], 1000, 1, 480)).not.toContain('lowered');
});
