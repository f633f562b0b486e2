// Human messages for the usual failures, and the raw line kept for "Details".
import { expect, test } from 'vitest';
import { OUTPUT_FOLDER_MISSING, failureLine, humanError } from '../src/lib/errors';

test.each([
  [
    'ERROR: [generic] Unable to download webpage: <urlopen error [Errno 111] Connection refused>',
    'could not be reached',
  ],
  ['ERROR: Unsupported URL: https://example.org/', 'not supported'],
  ['ERROR: unable to download video data: HTTP Error 403: Forbidden', 'HTTP 403'],
  ['ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404>)', 'HTTP 404'],
  ['ERROR: unable to download video data: HTTP Error 429: Too Many Requests', 'HTTP 429'],
  ['ERROR: unable to write data: [Errno 28] No space left on device', 'disk is full'],
  ["File '/out/a.mp4' already exists. Exiting.", 'already exists'],
  ['/tmp/x.txt: Invalid data found when processing input', 'not a media file'],
  ['ERROR: [generic] Failed to resolve host.invalid', 'could not be reached'],
])('%s', (line, words) => {
  const lines = ['[download] Destination: x', line, '[Job] job end: code=1'];
  expect(humanError(lines, '')).toContain(words);
});

test('an unknown failure has a plain message and the error line as details', () => {
  const lines = ['[info] x', 'ERROR: something odd happened', 'Process exited with code 1'];
  expect(humanError(lines, '')).toBe('The job failed.');
  expect(failureLine(lines, 'Download failed')).toBe('ERROR: something odd happened');
  expect(failureLine(['a', 'b'], 'Download failed')).toBe('Download failed');
});

test('a folder that cannot be written is said, whatever the tool calls it', () => {
  const text = 'The output folder cannot be written (it is read-only or not yours): choose another folder in Settings.';
  for (const line of [
    "ERROR: unable to open for writing: [Errno 30] Read-only file system: '/ro/a.mp4.part'",
    "ERROR: unable to open for writing: [Errno 13] Permission denied: '/ro/a.mp4.part'",
    '/ro/out.mp3: Read-only file system',
  ])
    expect(humanError(['[download] x', line], '')).toBe(text);
});

test('a missing file is said on the side that failed: the input, or the folder written to', () => {
  const source = '/home/me/Videos/Beach.mp4';
  const cases: [string[], string, string][] = [
    [[`${source}: No such file or directory`], source, 'The file was not found: it may have been moved or deleted.'],
    [['/home/me/Nope/Beach.mp3: No such file or directory'], source, OUTPUT_FOLDER_MISSING],
    [
      ['[out#0 @ 0x55] Error opening output /home/me/Nope/Beach.mp3: No such file or directory'],
      source,
      OUTPUT_FOLDER_MISSING,
    ],
    // Without the job's input known, the input sentence as before.
    [
      ['/home/me/Nope/Beach.mp3: No such file or directory'],
      '',
      'The file was not found: it may have been moved or deleted.',
    ],
  ];
  for (const [lines, src, said] of cases)
    expect(humanError(lines, 'ffmpeg exited with code 1', src), lines[0]).toBe(said);
});
