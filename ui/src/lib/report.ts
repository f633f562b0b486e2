// The media report of get_media_details turned into titled sections of labelled rows, and into the plain
// text of "Copy report". A track object carries its own fields and, besides them, lists of {label, value}
// rows ("raw", "tags", "camera"): both are shown; a field named "label" is a track's display name, not a row.
import { formatBitrate, formatBytes, formatDuration, formatLocalDateTime } from './format';

export interface ReportRow {
  label: string;
  value: string;
}
export interface ReportTable {
  title?: string;
  rows: ReportRow[];
}
export interface ReportSection {
  key: string;
  title: string;
  tables: ReportTable[];
  chapters?: ChapterRow[];
}
export interface ChapterRow {
  start: string;
  end: string;
  title: string;
}

type Obj = Record<string, unknown>;

const yesNo = (v: unknown) => (v === true ? 'Yes' : v === false ? 'No' : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function plain(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'boolean') return yesNo(v);
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : '';
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(plain).filter(Boolean).join(', ');
  if (typeof v === 'object') {
    return Object.entries(v as Obj)
      .map(([k, x]) => [humanize(k), plain(x)])
      .filter(([, x]) => x)
      .map(([k, x]) => `${k}: ${x}`)
      .join('; ');
  }
  return String(v);
}

/** "frameRateMode" -> "Frame rate mode". */
export function humanize(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/[_-]+/g, ' ')
    .trim()
    .toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// Known fields: label and display form. Fields set to null are folded into others or not shown.
type Field = { label: string; show?: (v: unknown, o: Obj) => string } | null;

/** A display rotation (degrees counter-clockwise, as the report counts them) in the words of its rows. */
export function rotationWords(v: unknown): string {
  const turn = num(v) === null ? 0 : (((Math.round(Number(v) / 90) * 90) % 360) + 360) % 360;
  return turn === 90 ? '90° counter-clockwise' : turn === 180 ? '180°' : turn === 270 ? '90° clockwise' : '';
}

const resolution = (_: unknown, o: Obj) =>
  num(o.width) !== null && num(o.height) !== null ? `${o.width} × ${o.height} pixels` : '';

const COMMON: Record<string, Field> = {
  codec: { label: 'Codec' },
  format: { label: 'Format' },
  formatLong: { label: 'Format' },
  profile: { label: 'Profile' },
  level: { label: 'Level' },
  width: { label: 'Resolution', show: resolution },
  height: null,
  rotation: { label: 'Rotation', show: rotationWords },
  aspectRatio: { label: 'Aspect ratio' },
  displayAspect: null,
  displayAspectRatio: null,
  frameRate: { label: 'Frame rate', show: (v) => (num(v) !== null ? `${v} fps` : plain(v)) },
  fps: { label: 'Frame rate', show: (v) => (num(v) !== null ? `${v} fps` : plain(v)) },
  frameRateMode: { label: 'Frame rate mode' },
  scanType: { label: 'Scan type' },
  bitDepth: { label: 'Bit depth', show: (v) => (num(v) !== null ? `${v} bits` : plain(v)) },
  chroma: { label: 'Chroma subsampling' },
  bitrate: { label: 'Bit rate', show: formatBitrate },
  bitrateMode: { label: 'Bit rate mode' },
  hdr: { label: 'HDR' },
  colorSpace: { label: 'Color space' },
  colorPrimaries: { label: 'Color primaries' },
  colorRange: { label: 'Color range' },
  attachedPic: { label: 'Cover picture', show: (v) => (v === true ? 'Yes' : '') },
  cover: { label: 'Cover picture', show: (v) => (v === true ? 'Yes' : plain(v)) },
  frameCount: { label: 'Frame count' },
  duration: { label: 'Duration', show: formatDuration },
  streamSize: { label: 'Stream size', show: (v) => (num(v) !== null ? formatBytes(v) : plain(v)) },
  compression: { label: 'Compression' },
  compressionMode: { label: 'Compression mode' },
  channels: {
    label: 'Channels',
    show: (v, o) => (num(v) !== null ? `${v}${o.channelLayout ? ` (${plain(o.channelLayout)})` : ''}` : plain(v)),
  },
  channelLayout: null,
  sampleRate: {
    label: 'Sample rate',
    show: (v) => (num(v) !== null ? `${(Number(v) / 1000).toString()} kHz` : plain(v)),
  },
  language: { label: 'Language' },
  title: { label: 'Title' },
  default: { label: 'Default', show: yesNo },
  forced: { label: 'Forced', show: yesNo },
  label: null,
  index: null,
  hasAlpha: { label: 'Transparency', show: yesNo },
  colorMode: { label: 'Color mode' },
  dpi: { label: 'Resolution (DPI)' },
  colorProfile: { label: 'Color profile' },
  declaredColorSpace: { label: 'Declared color space' },
  megapixels: { label: 'Megapixels', show: (v) => (num(v) !== null ? `${v} MP` : plain(v)) },
  isAnimation: { label: 'Animated', show: (v) => (v === true ? 'Yes' : '') },
  frameDelay: { label: 'Frame delay' },
  loop: { label: 'Loop' },
  hasGps: null,
  resolutionBadge: null,
  isImage: null,
  // general
  fileName: { label: 'File' },
  completeName: null,
  container: { label: 'Container' },
  size: {
    label: 'Size',
    show: (v) => (num(v) !== null ? `${formatBytes(v)} (${Number(v).toLocaleString('en-US')} bytes)` : plain(v)),
  },
  modifiedAt: { label: 'Modified', show: (v) => formatLocalDateTime(v) },
  lastModified: { label: 'Modified', show: (v) => (typeof v === 'number' ? formatLocalDateTime(v) : plain(v)) },
  streamCount: { label: 'Stream count' },
  writingApplication: { label: 'Writing application' },
  attachments: { label: 'Attachments' },
};

const GENERAL_OVERRIDES: Record<string, Field> = { bitrate: { label: 'Overall bit rate', show: formatBitrate } };

function isRowList(v: unknown): v is { label: unknown; value: unknown }[] {
  return Array.isArray(v) && v.length > 0 && v.every((r) => r && typeof r === 'object' && 'label' in (r as Obj));
}

function rowsOf(list: { label: unknown; value: unknown }[]): ReportRow[] {
  return list.map((r) => ({ label: plain(r.label), value: plain(r.value) })).filter((r) => r.label && r.value !== '');
}

const LIST_TITLES: Record<string, string> = { raw: 'Details', tags: 'Tags', camera: 'Camera' };
const LIST_ORDER = ['tags', 'camera', 'raw'];

/** One track or section object: its own fields first, then each of its row lists as a titled table. */
export function objectTables(o: Obj, overrides: Record<string, Field> = {}): ReportTable[] {
  const main: ReportRow[] = [];
  const lists: [string, ReportRow[]][] = [];
  for (const [key, v] of Object.entries(o)) {
    if (key === 'ok' || key === 'error') continue;
    if (isRowList(v)) {
      lists.push([key, rowsOf(v)]);
      continue;
    }
    const field = key in overrides ? overrides[key] : key in COMMON ? COMMON[key] : undefined;
    if (field === null) continue;
    if (Array.isArray(v) && v.length === 0) continue;
    const label = field ? field.label : humanize(key);
    const value = field?.show ? field.show(v, o) : plain(v);
    if (value !== '') main.push({ label, value });
  }
  lists.sort((a, b) => LIST_ORDER.indexOf(a[0]) - LIST_ORDER.indexOf(b[0]));
  const tables: ReportTable[] = [{ rows: main }];
  for (const [key, rows] of lists) if (rows.length) tables.push({ title: LIST_TITLES[key] ?? humanize(key), rows });
  return tables.filter((t) => t.rows.length);
}

const TRACK_KINDS: [string, string][] = [
  ['video', 'Video'],
  ['audio', 'Audio'],
  ['subtitles', 'Subtitles'],
];

function chapterTime(v: unknown): string {
  return num(v) !== null ? formatDuration(v) : plain(v);
}

export function reportSections(report: Obj): ReportSection[] {
  const out: ReportSection[] = [];
  const general = report.general;
  if (general && typeof general === 'object' && !Array.isArray(general)) {
    out.push({ key: 'general', title: 'General', tables: objectTables(general as Obj, GENERAL_OVERRIDES) });
  }
  for (const [key, title] of TRACK_KINDS) {
    const v = report[key];
    const tracks = Array.isArray(v)
      ? v.filter((t) => t && typeof t === 'object')
      : v && typeof v === 'object'
        ? [v]
        : [];
    tracks.forEach((t, i) => {
      out.push({
        key: `${key}-${i}`,
        title: tracks.length > 1 ? `${title} #${i + 1}` : title,
        tables: objectTables(t as Obj),
      });
    });
  }
  const image = report.image;
  if (image && typeof image === 'object' && !Array.isArray(image)) {
    out.push({ key: 'image', title: 'Image', tables: objectTables(image as Obj) });
  }
  const chapters = report.chapters;
  if (Array.isArray(chapters) && chapters.length) {
    const rows = chapters
      .filter((c) => c && typeof c === 'object')
      .map((c) => ({
        start: chapterTime((c as Obj).start),
        end: chapterTime((c as Obj).end),
        title: plain((c as Obj).title),
      }));
    out.push({ key: 'chapters', title: 'Chapters', tables: [], chapters: rows });
  }
  // Sections this page does not know yet are still shown, field by field.
  const known = new Set(['ok', 'error', 'general', 'image', 'chapters', ...TRACK_KINDS.map(([k]) => k)]);
  for (const [key, v] of Object.entries(report)) {
    if (known.has(key) || v === null || typeof v !== 'object') continue;
    const parts = (Array.isArray(v) ? v : [v]).filter((p) => p && typeof p === 'object' && !isRowList(p));
    if (isRowList(v)) out.push({ key, title: humanize(key), tables: [{ rows: rowsOf(v) }] });
    parts.forEach((p, i) =>
      out.push({
        key: `${key}-${i}`,
        title: parts.length > 1 ? `${humanize(key)} #${i + 1}` : humanize(key),
        tables: objectTables(p as Obj),
      }),
    );
  }
  return out.filter((s) => s.tables.length || s.chapters?.length);
}

/** The report as plain text: sections as headings, one "Label: value" a line. */
export function reportText(sections: ReportSection[]): string {
  const lines: string[] = [];
  for (const s of sections) {
    if (lines.length) lines.push('');
    lines.push(s.title);
    for (const t of s.tables) {
      if (t.title) lines.push(`${t.title}:`);
      for (const r of t.rows) lines.push(`${r.label}: ${r.value}`);
    }
    for (const c of s.chapters ?? []) lines.push(`${c.start} - ${c.end}: ${c.title}`);
  }
  return lines.join('\n') + '\n';
}

const MEDIA_EXT =
  /\.(mp4|m4v|mkv|webm|mov|avi|wmv|flv|mpg|mpeg|ts|m2ts|mts|3gp|ogv|mp3|m4a|aac|wav|flac|ogg|opus|wma|aiff?|alac|ac3|dts|gif|png|jpe?g|webp|bmp|tiff?|heic|heif|avif|dng|cr2|nef|arw|raf|orf|rw2|srt|ass|vtt)$/i;

/** The report's error in a person's words: a file that is not media is said to be so, not corrupt. */
export function reportError(path: string, error: string): string {
  if ((error === 'File is corrupt or incomplete' || error === 'Unable to analyze file') && !MEDIA_EXT.test(path)) {
    return 'This file is not a media file Tarv can read.';
  }
  return error;
}
