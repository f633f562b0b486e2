// The Convert view's choices: the local files, the preset being edited, the custom presets and the
// hardware encoders found working on this machine.
import * as api from '../api';
import {
  BUILTIN_PRESETS,
  HARDWARE_VIDEO,
  parseCustomPresets,
  presetEncoders,
  serializeCustomPresets,
  type Preset,
} from '../lib/presets';
import { encoders, held, type EncodersState } from './encoders';
import { createStore } from './store';

export interface ConvertState {
  files: string[];
  preset: Preset;
  custom: Preset[];
  hardware: string[];
  adapters: Record<string, string>; // GPU vendor -> the machine's card of that vendor, to name its encoders
  hardwareProbed: boolean;
  folder: string; // empty: beside each input
  name: string; // empty: "<input name>_converted"
  /** The subtitles go into separate ".srt" files beside each output (sources with text subtitles). */
  sidecar: boolean;
  error: string;
}

export const convert = createStore<ConvertState>({
  files: [],
  preset: { ...BUILTIN_PRESETS[0] },
  custom: [],
  hardware: [],
  adapters: {},
  hardwareProbed: false,
  folder: '',
  name: '',
  sidecar: false,
  error: '',
});

export function addFiles(paths: string[]): void {
  const cur = convert.get();
  const files = [...cur.files];
  for (const p of paths) if (typeof p === 'string' && p && !files.includes(p)) files.push(p);
  convert.update({ files, error: '' });
}

export function removeFile(path: string): void {
  convert.update({ files: convert.get().files.filter((f) => f !== path) });
}

/** The presets offered: the built-in ones and the person's own, less those whose encoder the shipped ffmpeg
 * lacks (a saved preset stays saved and comes back with a build that has its encoder). */
export function allPresets(s: ConvertState = convert.get(), have: EncodersState = encoders.get()): Preset[] {
  return [...BUILTIN_PRESETS, ...s.custom].filter((p) => presetEncoders(p).every((e) => held(e, have)));
}

export async function loadPresets(): Promise<void> {
  const r = await api.load_custom_presets();
  if (!api.isFailure(r) && r && typeof (r as { data?: unknown }).data === 'string') {
    convert.update({ custom: parseCustomPresets((r as { data: string }).data) });
  }
}

export async function saveCustomPreset(p: Preset): Promise<string> {
  const name = p.name.trim();
  if (!name) return 'Give the preset a name';
  if (BUILTIN_PRESETS.some((b) => b.name === name)) return 'A built-in preset has this name';
  const custom = [...convert.get().custom.filter((c) => c.name !== name), { ...p, name, builtin: false }];
  const r = await api.save_custom_presets(serializeCustomPresets(custom));
  if (api.isFailure(r)) return api.errorOf(r);
  convert.update({ custom, preset: { ...p, name, builtin: false } });
  return '';
}

export async function deleteCustomPreset(name: string): Promise<string> {
  const custom = convert.get().custom.filter((c) => c.name !== name);
  const r = await api.save_custom_presets(serializeCustomPresets(custom));
  if (api.isFailure(r)) return api.errorOf(r);
  convert.update({ custom, preset: { ...BUILTIN_PRESETS[0] } });
  return '';
}

export async function probeHardware(): Promise<void> {
  if (convert.get().hardwareProbed) return;
  convert.update({ hardwareProbed: true });
  // The cards only name the entries; which encoders are offered is the probes' answer alone.
  void api.list_gpu_adapters().then((a) => {
    if (api.isFailure(a) || !a || !Array.isArray(a.adapters)) return;
    const adapters: Record<string, string> = {};
    for (const e of a.adapters) {
      if (typeof e?.vendor === 'string' && typeof e.name === 'string' && e.name) adapters[e.vendor] = e.name;
    }
    convert.update({ adapters });
  });
  const r = await api.probe_video_encoders(HARDWARE_VIDEO);
  if (api.isFailure(r) || !r || typeof r !== 'object') return;
  const enc = (r as { encoders?: Record<string, api.EncoderVerdict> }).encoders ?? {};
  convert.update({ hardware: HARDWARE_VIDEO.filter((n) => enc[n]?.available === true) });
}

const ENCODER_VENDORS: [string, string][] = [
  ['_nvenc', 'NVIDIA'],
  ['_amf', 'AMD'],
  ['_qsv', 'Intel'],
];

/** The entry of a hardware encoder, named after the machine's card of its vendor when there is one. */
export function hardwareLabel(encoder: string, adapters: Record<string, string>): string {
  const vendor = ENCODER_VENDORS.find(([suffix]) => encoder.endsWith(suffix))?.[1];
  const card = vendor ? adapters[vendor] : undefined;
  return `${encoder} (${card ?? 'hardware'})`;
}
