// The media report, from recorded get_media_details answers of real files made by ffmpeg and exiftool.
import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { reportError, reportSections, reportText, rotationWords, type ReportSection } from '../src/lib/report';

const load = (name: string) =>
  JSON.parse(readFileSync(`${process.cwd()}/tests/fixtures/reports/${name}.json`, 'utf8')) as Record<string, unknown>;

function rows(s: ReportSection): Record<string, string> {
  const out: Record<string, string> = {};
  for (const t of s.tables) for (const r of t.rows) out[r.label] ??= r.value;
  return out;
}

describe('media report', () => {
  test('a video: general with size, duration, bit rate and tags; the video and audio tracks', () => {
    const sections = reportSections(load('clip.mp4'));
    expect(sections.map((s) => s.title)).toEqual(['General', 'Video', 'Audio']);
    const g = rows(sections[0]);
    expect(g.Size).toMatch(/KiB \([\d,]+ bytes\)$/);
    expect(g.Duration).toBe('0:02');
    expect(g['Overall bit rate']).toMatch(/kb\/s|Mb\/s/);
    expect(g.Title).toBe('Clip <b>one</b>');
    expect(sections[0].tables.map((t) => t.title)).toContain('Tags');
    const v = rows(sections[1]);
    expect(v.Codec).toBe('H.264');
    expect(v.Resolution).toBe('640 × 360 pixels');
    expect(v['Frame rate']).toBe('25 fps');
    const a = rows(sections[2]);
    expect(a.Codec).toBe('AAC');
    expect(a['Sample rate']).toBe('44.1 kHz');
    expect(a.Channels).toBe('1 (mono)');
  });

  test('two audio tracks each keep their rows and their language', () => {
    const sections = reportSections(load('two.mkv'));
    expect(sections.map((s) => s.title)).toEqual(['General', 'Video', 'Audio #1', 'Audio #2']);
    expect(rows(sections[2]).Language).toBe('English');
    expect(rows(sections[3]).Language).toBe('French');
    // The track's "label" field ("AAC LC") is a name, not a row list.
    expect(sections[2].tables[0].rows.length).toBeGreaterThan(4);
  });

  test('a JPEG: compression with its quality estimate, camera, exposure and GPS', () => {
    const sections = reportSections(load('pic.jpg'));
    const image = sections.find((s) => s.title === 'Image')!;
    const r = rows(image);
    expect(r.Compression).toContain('quality ~');
    expect(r.Camera).toBe('Canon EOS 5D');
    expect(r['GPS location']).toContain('48.85840');
    expect(r.Exposure).toContain('ISO 200');
    expect(image.tables.map((t) => t.title)).toContain('Camera');
  });

  test('chapters are one table of start, end and title', () => {
    const sections = reportSections(load('chapters.mkv'));
    const ch = sections.find((s) => s.key === 'chapters')!;
    expect(ch.chapters).toEqual([
      { start: '0:00', end: '0:01', title: 'Intro' },
      { start: '0:01', end: '0:02', title: 'Main part' },
    ]);
  });

  test('copy report: sections as headings, one "Label: value" a line', () => {
    const text = reportText(reportSections(load('two.mkv')));
    expect(text.startsWith('General\n')).toBe(true);
    expect(text).toContain('\nAudio #2\n');
    expect(text).toContain('\nLanguage: French\n');
    expect(text.split('\n').filter((l) => l && !l.includes(': ') && !l.endsWith(':')).length).toBe(4);
  });

  test('a file that is not media says so', () => {
    const r = load('notes.txt');
    expect(r.ok).toBe(false);
    expect(reportError('/media/fixtures/notes.txt', String(r.error))).toBe(
      'This file is not a media file Tarv can read.',
    );
    expect(reportError('/a/broken.mp4', 'File is corrupt or incomplete')).toBe('File is corrupt or incomplete');
  });

  test('unknown sections and fields are still shown', () => {
    const s = reportSections({ ok: true, general: { fileName: 'a', newField: 3 }, extra: { someThing: 'x' } });
    expect(rows(s[0])['New field']).toBe('3');
    expect(s[1].title).toBe('Extra');
  });
});

// One direction, said in words, everywhere: the track's rotation field reads as its "Rotation" row does.
describe('rotation words', () => {
  test.each([
    [90, '90° counter-clockwise'],
    [180, '180°'],
    [270, '90° clockwise'],
    [-90, '90° clockwise'],
    [0, ''],
    [null, ''],
  ])('%s', (degrees, words) => expect(rotationWords(degrees)).toBe(words));
  test('a turned video shows the same words in its fields and its rows', () => {
    const sections = reportSections({
      ok: true,
      general: { fileName: 'a.mov' },
      video: [{ codec: 'H.264', rotation: 270, raw: [{ label: 'Rotation', value: '90° clockwise' }] }],
    });
    const video = sections.find((s) => s.title === 'Video')!;
    const values = video.tables.flatMap((t) => t.rows.filter((r) => r.label === 'Rotation').map((r) => r.value));
    expect(values).toEqual(['90° clockwise', '90° clockwise']);
  });
});
