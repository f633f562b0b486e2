// The page's own errors and the calls the bridge failed reach app.log through log_frontend; a method's
// {ok: false} answer does not, and a failing relay is not relayed again.
import { afterEach, beforeEach, expect, test } from 'vitest';
import * as api from '../src/api';
import { installErrorRelay } from '../src/errorRelay';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};
const relayed = () => calls.filter((c) => c.method === 'log_frontend').map((c) => c.args);

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
});
afterEach(() => api.onCallFailure(null));

test('a rejected call and an unknown method are relayed as errors; an {ok: false} answer is not', async () => {
  const target = new EventTarget() as unknown as Window;
  installErrorRelay(target);
  answers.get_history = () => {
    throw new Error('bridge lost');
  };
  answers.clear_history = () => ({ ok: false, error: 'disk full' });
  expect(await api.get_history()).toEqual({ ok: false, error: 'bridge lost' });
  expect(await api.clear_history()).toEqual({ ok: false, error: 'disk full' });
  (window.tarv!.api as unknown as Record<string, unknown>) = {
    log_frontend: async (...a: unknown[]) => calls.push({ method: 'log_frontend', args: a }),
  };
  expect(await api.call('no_such_method')).toEqual({ ok: false, error: 'Unknown method: no_such_method' });
  expect(relayed()).toEqual([
    ['error', 'call get_history failed: bridge lost'],
    ['error', 'call no_such_method failed: Unknown method: no_such_method'],
  ]);
});

test('a failing relay is not relayed again', async () => {
  installErrorRelay(new EventTarget() as unknown as Window);
  answers.log_frontend = () => {
    throw new Error('log gone');
  };
  answers.get_settings = () => {
    throw new Error('bridge lost');
  };
  await api.get_settings();
  await new Promise((r) => setTimeout(r, 0));
  expect(calls.map((c) => c.method)).toEqual(['get_settings', 'log_frontend']);
});

test('uncaught errors and unhandled rejections of the page are relayed, cut to what the log keeps', () => {
  const target = new EventTarget() as unknown as Window;
  installErrorRelay(target);
  const err = new Error('x is undefined');
  err.stack = 'TypeError: x is undefined\n    at view.tsx:3:1';
  target.dispatchEvent(
    Object.assign(new Event('error'), {
      error: err,
      message: 'x is undefined',
      filename: 'app.js',
      lineno: 3,
      colno: 1,
    }),
  );
  target.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'y'.repeat(5000) }));
  expect(relayed()[0]).toEqual(['error', 'uncaught: TypeError: x is undefined\n    at view.tsx:3:1 (app.js:3:1)']);
  expect(relayed()[1][1]).toHaveLength(4000);
  expect(String(relayed()[1][1]).startsWith('unhandled rejection: yyy')).toBe(true);
});
