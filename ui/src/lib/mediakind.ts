// What the page can show of a local file, from its extension: the extension sets of the back end's media
// information, and which of them the loopback servers serve (pictures to the image server, video and audio
// to the video server).
export const VIDEO_EXTS = new Set([
  '.3gp',
  '.asf',
  '.avi',
  '.divx',
  '.flv',
  '.m2ts',
  '.m4v',
  '.mkv',
  '.mov',
  '.mp4',
  '.mpeg',
  '.mpg',
  '.mts',
  '.mxf',
  '.ogv',
  '.rm',
  '.ts',
  '.vob',
  '.webm',
  '.wmv',
]);
export const AUDIO_EXTS = new Set([
  '.aac',
  '.ac3',
  '.aif',
  '.aiff',
  '.dts',
  '.flac',
  '.m4a',
  '.mp3',
  '.ogg',
  '.opus',
  '.wav',
  '.wma',
]);
export const IMAGE_EXTS = new Set([
  '.arw',
  '.avif',
  '.bmp',
  '.exr',
  '.gif',
  '.heic',
  '.j2k',
  '.jp2',
  '.jpeg',
  '.jpg',
  '.png',
  '.tif',
  '.tiff',
  '.webp',
]);
export const SUBTITLE_EXTS = new Set(['.ass', '.idx', '.srt', '.ssa', '.sub', '.vtt']);
// Camera RAW files the image server reads through their embedded preview.
export const RAW_EXTS = new Set([
  '.arw',
  '.cr2',
  '.cr3',
  '.nef',
  '.nrw',
  '.orf',
  '.raf',
  '.rw2',
  '.dng',
  '.pef',
  '.srw',
]);

export function extOf(path: string): string {
  const name = path.split(/[\\/]/).pop() || '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot).toLowerCase() : '';
}

export type ExtKind = 'video' | 'audio' | 'image' | 'subtitle' | null;

export function kindOfExt(path: string): ExtKind {
  const e = extOf(path);
  if (VIDEO_EXTS.has(e)) return 'video';
  if (AUDIO_EXTS.has(e)) return 'audio';
  if (IMAGE_EXTS.has(e) || RAW_EXTS.has(e)) return 'image';
  if (SUBTITLE_EXTS.has(e)) return 'subtitle';
  return null;
}

/** A link that names a picture file: offered "Preview image" before anything is downloaded. */
export function isImageLink(text: string): boolean {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  return IMAGE_EXTS.has(extOf(decodeURIComponent(u.pathname)));
}
