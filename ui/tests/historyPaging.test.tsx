// A long history is drawn a page at a time: the tab appears at once, "Show more" adds the next page.
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { HistoryView, HISTORY_PAGE } from '../src/views/HistoryView';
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

test('a hundred entries: a page drawn, the rest on demand, in order', async () => {
  const items = Array.from({ length: 100 }, (_, i) => ({
    id: `e${i}`,
    title: `Entry ${i}`,
    url: `https://x.org/${i}`,
    status: 'success',
  }));
  answers.get_history = () => ({ ok: true, items });
  const view = render(<HistoryView active />);
  const titles = () => [...view.container.querySelectorAll('#history-list .title')].map((t) => t.textContent);
  await waitFor(() => expect(titles()).toHaveLength(HISTORY_PAGE));
  expect(titles()[0]).toBe('Entry 0');
  const more = () => view.container.querySelector('#history-more') as HTMLButtonElement | null;
  expect(more()!.textContent).toContain(`${100 - HISTORY_PAGE} left`);
  while (more()) fireEvent.click(more()!);
  await waitFor(() => expect(titles()).toHaveLength(100));
  expect(titles()[99]).toBe('Entry 99');
  expect(more()).toBeNull();
});
