// GIF: a local video (chosen or typed) or a link becomes an animated GIF with the options of the panel. The
// job runs in the queue like any other (progress, pause, resume, cancel, history); the tools' own output is
// shown in a collapsible box below.
import { useOutputFolderCheck } from '../state/outputFolder';
import { OutputFolderNote } from './OutputFolderNote';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { FilePicker } from '../components/FilePicker';
import { STATUS_TEXT } from '../components/JobCard';
import { ProgressBar, percentText } from '../components/ProgressBar';
import { fileName, stemOf } from '../lib/command';
import {
  GIF_DIRECTIONS,
  GIF_DITHERS,
  GIF_FPS,
  GIF_HEIGHTS,
  GIF_OPTIMIZE,
  GIF_SCALERS,
  type GifOptions,
} from '../lib/gif';
import { PresetBar } from '../components/PresetBar';
import { gif, gifPresets, gifResultText, setGifOptions, startGif, toolLog } from '../state/gif';
import { cancel, isEnded, jobs, pause, resume, type Job } from '../state/jobs';
import { openOutput } from '../state/outputs';
import { useStore } from '../state/store';
import './media.css';
import { notify } from '../state/ui';

const DITHER_NAMES: Record<string, string> = {
  sierra2_4a: 'Sierra-2-4A',
  floyd_steinberg: 'Floyd-Steinberg',
  sierra2: 'Sierra-2',
  bayer: 'Bayer (ordered)',
  heckbert: 'Heckbert',
  none: 'None',
};
const DIRECTION_NAMES: Record<string, string> = { forward: 'Forward', reverse: 'Reverse', boomerang: 'Boomerang' };

function numberOf(e: Event): number {
  const v = (e.target as HTMLInputElement).value;
  return v.trim() === '' ? NaN : Number(v);
}

function ToolOutput() {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    toolLog.attach(ref.current);
    return () => toolLog.attach(null);
  }, []);
  return (
    <details id="gif-tool-output">
      <summary>Tool output</summary>
      <pre class="log" ref={ref} />
    </details>
  );
}

function GifJob() {
  const jobId = useStore(gif, (s) => s.jobId);
  const limitMb = useStore(gif, (s) => s.jobLimitMb);
  const { jobs: list, currentId } = useStore(jobs);
  const job = list.find((j) => j.id === jobId) ?? null;
  if (!job) return null;
  const current = job.id === currentId;
  const running = current && !isEnded(job) && job.status !== 'waiting';
  const output = isEnded(job) && job.outputs.length ? job.outputs[job.outputs.length - 1] : '';
  const open = async (reveal: boolean) => {
    if (output) await openOutput(output, reveal);
  };
  return <GifJobCard job={job} output={output} running={running} open={open} limitMb={limitMb} />;
}

/** What the GIF really is once made (its size, read from the file), not the settings asked for. */
function useMade(output: string, done: boolean): { specs: string[]; size: number } | null {
  const [made, setMade] = useState<{ path: string; specs: string[]; size: number } | null>(null);
  useEffect(() => {
    if (!output || !done) return;
    let live = true;
    void api.get_output_specs(output, null).then((r) => {
      if (!live || api.isFailure(r) || !r) return;
      const specs = Array.isArray(r.specs) ? r.specs.filter((x): x is string => typeof x === 'string') : [];
      setMade({ path: output, specs, size: typeof r.size === 'number' ? r.size : 0 });
    });
    return () => {
      live = false;
    };
  }, [output, done]);
  return made && made.path === output ? made : null;
}

function GifJobCard(props: {
  job: Job;
  output: string;
  running: boolean;
  open: (reveal: boolean) => Promise<void>;
  limitMb: number;
}) {
  const { job, output, running, open } = props;
  const made = useMade(output, job.status === 'done');
  return (
    <section class="card" id="gif-job" data-status={job.status}>
      <div class="row between">
        <h2>{job.title || job.source}</h2>
        <span id="gif-job-state" class={`badge status-${job.status}`}>
          {STATUS_TEXT[job.status]}
        </span>
      </div>
      <ProgressBar id="gif-progress" percent={job.percent} status={job.status} />
      <div class="row small job-meta">
        <span id="gif-progress-text">
          {job.status === 'failed' || job.status === 'cancelled' ? STATUS_TEXT[job.status] : percentText(job.percent)}
        </span>
        <span>{job.choice}</span>
      </div>
      {job.status === 'failed' && (
        <p class="error" id="gif-job-message">
          {job.message}
        </p>
      )}
      {made && made.size > 0 && (
        <p class="small" id="gif-result">
          {gifResultText(made.specs, made.size, props.limitMb, Number(/\b(\d+)p\b/.exec(job.choice)?.[1] ?? 0))}
        </p>
      )}
      {output && (
        <p class="small path" id="gif-output" title={output}>
          {output}
        </p>
      )}
      <div class="row">
        <button
          id="gif-pause"
          type="button"
          disabled={!running || job.status === 'paused'}
          onClick={() => void pause()}
        >
          Pause
        </button>
        <button
          id="gif-resume"
          type="button"
          disabled={!running || job.status !== 'paused'}
          onClick={() => void resume()}
        >
          Resume
        </button>
        <button id="gif-cancel" type="button" class="danger" disabled={!running} onClick={() => void cancel()}>
          Cancel
        </button>
        <button id="gif-open" type="button" disabled={!output} onClick={() => void open(false)}>
          Open GIF
        </button>
        <button id="gif-reveal" type="button" disabled={!output} onClick={() => void open(true)}>
          Show in folder
        </button>
      </div>
    </section>
  );
}

export function GifView() {
  const s = useStore(gif);
  const o = s.options;
  const set = (patch: Partial<GifOptions>) => setGifOptions(patch);
  const folderCheck = useOutputFolderCheck(s.folder);
  const crop = o.crop ?? { x: 0, y: 0, w: 100, h: 100 };
  const setCrop = (k: keyof typeof crop, v: number) => set({ crop: { ...crop, [k]: v } });
  return (
    <div class="gif">
      <section class="card">
        <div class="row between">
          <h2>Source</h2>
          <span class="row" role="radiogroup">
            <label class="inline">
              <input
                type="radio"
                name="gif-source"
                id="gif-source-file"
                checked={s.source === 'file'}
                onChange={() => gif.update({ source: 'file', error: '' })}
              />{' '}
              Video file
            </label>
            <label class="inline">
              <input
                type="radio"
                name="gif-source"
                id="gif-source-link"
                checked={s.source === 'link'}
                onChange={() => gif.update({ source: 'link', error: '' })}
              />{' '}
              Link
            </label>
          </span>
        </div>
        {s.source === 'file' ? (
          <FilePicker
            id="gif-input"
            value={s.input}
            placeholder="Path of a video file"
            onChange={(v) => gif.update({ input: v, error: '' })}
          />
        ) : (
          <input
            id="gif-link"
            class="wide"
            type="text"
            value={s.link}
            placeholder="Paste the link of a video"
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => gif.update({ link: (e.target as HTMLInputElement).value, error: '' })}
          />
        )}
        {s.source === 'file' && (
          <div class="grid">
            <label>
              Start (seconds or h:mm:ss)
              <input
                id="gif-clip-start"
                type="text"
                value={o.start}
                placeholder="From the beginning"
                onInput={(e) => set({ start: (e.target as HTMLInputElement).value })}
              />
            </label>
            <label>
              Length
              <input
                id="gif-clip-length"
                type="text"
                value={o.length}
                placeholder="To the end"
                onInput={(e) => set({ length: (e.target as HTMLInputElement).value })}
              />
            </label>
          </div>
        )}
      </section>

      <section class="card">
        <PresetBar id="gif" kind="gif" shelf={gifPresets} current={o} onChoose={(p) => set(p)} />
      </section>

      <section class="card">
        <h2>Picture</h2>
        <div class="grid">
          <label>
            Frame rate
            <select id="gif-fps" value={String(o.fps)} onChange={(e) => set({ fps: numberOf(e) })}>
              {GIF_FPS.map((f) => (
                <option key={f} value={String(f)}>
                  {f ? `${f} fps` : 'Same as source'}
                </option>
              ))}
            </select>
          </label>
          <label>
            Height (short side)
            <select id="gif-height" value={String(o.height)} onChange={(e) => set({ height: numberOf(e) })}>
              {GIF_HEIGHTS.map((h) => (
                <option key={h} value={String(h)}>
                  {h ? `${h}p` : 'Same as source'}
                </option>
              ))}
            </select>
          </label>
          <label>
            Scaler
            <select
              id="gif-scale"
              value={o.scale}
              onChange={(e) => set({ scale: (e.target as HTMLSelectElement).value })}
            >
              {GIF_SCALERS.map((a) => (
                <option key={a} value={a}>
                  {a}
                </option>
              ))}
            </select>
          </label>
          <label>
            Speed (0.25–4×)
            <input
              id="gif-speed"
              type="number"
              min={0.25}
              max={4}
              step={0.25}
              value={o.speed}
              onInput={(e) => set({ speed: numberOf(e) })}
            />
          </label>
          <label>
            Direction
            <select
              id="gif-direction"
              value={o.direction}
              onChange={(e) => set({ direction: (e.target as HTMLSelectElement).value as GifOptions['direction'] })}
            >
              {GIF_DIRECTIONS.map((d) => (
                <option key={d} value={d}>
                  {DIRECTION_NAMES[d]}
                </option>
              ))}
            </select>
          </label>
          <label>
            Loop
            <select
              id="gif-loop"
              value={o.loop ? 'forever' : 'once'}
              onChange={(e) => set({ loop: (e.target as HTMLSelectElement).value === 'forever' })}
            >
              <option value="forever">Loop forever</option>
              <option value="once">Play once</option>
            </select>
          </label>
        </div>
        <label class="inline">
          <input
            id="gif-crop-on"
            type="checkbox"
            checked={!!o.crop}
            onChange={(e) =>
              set({ crop: (e.target as HTMLInputElement).checked ? { x: 0, y: 0, w: 100, h: 100 } : null })
            }
          />
          Crop (percent of the picture)
        </label>
        {o.crop && (
          <div class="grid" id="gif-crop">
            {(['x', 'y', 'w', 'h'] as const).map((k) => (
              <label key={k}>
                {{ x: 'Left', y: 'Top', w: 'Width', h: 'Height' }[k]} %
                <input
                  id={`gif-crop-${k}`}
                  type="number"
                  min={0}
                  max={100}
                  step={1}
                  value={crop[k]}
                  onInput={(e) => setCrop(k, numberOf(e))}
                />
              </label>
            ))}
          </div>
        )}
      </section>

      <section class="card">
        <h2>Colours and size</h2>
        <div class="grid">
          <label>
            Colours (2–256)
            <input
              id="gif-colors"
              type="number"
              min={2}
              max={256}
              step={1}
              value={o.colors}
              onInput={(e) => set({ colors: numberOf(e) })}
            />
          </label>
          <label>
            Ditherer
            <select
              id="gif-dither"
              value={o.dither}
              onChange={(e) => set({ dither: (e.target as HTMLSelectElement).value })}
            >
              {GIF_DITHERS.map((d) => (
                <option key={d} value={d}>
                  {DITHER_NAMES[d]}
                </option>
              ))}
            </select>
          </label>
          {o.dither === 'bayer' && (
            <label>
              Bayer scale (0–5)
              <input
                id="gif-bayer-scale"
                type="number"
                min={0}
                max={5}
                step={1}
                value={o.bayerScale}
                onInput={(e) => set({ bayerScale: numberOf(e) })}
              />
            </label>
          )}
          <label>
            Palette
            <select
              id="gif-palette"
              value={o.palette}
              onChange={(e) => set({ palette: (e.target as HTMLSelectElement).value as GifOptions['palette'] })}
            >
              <option value="global">One for the whole clip</option>
              <option value="frame">One per frame</option>
            </select>
          </label>
          <label>
            gifsicle level
            <select
              id="gif-optimize"
              value={o.optimize}
              onChange={(e) => set({ optimize: (e.target as HTMLSelectElement).value })}
            >
              {GIF_OPTIMIZE.map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <label>
            Loss (0–200)
            <input
              id="gif-lossy"
              type="number"
              min={0}
              max={200}
              step={1}
              value={o.lossy}
              onInput={(e) => set({ lossy: numberOf(e) })}
            />
          </label>
          <label>
            Size limit in MiB (1 MiB = 1,048,576 bytes; 0: none)
            <input
              id="gif-sizelimit"
              type="number"
              min={0}
              step={0.5}
              value={o.sizeLimitMb}
              onInput={(e) => set({ sizeLimitMb: numberOf(e) })}
            />
          </label>
        </div>
        <label class="inline">
          <input
            id="gif-alpha"
            type="checkbox"
            checked={o.transparency}
            onChange={(e) => set({ transparency: (e.target as HTMLInputElement).checked })}
          />
          Keep transparency
        </label>
        {o.sizeLimitMb > 0 && (
          <p class="muted small" id="gif-limit-hint">
            The GIF is measured and made smaller until it fits: loss first, then frame rate, height or colours.
            {o.palette === 'frame' ? ' A size limit uses one palette for the whole clip.' : ''}
          </p>
        )}
      </section>

      <section class="card">
        <h2>Output</h2>
        <label>
          Folder ({s.source === 'file' ? 'empty: beside the video' : 'empty: the default output folder'})
          <FilePicker id="gif-folder" folder value={s.folder} onChange={(v) => gif.update({ folder: v, error: '' })} />
        </label>
        <OutputFolderNote id="gif-folder-problem" check={folderCheck} />
        {s.source === 'file' && (
          <label>
            File name (without extension)
            <input
              id="gif-name"
              type="text"
              value={s.name}
              placeholder={s.input ? stemOf(fileName(s.input)) : 'name'}
              onInput={(e) => gif.update({ name: (e.target as HTMLInputElement).value, error: '' })}
            />
          </label>
        )}
        {s.source === 'link' && <p class="muted small">The GIF is named after the video's title.</p>}
        <div class="row">
          <button
            type="button"
            class="primary"
            id="gif-start"
            onClick={() => {
              // A typed folder no job may write to (or one not there) is said above: nothing is queued.
              if (folderCheck.problem) return;
              if (!startGif()) notify('GIF added to the queue');
            }}
          >
            Make GIF
          </button>
          <span id="gif-status" class={`status${s.error ? ' error' : ''}`}>
            {s.error}
          </span>
        </div>
      </section>

      <GifJob />
      <section class="card">
        <ToolOutput />
      </section>
    </div>
  );
}
