// The help view with a recording bridge: a report is sent with the form's values, the preview is shown as
// text, the queued answer is worded, and the export and support buttons call their methods.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { HelpView, prefillReport } from '../src/views/HelpView';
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

test('a report goes with the form values and the preview is text', async () => {
  answers.report_preview = () => ({ ok: true, text: 'Tarv 1.0.0 - linux - x86_64\n<b>not bold</b>' });
  answers.send_report = () => ({ ok: true, queued: true });
  const view = render(<HelpView active />);
  const q = (s: string) => view.container.querySelector(s)!;
  fireEvent.change(q('#report-kind'), { target: { value: 'error' } });
  fireEvent.input(q('#report-message'), { target: { value: 'it failed' } });
  fireEvent.click(q('#report-preview'));
  await waitFor(() => expect(q('#report-preview-text').textContent).toContain('<b>not bold</b>'));
  expect(view.container.querySelectorAll('#report-preview-text b').length).toBe(0);
  fireEvent.submit(q('#report-form'));
  await waitFor(() => expect(q('#report-status').textContent).toContain('will be sent'));
  const sent = calls.find((c) => c.method === 'send_report')!;
  expect(sent.args).toEqual(['error', 'it failed', true, null, null]);
  expect(calls.some((c) => c.method === 'telemetry_count' && c.args[0] === 'report:error')).toBe(true);
});

test('a refused report says so; a failed job prefills its code and title', async () => {
  answers.send_report = () => ({ ok: false, error: "Couldn't send the report. Try again." });
  prefillReport({ kind: 'error', message: '', errorCode: 'E403', context: 'My clip' });
  const view = render(<HelpView active />);
  fireEvent.click(view.container.querySelector('#report-attach')!);
  fireEvent.submit(view.container.querySelector('#report-form')!);
  await waitFor(() =>
    expect(view.container.querySelector('#report-status')!.textContent).toBe("Couldn't send the report. Try again."),
  );
  expect(calls.find((c) => c.method === 'send_report')!.args).toEqual(['error', '', false, 'E403', 'My clip']);
});

test('help and export call their methods', async () => {
  answers.export_diagnostic_report = () => ({ ok: true, path: '/d/x.zip', name: 'x.zip' });
  const view = render(<HelpView active />);
  fireEvent.click(view.container.querySelector('#help-open')!);
  fireEvent.click(view.container.querySelector('#help-export')!);
  await waitFor(() => expect(calls.some((c) => c.method === 'export_diagnostic_report')).toBe(true));
  expect(calls.some((c) => c.method === 'open_support_link' && c.args.length === 0)).toBe(true);
});
