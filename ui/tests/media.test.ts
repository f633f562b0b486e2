// The Media info viewer's server calls, file cards, the GIF panel's job and tool output, history specs and
// the contact sheet's layout, with a recording bridge.
import { beforeEach, expect, test } from 'vitest';
import { installBridge } from '../src/bridge';
import { cellRect, fitText, headerRows, sheetFileName, stampRect } from '../src/lib/contactsheet';
import { isImageLink, kindOfExt } from '../src/lib/mediakind';
import {
  fileCards,
  languageArgs,
  loadSelectionSubtitles,
  needsProbe,
  selectionSubtitles,
  subtitleArgs,
  syncCards,
} from '../src/state/filecards';
import { gif, startGif, toolLog } from '../src/state/gif';
import { jobs } from '../src/state/jobs';
import { jobLog } from '../src/state/log';
import { settings } from '../src/state/settings';
import { closeViewer, showInViewer, viewer } from '../src/state/viewer';
import { mediaFolder, openFolder } from '../src/state/mediafolder';
import { installFakeApi } from './fixtures/fakeApi';

let calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

beforeEach(async () => {
  calls = [];
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  installBridge();
  await closeViewer();
  calls = [];
  jobs.set({ jobs: [], currentId: null });
  jobLog.clear();
  settings.set({ saved: { defaultOutput: '/out' }, draft: {}, loaded: true, saving: false, error: '' });
});

const flush = () => new Promise((r) => setTimeout(r, 0));
const names = () => calls.map((c) => c.method);

test('a picture is shown through the image server and released when another file opens', async () => {
  answers.image_preview_url = () => ({ ok: true, url: 'http://127.0.0.1:5/i/tok/a.png', converted: true });
  answers.start_video_server = (p) => ({ ok: true, url: `http://127.0.0.1:6/video?k=t&t=${String(p).length}` });
  await showInViewer('/m/big.TIFF');
  expect(viewer.get()).toMatchObject({
    kind: 'image',
    url: 'http://127.0.0.1:5/i/tok/a.png',
    converted: true,
    busy: false,
  });
  await showInViewer('/m/clip.mp4');
  expect(viewer.get()).toMatchObject({ kind: 'video', converted: false });
  await showInViewer('/m/song.flac');
  expect(viewer.get().kind).toBe('audio');
  await closeViewer();
  // Released before the player starts; no stop between two players (a start replaces the file); stop at the end.
  expect(names()).toEqual([
    'image_preview_url',
    'release_image_previews',
    'start_video_server',
    'start_video_server',
    'stop_video_server',
  ]);
  expect(viewer.get().kind).toBeNull();
});

test('an answer for a file no longer shown is dropped, a refusal is shown', async () => {
  let release!: () => void;
  answers.image_preview_url = () =>
    new Promise((r) => (release = () => r({ ok: true, url: 'http://127.0.0.1:5/old', converted: false })));
  const first = showInViewer('/m/a.jpg');
  await flush();
  const second = showInViewer('/m/notes.txt');
  release();
  await Promise.all([first, second]);
  expect(viewer.get()).toMatchObject({ kind: null, url: '' });
  expect(names()).toEqual(['image_preview_url', 'release_image_previews']);
  answers.start_video_server = () => ({ ok: false, error: 'File not found', url: '' });
  await showInViewer('/m/gone.mkv');
  expect(viewer.get()).toMatchObject({ kind: 'video', url: '', error: 'File not found' });
  await closeViewer();
  expect(names()).not.toContain('stop_video_server');
});

test('extension kinds and picture links', () => {
  expect(['/a/b.MKV', '/a/b.mp3', '/a/b.cr2', '/a/b.srt', '/a/b', '/a/.png'].map(kindOfExt)).toEqual([
    'video',
    'audio',
    'image',
    'subtitle',
    null,
    null,
  ]);
  expect(isImageLink('https://example.org/p/cat.JPG?x=1')).toBe(true);
  expect(isImageLink('https://example.org/watch?v=1')).toBe(false);
  expect(isImageLink('file:///etc/a.png')).toBe(false);
});

test('file cards: probed kinds, cards read one by one, subtitle options', async () => {
  answers.probe_input_kinds = (paths) => ({
    ok: true,
    kinds: Object.fromEntries((paths as string[]).map((p) => [p, p.endsWith('.gif') ? 'animation' : 'unsupported'])),
  });
  answers.get_local_file_info = (p) => ({
    ok: true,
    title: 'x',
    thumbnail: 'data:image/jpeg;base64,AA==',
    duration: 12.5,
    specs: ['H.264', '1080p'],
    subtitles: [{ code: '1', name: 'English (SRT)', language: 'eng' }],
    width: 1920,
    height: 1080,
    fps: 23.98,
    vcodec: 'h264',
    acodec: 'aac',
    path: p,
  });
  expect([needsProbe('/a.gif'), needsProbe('/a.bin'), needsProbe('/a.mp4'), needsProbe('/a.jpg')]).toEqual([
    true,
    true,
    false,
    false,
  ]);
  syncCards(['/v/a.mp4', '/v/b.gif', '/v/c.bin']);
  await new Promise((r) => setTimeout(r, 20));
  const cards = fileCards.get().cards;
  expect(cards['/v/a.mp4'].info?.specs).toEqual(['H.264', '1080p']);
  expect(cards['/v/b.gif'].kind).toBe('animation');
  expect(cards['/v/c.bin']).toMatchObject({ kind: 'unsupported', info: null });
  expect(calls.filter((c) => c.method === 'probe_input_kinds')[0].args[0]).toEqual(['/v/b.gif', '/v/c.bin']);
  expect(calls.filter((c) => c.method === 'get_local_file_info').map((c) => c.args[0])).toEqual([
    '/v/a.mp4',
    '/v/b.gif',
  ]);
  syncCards(['/v/a.mp4']);
  expect(Object.keys(fileCards.get().cards)).toEqual(['/v/a.mp4']);
  expect(subtitleArgs('mkv', '1', false)).toEqual(['-map', '0:v:0?', '-map', '0:a?', '-map', '0:s:1', '-c:s', 'copy']);
  expect(subtitleArgs('mp4', '0', true)).toEqual(['-map', '0:s:0', '-c:s', 'mov_text']);
  expect(subtitleArgs('mp3', '0', true)).toEqual([]);
  expect(subtitleArgs('mkv', '1 -i x', true)).toEqual([]);
});

test('subtitle tracks of a file, picture ones included, and the languages of a selection', async () => {
  answers.get_local_file_info = (p) => ({ ok: true, thumbnail: '', duration: 3, specs: [], subtitles: [], path: p });
  answers.list_subtitle_tracks = () => ({
    ok: true,
    tracks: [
      { index: 0, label: 'English', language: 'eng', codec: 'subrip', text: true, default: true, forced: false },
      {
        index: 1,
        label: 'French',
        language: 'fre',
        codec: 'hdmv_pgs_subtitle',
        text: false,
        default: false,
        forced: false,
      },
    ],
  });
  answers.list_selection_subtitle_languages = () => ['eng', 'fre'];
  syncCards(['/v/a.mkv']);
  await new Promise((r) => setTimeout(r, 20));
  expect(fileCards.get().cards['/v/a.mkv'].tracks?.map((t) => [t.index, t.text])).toEqual([
    [0, true],
    [1, false],
  ]);
  expect(calls.filter((c) => c.method === 'list_subtitle_tracks').map((c) => c.args[0])).toEqual(['/v/a.mkv']);
  // One file is no selection; two are asked once, joined as the back end reads a selection.
  await loadSelectionSubtitles(['/v/a.mkv']);
  expect(names()).not.toContain('list_selection_subtitle_languages');
  await loadSelectionSubtitles(['/v/a.mkv', '/v/b.mkv']);
  await loadSelectionSubtitles(['/v/a.mkv', '/v/b.mkv']);
  expect(calls.filter((c) => c.method === 'list_selection_subtitle_languages').map((c) => c.args[0])).toEqual([
    '/v/a.mkv|MULTI|/v/b.mkv',
  ]);
  expect(selectionSubtitles.get().languages).toEqual(['eng', 'fre']);
  expect(languageArgs('mkv', 'fre', false)).toEqual([
    '-map',
    '0:v:0?',
    '-map',
    '0:a?',
    '-map',
    '0:s:m:language:fre?',
    '-c:s',
    'copy',
  ]);
  expect(languageArgs('webm', 'eng', true)).toEqual(['-map', '0:s:m:language:eng?', '-c:s', 'webvtt']);
  expect(languageArgs('mp3', 'eng', true)).toEqual([]);
  expect(languageArgs('mkv', 'fre -i x', true)).toEqual([]);
});

test('the GIF panel queues its job, shows tool lines and records the GIF in history with its specs', async () => {
  answers.get_output_specs = () => ({
    ok: true,
    specs: ['GIF', '427x240', '1.2 MB'],
    container: 'gif',
    duration: 2,
    size: 1,
    filename: 'c.gif',
    resolvedPath: '/v/c.gif',
    detail: { general: {}, video: null, audio: null },
  });
  gif.update({ source: 'file', input: '/v/c.mp4', folder: '', name: '', error: '' });
  expect(startGif()).toBe('');
  expect(String(calls.find((c) => c.method === 'start_download')!.args[0])).toMatch(
    /^\|GIF_LOCAL_PIPELINE\|input=\/v\/c\.mp4\|output=\/v\/c\.gif\|/,
  );
  window.tarvAppendLog!('frame=   10 fps=0.0 q=-0.0 size=       0kB time=00:00:01.00');
  expect(toolLog.all()).toEqual(['frame=   10 fps=0.0 q=-0.0 size=       0kB time=00:00:01.00']);
  window.reactCallbacks!.onOutputDetected('/v/c.gif');
  window.reactCallbacks!.onComplete(true, '', false, null, null);
  await new Promise((r) => setTimeout(r, 20));
  const item = calls.find((c) => c.method === 'add_to_history')!.args[0] as Record<string, unknown>;
  expect(item).toMatchObject({
    type: 'convert',
    path: '/v/c.gif',
    status: 'success',
    outputSpecs: ['GIF', '427x240', '1.2 MB'],
  });
  // A refused field: no job at all.
  calls = [];
  gif.update({ options: { ...gif.get().options, dither: 'sierra3' } });
  expect(startGif()).toBe('Unknown ditherer');
  expect(names()).not.toContain('start_download');
});

test('the folder list', async () => {
  answers.list_media_files = () => ({
    ok: true,
    files: [{ name: 'a.mp4', path: '/f/a.mp4', ext: '.mp4', type: 'video', size: 10, mtime: 1 }, null],
  });
  await openFolder('/f');
  expect(mediaFolder.get()).toMatchObject({ folder: '/f', busy: false, error: '' });
  expect(mediaFolder.get().files.map((f) => f.name)).toEqual(['a.mp4']);
  answers.list_media_files = () => ({ ok: false, error: 'Folder not found', files: [] });
  await openFolder('/nope');
  expect(mediaFolder.get()).toMatchObject({ files: [], error: 'Folder not found' });
});

test('contact sheet layout', () => {
  const p = { cols: 5, thumbWidth: 384, thumbHeight: 216, headerHeight: 216 };
  expect(cellRect(p, 0)).toEqual({ x: 0, y: 216, w: 384, h: 216 });
  expect(cellRect(p, 19)).toEqual({ x: 1536, y: 864, w: 384, h: 216 });
  expect(cellRect(p, 19).y + 216).toBe(1080);
  expect(
    headerRows({ general: 'MKV · 1:00', video: 'H.264', audio: null, subtitles: 'English' }).map((r) => r.tag),
  ).toEqual(['GENERAL', 'VIDEO', 'SUBTITLES']);
  const measure = (t: string) => [...t].length * 10;
  expect(fitText('short', 100, measure)).toBe('short');
  expect(fitText('a much longer name', 100, measure)).toBe('a much lo…');
  expect(measure(fitText('日本語のとても長い名前のファイル', 80, measure))).toBeLessThanOrEqual(80);
  const box = stampRect({ x: 0, y: 216, w: 384, h: 216 }, 50, 24);
  expect(box.x + box.w).toBeLessThanOrEqual(384);
  expect(box.y + box.h).toBeLessThanOrEqual(432);
  expect(sheetFileName('/v/My film.final.mkv')).toBe('My film.final_contact_sheet.jpg');
});
