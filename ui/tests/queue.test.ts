// The queue with a recording bridge: one job at a time, the next one after onComplete, end states.
import { beforeEach, describe, expect, test } from 'vitest';
import { installBridge } from '../src/bridge';
import { holdQueue, jobs, retry, removeJob, type Job } from '../src/state/jobs';
import { jobLog } from '../src/state/log';
import { queueLinks } from '../src/state/downloads';
import { settings } from '../src/state/settings';
import { history } from '../src/state/history';
import { installFakeApi } from './fixtures/fakeApi';

let calls: { method: string; args: unknown[] }[] = [];
const answers: Record<string, (...a: unknown[]) => unknown> = {};

function fakeBridge() {
  calls = [];
  installFakeApi(
    () => calls,
    () => answers,
  );
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const cb = () => window.reactCallbacks!;
const starts = () => calls.filter((c) => c.method === 'start_download').map((c) => String(c.args[0]));
const statuses = () => jobs.get().jobs.map((j: Job) => j.status);

beforeEach(() => {
  fakeBridge();
  for (const k of Object.keys(answers)) delete answers[k];
  answers.get_history = () => ({ ok: true, items: [] });
  answers.get_last_run_commands = () => ({ ok: true, commands: ['yt-dlp x'] });
  jobs.set({ jobs: [], currentId: null });
  holdQueue(false);
  jobLog.clear();
  settings.set({
    saved: { defaultOutput: '/out' },
    draft: { defaultOutput: '/out' },
    loaded: true,
    saving: false,
    error: '',
  });
  history.set({ items: [], loaded: false, error: '' });
  installBridge();
});

describe('queue', () => {
  test('three links run one after another', async () => {
    expect(queueLinks(['http://h.test/1', 'http://h.test/2', 'h.test/3'])).toBe('');
    await flush();
    expect(starts()).toHaveLength(1);
    expect(starts()[0]).toContain('"http://h.test/1"');
    expect(statuses()).toEqual(['starting', 'waiting', 'waiting']);
    cb().onProgress(50, '1MiB/s', '00:01');
    expect(statuses()[0]).toBe('running');
    cb().onComplete(true, '', false, null, null);
    await flush();
    expect(starts()).toHaveLength(2);
    expect(starts()[1]).toContain('"http://h.test/2"');
    cb().onComplete(true, '', false, null, null);
    await flush();
    expect(starts()[2]).toContain('"https://h.test/3"');
    cb().onComplete(true, '', false, null, null);
    await flush();
    expect(statuses()).toEqual(['done', 'done', 'done']);
    expect(jobs.get().jobs.every((j) => j.percent === 100)).toBe(true);
    // Each ended job went into the history.
    expect(calls.filter((c) => c.method === 'add_to_history')).toHaveLength(3);
  });

  test('a failed job shows failed with a human message, never a full bar', async () => {
    queueLinks(['http://h.test/missing']);
    await flush();
    cb().onProgress(100, '', '');
    cb().onLog('ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found');
    cb().onComplete(false, 'Download failed', false, null, null);
    await flush();
    const j = jobs.get().jobs[0];
    expect(j.status).toBe('failed');
    expect(j.message).toBe('Nothing was found at this link (HTTP 404).');
    expect(j.details).toContain('HTTP Error 404');
    const item = calls.find((c) => c.method === 'add_to_history')!.args[0] as Record<string, unknown>;
    expect(item.status).toBe('failed');
  });

  test('a cancelled job, a refused start, pause and output', async () => {
    let refusals = 1;
    answers.start_download = () => (refusals-- > 0 ? { ok: false, error: 'Command refused' } : { ok: true });
    queueLinks(['http://h.test/a', 'http://h.test/b']);
    await flush();
    await flush();
    // The refusal had no onComplete: the job ended and the next one started.
    expect(statuses()[0]).toBe('failed');
    expect(jobs.get().jobs[0].details).toBe('Command refused');
    expect(starts()).toHaveLength(2);
    window.tarvDownloadPaused!(true);
    cb().onProgress(10, '', ''); // a line read before the pause
    expect(statuses()[1]).toBe('paused');
    window.tarvDownloadPaused!(false);
    expect(statuses()[1]).toBe('running');
    // A file the tool found in place is the back end's to judge: a log line never makes it the job's output.
    cb().onLog('[download] /out/b.mp4 has already been downloaded');
    cb().onComplete(false, '', true, null, null);
    await flush();
    expect(statuses()[1]).toBe('cancelled');
    expect(jobs.get().jobs[1].outputs).toEqual([]);
  });

  test('a job is titled after what it produced, never after a temporary source; a pause shows no speed', async () => {
    queueLinks(['http://h.test/song']);
    await flush();
    cb().onProgress(20, '2MiB/s', '00:04');
    window.tarvDownloadPaused!(true);
    expect(jobs.get().jobs[0]).toMatchObject({ status: 'paused', speed: '', eta: '' });
    cb().onProgress(25, '2MiB/s', '00:03'); // read before the pause
    expect(jobs.get().jobs[0]).toMatchObject({ status: 'paused', percent: 25, speed: '', eta: '' });
    window.tarvDownloadPaused!(false);
    cb().onOutputDetected('/out/__temp_media_k1.mp4');
    cb().onLog('[download] /out/__temp_media_k1.mp4 has already been downloaded');
    cb().onOutputDetected('/out/Song.mp3');
    cb().onComplete(true, '', false, null, null);
    await flush();
    await flush();
    expect(jobs.get().jobs[0]).toMatchObject({ title: 'Song.mp3', outputs: ['/out/Song.mp3'] });
    const item = calls.find((c) => c.method === 'add_to_history')!.args[0] as Record<string, unknown>;
    expect(item).toMatchObject({ title: 'Song.mp3', path: '/out/Song.mp3' });
  });

  test('a conversion takes the name of the file really written', async () => {
    const { enqueue } = await import('../src/state/jobs');
    enqueue({
      kind: 'convert',
      source: '/p/pic1.jpg',
      title: 'pic1.jpg',
      choice: 'JPEG',
      command: '|IMAGE_LOCAL_PIPELINE|input=/p/pic1.jpg',
    });
    await flush();
    cb().onOutputDetected('/p/pic1 (1).jpg');
    expect(jobs.get().jobs[0].title).toBe('pic1 (1).jpg');
  });

  test('lines of no job stay out of the job log', async () => {
    cb().onLog('[GPU] h264_nvenc: unavailable (no device)');
    cb().onAppUpdate({ status: 'checking' });
    cb().onVideoInfoResult('b', '0', { title: 'X' });
    expect(jobLog.all()).toEqual([]);
    queueLinks(['http://h.test/1']);
    await flush();
    cb().onLog('[GPU] h264_nvenc: available');
    expect(jobLog.all().some((l) => l.startsWith('[GPU]'))).toBe(true);
  });

  test('waiting jobs can be removed, ended ones retried', async () => {
    queueLinks(['http://h.test/1', 'http://h.test/2']);
    await flush();
    const [first, second] = jobs.get().jobs;
    removeJob(first.id); // running: stays
    removeJob(second.id);
    expect(jobs.get().jobs.map((j) => j.id)).toEqual([first.id]);
    cb().onComplete(false, 'x', false, null, null);
    await flush();
    expect(statuses()).toEqual(['failed']);
    retry(first.id);
    await flush();
    expect(starts()).toHaveLength(2);
    expect(starts()[1]).toBe(starts()[0]);
    // The same card runs again in place: no copy, no failed card left behind.
    expect(jobs.get().jobs.map((j) => [j.id, j.status, j.message])).toEqual([[first.id, 'starting', '']]);
    expect(jobs.get().currentId).toBe(first.id);
  });

  test('progress from a job started elsewhere is still shown', () => {
    cb().onProgress(42.5, '1.2MiB/s', '00:10');
    const j = jobs.get().jobs[0];
    expect(j.kind).toBe('outside');
    expect(j.percent).toBe(42.5);
  });

  test('a callback another view listens to', async () => {
    const { onCallback } = await import('../src/bridge');
    const got: unknown[] = [];
    onCallback('onGifProgress', (...a) => got.push(a));
    cb().onGifProgress(1, 2);
    expect(got).toEqual([[1, 2]]);
  });

  test('Stop and quit: the running job ends with its history entry, the waiting ones never start', async () => {
    const { confirmQuit } = await import('../src/quit');
    const { ui } = await import('../src/state/ui');
    answers.cancel_download = () => {
      setTimeout(() => cb().onComplete(false, '', true, null, null), 0);
      return { ok: true, action: 'cancelled' };
    };
    answers.window_close = () => ({ ok: true });
    queueLinks(['http://h.test/1', 'http://h.test/2', 'http://h.test/3', 'http://h.test/4']);
    await flush();
    cb().onProgress(10, '', '');
    const quitting = confirmQuit();
    await flush();
    // A second close while the question is up asks nothing more.
    void confirmQuit();
    expect(ui.get().confirm?.yes).toBe('Stop and quit');
    // The question names what a quit stops.
    expect(ui.get().confirm?.text).toContain('1 running, 3 waiting');
    ui.get().confirm!.resolve(true);
    await quitting;
    expect(statuses()).toEqual(['cancelled', 'waiting', 'waiting', 'waiting']);
    expect(starts()).toHaveLength(1);
    // The waiting links are kept in History as not started, then the cancelled job; all before the close.
    const kept = calls.filter((c) => c.method === 'add_to_history').map((c) => c.args[0] as Record<string, unknown>);
    expect(kept.map((k) => [k.url, k.status])).toEqual([
      ['http://h.test/2', 'not_started'],
      ['http://h.test/3', 'not_started'],
      ['http://h.test/4', 'not_started'],
      ['http://h.test/1', 'cancelled'],
    ]);
    expect(calls[calls.length - 1]?.method).toBe('window_close');
  });

  test('Keep running leaves the queue as it was, and the next close asks again', async () => {
    const { confirmQuit } = await import('../src/quit');
    const { ui } = await import('../src/state/ui');
    queueLinks(['http://h.test/1', 'http://h.test/2']);
    await flush();
    const first = confirmQuit();
    await flush();
    ui.get().confirm!.resolve(false);
    await first;
    expect(calls.some((c) => c.method === 'cancel_download' || c.method === 'window_close')).toBe(false);
    const second = confirmQuit();
    await flush();
    expect(ui.get().confirm?.text).toBe('Stop the running job and quit? 1 running, 1 waiting');
    ui.get().confirm!.resolve(false);
    await second;
    cb().onComplete(true, '', false, null, null);
    await flush();
    expect(starts()).toHaveLength(2);
  });
});
