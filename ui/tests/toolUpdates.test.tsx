// The download tools in Settings: the yt-dlp and gallery-dl versions and the tools' last check read when Settings opens, a
// check asked for here (the result, a failure per tool, the busy answer while a job runs), the versions read
// again after it.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { lastCheckText, toolUpdates } from '../src/state/toolUpdates';
import { ToolsPanel } from '../src/views/ToolsPanel';
import { recordingApi } from './fixtures/fakeApi';

const { calls, answers, reset } = recordingApi();

beforeEach(() => {
  reset({
    get_ytdlp_version: () => ({ ok: true, version: '2023.03.04', last_check: '2024-05-01T10:20:30.123456' }),
    get_gallery_dl_version: () => ({ ok: true, version: '1.25.0', last_check: null }),
    get_update_status: () => ({ ok: true, last_check: '2024-04-30T08:00:00' }),
  });
  toolUpdates.set({ ytdlpVersion: null, lastCheck: null, loaded: false, checking: false, result: '', error: '' });
});
afterEach(cleanup);

const text = (v: ReturnType<typeof render>, id: string) => v.container.querySelector(id)?.textContent ?? null;

test.each([
  ['2024-04-30T08:00:00', '2024-04-30 08:00'],
  ['2024-04-30T08:00:00.5', '2024-04-30 08:00'],
  [null, 'never'],
  ['yesterday', 'never'],
])('the last check %s reads %s', (stamp, want) => {
  expect(lastCheckText(stamp)).toBe(want);
});

test('read when Settings opens, not before', async () => {
  const v = render(<ToolsPanel active={false} />);
  expect(calls.length).toBe(0);
  v.rerender(<ToolsPanel active />);
  await waitFor(() => expect(text(v, '#tool-ytdlp-version')).toBe('2023.03.04'));
  expect(text(v, '#tool-gallery-dl-version')).toBe('1.25.0');
  // The older of the two tools' checks is the one shown.
  expect(text(v, '#tool-last-check')).toBe('2024-04-30 08:00');
  v.rerender(<ToolsPanel active={false} />);
  v.rerender(<ToolsPanel active />);
  expect(calls.filter((c) => c.method === 'get_ytdlp_version').length).toBe(1);
});

test.each([
  [
    'updated',
    { ok: true, updated: true, last_check: '2024-06-01T09:30:00' },
    { result: 'The tools were updated.', error: null, check: '2024-06-01 09:30' },
  ],
  [
    'up to date',
    { ok: true, updated: false, last_check: '2024-06-01T09:30:00' },
    { result: 'The tools are up to date.', error: null, check: '2024-06-01 09:30' },
  ],
  [
    'yt-dlp of the system',
    { ok: true, updated: false, last_check: null, system: ['yt-dlp'] },
    {
      result: "The tools are up to date. yt-dlp comes with the system's packages: the package manager updates it.",
      error: null,
      check: 'never',
    },
  ],
  [
    'both of the system',
    { ok: true, updated: false, last_check: null, system: ['yt-dlp', 'gallery-dl'] },
    {
      result: "yt-dlp and gallery-dl come with the system's packages: the package manager updates them.",
      error: null,
      check: 'never',
    },
  ],
  [
    'a tool failed',
    { ok: false, updated: false, last_check: null, error: 'gallery-dl: gallery-dl binary not found' },
    { result: null, error: 'gallery-dl: gallery-dl binary not found', check: 'never' },
  ],
  [
    'a job running',
    { ok: false, busy: true, error: 'A job is running' },
    { result: null, error: 'A job is running: check again once it has ended.', check: '2024-04-30 08:00' },
  ],
])('"Check tool updates": %s', async (_name, answer, want) => {
  answers.check_for_updates = () => answer;
  const v = render(<ToolsPanel active />);
  await waitFor(() => expect(text(v, '#tool-ytdlp-version')).toBe('2023.03.04'));
  expect(text(v, '#tool-gallery-dl-version')).toBe('1.25.0');
  answers.get_ytdlp_version = () => ({ ok: true, version: '2024.06.01', last_check: null });
  answers.get_gallery_dl_version = () => ({ ok: true, version: '1.27.1', last_check: null });
  fireEvent.click(v.container.querySelector('#tool-update-check')!);
  // Both versions are read again once the check has answered.
  await waitFor(() => expect(text(v, '#tool-ytdlp-version')).toBe('2024.06.01'));
  await waitFor(() => expect(text(v, '#tool-gallery-dl-version')).toBe('1.27.1'));
  expect(calls.find((c) => c.method === 'check_for_updates')!.args).toEqual([null]);
  expect(text(v, '#tool-update-result')).toBe(want.result);
  expect(text(v, '#tool-update-error')).toBe(want.error);
  expect(text(v, '#tool-last-check')).toBe(want.check);
  expect((v.container.querySelector('#tool-update-check') as HTMLButtonElement).disabled).toBe(false);
});

test('one check at a time: the button waits for the answer', async () => {
  let answer!: (r: unknown) => void;
  answers.check_for_updates = () => new Promise((r) => (answer = r));
  const v = render(<ToolsPanel active />);
  const button = v.container.querySelector('#tool-update-check') as HTMLButtonElement;
  fireEvent.click(button);
  await waitFor(() => expect(button.disabled).toBe(true));
  expect(button.textContent).toBe('Checking…');
  fireEvent.click(button);
  answer({ ok: true, updated: false, last_check: null });
  await waitFor(() => expect(button.disabled).toBe(false));
  expect(calls.filter((c) => c.method === 'check_for_updates').length).toBe(1);
});
