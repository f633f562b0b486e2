// Human messages for the usual failures, and the raw line kept for "Details".
import { expect, test } from 'vitest';
import { failureLine, humanError } from '../src/lib/errors';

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
