// The log redraws once per frame whatever the number of lines, and draws only the lines in view.
import { expect, test } from 'vitest';
import { LogBuffer, MAX_KEPT } from '../src/state/log';

function drawnLines(el: HTMLElement): string[] {
  return (el.querySelector('.log-lines')!.textContent ?? '').split('\n').filter(Boolean);
}

test('lines are drawn once per frame, only those in view, following the last line', () => {
  const frames: (() => void)[] = [];
  const log = new LogBuffer((cb) => frames.push(cb));
  const el = document.createElement('pre');
  log.attach(el);
  for (let i = 0; i < 12000; ++i) log.append(`line ${i}`);
  expect(frames).toHaveLength(1);
  expect(drawnLines(el)).toEqual([]);
  frames.shift()!();
  const shown = drawnLines(el);
  // A screenful and its margins, ending with the last line: not 12,000 lines of text.
  expect(shown.length).toBeGreaterThan(10);
  expect(shown.length).toBeLessThan(200);
  expect(shown[shown.length - 1]).toBe('line 11999');
  expect(Number(shown[0].slice(5))).toBe(12000 - shown.length);
  // The spacer stands for every line, so the scroll bar spans the whole log.
  const spacer = el.querySelector('.log-spacer') as HTMLElement;
  expect(parseFloat(spacer.style.height)).toBeGreaterThan(11999 * 10);
  for (let i = 0; i < 3; ++i) log.append(`more ${i}`);
  frames.shift()!();
  const after = drawnLines(el);
  expect(after[after.length - 1]).toBe('more 2');
  expect(after.length).toBe(shown.length);
  // Copy gives all lines.
  expect(log.all()).toHaveLength(12003);
  expect(log.text().startsWith('line 0\n')).toBe(true);
});

test('scrolled up, the view keeps its lines while new ones arrive, and draws those it is moved to', () => {
  const frames: (() => void)[] = [];
  const log = new LogBuffer((cb) => frames.push(cb));
  const el = document.createElement('pre');
  log.attach(el);
  for (let i = 0; i < 5000; ++i) log.append(`l${i}`);
  frames.shift()!();
  el.scrollTop = 0;
  el.dispatchEvent(new Event('scroll'));
  expect(drawnLines(el)[0]).toBe('l0');
  for (let i = 0; i < 100; ++i) log.append(`new ${i}`);
  frames.shift()!();
  expect(drawnLines(el)[0]).toBe('l0');
  expect(drawnLines(el)).not.toContain('new 99');
  // Moved to the middle: the lines there, placed at their offset.
  el.scrollTop = 2500 * 17;
  el.dispatchEvent(new Event('scroll'));
  const mid = drawnLines(el);
  expect(mid).toContain('l2500');
  const view = el.querySelector('.log-lines') as HTMLElement;
  const first = Number(mid[0].slice(1));
  expect(view.style.transform).toBe(`translateY(${first * 17}px)`);
});

test('long lines take the rows they wrap to', () => {
  const frames: (() => void)[] = [];
  const log = new LogBuffer((cb) => frames.push(cb));
  const el = document.createElement('pre');
  log.attach(el);
  log.append('x'.repeat(1000));
  log.append('short');
  frames.shift()!();
  const spacer = el.querySelector('.log-spacer') as HTMLElement;
  // 1,000 columns wrap to several rows; the short line takes one.
  expect(parseFloat(spacer.style.height)).toBeGreaterThan(5 * 17);
  expect(drawnLines(el)).toEqual(['x'.repeat(1000), 'short']);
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
  // Shown when the log comes on screen: the last lines, and the scroll range of the kept ones only.
  const el = document.createElement('pre');
  log.attach(el);
  const shown = drawnLines(el);
  expect(shown[shown.length - 1]).toBe(`l${total - 1}`);
  const spacer = el.querySelector('.log-spacer') as HTMLElement;
  expect(parseFloat(spacer.style.height)).toBe(MAX_KEPT * 17);
  el.scrollTop = 0;
  el.dispatchEvent(new Event('scroll'));
  expect(drawnLines(el)[0]).toBe(`l${total - MAX_KEPT}`);
  log.clear();
  expect(log.all()).toEqual([]);
  expect(drawnLines(el)).toEqual([]);
  log.append('after');
  expect(log.all()).toEqual(['after']);
});
