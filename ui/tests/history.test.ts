// History items: status names, local date and time, output specs.
import { expect, test } from 'vitest';
import { formatLocalDateTime } from '../src/lib/format';
import { historyStatus, outputSpecsText } from '../src/state/history';

test.each([
  ['success', 'done'],
  ['failed', 'failed'],
  ['cancelled', 'cancelled'],
  ['canceled', 'cancelled'],
  ['', 'unknown'],
])('status %j is %j', (stored, shown) => {
  expect(historyStatus({ id: '1', status: stored })).toBe(shown);
});

test('UTC stamps are shown in local time', () => {
  const utc = '2026-03-01T12:30:00.000Z';
  const local = new Date(utc).toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
  expect(formatLocalDateTime(utc)).toBe(local);
  // Python's isoformat() without an offset is read as UTC.
  expect(formatLocalDateTime('2026-03-01T12:30:00')).toBe(local);
  expect(formatLocalDateTime('not a date')).toBe('not a date');
  expect(formatLocalDateTime(undefined)).toBe('');
});

test('output specs', () => {
  expect(
    outputSpecsText({ id: '1', outputSpecs: { resolution: '1920x1080', codec: 'H.264', size: '12 MB', nested: {} } }),
  ).toBe('1920x1080 · H.264 · 12 MB');
  expect(outputSpecsText({ id: '1', outputSpecs: '720p MP4' })).toBe('720p MP4');
  expect(outputSpecsText({ id: '1' })).toBe('');
});

test('"Download again" reads the format back from the item: an MP3 stays an MP3', async () => {
  const { choiceFromDescription } = await import('../src/state/downloads');
  const { describeChoice } = await import('../src/lib/command');
  expect(choiceFromDescription('Audio only (MP3)')).toEqual({ kind: 'audio', format: 'mp3' });
  expect(choiceFromDescription('Video up to 720p')).toEqual({ kind: 'height', height: 720 });
  expect(choiceFromDescription('Best video')).toEqual({ kind: 'best' });
  expect(choiceFromDescription('Editing-friendly copy')).toEqual({ kind: 'editsafe' });
  const preset = choiceFromDescription('Convert: MP3 audio');
  expect(preset && describeChoice(preset)).toBe('Convert: MP3 audio');
  expect(choiceFromDescription('Pictures')).toBeNull();
  expect(choiceFromDescription(undefined)).toBeNull();
});
