// The log draws once per frame whatever the number of lines, and keeps at most 5,000 on screen.
import { expect, test } from 'vitest';
import { LogBuffer, MAX_KEPT, MAX_SHOWN } from '../src/state/log';

test('lines are drawn in one batch per frame, trimmed to the last 5,000', () => {
  const frames: (() => void)[] = [];
  const log = new LogBuffer((cb) => frames.push(cb));
  const el = document.createElement('pre');
  log.attach(el);
  for (let i = 0; i < 12000; ++i) log.append(`line ${i}`);
  expect(frames).toHaveLength(1);
  expect(el.textContent).toBe('');
  frames.shift()!();
  expect(el.childNodes.length).toBe(1);
  const shown = el.textContent!.split('\n').filter(Boolean);
  expect(shown).toHaveLength(MAX_SHOWN);
  expect(shown[0]).toBe('line 7000');
  for (let i = 0; i < 3; ++i) log.append(`more ${i}`);
  frames.shift()!();
  const after = el.textContent!.split('\n').filter(Boolean);
  expect(after).toHaveLength(MAX_SHOWN);
  expect(after[0]).toBe('line 7003');
  expect(after[after.length - 1]).toBe('more 2');
  // Copy gives all lines.
  expect(log.all()).toHaveLength(12003);
  expect(log.text().startsWith('line 0\n')).toBe(true);
});

test('text stays text', () => {
  const frames: (() => void)[] = [];
  const log = new LogBuffer((cb) => frames.push(cb));
  const el = document.createElement('pre');
  log.attach(el);
  log.append('<b>not html</b>');
  frames.shift()!();
  expect(el.getElementsByTagName('b').length).toBe(0);
  expect(el.textContent).toBe('<b>not html</b>\n');
});

test('a very long job keeps its last lines, in order', () => {
  const frames: (() => void)[] = [];
  const log = new LogBuffer((cb) => frames.push(cb));
  const total = MAX_KEPT * 2 + 123;
  for (let i = 0; i < total; ++i) log.append(`l${i}`);
  const kept = log.all();
  expect(kept).toHaveLength(MAX_KEPT);
  expect(kept[0]).toBe(`l${total - MAX_KEPT}`);
  expect(kept[MAX_KEPT - 1]).toBe(`l${total - 1}`);
  expect(log.text().startsWith(`l${total - MAX_KEPT}\n`)).toBe(true);
  // Shown when the log comes on screen: the last MAX_SHOWN of them.
  const el = document.createElement('pre');
  log.attach(el);
  const shown = el.textContent!.split('\n').filter(Boolean);
  expect(shown).toHaveLength(MAX_SHOWN);
  expect(shown[0]).toBe(`l${total - MAX_SHOWN}`);
  log.clear();
  expect(log.all()).toEqual([]);
  log.append('after');
  expect(log.all()).toEqual(['after']);
});
