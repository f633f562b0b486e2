// Short human messages for the common ways a download or a conversion fails, read from the job's log lines
// and its end message. The raw line stays available under "Details".

interface Rule {
  test: RegExp;
  text: string;
}

const INPUT_MISSING = 'The file was not found: it may have been moved or deleted.';

const RULES: Rule[] = [
  {
    test: /No space left on device|ENOSPC|Disk quota exceeded/i,
    text: 'The disk is full: free some space and try again.',
  },
  {
    test: /^File not found: |The input file was not found|No such file or directory/i,
    text: INPUT_MISSING,
  },
  {
    test: /already exists\. Exiting|File exists/i,
    text: 'The output file already exists: choose another name or folder.',
  },
  { test: /HTTP Error 403|\b403:? Forbidden/i, text: 'The site refused access to this link (HTTP 403).' },
  { test: /HTTP Error 404|\b404:? Not Found/i, text: 'Nothing was found at this link (HTTP 404).' },
  {
    test: /HTTP Error 429|Too Many Requests/i,
    text: 'The site received too many requests: wait a while and try again (HTTP 429).',
  },
  {
    test: /Unsupported URL|is not a valid URL|no suitable (InfoExtractor|extractor)/i,
    text: 'This link is not supported.',
  },
  {
    test: /Connection refused|Failed to resolve|Name or service not known|Temporary failure in name resolution|Network is unreachable|No route to host|timed out|getaddrinfo failed|Unable to download webpage/i,
    text: 'The site could not be reached: check the link and the connection.',
  },
  { test: /Requested format is not available/i, text: 'The chosen format is not available for this link.' },
  {
    test: /Invalid data found when processing input|moov atom not found|could not find codec parameters/i,
    text: 'The file is not a media file ffmpeg can read.',
  },
  {
    test: /Permission denied|Read-only file system|unable to open for writing|Unable to create directory/i,
    text: 'The output folder cannot be written (it is read-only or not yours): choose another folder in Settings.',
  },
  {
    test: /Unknown encoder|this build of ffmpeg has no (software )?encoder/i,
    text: 'This build of ffmpeg has no encoder for the chosen codec: choose another preset or codec.',
  },
  {
    test: /Error (while opening|initializing output stream)|Cannot load/i,
    text: 'The chosen encoder cannot run here: choose another preset.',
  },
];

/** The line that says most about a failure: the last "ERROR" line, else the end message, else the last line. */
export function failureLine(lines: readonly string[], message: string): string {
  for (let i = lines.length - 1, seen = 0; i >= 0 && seen < 400; --i, ++seen) {
    if (/\bERROR\b|Error|error:/.test(lines[i]) && !lines[i].startsWith('[GPU]')) return lines[i];
  }
  if (message) return message;
  return lines.length ? lines[lines.length - 1] : '';
}

/** What the page says when the folder a job writes to is not there. */
export const OUTPUT_FOLDER_MISSING = 'The output folder does not exist: create it or choose another folder.';

const NO_SUCH = /^(?:.*?Error opening output(?: file)? )?(.+?):? No such file or directory\.?$/;

/**
 * Which side a "No such file or directory" of the tool names: the job's input (`source`), or another path,
 * which is then where it writes. Null when no line names a path, or the job's input is not known.
 */
function missingSide(lines: readonly string[], message: string, source: string): string | null {
  if (!source) return null;
  for (const line of [message, ...lines.slice().reverse()]) {
    const m = NO_SUCH.exec(line.trim());
    if (!m) continue;
    const named = m[1].trim();
    if (!named || named === 'ERROR') continue;
    return named === source.trim() ? INPUT_MISSING : OUTPUT_FOLDER_MISSING;
  }
  return null;
}

/** A human message for a failed job, or a plain default. `source`: the job's input, when it is a file. */
export function humanError(lines: readonly string[], message: string, source = ''): string {
  const side = missingSide(lines.slice(-400), message, source);
  if (side) return side;
  const recent = lines.slice(-400);
  for (const rule of RULES) {
    if (rule.test.test(message)) return rule.text;
  }
  for (let i = recent.length - 1; i >= 0; --i) {
    for (const rule of RULES) if (rule.test.test(recent[i])) return rule.text;
  }
  return 'The job failed.';
}

/** One tool's error line in words (the first rule that matches), or `fallback`. */
export function friendlyError(raw: string, fallback: string): string {
  for (const rule of RULES) if (rule.test.test(raw)) return rule.text;
  return fallback;
}
