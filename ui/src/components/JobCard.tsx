// One job of the queue as a card: what it is, its state and progress, and what can be done with it now.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { fileName } from '../lib/command';
import { kindOfExt } from '../lib/mediakind';
import { cancel, isEnded, pause, removeJob, resume, retry, type Job } from '../state/jobs';
import { factsOf, linkInfo, linkPictureFailed } from '../state/linkInfo';
import { openOutput } from '../state/outputs';
import { ProgressBar, percentText } from './ProgressBar';
import { useStore } from '../state/store';

export const STATUS_TEXT: Record<Job['status'], string> = {
  waiting: 'Waiting',
  starting: 'Starting',
  running: 'Running',
  paused: 'Paused',
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

// Thumbnails of finished outputs, made once per path for the page's lifetime.
const thumbs = new Map<string, Promise<string>>();
export function outputThumbnail(path: string): Promise<string> {
  let p = thumbs.get(path);
  if (!p) {
    p = api.generate_thumbnail(path).then(
      (r) => (!api.isFailure(r) && r && typeof r.thumbnail === 'string' ? r.thumbnail : ''),
      () => '',
    );
    thumbs.set(path, p);
  }
  return p;
}

function Thumbnail(props: { path: string }) {
  const [src, setSrc] = useState('');
  useEffect(() => {
    let live = true;
    setSrc('');
    void outputThumbnail(props.path).then((t) => live && setSrc(t));
    return () => {
      live = false;
    };
  }, [props.path]);
  return src ? <img class="job-thumb" src={src} alt="" width={96} /> : null;
}

export function JobCard(props: { job: Job }) {
  const j = props.job;
  const ended = isEnded(j);
  const output = j.outputs.length ? j.outputs[j.outputs.length - 1] : '';
  // The job's earlier names for its file (the one written before the rename to the title), newest first.
  const alternates = j.outputs.slice(0, -1).reverse();
  const pictured = j.status === 'done' && output && (kindOfExt(output) === 'video' || kindOfExt(output) === 'image');
  // A link a probe already read shows its title and picture until the file is written and names the job.
  const facts = useStore(linkInfo, (s) => (j.kind === 'download' && !j.title ? factsOf(s.byLink, j.source) : null));
  const heading = j.title || facts?.title || (j.kind === 'convert' ? fileName(j.source) : j.source) || 'Job';
  return (
    <li class={`job-card is-${j.status}`} data-job={j.id} data-status={j.status}>
      <div class="row between">
        <div class="job-what">
          <div class="job-title" title={heading}>
            {heading}
          </div>
          <div class="job-sub small">
            {j.kind === 'download' && (j.title || facts) && <span class="job-link">{j.source}</span>}
            {j.choice && <span class="job-choice">{j.choice}</span>}
          </div>
        </div>
        <span class={`badge status-${j.status}`}>{STATUS_TEXT[j.status]}</span>
      </div>
      {j.status !== 'waiting' && (
        <>
          <ProgressBar percent={j.percent} status={j.status} />
          {!ended && (
            <div class="row small job-meta">
              <span>{percentText(j.percent)}</span>
              {j.speed && <span>{j.speed}</span>}
              {j.eta && <span>ETA {j.eta}</span>}
            </div>
          )}
        </>
      )}
      {j.status === 'failed' && (
        <div class="job-error">
          <p class="error job-message">{j.message}</p>
          {j.details && (
            <details>
              <summary>Details</summary>
              <pre class="details">{j.details}</pre>
            </details>
          )}
        </div>
      )}
      {pictured && <Thumbnail path={output} />}
      {!pictured && facts?.thumbnail && (
        <img
          class="job-thumb job-link-thumb"
          src={facts.thumbnail}
          alt=""
          width={96}
          onError={() => void linkPictureFailed(j.source)}
        />
      )}
      {ended && output && (
        <div class="small path" title={output}>
          {output}
        </div>
      )}
      <div class="row job-actions">
        {(j.status === 'running' || j.status === 'starting') && j.kind !== 'outside' && (
          <button type="button" class="act-pause" onClick={() => void pause()}>
            Pause
          </button>
        )}
        {j.status === 'paused' && (
          <button type="button" class="act-resume" onClick={() => void resume()}>
            Resume
          </button>
        )}
        {!ended && j.status !== 'waiting' && (
          <button type="button" class="danger act-cancel" onClick={() => void cancel()}>
            Cancel
          </button>
        )}
        {j.status === 'waiting' && (
          <button type="button" class="act-remove" onClick={() => removeJob(j.id)}>
            Remove
          </button>
        )}
        {ended && output && (
          <>
            <button type="button" class="act-open" onClick={() => void openOutput(output, false, alternates)}>
              Open file
            </button>
            <button type="button" class="act-reveal" onClick={() => void openOutput(output, true)}>
              Show in folder
            </button>
          </>
        )}
        {ended && j.kind !== 'outside' && j.status !== 'done' && (
          <button type="button" class="act-retry" onClick={() => retry(j.id)}>
            Retry
          </button>
        )}
        {ended && (
          <button type="button" class="ghost act-remove" onClick={() => removeJob(j.id)}>
            Remove
          </button>
        )}
      </div>
    </li>
  );
}
