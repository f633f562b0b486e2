// What a drop does: one file opens its report, several go to Convert, web links go to the queue.
import { beforeEach, expect, test } from 'vitest';
import { installBridge } from '../src/bridge';
import { convert } from '../src/state/convert';
import { jobs } from '../src/state/jobs';
import { media } from '../src/state/media';
import { settings } from '../src/state/settings';
import { ui } from '../src/state/ui';
import { images } from '../src/state/images';
import { gif } from '../src/state/gif';

const calls: string[] = [];
beforeEach(() => {
  calls.length = 0;
  window.tarv = {
    api: new Proxy(
      {},
      {
        get: (_t, m: string) => async () => {
          calls.push(m);
          return { ok: true };
        },
      },
    ),
  };
  jobs.set({ jobs: [], currentId: null });
  convert.update({ files: [] });
  images.update({ files: [] });
  ui.update({ tab: 'downloads' });
  settings.set({
    saved: { defaultOutput: '/out' },
    draft: { defaultOutput: '/out' },
    loaded: true,
    saving: false,
    error: '',
  });
  installBridge();
});

test('one file: its report', () => {
  window.tarvOnFileDrop!(['/m/a.mp4']);
  expect(ui.get().tab).toBe('mediainfo');
  expect(media.get().path).toBe('/m/a.mp4');
  expect(window.__tarvLastDrop).toEqual(['/m/a.mp4']);
  expect(calls).toContain('get_media_details');
});

test('several files: Convert, each once', () => {
  window.tarvOnFileDrop!(['/m/a.mp4', '/m/b.mkv']);
  window.tarvOnFileDrop!(['/m/b.mkv', '/m/c.mov']);
  expect(ui.get().tab).toBe('convert');
  expect(convert.get().files).toEqual(['/m/a.mp4', '/m/b.mkv', '/m/c.mov']);
});

test('several pictures: Images, as pictures; a picture among videos stays with Convert', () => {
  images.update({ mode: 'video', files: [] });
  window.tarvOnFileDrop!(['/p/a.jpg', '/p/b.PNG', '/p/c.webp']);
  expect(ui.get().tab).toBe('images');
  expect(images.get().mode).toBe('pictures');
  expect(images.get().files).toEqual(['/p/a.jpg', '/p/b.PNG', '/p/c.webp']);
  expect(convert.get().files).toEqual([]);
  ui.update({ tab: 'downloads' });
  window.tarvOnFileDrop!(['/p/a.jpg', '/m/clip.mp4']);
  expect(ui.get().tab).toBe('convert');
  expect(convert.get().files).toEqual(['/p/a.jpg', '/m/clip.mp4']);
});

test('a drop on Convert, Images or GIF gives the files to that tab, one file included', () => {
  ui.update({ tab: 'convert' });
  window.tarvOnFileDrop!(['/m/a.mp4']);
  expect(ui.get().tab).toBe('convert');
  expect(convert.get().files).toEqual(['/m/a.mp4']);
  expect(calls).not.toContain('get_media_details');
  ui.update({ tab: 'images' });
  images.update({ mode: 'video', files: [] });
  window.tarvOnFileDrop!(['/p/a.jpg']);
  expect(ui.get().tab).toBe('images');
  expect(images.get()).toMatchObject({ mode: 'pictures', files: ['/p/a.jpg'] });
  ui.update({ tab: 'gif' });
  window.tarvOnFileDrop!(['/m/b.mkv']);
  expect(ui.get().tab).toBe('gif');
  expect(gif.get()).toMatchObject({ source: 'file', input: '/m/b.mkv' });
});

test('web links: the queue; anything else is refused', () => {
  window.tarvDragState!(true);
  expect(ui.get().dragging).toBe(true);
  window.tarvOnLinkDrop!(['https://x.org/a', 'file:///etc/passwd', 'https://x.org/b']);
  expect(ui.get().dragging).toBe(false);
  expect(ui.get().tab).toBe('downloads');
  expect(jobs.get().jobs.map((j) => j.source)).toEqual(['https://x.org/a', 'https://x.org/b']);
  window.tarvOnLinkDrop!(['javascript:alert(1)']);
  expect(jobs.get().jobs).toHaveLength(2);
  expect(ui.get().notice?.error).toBe(true);
});

test('the files of the command line: several go where their drop goes, and each missing one is said', async () => {
  const { openStartupFiles } = await import('../src/drop');
  openStartupFiles({ path: '/m/a.mp4', paths: ['/m/a.mp4', '/m/b.mkv'], missing: ['/m/gone.mp4'] });
  expect(ui.get().tab).toBe('convert');
  expect(convert.get().files).toEqual(['/m/a.mp4', '/m/b.mkv']);
  expect(ui.get().notice).toMatchObject({
    text: 'gone.mp4 - Tarv cannot open this file: it was not found.',
    error: true,
  });
  ui.update({ tab: 'downloads' });
  openStartupFiles({ path: '/m/c.mp4', paths: ['/m/c.mp4'], missing: [] });
  expect(ui.get().tab).toBe('mediainfo');
  expect(media.get().path).toBe('/m/c.mp4');
});
