// Which of the Convert view's codecs each container can hold, so a choice made outside the view (the
// browser extension's menus) is offered only what the muxer accepts.
import { AUDIO_CODECS, AUDIO_ONLY_CONTAINERS, CONTAINERS, SOFTWARE_VIDEO, type Preset } from './presets';

type Container = Preset['container'];

const VIDEO_BY_CONTAINER: Record<Container, (v: string) => boolean> = {
  mp4: (v) => v !== 'libvpx-vp9',
  mov: (v) => !v.startsWith('av1') && v !== 'libvpx-vp9' && v !== 'libsvtav1',
  mkv: () => true,
  webm: (v) => v === 'libvpx-vp9' || v === 'libsvtav1' || v.startsWith('av1_'),
  mp3: () => false,
  m4a: () => false,
  opus: () => false,
  flac: () => false,
  wav: () => false,
};

const AUDIO_BY_CONTAINER: Record<Container, Preset['acodec'][]> = {
  mp4: ['aac', 'libmp3lame', 'libopus', 'flac', 'copy', 'none'],
  mov: ['aac', 'libmp3lame', 'pcm_s16le', 'copy', 'none'],
  mkv: [...AUDIO_CODECS],
  webm: ['libopus', 'copy', 'none'],
  mp3: ['libmp3lame'],
  m4a: ['aac', 'copy'],
  opus: ['libopus'],
  flac: ['flac'],
  wav: ['pcm_s16le'],
};

export function isContainer(c: unknown): c is Container {
  return typeof c === 'string' && (CONTAINERS as string[]).includes(c);
}

/** The video encoders a container takes: copy and none first, then the software ones the shipped ffmpeg
 * holds (`missing`: those it lacks), then the working hardware ones. */
export function videoCodecsFor(container: Container, hardware: string[], missing: string[] = []): string[] {
  if (AUDIO_ONLY_CONTAINERS.has(container)) return ['none'];
  return ['copy', 'none', ...SOFTWARE_VIDEO.filter((v) => !missing.includes(v)), ...hardware].filter(
    (v) => v === 'copy' || v === 'none' || VIDEO_BY_CONTAINER[container](v),
  );
}

export function audioCodecsFor(container: Container): string[] {
  return [...AUDIO_BY_CONTAINER[container]];
}
