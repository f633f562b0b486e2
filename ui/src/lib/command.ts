// Job commands for start_download, built from what a person chose. The back end splits a command text with
// the shell's word rule (double quotes group; inside them a backslash escapes a quote or a backslash) and
// cuts it at its "|NAME|" markers first, so every text a person typed — a link, a folder, a file name — is
// quoted here, and a text holding a marker is refused: nothing typed can add an option or change the job.
import type { Preset } from './presets';
import { presetArgs, presetExtension } from './presets';

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export function onWindows(): boolean {
  return typeof navigator !== 'undefined' && (navigator.platform || '').startsWith('Win');
}

const MARKER_RE = /\|[A-Z_]+\|/;

/** Quotes one argument for the back end's command-text rule of the platform. */
export function quoteArg(text: string, windows = onWindows()): string {
  // Windows rule: quotes only group, backslashes are ordinary; a quote cannot be written (refused earlier).
  if (windows) return `"${text}"`;
  return `"${text.replace(/[\\"]/g, (c) => '\\' + c)}"`;
}

/** A path or name a person typed or chose, checked before it goes into a command. */
export function checkUserText(text: string, what: string, windows = onWindows()): string | null {
  if (!text) return `${what} is empty`;
  if (MARKER_RE.test(text)) return `${what} cannot hold a text between two "|"`;
  if (windows && text.includes('"')) return `${what} cannot hold a double quote`;
  if (/[\r\n\0]/.test(text)) return `${what} cannot hold a line break`;
  return null;
}

/**
 * A pasted or dropped text as a link: surrounding blanks removed, https:// added when no scheme was given,
 * characters that would end or split an argument percent-encoded.
 */
export function normalizeLink(input: string): Outcome<string> {
  let text = input.trim();
  const bad: Outcome<string> = { ok: false, error: 'Paste a link that begins with http:// or https://' };
  if (!text || /\s/.test(text)) return bad;
  if (!/^[a-z][a-z0-9+.-]*:(?!\d)/i.test(text)) {
    // "www.x.org/v" or "host:port/v": a host name first, then the rest.
    if (!/^(localhost|\[[0-9a-f:.]+\]|[^\s/:?#]+\.[^\s/:?#]+)(:\d+)?([/?#]|$)/i.test(text)) return bad;
    text = 'https://' + text;
  }
  if (!/^https?:\/\//i.test(text)) return bad;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return bad;
  }
  if (!url.hostname) return bad;
  const safe = text.replace(/["|\\`<>^{}]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  return { ok: true, value: safe };
}

export function joinPath(folder: string, name: string, windows = onWindows()): string {
  const sep = windows ? '\\' : '/';
  const dir = folder.replace(/[\\/]+$/, '');
  return (dir || (windows ? '' : '/')) + (dir ? sep : '') + name;
}

export function fileName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at > 0 ? path.slice(0, at) : at === 0 ? path.slice(0, 1) : '';
}

export function stemOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// ---------- format choice for a link ----------

export const HEIGHTS = [2160, 1440, 1080, 720, 480] as const;
export const AUDIO_FORMATS = ['mp3', 'm4a', 'opus'] as const;
export type AudioFormat = (typeof AUDIO_FORMATS)[number];

export type FormatChoice =
  | { kind: 'best' }
  | { kind: 'height'; height: number }
  | { kind: 'audio'; format: AudioFormat }
  | { kind: 'convert'; preset: Preset }
  | { kind: 'editsafe' };

export function describeChoice(c: FormatChoice): string {
  switch (c.kind) {
    case 'best':
      return 'Best video';
    case 'height':
      return `Video up to ${c.height}p`;
    case 'audio':
      return `Audio only (${c.format.toUpperCase()})`;
    case 'convert':
      return `Convert: ${c.preset.name}`;
    case 'editsafe':
      return 'Editing-friendly copy';
  }
}

const AUDIO_ARGS: Record<AudioFormat, string> = {
  mp3: '-vn -c:a libmp3lame -q:a 2',
  m4a: '-vn -c:a aac -b:a 192k -movflags +faststart',
  opus: '-vn -c:a libopus -b:a 128k',
};

/**
 * Option words joined into a command text: a word holding anything but letters, digits and ":+.?/@=,_-" (the
 * quotes and parentheses of a scale expression) is quoted, so the back end reads it back whole under either
 * platform's rule and ffmpeg sees its quotes.
 */
export function optionWords(words: string[], windows = onWindows()): string {
  return words.map((w) => (/^[A-Za-z0-9:+.?/@=,_-]+$/.test(w) ? w : quoteArg(w, windows))).join(' ');
}

/** yt-dlp's output template takes "%" as the start of a field: a literal one is doubled. */
function templateLiteral(text: string): string {
  return text.replace(/%/g, '%%');
}

/**
 * The job command of one link. Plain downloads name the file after its title; the other choices download
 * to a temporary source, then ffmpeg writes "video.<ext>", which the back end renames after the real title.
 */
export function downloadCommand(
  link: string,
  folder: string,
  choice: FormatChoice,
  tag: string,
  windows = onWindows(),
): Outcome<string> {
  const l = normalizeLink(link);
  if (!l.ok) return l;
  const bad = checkUserText(folder, 'The output folder', windows);
  if (bad)
    return {
      ok: false,
      error: bad === 'The output folder is empty' ? 'Choose an output folder in Settings first' : bad,
    };
  const q = (t: string) => quoteArg(t, windows);
  if (choice.kind === 'best' || choice.kind === 'height') {
    const fmt =
      choice.kind === 'height' ? `-f ${q(`bv*[height<=?${choice.height}]+ba/b[height<=?${choice.height}]/b`)} ` : '';
    return {
      ok: true,
      value: `yt-dlp ${fmt}-o ${q(joinPath(templateLiteral(folder), '%(title)s.%(ext)s', windows))} ${q(l.value)}`,
    };
  }
  // The converter finds the downloaded source by its exact quoted text: keep the folder free of characters
  // that the quoting or yt-dlp's template would change.
  if (/[%]/.test(folder) || (!windows && /[\\"]/.test(folder)))
    return { ok: false, error: 'For this format the output folder cannot hold %, \\ or "' };
  const source = joinPath(folder, `__temp_media_${tag}.%(ext)s`, windows);
  let encode: string;
  let ext: string;
  let suffix = '';
  let select = 'bv*+ba/b';
  if (choice.kind === 'audio') {
    encode = AUDIO_ARGS[choice.format];
    ext = choice.format;
    select = 'ba/b';
  } else if (choice.kind === 'editsafe') {
    encode = '-c:v copy -c:a copy';
    ext = 'mp4';
    suffix = '|EDIT_SAFE|';
  } else {
    encode = optionWords(presetArgs(choice.preset), windows);
    ext = presetExtension(choice.preset);
    if (choice.preset.vcodec === 'none') select = 'ba/b';
  }
  const out = joinPath(folder, `video.${ext}`, windows);
  return {
    ok: true,
    value: `yt-dlp -f ${q(select)} -o ${q(source)} ${q(l.value)} |URL_MEDIA_PIPELINE| ffmpeg -y -i ${q(source)} ${encode} ${q(out)}${suffix}`,
  };
}

/** The job command converting one local file with a preset into `output` (never overwriting a file). */
/**
 * The ffmpeg command of a conversion. `sidecar`: the "-map" options of the subtitle tracks to write as separate
 * files; they follow the video's output with one ".srt" name beside it (the output's name), which the
 * application turns into one file per text track ("film.srt", or "film.eng.srt", "film.fre.srt"...).
 */
export function convertCommand(
  input: string,
  output: string,
  preset: Preset,
  windows = onWindows(),
  extra: string[] = [],
  sidecar: string[] = [],
): Outcome<string> {
  for (const [text, what] of [
    [input, 'The input path'],
    [output, 'The output path'],
  ] as const) {
    const bad = checkUserText(text, what, windows);
    if (bad) return { ok: false, error: bad };
  }
  if (input === output) return { ok: false, error: 'The output would replace the input' };
  const q = (t: string) => quoteArg(t, windows);
  // `extra` holds only options the page made itself (never typed text).
  const args = optionWords([...presetArgs(preset), ...extra], windows);
  const side = sidecar.length
    ? ` ${optionWords([...sidecar, '-c:s', 'srt'], windows)} ${q(joinPath(folderOf(output), `${stemOf(fileName(output))}.srt`, windows))}`
    : '';
  return { ok: true, value: `ffmpeg -n -i ${q(input)} ${args} ${q(output)}${side}` };
}
