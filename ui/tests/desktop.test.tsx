// The desktop switches with a recording bridge, and the queue-done notice.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { DesktopSettings } from '../src/components/DesktopSettings';
import { queueDoneNotice } from '../src/state/queueDone';
import type { Job } from '../src/state/jobs';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
});
afterEach(cleanup);

test('the switches show the system state and change it', async () => {
  let registered = false;
  answers.get_launch_at_startup = () => ({ ok: true, enabled: true });
  answers.is_context_menu_registered = () => ({ ok: true, registered });
  answers.set_launch_at_startup = () => ({ ok: false, enabled: true });
  answers.register_context_menu = () => {
    registered = true;
    return { ok: true };
  };
  const view = render(<DesktopSettings active />);
  const auto = () => view.container.querySelector('#set-startWithSystem') as HTMLInputElement;
  const openWith = () => view.container.querySelector('#set-openWith') as HTMLInputElement;
  await waitFor(() => expect(auto().disabled).toBe(false));
  expect(auto().checked).toBe(true);
  expect(openWith().checked).toBe(false);

  // A refused change keeps the state the system reports, with a message.
  fireEvent.click(auto());
  await waitFor(() => expect(view.container.querySelector('#startWithSystem-error')).not.toBeNull());
  expect(calls.find((c) => c.method === 'set_launch_at_startup')?.args).toEqual([false]);
  expect(auto().checked).toBe(true);

  fireEvent.click(openWith());
  await waitFor(() => expect(openWith().checked).toBe(true));
  expect(calls.some((c) => c.method === 'register_context_menu')).toBe(true);

  // The development run's refusal is shown as it came.
  answers.unregister_context_menu = () => ({ ok: false, error: 'Only available in the packaged app, not in dev mode' });
  fireEvent.click(openWith());
  await waitFor(() =>
    expect(view.container.querySelector('#openWith-error')?.textContent).toBe(
      'Only available in the packaged app, not in dev mode',
    ),
  );
});

const job = (id: string, status: Job['status'], outputs: string[] = []): Job => ({
  id,
  kind: 'download',
  source: 's',
  title: '',
  choice: '',
  command: '',
  status,
  percent: 0,
  speed: '',
  eta: '',
  outputs,
  message: '',
  details: '',
  startedAt: 0,
  endedAt: 0,
});

test('the queue-done notice counts the batch once', () => {
  expect(queueDoneNotice([job('a', 'done', ['/o/a.mp4']), job('b', 'running')])).toBeNull();
  expect(queueDoneNotice([job('a', 'done', ['/o/a.mp4']), job('b', 'done', ['/o/b1.jpg', '/o/b2.jpg'])])).toEqual({
    title: 'Done',
    message: '3 files',
    target: '/o/b2.jpg',
  });
  expect(queueDoneNotice([job('a', 'done'), job('b', 'failed'), job('c', 'cancelled')])).toEqual({
    title: 'Done',
    message: '1 file, 1 failed',
    target: null,
  });
  expect(queueDoneNotice([job('b', 'failed')])).toEqual({ title: 'Queue finished', message: '1 failed', target: null });
  expect(queueDoneNotice([job('a', 'done'), job('c', 'cancelled')], new Set(['a']))).toBeNull();
});

test('a system without the desktop integrations shows none of their switches', async () => {
  let available = false;
  answers.get_desktop_shell = () => ({ ok: true, available });
  const view = render(<DesktopSettings active />);
  await waitFor(() => expect(calls.some((c) => c.method === 'get_desktop_shell')).toBe(true));
  await waitFor(() => expect(view.container.querySelector('#set-startWithSystem')).toBeNull());
  cleanup();
  available = true;
  const shown = render(<DesktopSettings active />);
  await waitFor(() => expect(shown.container.querySelector('#set-startWithSystem')).not.toBeNull());
});
