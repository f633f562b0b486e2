// The sound panel's analyses: level digits, the spectrum frame at a position, the codec line, and the panel
// asking the application for the waveform and spectrum of a file (and only the waveform of a link).
import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, render, waitFor } from '@testing-library/preact';
import { AudioAnalysis, codecLine, levelOf, spectrumFrame } from '../src/views/AudioAnalysis';
import { installFakeApi } from './fixtures/fakeApi';

let calls: { method: string; args: any[] }[] = [];
let answers: Record<string, (...a: any[]) => unknown> = {};

beforeEach(() => {
  calls = [];
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
});
afterEach(() => cleanup());

test('levels, frames and the codec line', () => {
  expect(levelOf('0')).toBe(0);
  expect(levelOf('z')).toBe(35);
  expect(levelOf('m')).toBe(22);
  expect(levelOf('?')).toBe(0);
  const levels = 'pujg700' + '0123456';
  expect(spectrumFrame(levels, 7, 20, 0)).toEqual([25, 30, 19, 16, 7, 0, 0]);
  expect(spectrumFrame(levels, 7, 20, 0.06)).toEqual([0, 1, 2, 3, 4, 5, 6]);
  expect(spectrumFrame(levels, 7, 20, 0.1)).toEqual([0, 0, 0, 0, 0, 0, 0]);
  expect(spectrumFrame(levels, 7, 20, NaN)).toEqual([0, 0, 0, 0, 0, 0, 0]);
  expect(codecLine('aac', 128000)).toContain('aac · ');
  expect(codecLine(null, 0)).toBe('');
});

test('a file gets its waveform, cover and spectrum; a link only its waveform', async () => {
  answers.audio_waveform = () => ({
    ok: true,
    peaks: [0.5, 1, 0.25],
    bitrate: 128000,
    cover: 'data:image/jpeg;base64,AAAA',
  });
  answers.audio_spectrum = () => ({ ok: true, fps: 20, bands: 7, levels: 'pujg700' });
  const v = render(<AudioAnalysis source="/m/song.mp3" position={0} duration={3} codec="mp3" />);
  await waitFor(() => expect(v.container.querySelectorAll('.pv-band').length).toBe(7));
  expect(calls.map((c) => c.method).sort()).toEqual(['audio_spectrum', 'audio_waveform']);
  expect(calls.find((c) => c.method === 'audio_waveform')!.args[0]).toEqual({ source: '/m/song.mp3', video_index: 1 });
  expect(v.container.querySelector('#pv-waveform')!.getAttribute('data-peaks')).toBe('3');
  expect(v.container.querySelector('#pv-cover')!.getAttribute('src')).toBe('data:image/jpeg;base64,AAAA');
  expect(v.container.querySelector('#pv-codec-line')!.textContent).toContain('mp3');
  cleanup();
  calls = [];
  answers.audio_waveform = () => ({ ok: false, error: 'Audio not fully loaded' });
  const w = render(<AudioAnalysis source="https://example.test/a.m4a" position={0} duration={3} />);
  await waitFor(() =>
    expect(w.container.querySelector('#pv-waveform-error')?.textContent).toBe('Audio not fully loaded'),
  );
  expect(calls.map((c) => c.method)).toEqual(['audio_waveform']);
});
