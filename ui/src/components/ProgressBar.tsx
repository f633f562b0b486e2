// A progress bar that tells the job's state: a failed or cancelled job never shows a full bar.
import type { JobStatus } from '../state/jobs';

export function ProgressBar(props: { percent: number; status: JobStatus; id?: string; barId?: string }) {
  const ended = props.status === 'failed' || props.status === 'cancelled';
  const p = Math.max(0, Math.min(100, props.percent));
  return (
    <div
      id={props.id}
      class={`progress is-${props.status}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={ended ? undefined : p}
    >
      <div id={props.barId} class="progress-bar" style={{ width: `${ended ? 0 : p}%` }} />
    </div>
  );
}

export function percentText(p: number): string {
  return `${Math.round(Math.max(0, Math.min(100, p)) * 10) / 10} %`;
}
