// The GIF panel: its options, the source (a local video or a link), where the GIF goes, the job it queued
// last, and the tools' own output of the running conversion (window.tarvAppendLog).
import * as api from '../api';
import {
  describeGif,
  DEFAULT_GIF,
  gifLinkCommand,
  gifLocalCommand,
  gifOutputFor,
  gifPreset,
  type GifOptions,
} from '../lib/gif';
import { fileName } from '../lib/command';
import { enqueue, jobs, newJobId } from './jobs';
import { LogBuffer } from './log';
import { presetShelf } from './presetShelf';
import { settings } from './settings';
import { createStore } from './store';

export interface GifState {
  source: 'file' | 'link';
  input: string;
  link: string;
  folder: string; // empty: beside the input (file) or the default output folder (link)
  name: string; // empty: the input's name (file); a link's GIF is named after its title
  options: GifOptions;
  jobId: string | null;
  /** The size limit the queued job was started with (MiB; 0: none). */
  jobLimitMb: number;
  error: string;
}

export const gif = createStore<GifState>({
  source: 'file',
  input: '',
  link: '',
  folder: '',
  name: '',
  options: { ...DEFAULT_GIF },
  jobId: null,
  jobLimitMb: 0,
  error: '',
});

/** The GIF view's own presets (custom_gif_presets.json). */
export const gifPresets = presetShelf(api.load_custom_gif_presets, api.save_custom_gif_presets, gifPreset);

/** Raw lines of ffmpeg and gifsicle for the running conversion. */
export const toolLog = new LogBuffer();

// A new job starts with an empty tool output.
let lastCurrent: string | null = null;
jobs.subscribe(() => {
  const id = jobs.get().currentId;
  if (id !== lastCurrent) {
    lastCurrent = id;
    toolLog.clear();
  }
});

export function setGifOptions(patch: Partial<GifOptions>): void {
  gif.update({ options: { ...gif.get().options, ...patch }, error: '' });
}

/** Queues the GIF job of the panel; answers the error shown, or ''. */
export function startGif(): string {
  const s = gif.get();
  let command;
  let source: string;
  if (s.source === 'file') {
    if (!s.input.trim()) return fail('Choose the video to convert');
    source = s.input.trim();
    const output = gifOutputFor(source, s.folder, s.name);
    command = gifLocalCommand(source, output, s.options);
    if (!command.ok) return fail(command.error);
    const job = enqueue({
      kind: 'convert',
      source,
      title: fileName(output),
      choice: describeGif(s.options),
      command: command.value,
    });
    gif.update({ jobId: job.id, jobLimitMb: s.options.sizeLimitMb, error: '' });
    return '';
  }
  if (!s.link.trim()) return fail('Paste the link of a video');
  const folder = s.folder.trim() || String(settings.get().saved.defaultOutput ?? '');
  command = gifLinkCommand(s.link, folder, s.options, newJobId());
  if (!command.ok) return fail(command.error);
  source = s.link.trim();
  const job = enqueue({ kind: 'download', source, choice: describeGif(s.options), command: command.value });
  gif.update({ jobId: job.id, jobLimitMb: s.options.sizeLimitMb, error: '' });
  return '';
}

/** One MiB, the unit of the size limit (the back end measures the GIF in these). */
export const MIB = 1048576;

/** What the finished GIF is, said against the limit it was made for: its real size in bytes and MiB. */
export function gifResultText(specs: string[], bytes: number, limitMb: number, askedHeight = 0): string {
  const n = (v: number) => Math.round(v).toLocaleString('en-US');
  // One unit for sizes (MiB, beside the bytes): a size among the file's own items ("345 KiB") is left out.
  const sized = /^\s*[\d.,]+\s*(B|bytes|KB|KiB|MB|MiB|GB|GiB)\s*$/i;
  const parts = [...specs.filter((s) => s && !sized.test(s)), `${n(bytes)} bytes (${(bytes / MIB).toFixed(2)} MiB)`];
  let text = `Made: ${parts.join(' · ')}`;
  if (limitMb > 0) {
    const limit = limitMb * MIB;
    text +=
      bytes <= limit
        ? ` — within the ${limitMb} MiB limit (${n(limit)} bytes)`
        : ` — over the ${limitMb} MiB limit (${n(limit)} bytes): this is the smallest GIF the settings allowed`;
    // The search may make the GIF shorter than asked to fit: said, with the height it took.
    const dims = specs.map((s) => /(\d+)\s*[×x]\s*(\d+)/.exec(s)).find((m) => m);
    // The height asked is the short side (a portrait clip's width).
    const made = dims ? Math.min(Number(dims[1]), Number(dims[2])) : 0;
    if (askedHeight > 0 && made > 0 && made < askedHeight)
      text += `. To fit, the height was lowered from ${askedHeight} to ${made} lines`;
  }
  return text;
}

function fail(error: string): string {
  gif.update({ error });
  return error;
}
