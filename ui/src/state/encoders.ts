// The encoders the shipped ffmpeg holds. A Windows setup may ship a build without x265, libaom and SVT-AV1,
// so the presets, codecs and image containers the page offers follow what the encoder probe finds: an
// encoder counts as missing only when ffmpeg itself says it has none of that name ("Unknown encoder"), never
// for a probe that failed or ran out of time. Until the probe answers, every encoder counts as held.
import * as api from '../api';
import { createStore } from './store';

/** The software encoders the page's presets, video codecs and image containers name. */
export const BUILD_ENCODERS = ['libx264', 'libx265', 'libvpx-vp9', 'libsvtav1', 'libaom-av1', 'libwebp', 'libopenjpeg'];

export interface EncodersState {
  missing: string[];
  probed: boolean;
}

export const encoders = createStore<EncodersState>({ missing: [], probed: false });

/** Asks the probe once; later calls wait for nothing. */
export async function probeBuildEncoders(): Promise<void> {
  if (encoders.get().probed) return;
  encoders.update({ probed: true });
  // Asked at start-up: nothing for the job log to show.
  const r = await api.probe_video_encoders(BUILD_ENCODERS, false);
  if (api.isFailure(r) || !r || typeof r !== 'object') return;
  const verdicts = (r as { encoders?: Record<string, api.EncoderVerdict> }).encoders ?? {};
  encoders.update({
    missing: BUILD_ENCODERS.filter((n) => {
      const v = verdicts[n];
      return v?.available === false && /^Unknown encoder\b/i.test(String(v.reason ?? ''));
    }),
  });
}

/** Whether the shipped ffmpeg holds `name` (as far as is known). */
export function held(name: string, s: EncodersState = encoders.get()): boolean {
  return !s.missing.includes(name);
}
