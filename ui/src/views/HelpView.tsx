// Help: send a report (an error or a remark, with the app log when ticked, and a look at exactly what the
// log attachment holds), open the support chat, export the diagnostic archive to the Desktop.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import type { ReportKind } from '../api';
import { notify } from '../state/ui';

/** Counts a page action; counting never gets in the way of the action itself. */
export function countAction(key: string): void {
  void api.telemetry_count(key);
}

/** Writes the diagnostic archive to the Desktop and says where it went. */
export async function exportDiagnostic(origin: string): Promise<void> {
  countAction(`diagnostic:export:${origin}`);
  const r = await api.export_diagnostic_report();
  if (api.isFailure(r)) notify(api.errorOf(r, 'Could not export the diagnostic report'), true);
  else notify(`Diagnostic report saved as ${String(r.path || r.name)}`);
}

export function ExportDiagnosticButton(props: { origin: string; id?: string }) {
  const [busy, setBusy] = useState(false);
  return (
    <button
      type="button"
      id={props.id}
      class="act-diagnostic"
      disabled={busy}
      onClick={async () => {
        setBusy(true);
        await exportDiagnostic(props.origin);
        setBusy(false);
      }}
    >
      {busy ? 'Exporting…' : 'Export diagnostic report'}
    </button>
  );
}

/** A prefilled report about a failed job (the history card's button). */
export interface ReportDraft {
  kind: ReportKind;
  message: string;
  errorCode: string | null;
  context: string | null;
}

let pendingDraft: ReportDraft | null = null;
export function prefillReport(draft: ReportDraft): void {
  pendingDraft = draft;
}

export function HelpView(props: { active: boolean }) {
  // A prefilled draft is taken each time the view is shown after one was made (the view stays drawn while
  // hidden, so one made later must still reach the form).
  const [start, setStart] = useState<ReportDraft | null>(null);
  const [kind, setKind] = useState<ReportKind>('general');
  const [message, setMessage] = useState('');
  useEffect(() => {
    if (!props.active || !pendingDraft) return;
    const d = pendingDraft;
    pendingDraft = null;
    setStart(d);
    setKind(d.kind);
    setMessage(d.message);
  }, [props.active]);
  const [attach, setAttach] = useState(true);
  const [preview, setPreview] = useState<string | null>(null);
  const [status, setStatus] = useState('');
  const [error, setError] = useState(false);
  const [sending, setSending] = useState(false);

  const showPreview = async () => {
    countAction('report:preview');
    const r = await api.report_preview();
    if (api.isFailure(r)) {
      setPreview(null);
      setStatus(api.errorOf(r));
      setError(true);
    } else setPreview(String(r.text ?? ''));
  };

  const send = async (e: Event) => {
    e.preventDefault();
    setSending(true);
    setStatus('Sending…');
    setError(false);
    const r = await api.send_report(kind, message, attach, start?.errorCode ?? null, start?.context ?? null);
    setSending(false);
    if (api.isFailure(r)) {
      setStatus(api.errorOf(r, "Couldn't send the report. Try again."));
      setError(true);
      return;
    }
    countAction(`report:${kind}`);
    setStatus(
      r.queued ? 'Saved: the report will be sent when Tarv is back online.' : 'Thank you, the report was sent.',
    );
    setMessage('');
  };

  return (
    <section class="card help">
      <h2>Send a report</h2>
      <form id="report-form" onSubmit={send}>
        <label>
          Kind
          <select
            id="report-kind"
            value={kind}
            onChange={(e) => setKind((e.target as HTMLSelectElement).value as ReportKind)}
          >
            <option value="error">Something went wrong</option>
            <option value="general">A remark or an idea</option>
          </select>
        </label>
        <label>
          What happened?
          <textarea
            id="report-message"
            rows={5}
            value={message}
            onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
          />
        </label>
        <label class="check">
          <input
            type="checkbox"
            id="report-attach"
            checked={attach}
            onChange={(e) => setAttach((e.target as HTMLInputElement).checked)}
          />
          Attach app log
        </label>
        <div class="row">
          <button type="submit" class="primary" id="report-send" disabled={sending}>
            Send
          </button>
          <button type="button" id="report-preview" disabled={!attach} onClick={() => void showPreview()}>
            See what is sent
          </button>
          <span id="report-status" class={`status${error ? ' error' : ''}`}>
            {status}
          </span>
        </div>
        {preview !== null && attach && (
          <pre id="report-preview-text" class="log">
            {preview}
          </pre>
        )}
      </form>
      <h2>Get help</h2>
      <div class="row">
        <button
          type="button"
          id="help-open"
          onClick={async () => {
            countAction('help:open');
            const r = await api.open_support_link();
            if (api.isFailure(r)) notify(api.errorOf(r), true);
          }}
        >
          Get help
        </button>
        <ExportDiagnosticButton origin="help" id="help-export" />
      </div>
    </section>
  );
}
