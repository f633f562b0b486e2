// What the page tells the window around it: the reveal after the first frame, the scheme on change, the
// veil while a modal viewer covers the page (nested ones counted), the queue's progress on the taskbar
// button and its flash when the queue runs dry out of sight.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { cleanup, render, waitFor } from '@testing-library/preact';
import { ConfirmDialog } from '../src/components/ConfirmDialog';
import { ContactSheetDialog } from '../src/views/ContactSheetDialog';
import { jobs, type Job } from '../src/state/jobs';
import { notifyIfQueueDone } from '../src/state/queueDone';
import { confirmDialog } from '../src/state/ui';
import {
  holdVeil,
  installTaskbarProgress,
  reportScheme,
  resetWindowFrame,
  revealAfterFirstFrame,
  taskbarProgress,
} from '../src/windowFrame';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
const answers: Record<string, (...a: unknown[]) => unknown> = {};
const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.args);

function job(id: string, status: Job['status'], percent = 0, speed = ''): Job {
  return {
    id,
    kind: 'download',
    source: `https://host/${id}`,
    title: id,
    choice: '',
    command: 'yt-dlp x',
    status,
    percent,
    speed,
    eta: '',
    outputs: [],
    message: '',
    details: '',
    startedAt: 0,
    endedAt: 0,
  };
}

beforeEach(() => {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  installFakeApi(
    () => calls,
    () => answers,
  );
  resetWindowFrame();
  jobs.set({ jobs: [], currentId: null });
});
afterEach(cleanup);

test('the reveal goes once, after a frame', async () => {
  revealAfterFirstFrame();
  revealAfterFirstFrame();
  expect(sent('window_reveal')).toEqual([]);
  await waitFor(() => expect(sent('window_reveal')).toEqual([[]]));
  await new Promise((r) => setTimeout(r, 30));
  expect(sent('window_reveal').length).toBe(1);
});

test('the scheme is sent when it changes', () => {
  reportScheme('dark');
  reportScheme('dark');
  reportScheme('light');
  expect(sent('set_frame_scheme')).toEqual([['dark'], ['light']]);
});

test('the veil: one call each way however many viewers, a second release harmless', async () => {
  const a = holdVeil();
  const b = holdVeil();
  a();
  a();
  expect(sent('set_dark_frame')).toEqual([[true]]);
  b();
  expect(sent('set_dark_frame')).toEqual([[true], [false]]);
  // The page's modal viewers hold it while they are open.
  answers.contact_sheet_frames = () => new Promise(() => {});
  const v = render(<ContactSheetDialog path="/v/film.mkv" onClose={() => {}} />);
  render(<ConfirmDialog />);
  const answered = confirmDialog('Clear the history?');
  await waitFor(() => expect(document.querySelector('#confirm-dialog')).not.toBeNull());
  expect(sent('set_dark_frame')).toEqual([[true], [false], [true]]);
  (document.querySelector('#confirm-no') as HTMLButtonElement).click();
  await answered;
  expect(sent('set_dark_frame').length).toBe(3);
  v.unmount();
  await waitFor(() => expect(sent('set_dark_frame')).toEqual([[true], [false], [true], [false]]));
});

test.each([
  [[], { state: 'none', progress: 0 }],
  [[job('a', 'done', 100), job('b', 'waiting')], { state: 'none', progress: 0 }],
  [[job('a', 'starting')], { state: 'indeterminate', progress: 0 }],
  [[job('a', 'running', 0)], { state: 'indeterminate', progress: 0 }],
  [[job('a', 'running', 0, '1.2MiB/s')], { state: 'normal', progress: 0 }],
  [[job('a', 'done', 100), job('b', 'running', 42.345, '1MiB/s')], { state: 'normal', progress: 0.42 }],
  [[job('a', 'paused', 73.5)], { state: 'paused', progress: 0.74 }],
  [[job('a', 'running', 250, 'x')], { state: 'normal', progress: 1 }],
] as [Job[], object][])('taskbar progress %#', (list, want) => {
  expect(taskbarProgress(list)).toEqual(want);
});

test('the taskbar follows the queue, only when what it shows changes', () => {
  const stop = installTaskbarProgress();
  jobs.set({ jobs: [job('a', 'starting')], currentId: 'a' });
  jobs.set({ jobs: [job('a', 'running', 10.2, '1MiB/s')], currentId: 'a' });
  jobs.set({ jobs: [job('a', 'running', 10.4, '2MiB/s')], currentId: 'a' });
  jobs.set({ jobs: [job('a', 'paused', 10.4, '')], currentId: 'a' });
  jobs.set({ jobs: [job('a', 'done', 100)], currentId: 'a' });
  stop();
  jobs.set({ jobs: [job('b', 'running', 50, 'x')], currentId: 'b' });
  expect(sent('set_taskbar_progress')).toEqual([
    [0, 'none'],
    [0, 'indeterminate'],
    [0.1, 'normal'],
    [0.1, 'paused'],
    [0, 'none'],
  ]);
});

test('the queue running dry out of sight flashes the button; in front it does not', async () => {
  const focus = vi.spyOn(document, 'hasFocus');
  focus.mockReturnValue(true);
  await notifyIfQueueDone([job('a', 'done', 100)]);
  expect(sent('flash_taskbar_icon')).toEqual([]);
  focus.mockReturnValue(false);
  await notifyIfQueueDone([job('b', 'done', 100)]);
  expect(sent('flash_taskbar_icon')).toEqual([[]]);
  await notifyIfQueueDone([job('b', 'done', 100)]);
  expect(sent('flash_taskbar_icon')).toEqual([[]]);
  focus.mockRestore();
});

// Behind another program's window the page still has the focus and is not hidden: the window's own answer
// decides, both ways.
test.each([
  [false, true, 1],
  [true, false, 0],
])('the window says it is active: %s (the page has the focus: %s)', async (active, pageFocus, notices) => {
  const focus = vi.spyOn(document, 'hasFocus');
  focus.mockReturnValue(pageFocus);
  answers.window_state = () => ({ ok: true, maximized: false, active });
  await notifyIfQueueDone([job(`w-${active}`, 'done', 100)]);
  expect(sent('notify_windows').length).toBe(notices);
  expect(sent('flash_taskbar_icon').length).toBe(notices);
  focus.mockRestore();
});
