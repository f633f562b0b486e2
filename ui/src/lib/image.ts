// Image jobs: the containers with their settings, and the job commands of a local picture (or one frame of a
// local video) and of one frame of a linked video. Values travel as "|key=value" pairs, so a value holding
// "|" (or a line break) is refused rather than allowed to add a pair of its own.
import { fileName, folderOf, joinPath, quoteArg, stemOf, type Outcome } from './command';

export const IMAGE_CONTAINERS = [
  'auto',
  'jpeg',
  'png',
  'webp',
  'exr',
  'tiff',
  'bmp',
  'gif',
  'jpeg2000',
  'avif',
] as const;
export type ImageContainer = (typeof IMAGE_CONTAINERS)[number];

export const CONTAINER_LABELS: Record<ImageContainer, string> = {
  auto: 'Auto (same as the source)',
  jpeg: 'JPEG',
  png: 'PNG',
  webp: 'WebP',
  exr: 'OpenEXR',
  tiff: 'TIFF',
  bmp: 'BMP',
  gif: 'GIF',
  jpeg2000: 'JPEG 2000',
  avif: 'AVIF',
};

/** The encoder of ffmpeg's that writes a container, where it is a library the build may lack. */
export const CONTAINER_ENCODER: Partial<Record<ImageContainer, string>> = {
  webp: 'libwebp',
  jpeg2000: 'libopenjpeg',
  avif: 'libaom-av1',
};

/** The containers offered: those whose encoder the shipped ffmpeg holds (`missing`: those it lacks). */
export function imageContainersFor(missing: string[]): ImageContainer[] {
  return IMAGE_CONTAINERS.filter((c) => !missing.includes(CONTAINER_ENCODER[c] ?? ''));
}

export const CONTAINER_EXT: Record<Exclude<ImageContainer, 'auto'>, string> = {
  jpeg: 'jpg',
  png: 'png',
  webp: 'webp',
  exr: 'exr',
  tiff: 'tiff',
  bmp: 'bmp',
  gif: 'gif',
  jpeg2000: 'jp2',
  avif: 'avif',
};

export interface SettingField {
  key: string;
  label: string;
  /** A whole number within [min, max], or one of the choices. */
  min?: number;
  max?: number;
  choices?: string[];
  /** Words shown for the choices, by value (the value itself when none). */
  words?: Record<string, string>;
  def: string;
}

export const CONTAINER_SETTINGS: Record<Exclude<ImageContainer, 'auto'>, SettingField[]> = {
  jpeg: [
    {
      key: 'quality',
      label: 'Quality',
      choices: ['2', '5', '10', '18', '31'],
      def: '5',
      words: { 2: 'Best (largest file)', 5: 'High', 10: 'Good', 18: 'Medium', 31: 'Low (smallest file)' },
    },
    { key: 'chroma_subsampling', label: 'Chroma', choices: ['420', '422', '444'], def: '420' },
  ],
  png: [
    { key: 'compression', label: 'Compression (0–9)', min: 0, max: 9, def: '6' },
    { key: 'predictor', label: 'Predictor', choices: ['none', 'sub', 'up', 'avg', 'paeth', 'mixed'], def: 'mixed' },
  ],
  webp: [
    { key: 'quality', label: 'Quality (0–100)', min: 0, max: 100, def: '80' },
    { key: 'lossless', label: 'Lossless', choices: ['0', '1'], def: '0' },
    {
      key: 'preset',
      label: 'Preset',
      choices: ['none', 'default', 'picture', 'photo', 'drawing', 'icon', 'text'],
      def: 'none',
    },
  ],
  exr: [
    { key: 'compression', label: 'Compression', choices: ['none', 'rle', 'zip1', 'zip16'], def: 'zip16' },
    { key: 'color_depth', label: 'Depth', choices: ['half', 'float'], def: 'float' },
  ],
  tiff: [
    { key: 'compression', label: 'Compression', choices: ['deflate', 'lzw', 'packbits', 'raw'], def: 'deflate' },
    { key: 'color_depth', label: 'Depth', choices: ['8bit', '16bit'], def: '8bit' },
  ],
  bmp: [{ key: 'color_depth', label: 'Depth', choices: ['8bit', '16bit', '24bit', '32bit'], def: '32bit' }],
  gif: [
    { key: 'colors', label: 'Colours (2–256)', min: 2, max: 256, def: '256' },
    {
      key: 'dither',
      label: 'Dither',
      choices: ['bayer', 'heckbert', 'floyd_steinberg', 'sierra2', 'sierra2_4a', 'sierra3', 'none'],
      def: 'sierra2_4a',
    },
  ],
  jpeg2000: [
    { key: 'compression', label: 'Compression (0–100)', min: 0, max: 100, def: '50' },
    { key: 'transform', label: 'Transform', choices: ['reversible', 'irreversible'], def: 'reversible' },
  ],
  avif: [
    { key: 'quality', label: 'CRF (0 best – 63)', min: 0, max: 63, def: '30' },
    { key: 'color_depth', label: 'Depth', choices: ['8bit', '10bit', '12bit'], def: '8bit' },
  ],
};

export const ROTATIONS: [string, string][] = [
  ['none', 'None'],
  ['cw90', '90° clockwise'],
  ['ccw90', '90° counter-clockwise'],
  ['180', '180°'],
  ['hflip', 'Mirror'],
  ['vflip', 'Flip'],
];
export const CROP_RATIOS = ['original', '1:1', '4:3', '3:4', '3:2', '2:3', '16:9', '9:16', '4:5'];
export const BACKGROUNDS = ['auto', 'white', 'black', 'transparent'];
/** A colour picked in the player ("#RRGGBB"), which the background may also be. */
export const PICKED_BACKGROUND = /^#[0-9A-F]{6}$/;

export interface ImageOptions {
  container: ImageContainer;
  /** Per-container settings, by key (only the chosen container's are sent). */
  settings: Record<string, string>;
  rotate: string;
  crop_ratio: string;
  /** Longest edge in pixels, or empty for the original size. */
  max_edge: string;
  background: string;
  metadata: 'strip' | 'keep';
}

export const DEFAULT_IMAGE_OPTIONS: ImageOptions = {
  container: 'jpeg',
  settings: {},
  rotate: 'none',
  crop_ratio: 'original',
  max_edge: '',
  background: 'auto',
  metadata: 'strip',
};

const AUTO_EXT: Record<string, Exclude<ImageContainer, 'auto'>> = {
  jpg: 'jpeg',
  jpeg: 'jpeg',
  jpe: 'jpeg',
  png: 'png',
  webp: 'webp',
  exr: 'exr',
  tif: 'tiff',
  tiff: 'tiff',
  bmp: 'bmp',
  gif: 'gif',
  jp2: 'jpeg2000',
  j2k: 'jpeg2000',
  avif: 'avif',
};

/** The container Auto gives a source: its own format when it is one of ours, else PNG. */
export function autoContainer(path: string): Exclude<ImageContainer, 'auto'> {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'png';
  return AUTO_EXT[name.slice(dot + 1).toLowerCase()] ?? 'png';
}

const VIDEO_EXTS = new Set([
  'mp4',
  'mkv',
  'mov',
  'webm',
  'avi',
  'm4v',
  'ts',
  'm2ts',
  'mts',
  'flv',
  'wmv',
  'mpg',
  'mpeg',
  'ogv',
  '3gp',
]);
export function isVideoPath(path: string): boolean {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 && VIDEO_EXTS.has(name.slice(dot + 1).toLowerCase());
}

function pairValue(value: string, what: string): string | null {
  if (value.includes('|')) return `${what} cannot hold "|"`;
  if (/[\r\n\0]/.test(value)) return `${what} cannot hold a line break`;
  return null;
}

/** The settings pairs of a job ("|key=value"...), the chosen container's own settings only. */
export function imagePairs(o: ImageOptions, frameTime?: number): Outcome<string> {
  const pairs: [string, string][] = [['container', o.container]];
  if (o.container !== 'auto')
    for (const f of CONTAINER_SETTINGS[o.container]) {
      const v = o.settings[f.key];
      if (v !== undefined && v !== '') pairs.push([f.key, v]);
    }
  if (o.rotate !== 'none') pairs.push(['rotate', o.rotate]);
  if (o.crop_ratio !== 'original') pairs.push(['crop_ratio', o.crop_ratio]);
  if (o.max_edge.trim()) {
    const n = Number(o.max_edge.trim());
    if (!Number.isInteger(n) || n < 16 || n > 16384)
      return { ok: false, error: 'The longest edge is a whole number from 16 to 16384' };
    pairs.push(['max_edge', String(n)]);
  }
  if (o.background !== 'auto') pairs.push(['background', o.background]);
  pairs.push(['metadata', o.metadata]);
  if (frameTime !== undefined) {
    if (!Number.isFinite(frameTime) || frameTime < 0) return { ok: false, error: 'Choose the time of the frame' };
    pairs.push(['frame_time', frameTime.toFixed(6)]);
  }
  for (const [k, v] of pairs) {
    const bad = pairValue(v, k);
    if (bad) return { ok: false, error: bad };
  }
  return { ok: true, value: pairs.map(([k, v]) => `|${k}=${v}`).join('') };
}

/** The output file of one source: the chosen folder (or the source's), the source's stem, the container's extension. */
export function imageOutput(input: string, folder: string, o: ImageOptions, suffix = ''): string {
  const c = o.container === 'auto' ? autoContainer(input) : o.container;
  return joinPath(folder.trim() || folderOf(input), `${stemOf(fileName(input))}${suffix}.${CONTAINER_EXT[c]}`);
}

/** |IMAGE_LOCAL_PIPELINE| for one picture, or one frame of a local video when `frameTime` is given. */
export function imageLocalCommand(input: string, output: string, o: ImageOptions, frameTime?: number): Outcome<string> {
  for (const [v, what] of [
    [input, 'The file'],
    [output, 'The output'],
  ] as const) {
    if (!v) return { ok: false, error: `${what} is empty` };
    const bad = pairValue(v, what);
    if (bad) return { ok: false, error: bad };
  }
  const pairs = imagePairs(o, frameTime);
  if (!pairs.ok) return pairs;
  return { ok: true, value: `|IMAGE_LOCAL_PIPELINE|input=${input}|output=${output}${pairs.value}` };
}

/** "_12_500" for 12.5 s: the suffix that tells the frames of one video apart. */
export function frameSuffix(seconds: number): string {
  return `_${seconds.toFixed(3).replace('.', '_')}`;
}

/** A frame key for one link: letters, digits, "_" and "-" only, at most 64. */
export function frameKey(link: string): string {
  let h = 5381;
  for (let i = 0; i < link.length; ++i) h = ((h * 33) ^ link.charCodeAt(i)) >>> 0;
  return `v${h.toString(36)}${Date.now().toString(36)}`;
}

/** yt-dlp, then |IMAGE_FRAMES_URL_PIPELINE| with the key, the frame and the settings. The -o path must be in double quotes. */
export function frameLinkCommand(
  link: string,
  folder: string,
  key: string,
  o: ImageOptions,
  frameTime: number,
  title = '',
): Outcome<string> {
  if (!folder) return { ok: false, error: 'Choose the output folder' };
  if (/["\\|\r\n\0]/.test(folder)) return { ok: false, error: 'The output folder cannot hold " \\ or |' };
  if (!/^[A-Za-z0-9_-]{1,64}$/.test(key)) return { ok: false, error: 'Invalid frame key' };
  const pairs = imagePairs(o, frameTime);
  if (!pairs.ok) return pairs;
  const out = joinPath(folder, '%(title)s.%(ext)s');
  const enc = encodeURIComponent(title);
  return {
    ok: true,
    value:
      `yt-dlp -f ${quoteArg('bv*/b')} -o "${out}" ${quoteArg(link)} |IMAGE_FRAMES_URL_PIPELINE|share=${key}` +
      `|suffix=${frameSuffix(frameTime)}${enc ? `|title=${enc}` : ''}${pairs.value}`,
  };
}

/**
 * yt-dlp, then |IMAGE_CONVERSION_PIPELINE| with the settings: the back end downloads the full-size pictures
 * of the link (a post or a picture) into a temporary folder and converts each into `folder`. The -o path must
 * be in double quotes.
 */
export function linkPicturesCommand(link: string, folder: string, o: ImageOptions, title = ''): Outcome<string> {
  if (!folder) return { ok: false, error: 'Choose an output folder in Settings first' };
  if (/["\\|\r\n\0%]/.test(folder)) return { ok: false, error: 'The output folder cannot hold " \\ | or %' };
  if (/["|\s]/.test(link) || !/^https?:\/\//i.test(link))
    return { ok: false, error: 'Paste a link that begins with http:// or https://' };
  const pairs = imagePairs(o);
  if (!pairs.ok) return pairs;
  const enc = encodeURIComponent(title);
  // The marker ends with the first pair's separator.
  const all = `${enc ? `|gallery_title=${enc}` : ''}${pairs.value}`.slice(1);
  return {
    ok: true,
    value: `yt-dlp -o "${joinPath(folder, '%(title)s.%(ext)s')}" ${quoteArg(link)} |IMAGE_CONVERSION_PIPELINE|${all}`,
  };
}

/** The frame key of a job command, when it is a frame job of a link. */
export function frameKeyOf(command: string): string | null {
  const at = command.indexOf('|IMAGE_FRAMES_URL_PIPELINE|');
  if (at < 0) return null;
  const m = /\|share=([A-Za-z0-9_-]{1,64})(?=\||$)/.exec(command.slice(at));
  return m ? m[1] : null;
}

/** "m:ss.mmm" of a time in seconds. */
export function clock(seconds: number): string {
  const s = Math.max(0, seconds);
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}:${rest < 10 ? '0' : ''}${rest.toFixed(3)}`;
}

const oneOf = (v: unknown, values: readonly string[]): v is string => typeof v === 'string' && values.includes(v);

/** A container setting's value as its field takes it: one of the choices, or a whole number in range. */
function settingValue(f: SettingField, v: unknown): boolean {
  if (typeof v !== 'string') return false;
  if (f.choices) return f.choices.includes(v);
  const n = Number(v);
  return /^\d+$/.test(v) && n >= (f.min ?? 0) && n <= (f.max ?? n);
}

const LONGEST_EDGE: SettingField = { key: 'max_edge', label: 'Longest edge', min: 16, max: 16384, def: '' };
const ROTATION_VALUES = ROTATIONS.map(([v]) => v);

/**
 * Image options as a preset keeps them (from the view, or a presets file's entry), or null when they are not a
 * valid set. Only the container's own settings are kept, in its fields' order, so that equal settings compare
 * equal.
 */
export function imagePreset(raw: unknown): ImageOptions | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const container = r.container;
  if (!oneOf(container, IMAGE_CONTAINERS)) return null;
  const given = r.settings && typeof r.settings === 'object' ? (r.settings as Record<string, unknown>) : {};
  const settings: Record<string, string> = {};
  for (const f of container === 'auto' ? [] : CONTAINER_SETTINGS[container as Exclude<ImageContainer, 'auto'>]) {
    const v = given[f.key];
    if (v === undefined || v === '') continue;
    if (!settingValue(f, v)) return null;
    settings[f.key] = v as string;
  }
  const maxEdge = typeof r.max_edge === 'string' ? r.max_edge.trim() : null;
  if (maxEdge === null || (maxEdge !== '' && !settingValue(LONGEST_EDGE, maxEdge))) return null;
  if (
    !oneOf(r.rotate, ROTATION_VALUES) ||
    !oneOf(r.crop_ratio, CROP_RATIOS) ||
    !(oneOf(r.background, BACKGROUNDS) || (typeof r.background === 'string' && PICKED_BACKGROUND.test(r.background))) ||
    !oneOf(r.metadata, ['strip', 'keep'])
  )
    return null;
  return {
    container: container as ImageContainer,
    settings,
    rotate: r.rotate,
    crop_ratio: r.crop_ratio,
    max_edge: maxEdge,
    background: r.background as string,
    metadata: r.metadata as ImageOptions['metadata'],
  };
}
