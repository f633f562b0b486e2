// Conversion presets: what a person picks in the Convert view (container, video codec, quality, resolution,
// audio codec and bit rate) and the ffmpeg arguments they become. Every value is checked against a fixed
// list or a number range, so a preset read from a file cannot carry other arguments.

export interface Preset {
  name: string;
  container: 'mp4' | 'mkv' | 'webm' | 'mov' | 'mp3' | 'm4a' | 'opus' | 'flac' | 'wav';
  vcodec: string; // 'copy' | 'none' | a software or hardware encoder name
  quality: number; // constant-quality value of the encoder (lower is better)
  height: number; // 0 keeps the source size
  acodec: 'copy' | 'none' | 'aac' | 'libmp3lame' | 'libopus' | 'flac' | 'pcm_s16le';
  abitrate: number; // kbit/s, for lossy audio codecs
  builtin?: boolean;
}

export const CONTAINERS: Preset['container'][] = ['mp4', 'mkv', 'webm', 'mov', 'mp3', 'm4a', 'opus', 'flac', 'wav'];
export const AUDIO_ONLY_CONTAINERS = new Set(['mp3', 'm4a', 'opus', 'flac', 'wav']);
export const SOFTWARE_VIDEO = ['libx264', 'libx265', 'libvpx-vp9', 'libsvtav1'];
/** Hardware encoders asked of probe_video_encoders; only those it finds working are offered. */
export const HARDWARE_VIDEO = [
  'h264_nvenc',
  'hevc_nvenc',
  'av1_nvenc',
  'h264_qsv',
  'hevc_qsv',
  'av1_qsv',
  'h264_amf',
  'hevc_amf',
  'av1_amf',
  'h264_mf',
  'hevc_mf',
  'h264_vaapi',
  'hevc_vaapi',
];
export const AUDIO_CODECS: Preset['acodec'][] = ['aac', 'libmp3lame', 'libopus', 'flac', 'pcm_s16le', 'copy', 'none'];
export const RESOLUTIONS = [0, 2160, 1440, 1080, 720, 480, 360];
export const AUDIO_BITRATES = [64, 96, 128, 160, 192, 256, 320];

export const BUILTIN_PRESETS: Preset[] = [
  { name: 'MP4 H.264', container: 'mp4', vcodec: 'libx264', quality: 21, height: 0, acodec: 'aac', abitrate: 192 },
  {
    name: 'MP4 H.264 720p',
    container: 'mp4',
    vcodec: 'libx264',
    quality: 23,
    height: 720,
    acodec: 'aac',
    abitrate: 128,
  },
  {
    name: 'MP4 H.265 (smaller)',
    container: 'mp4',
    vcodec: 'libx265',
    quality: 26,
    height: 0,
    acodec: 'aac',
    abitrate: 160,
  },
  {
    name: 'WebM VP9',
    container: 'webm',
    vcodec: 'libvpx-vp9',
    quality: 32,
    height: 0,
    acodec: 'libopus',
    abitrate: 128,
  },
  { name: 'MKV (copy streams)', container: 'mkv', vcodec: 'copy', quality: 0, height: 0, acodec: 'copy', abitrate: 0 },
  { name: 'MP3 audio', container: 'mp3', vcodec: 'none', quality: 0, height: 0, acodec: 'libmp3lame', abitrate: 192 },
  { name: 'M4A audio', container: 'm4a', vcodec: 'none', quality: 0, height: 0, acodec: 'aac', abitrate: 192 },
  { name: 'Opus audio', container: 'opus', vcodec: 'none', quality: 0, height: 0, acodec: 'libopus', abitrate: 128 },
].map((p) => ({ ...(p as Preset), builtin: true }));

const KNOWN_VIDEO = new Set(['copy', 'none', ...SOFTWARE_VIDEO, ...HARDWARE_VIDEO]);

/** The encoders a preset's command names (none for a copy or no stream). */
export function presetEncoders(p: Preset): string[] {
  const out: string[] = [];
  if (!AUDIO_ONLY_CONTAINERS.has(p.container) && p.vcodec !== 'copy' && p.vcodec !== 'none') out.push(p.vcodec);
  if (p.acodec !== 'copy' && p.acodec !== 'none') out.push(p.acodec);
  return out;
}

export function presetExtension(p: Preset): string {
  return p.container;
}

function clampInt(v: unknown, lo: number, hi: number, dflt: number): number {
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : dflt;
}

/** A preset read from outside (the custom presets file) made safe, or null when it cannot be one. */
export function sanitizePreset(raw: unknown, name?: string): Preset | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const n = String(name ?? r.name ?? '').trim();
  if (!n) return null;
  const container = CONTAINERS.includes(r.container as Preset['container'])
    ? (r.container as Preset['container'])
    : null;
  const vcodec = typeof r.vcodec === 'string' && KNOWN_VIDEO.has(r.vcodec) ? r.vcodec : null;
  const acodec = AUDIO_CODECS.includes(r.acodec as Preset['acodec']) ? (r.acodec as Preset['acodec']) : null;
  if (!container || !vcodec || !acodec) return null;
  return {
    name: n.slice(0, 80),
    container,
    vcodec: AUDIO_ONLY_CONTAINERS.has(container) ? 'none' : vcodec,
    quality: clampInt(r.quality, 0, 63, 23),
    height: clampInt(r.height, 0, 4320, 0),
    acodec,
    abitrate: clampInt(r.abitrate, 0, 512, 192),
  };
}

function videoArgs(p: Preset): string[] {
  const v = p.vcodec;
  if (v === 'none' || AUDIO_ONLY_CONTAINERS.has(p.container)) return ['-vn'];
  if (v === 'copy') return ['-c:v', 'copy'];
  const q = String(p.quality);
  const scale = p.height > 0 ? ['-vf', `scale=-2:'min(${p.height},ih)'`] : [];
  let codec: string[];
  if (v === 'libx264' || v === 'libx265') codec = ['-c:v', v, '-preset', 'medium', '-crf', q, '-pix_fmt', 'yuv420p'];
  else if (v === 'libvpx-vp9') codec = ['-c:v', v, '-crf', q, '-b:v', '0', '-row-mt', '1'];
  else if (v === 'libsvtav1') codec = ['-c:v', v, '-crf', q, '-preset', '8'];
  else if (v.endsWith('_nvenc')) codec = ['-c:v', v, '-rc', 'vbr', '-cq', q, '-b:v', '0'];
  else if (v.endsWith('_qsv')) codec = ['-c:v', v, '-global_quality', q];
  else if (v.endsWith('_amf')) codec = ['-c:v', v, '-rc', 'cqp', '-qp_i', q, '-qp_p', q];
  // Windows' Media Foundation: a quality of 0-100 (higher is better) in place of the constant-quality value.
  else if (v.endsWith('_mf'))
    codec = [
      '-c:v',
      v,
      '-rate_control',
      'quality',
      '-quality',
      String(Math.max(1, Math.min(100, 100 - 2 * p.quality))),
      '-pix_fmt',
      'nv12',
    ];
  else if (v.endsWith('_vaapi')) codec = ['-vaapi_device', '/dev/dri/renderD128', '-c:v', v, '-qp', q];
  else codec = ['-c:v', v];
  if (v.endsWith('_vaapi')) {
    const filter = (p.height > 0 ? `scale=-2:'min(${p.height},ih)',` : '') + 'format=nv12,hwupload';
    return [...codec, '-vf', filter];
  }
  return [...scale, ...codec];
}

function audioArgs(p: Preset): string[] {
  const a = p.acodec;
  if (a === 'none') return ['-an'];
  if (a === 'copy') return ['-c:a', 'copy'];
  if (a === 'flac' || a === 'pcm_s16le') return ['-c:a', a];
  return ['-c:a', a, '-b:a', `${p.abitrate || 192}k`];
}

/**
 * A video copied into MKV keeps every stream of the source: every video, audio and subtitle track (subtitles
 * in their own format) and the attachments such as fonts. Data tracks (time codes) are left out: Matroska
 * cannot hold them.
 */
export function keepsEveryStream(p: Preset): boolean {
  return p.container === 'mkv' && p.vcodec === 'copy';
}

/** The ffmpeg arguments between the input and the output (no user text: only values from fixed lists). */
export function presetArgs(p: Preset): string[] {
  if (keepsEveryStream(p)) return ['-map', '0', '-map', '-0:d?', ...videoArgs(p), ...audioArgs(p), '-c:s', 'copy'];
  const args = [...videoArgs(p), ...audioArgs(p)];
  // Ogg keeps its tags on the audio stream, which ffmpeg does not copy into MP3's or M4A's file tags; the
  // back end drops this again for a source whose file tags are its own.
  if (p.container === 'mp3' || p.container === 'm4a') args.push('-map_metadata', '0:s:a:0');
  if (p.container === 'mp4' || p.container === 'mov' || p.container === 'm4a') args.push('-movflags', '+faststart');
  if (!AUDIO_ONLY_CONTAINERS.has(p.container) && p.vcodec !== 'copy') args.push('-map', '0:v:0?', '-map', '0:a?');
  return args;
}

/** The entries (name, value) of a presets file's text, an object keyed by name; none when it is not one. */
export function presetFileEntries(data: string): [string, unknown][] {
  let doc: unknown;
  try {
    doc = JSON.parse(data || '{}');
  } catch {
    return [];
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return [];
  return Object.entries(doc as Record<string, unknown>);
}

/** The custom presets file's text (an object keyed by name) read into presets; bad entries are skipped. */
export function parseCustomPresets(data: string): Preset[] {
  const out: Preset[] = [];
  for (const [name, raw] of presetFileEntries(data)) {
    const p = sanitizePreset(raw, name);
    if (p) out.push(p);
  }
  return out;
}

export function serializeCustomPresets(presets: Preset[]): string {
  const doc: Record<string, Omit<Preset, 'name' | 'builtin'>> = {};
  for (const { name, builtin: _b, ...rest } of presets) doc[name] = rest;
  return JSON.stringify(doc);
}
