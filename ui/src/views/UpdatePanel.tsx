// The application's update, shown in Settings: where it stands, the offered version and its notes, the
// download's progress, the error, "Check for updates", and "Install and restart" once the update is ready
// and the job queue is empty. The running version sits in the footer.
import { useStore } from '../state/store';
import { jobs, isEnded } from '../state/jobs';
import {
  appUpdate,
  canCheck,
  canInstall,
  checkForAppUpdate,
  downloadPercent,
  installAppUpdate,
  statusLine,
} from '../state/appUpdate';

export function UpdatePanel() {
  const s = useStore(appUpdate);
  const busy = useStore(jobs, (j) => j.jobs.some((x) => !isEnded(x)));
  const snap = s.snap;
  const showVersion = snap.version && ['available', 'downloading', 'ready', 'failed'].includes(snap.status);
  return (
    <div class="app-update" id="app-update">
      <h3>Updates</h3>
      <p id="app-update-status" class={`status${snap.status === 'failed' ? ' error' : ''}`}>
        {statusLine(snap)}
      </p>
      {snap.status === 'downloading' && (
        <div
          id="app-update-progress"
          class="progress is-running"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.floor(downloadPercent(snap))}
        >
          <div class="progress-bar" style={{ width: `${downloadPercent(snap)}%` }} />
        </div>
      )}
      {showVersion && snap.notes.length > 0 && (
        <ul id="app-update-notes">
          {snap.notes.map((n, i) => (
            <li key={i}>{n}</li>
          ))}
        </ul>
      )}
      {s.checkError && (
        <p id="app-update-check-error" class="status error">
          {s.checkError}
        </p>
      )}
      {s.installError && (
        <p id="app-update-install-error" class="status error">
          {s.installError}
        </p>
      )}
      {snap.status === 'ready' && busy && (
        <p id="app-update-wait" class="status warn">
          The update can be installed once the jobs in the queue have finished.
        </p>
      )}
      {!snap.packageManager && (
        <div class="row">
          <button type="button" id="app-update-check" disabled={!canCheck(s)} onClick={() => void checkForAppUpdate()}>
            Check for updates
          </button>
          {snap.status === 'ready' && (
            <button
              type="button"
              id="app-update-install"
              class="primary"
              disabled={!canInstall(s, busy)}
              onClick={() => void installAppUpdate()}
            >
              {s.installing ? 'Restarting…' : 'Install and restart'}
            </button>
          )}
        </div>
      )}
      <footer id="app-version" class="status">
        {s.appVersion ? `Tarv ${s.appVersion}` : 'Tarv'}
      </footer>
    </div>
  );
}
