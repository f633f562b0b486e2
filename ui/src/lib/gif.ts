// GIF job commands. A local video becomes "|GIF_LOCAL_PIPELINE|" followed by key=value pairs; a link becomes
// a yt-dlp command, "|GIF_PIPELINE|" and the same pairs. The back end cuts the pairs at every "|" and each pair
// at its first "=", so no value may hold a "|" or a line break; every number is checked here so that what
// reaches the converter is what the panel shows.
import {
  checkUserText,
  fileName,
  folderOf,
  joinPath,
  normalizeLink,
  onWindows,
  quoteArg,
  stemOf,
  type Outcome,
} from './command';

export const GIF_FPS = [0, 5, 8, 10, 12, 15, 20, 24, 25, 30, 50] as const;
export const GIF_HEIGHTS = [0, 120, 180, 240, 320, 360, 480, 540, 720, 1080] as const;
export const GIF_DITHERS = ['sierra2_4a', 'floyd_steinberg', 'sierra2', 'bayer', 'heckbert', 'none'] as const;
export const GIF_SCALERS = ['lanczos', 'bicubic', 'bilinear', 'spline', 'area', 'neighbor', 'fast_bilinear'] as const;
export const GIF_DIRECTIONS = ['forward', 'reverse', 'boomerang'] as const;
export const GIF_OPTIMIZE = ['-O1', '-O2', '-O3'] as const;

export type GifDirection = (typeof GIF_DIRECTIONS)[number];

export interface GifOptions {
  fps: number; // 0: the source's rate
  height: number; // short side; 0: the source's
  colors: number; // 2..256
  dither: string; // one of GIF_DITHERS
  bayerScale: number; // 0..5, bayer only
  scale: string; // one of GIF_SCALERS
  loop: boolean; // false: play once
  transparency: boolean;
  speed: number; // 0.25..4
  direction: GifDirection;
  palette: 'global' | 'frame';
  optimize: string; // -O1..-O3
  lossy: number; // 0..200 (the floor of the search under a size limit)
  sizeLimitMb: number; // 0: none
  start: string; // clip start, seconds or [h:]m:s[.f]; empty: the beginning
  length: string; // clip length, same forms; empty: to the end
  crop: { x: number; y: number; w: number; h: number } | null; // percent of the displayed picture
}

export const DEFAULT_GIF: GifOptions = {
  fps: 15,
  height: 480,
  colors: 256,
  dither: 'sierra2_4a',
  bayerScale: 2,
  scale: 'lanczos',
  loop: true,
  transparency: false,
  speed: 1,
  direction: 'forward',
  palette: 'global',
  optimize: '-O2',
  lossy: 0,
  sizeLimitMb: 0,
  start: '',
  length: '',
  crop: null,
};

const TIME_RE = /^(\d+(\.\d+)?|(\d+:)?[0-5]?\d:[0-5]?\d(\.\d+)?)$/;

/** Seconds of a clip time typed as seconds or [h:]m:s[.f]; null when it is neither. */
export function clipSeconds(text: string): number | null {
  const t = text.trim();
  if (!TIME_RE.test(t)) return null;
  return t.split(':').reduce((acc, part) => acc * 60 + Number(part), 0);
}

function intIn(v: number, lo: number, hi: number): boolean {
  return Number.isInteger(v) && v >= lo && v <= hi;
}

/** The first thing wrong with the options, or null. */
export function checkGifOptions(o: GifOptions): string | null {
  if (!(GIF_FPS as readonly number[]).includes(o.fps) && !intIn(o.fps, 1, 100))
    return "The frame rate must be 1 to 100, or the source's";
  if (!intIn(o.height, 0, 4320)) return "The height must be 0 (the source's) to 4320 pixels";
  if (!intIn(o.colors, 2, 256)) return 'The colours must be 2 to 256';
  if (!(GIF_DITHERS as readonly string[]).includes(o.dither)) return 'Unknown ditherer';
  if (o.dither === 'bayer' && !intIn(o.bayerScale, 0, 5)) return 'The Bayer scale must be 0 to 5';
  if (!(GIF_SCALERS as readonly string[]).includes(o.scale)) return 'Unknown scaler';
  if (!(Number.isFinite(o.speed) && o.speed >= 0.25 && o.speed <= 4)) return 'The speed must be 0.25 to 4';
  if (!(GIF_DIRECTIONS as readonly string[]).includes(o.direction)) return 'Unknown direction';
  if (!(GIF_OPTIMIZE as readonly string[]).includes(o.optimize)) return 'Unknown optimisation level';
  if (!intIn(o.lossy, 0, 200)) return 'The loss must be 0 to 200';
  if (!(Number.isFinite(o.sizeLimitMb) && o.sizeLimitMb >= 0 && o.sizeLimitMb <= 10000))
    return 'The size limit must be 0 (none) to 10000 MiB';
  if (o.start.trim() && clipSeconds(o.start) === null) return 'Write the start as seconds or h:mm:ss';
  if (o.length.trim()) {
    const len = clipSeconds(o.length);
    if (len === null) return 'Write the length as seconds or h:mm:ss';
    if (len <= 0) return 'The length must be more than 0';
  }
  if (o.crop) {
    const { x, y, w, h } = o.crop;
    if (![x, y, w, h].every(Number.isFinite) || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 100.01 || y + h > 100.01)
      return 'The crop zone must lie inside the picture';
  }
  return null;
}

/** A number as the converter reads it (no exponent, no trailing zeros). */
function num(v: number): string {
  return String(Math.round(v * 1e6) / 1e6);
}

/** The "x:y:w:h" fractions of a crop in percent; empty when there is none or it is the whole picture. */
export function cropValue(c: GifOptions['crop']): string {
  if (!c) return '';
  if (c.x <= 0 && c.y <= 0 && c.w >= 99.99 && c.h >= 99.99) return '';
  return [c.x, c.y, c.w, c.h].map((p) => num(p / 100)).join(':');
}

export function clipArgs(o: GifOptions): string {
  const parts: string[] = [];
  if (o.start.trim()) parts.push('-ss', o.start.trim());
  if (o.length.trim()) parts.push('-t', o.length.trim());
  return parts.length ? parts.join(' ') + ' ' : '';
}

/** The key=value pairs shared by both job forms, in the converter's order. */
export function gifPairs(o: GifOptions): [string, string][] {
  const pairs: [string, string][] = [];
  const clip = clipArgs(o);
  if (clip) pairs.push(['clip_args', clip]);
  pairs.push(
    ['fps', String(o.fps)],
    ['res', String(o.height)],
    ['scale', o.scale],
    ['colors', String(o.colors)],
    ['dither', o.dither === 'bayer' ? `bayer:bayer_scale=${o.bayerScale}` : o.dither],
    ['loop', o.loop ? '1' : '0'],
    ['alpha', o.transparency ? '1' : '0'],
    ['optimize', o.optimize],
    ['lossy', String(o.lossy)],
    ['sizelimit', num(o.sizeLimitMb)],
    ['speed', num(o.speed)],
    ['direction', o.direction],
    ['palette', o.palette],
  );
  const crop = cropValue(o.crop);
  if (crop) pairs.push(['crop', crop]);
  return pairs;
}

function pairText(pairs: [string, string][]): string {
  return pairs.map(([k, v]) => `${k}=${v}`).join('|');
}

function checkPairPath(text: string, what: string, windows: boolean): string | null {
  const bad = checkUserText(text, what, windows);
  if (bad) return bad;
  if (text.includes('|')) return `${what} cannot hold a "|"`;
  return null;
}

/** The output GIF of a local input: the chosen folder (or the input's) and name (or the input's stem). */
export function gifOutputFor(input: string, folder: string, name: string, windows = onWindows()): string {
  let stem = name.trim() || stemOf(fileName(input));
  if (stem.toLowerCase().endsWith('.gif')) stem = stem.slice(0, -4);
  return joinPath(folder.trim() || folderOf(input), `${stem}.gif`, windows);
}

export function gifLocalCommand(input: string, output: string, o: GifOptions, windows = onWindows()): Outcome<string> {
  const bad =
    checkGifOptions(o) ??
    checkPairPath(input, 'The input path', windows) ??
    checkPairPath(output, 'The output path', windows);
  if (bad) return { ok: false, error: bad };
  if (!/\.gif$/i.test(output)) return { ok: false, error: 'The output must end in .gif' };
  if (input === output) return { ok: false, error: 'The output would replace the input' };
  return { ok: true, value: `|GIF_LOCAL_PIPELINE|${pairText([['input', input], ['output', output], ...gifPairs(o)])}` };
}

/**
 * A link downloaded into the folder under a private prefix, then converted; the back end names the GIF after
 * the video's title and deletes the download.
 */
export function gifLinkCommand(
  link: string,
  folder: string,
  o: GifOptions,
  tag: string,
  windows = onWindows(),
): Outcome<string> {
  const l = normalizeLink(link);
  if (!l.ok) return l;
  const bad = checkGifOptions({ ...o, start: '', length: '' }) ?? checkPairPath(folder, 'The output folder', windows);
  if (bad) return { ok: false, error: bad === 'The output folder is empty' ? 'Choose an output folder first' : bad };
  if (/%/.test(folder) || (!windows && /[\\"]/.test(folder)))
    return { ok: false, error: 'For a GIF the output folder cannot hold %, \\ or "' };
  const prefix = `__temp_gif_${tag.replace(/[^A-Za-z0-9]/g, '')}`;
  const q = (t: string) => quoteArg(t, windows);
  const select = 'bv*[height<=?1080]/b[height<=?1080]/b';
  const download = `yt-dlp -f ${q(select)} -o ${q(joinPath(folder, `${prefix}_%(title)s.%(ext)s`, windows))} ${q(l.value)}`;
  // The converted download is always taken whole.
  const whole = { ...o, start: '', length: '' };
  const pairs: [string, string][] = [
    ['tempprefix', prefix],
    ['output', joinPath(folder, `${prefix}.gif`, windows)],
    ...gifPairs(whole),
  ];
  return { ok: true, value: `${download} |GIF_PIPELINE|${pairText(pairs)}` };
}

/** A short description of the options for the job card. */
export function describeGif(o: GifOptions): string {
  const parts = ['GIF', o.height ? `${o.height}p` : 'source size', o.fps ? `${o.fps} fps` : 'source rate'];
  if (o.speed !== 1) parts.push(`${num(o.speed)}×`);
  if (o.direction !== 'forward') parts.push(o.direction);
  if (o.sizeLimitMb > 0) parts.push(`≤ ${num(o.sizeLimitMb)} MiB`);
  return parts.join(', ');
}

/** What a GIF preset keeps: every option but the clip and the crop, which belong to one video. */
export type GifPreset = Omit<GifOptions, 'start' | 'length' | 'crop'>;
const CLIP_KEYS = new Set<keyof GifOptions>(['start', 'length', 'crop']);
const PRESET_KEYS = (Object.keys(DEFAULT_GIF) as (keyof GifOptions)[]).filter((k) => !CLIP_KEYS.has(k));

/**
 * The preset part of options (the panel's, or a presets file's entry), or null when it is not a valid set:
 * a value of the wrong type or out of range refuses the entry; a missing one takes the default.
 */
export function gifPreset(raw: unknown): GifPreset | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const k of PRESET_KEYS) {
    const v = k in r ? r[k] : DEFAULT_GIF[k];
    if (typeof v !== typeof DEFAULT_GIF[k]) return null;
    out[k] = v;
  }
  const p = out as GifPreset;
  if (p.palette !== 'global' && p.palette !== 'frame') return null;
  return checkGifOptions({ ...p, start: '', length: '', crop: null }) ? null : p;
}
