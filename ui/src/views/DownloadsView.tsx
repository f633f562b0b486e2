// Downloads: the link box with its format choice, the current job (progress, controls, log) and the queue.
import { useEffect, useRef } from 'preact/hooks';
import { copyText } from '../lib/clipboard';
import { AUDIO_FORMATS, HEIGHTS, type FormatChoice } from '../lib/command';
import { JobCard, STATUS_TEXT } from '../components/JobCard';
import { LogView } from '../components/LogView';
import { ProgressBar, percentText } from '../components/ProgressBar';
import { convert, allPresets } from '../state/convert';
import { clearStatus, downloads, queueLinks, setStatus } from '../state/downloads';
import { encoders } from '../state/encoders';
import { cancel, clearEnded, isEnded, jobs, pause, resume } from '../state/jobs';
import { factsOf, linkInfo } from '../state/linkInfo';
import { jobLog } from '../state/log';
import { openOutput } from '../state/outputs';
import { useStore } from '../state/store';
import { notify } from '../state/ui';
import { LinkImagePreview } from './LinkImagePreview';

function choiceValue(c: FormatChoice): string {
  switch (c.kind) {
    case 'best':
    case 'editsafe':
      return c.kind;
    case 'height':
      return `h${c.height}`;
    case 'audio':
      return `a-${c.format}`;
    case 'convert':
      return `p-${c.preset.name}`;
  }
}

function choiceFrom(value: string): FormatChoice {
  if (value.startsWith('h')) return { kind: 'height', height: Number(value.slice(1)) };
  if (value.startsWith('a-')) return { kind: 'audio', format: value.slice(2) as (typeof AUDIO_FORMATS)[number] };
  if (value.startsWith('p-')) {
    const preset = allPresets().find((p) => p.name === value.slice(2));
    if (preset) return { kind: 'convert', preset };
  }
  if (value === 'editsafe') return { kind: 'editsafe' };
  return { kind: 'best' };
}

export function FormatSelect(props: { id?: string; value: FormatChoice; onChange: (c: FormatChoice) => void }) {
  const presets = useStore(convert, (s) => s.custom);
  const missing = useStore(encoders, (s) => s.missing);
  void presets; // re-render when custom presets change
  void missing; // and when the encoder probe has answered
  return (
    <select
      id={props.id}
      value={choiceValue(props.value)}
      title="Format"
      onChange={(e) => props.onChange(choiceFrom((e.target as HTMLSelectElement).value))}
    >
      <option value="best">Best video</option>
      <optgroup label="Video up to">
        {HEIGHTS.map((h) => (
          <option key={h} value={`h${h}`}>
            {h}p
          </option>
        ))}
      </optgroup>
      <optgroup label="Audio only">
        {AUDIO_FORMATS.map((f) => (
          <option key={f} value={`a-${f}`}>
            {f.toUpperCase()}
          </option>
        ))}
      </optgroup>
      <optgroup label="Convert after download">
        <option value="editsafe">Editing-friendly copy</option>
        {allPresets().map((p) => (
          <option key={p.name} value={`p-${p.name}`}>
            {p.name}
          </option>
        ))}
      </optgroup>
    </select>
  );
}

function CurrentJob() {
  const { jobs: list, currentId } = useStore(jobs);
  const job = list.find((j) => j.id === currentId) ?? null;
  const facts = useStore(linkInfo, (s) =>
    job?.kind === 'download' && !job.title ? factsOf(s.byLink, job.source) : null,
  );
  const status = job?.status ?? 'waiting';
  const running = !!job && !isEnded(job) && job.status !== 'waiting';
  const output = job && isEnded(job) && job.outputs.length ? job.outputs[job.outputs.length - 1] : '';
  const open = async (reveal: boolean) => {
    if (output) await openOutput(output, reveal);
  };
  return (
    <section class="card" id="current-job">
      <div class="row between">
        <h2>{job ? job.title || facts?.title || job.source || 'Job' : 'Job'}</h2>
        <span id="job-state" class={`badge status-${job ? status : 'idle'}`}>
          {job ? STATUS_TEXT[status] : 'Idle'}
        </span>
      </div>
      <ProgressBar id="progress" barId="progress-bar" percent={job?.percent ?? 0} status={status} />
      <div class="row small job-meta">
        <span id="progress-text">
          {job && (job.status === 'failed' || job.status === 'cancelled')
            ? STATUS_TEXT[job.status]
            : percentText(job?.percent ?? 0)}
        </span>
        <span id="progress-speed">{running ? job!.speed : ''}</span>
        <span id="progress-eta">{running && job!.eta ? `ETA ${job!.eta}` : ''}</span>
      </div>
      {job?.status === 'failed' && (
        <div class="job-error">
          <p class="error" id="job-message">
            {job.message}
          </p>
          {job.details && (
            <details>
              <summary>Details</summary>
              <pre class="details">{job.details}</pre>
            </details>
          )}
        </div>
      )}
      <div class="row" id="job-controls">
        <button
          id="job-pause"
          type="button"
          disabled={!running || job!.status === 'paused' || job!.kind === 'outside'}
          onClick={() => void pause()}
        >
          Pause
        </button>
        <button
          id="job-resume"
          type="button"
          disabled={!running || job!.status !== 'paused'}
          onClick={() => void resume()}
        >
          Resume
        </button>
        <button id="job-cancel" type="button" class="danger" disabled={!running} onClick={() => void cancel()}>
          Cancel
        </button>
        <button id="job-open" type="button" disabled={!output} onClick={() => void open(false)}>
          Open file
        </button>
        <button id="job-reveal" type="button" disabled={!output} onClick={() => void open(true)}>
          Show in folder
        </button>
      </div>
      <ul id="outputs" class="paths">
        {(job?.outputs ?? []).map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
      <div class="row between">
        <h3>Log</h3>
        <button
          id="copy-log"
          type="button"
          class="ghost"
          onClick={() => void copyText(jobLog.text()).then((ok) => notify(ok ? 'Log copied' : 'Could not copy', !ok))}
        >
          Copy log
        </button>
      </div>
      <LogView id="log" />
    </section>
  );
}

function Queue() {
  const list = useStore(jobs, (s) => s.jobs);
  const others = list.filter((j) => j.kind !== 'outside');
  if (!others.length)
    return (
      <p class="muted small" id="queue-empty">
        The queue is empty.
      </p>
    );
  return (
    <>
      <div class="row between">
        <h2>Queue</h2>
        {others.some(isEnded) && (
          <button type="button" class="ghost" id="queue-clear" onClick={clearEnded}>
            Clear ended
          </button>
        )}
      </div>
      <ul id="queue" class="queue">
        {others.map((j) => (
          <JobCard key={j.id} job={j} />
        ))}
      </ul>
    </>
  );
}

/** A field drops line breaks from pasted text: several pasted lines are kept apart as blanks instead. */
function pasteLinks(e: ClipboardEvent) {
  const text = e.clipboardData?.getData('text/plain') ?? '';
  const field = e.currentTarget as HTMLInputElement;
  if (!/[\r\n]/.test(text)) return;
  e.preventDefault();
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? field.value.length;
  field.value = `${field.value.slice(0, start)}${text.trim().replace(/\s+/g, ' ')}${field.value.slice(end)}`;
}

export function DownloadsView(props: { active?: boolean }) {
  const { choice, status, error } = useStore(downloads);
  const input = useRef<HTMLInputElement>(null);
  // Coming to this tab for a job added elsewhere (Convert, Images, History): the newest job's card is brought
  // into view, whatever scroll position the tab was left at. After the tab's own scroll is set back (an effect,
  // not a layout effect).
  const newest = useStore(jobs, (s) => (s.jobs.length ? s.jobs[s.jobs.length - 1].id : null));
  const pending = useRef<string | null>(null);
  const wasActive = useRef(!!props.active);
  const lastNewest = useRef(newest);
  useEffect(() => {
    // Added while the tab was hidden, or in the very change that showed it.
    if (newest !== lastNewest.current && !wasActive.current) pending.current = newest;
    lastNewest.current = newest;
    wasActive.current = !!props.active;
    if (!props.active || !pending.current) return;
    const id = pending.current;
    pending.current = null;
    (document.querySelector(`#queue .job-card[data-job="${id}"]`) as HTMLElement | null)?.scrollIntoView?.({
      block: 'nearest',
    });
  }, [props.active, newest]);
  const submit = (e: Event) => {
    e.preventDefault();
    const text = input.current?.value.trim() ?? '';
    if (!text) {
      // Nothing to download: said, rather than a button that seems to do nothing.
      setStatus('Paste or type a link first', true);
      input.current?.focus();
      return;
    }
    const err = queueLinks(text.split(/\s+/));
    if (!err && input.current) input.current.value = '';
  };
  return (
    <div class="downloads">
      <section class="card">
        <h2>Link</h2>
        <form id="link-form" class="row" onSubmit={submit}>
          <input
            id="link-input"
            ref={input}
            type="text"
            autocomplete="off"
            spellcheck={false}
            onPaste={pasteLinks}
            onInput={clearStatus}
            placeholder="Paste a link, or drop links and files anywhere on the window"
          />
          <FormatSelect id="link-format" value={choice} onChange={(c) => downloads.update({ choice: c })} />
          <button type="submit" class="primary">
            Download
          </button>
        </form>
        <p id="link-status" class={`status${error ? ' error' : ''}`}>
          {status}
        </p>
        <LinkImagePreview input={input} />
      </section>
      <CurrentJob />
      <section class="card">
        <Queue />
      </section>
    </div>
  );
}
