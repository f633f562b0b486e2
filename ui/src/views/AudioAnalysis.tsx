// The sound panel's analyses: the waveform (peaks from the application, drawn on a canvas with the played part
// shaded), the live spectrum (seven bands, one frame per 50 ms, following the position), the cover picture and a
// codec and bitrate line. The waveform and cover come from audio_waveform (a file, a file of a selection, or the
// link open in the player); the spectrum from audio_spectrum, for local files only.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { formatBitrate } from '../lib/format';

const DIGITS = '0123456789abcdefghijklmnopqrstuvwxyz';

/** The level (0 to 35) of one spectrum character; 0 for anything else. */
export function levelOf(c: string | undefined): number {
  const i = c ? DIGITS.indexOf(c) : -1;
  return i < 0 ? 0 : i;
}

/** The band levels of the frame at `position` seconds (all 0 past the end or before data). */
export function spectrumFrame(levels: string, bands: number, fps: number, position: number): number[] {
  const out = Array.from({ length: bands > 0 ? bands : 0 }, () => 0);
  if (!(bands > 0) || !(fps > 0) || !(position >= 0)) return out;
  const frame = Math.floor(position * fps);
  const start = frame * bands;
  if (start + bands > levels.length) return out;
  for (let b = 0; b < bands; b++) out[b] = levelOf(levels[start + b]);
  return out;
}

/** "aac · 128 kb/s", either part left out when unknown. */
export function codecLine(codec: string | null | undefined, bitrate: number | null | undefined): string {
  const parts: string[] = [];
  if (codec) parts.push(codec);
  if (typeof bitrate === 'number' && bitrate > 0) parts.push(formatBitrate(bitrate));
  return parts.join(' · ');
}

function isLink(source: string): boolean {
  return /^(https?|ytdl):\/\//i.test(source.trim());
}

function drawWave(canvas: HTMLCanvasElement, peaks: number[], played: number): void {
  const ctx = canvas.getContext?.('2d');
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  const n = peaks.length;
  if (!n) return;
  for (let i = 0; i < n; i++) {
    const x = Math.floor((i * w) / n);
    const bw = Math.max(1, Math.floor(((i + 1) * w) / n) - x);
    const bh = Math.max(1, Math.round(peaks[i] * (h - 2)));
    ctx.fillStyle = i / n < played ? '#5aa0ff' : '#6b6f76';
    ctx.fillRect(x, Math.round((h - bh) / 2), bw, bh);
  }
}

export function AudioAnalysis(props: {
  source: string;
  videoIndex?: number;
  position: number;
  duration: number;
  codec?: string | null;
}) {
  const { source, videoIndex = 1 } = props;
  const [peaks, setPeaks] = useState<number[]>([]);
  const [cover, setCover] = useState<string | null>(null);
  const [bitrate, setBitrate] = useState<number | null>(null);
  const [spectrum, setSpectrum] = useState<{ levels: string; bands: number; fps: number } | null>(null);
  const [error, setError] = useState('');
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    let alive = true;
    setPeaks([]);
    setCover(null);
    setBitrate(null);
    setSpectrum(null);
    setError('');
    if (!source) return undefined;
    void api.audio_waveform({ source, video_index: videoIndex }).then((r) => {
      if (!alive) return;
      if (r.ok) {
        setPeaks(Array.isArray(r.peaks) ? r.peaks : []);
        setCover(typeof r.cover === 'string' && r.cover.startsWith('data:image/jpeg;base64,') ? r.cover : null);
        setBitrate(typeof r.bitrate === 'number' ? r.bitrate : null);
      } else {
        setError(String(r.error ?? ''));
      }
    });
    if (!isLink(source) && !source.includes('|MULTI|')) {
      void api.audio_spectrum(source).then((r) => {
        if (alive && r.ok) setSpectrum({ levels: String(r.levels ?? ''), bands: Number(r.bands), fps: Number(r.fps) });
      });
    }
    return () => {
      alive = false;
    };
  }, [source, videoIndex]);

  const played = props.duration > 0 ? Math.min(1, Math.max(0, props.position / props.duration)) : 0;
  useEffect(() => {
    if (canvas.current) drawWave(canvas.current, peaks, played);
  }, [peaks, played]);

  const bars = spectrum ? spectrumFrame(spectrum.levels, spectrum.bands, spectrum.fps, props.position) : [];
  const line = codecLine(props.codec, bitrate);
  return (
    <div id="pv-analysis" class="pv-analysis">
      {cover && <img id="pv-cover" class="pv-cover-art" src={cover} alt="Cover" width={160} height={160} />}
      {line && (
        <div id="pv-codec-line" class="muted small">
          {line}
        </div>
      )}
      <canvas id="pv-waveform" ref={canvas} width={800} height={80} data-peaks={peaks.length} />
      {error && (
        <p id="pv-waveform-error" class="muted small">
          {error}
        </p>
      )}
      {spectrum && (
        <div id="pv-spectrum" class="pv-spectrum">
          {bars.map((v, i) => (
            <span key={i} class="pv-band" data-level={v} style={{ height: `${Math.round((v / 35) * 100)}%` }} />
          ))}
        </div>
      )}
    </div>
  );
}
