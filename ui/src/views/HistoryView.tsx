// History: ended jobs with their status, title, local date and output specs, and what can be done again.
import { useEffect, useState } from 'preact/hooks';
import type { HistoryItem } from '../api';
import { copyText } from '../lib/clipboard';
import { formatLocalDateTime } from '../lib/format';
import { kindOfExt } from '../lib/mediakind';
import { choiceFromDescription, queueLinks } from '../state/downloads';
import { playMedia } from '../state/player';
import {
  clearHistory,
  history,
  historyAlternates,
  historyStatus,
  loadHistory,
  outputSpecsText,
  removeHistory,
} from '../state/history';
import { openOutput } from '../state/outputs';
import { useStore } from '../state/store';
import { confirmDialog, notify, showTab } from '../state/ui';
import { ExportDiagnosticButton, prefillReport } from './HelpView';

const STATUS_LABEL = {
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
  notstarted: 'Not started',
  unknown: '',
} as const;

function Item(props: { item: HistoryItem }) {
  const it = props.item;
  const status = historyStatus(it);
  const path = typeof it.path === 'string' && it.path ? it.path : '';
  const url = typeof it.url === 'string' && /^https?:\/\//i.test(it.url) ? it.url : '';
  const specs = outputSpecsText(it);
  // The downloaded file when it is a video or a sound, else the link itself.
  const localKind = path ? kindOfExt(path) : null;
  const playable = localKind === 'video' || localKind === 'audio' ? path : url;
  return (
    <li class={`history-item is-${status}`} data-id={String(it.id ?? '')}>
      <div class="row between">
        <div class="history-what">
          <div class="title">{String(it.title || it.name || url || path || it.id || '')}</div>
          <div class="small muted meta">
            <span class="when">{formatLocalDateTime(it.date ?? it.timestamp)}</span>
            {specs && <span class="specs">{specs}</span>}
            {typeof it.error === 'string' && it.error && <span class="error">{it.error}</span>}
          </div>
        </div>
        {STATUS_LABEL[status] && <span class={`badge status-${status}`}>{STATUS_LABEL[status]}</span>}
      </div>
      <div class="row actions">
        {playable && (
          <button
            type="button"
            class="act-play"
            onClick={() => void playMedia(playable, typeof it.title === 'string' ? it.title : '')}
          >
            Play
          </button>
        )}
        {path && (
          <button type="button" class="act-open" onClick={() => void openOutput(path, false, historyAlternates(it))}>
            Open
          </button>
        )}
        {path && (
          <button type="button" class="act-reveal" onClick={() => void openOutput(path, true)}>
            Show in folder
          </button>
        )}
        {url && (
          <button
            type="button"
            class="act-copy"
            onClick={() => void copyText(url).then((ok) => notify(ok ? 'Link copied' : 'Could not copy', !ok))}
          >
            Copy link
          </button>
        )}
        {url && (
          <button
            type="button"
            class="act-again"
            onClick={() => {
              // Again with the format it was made with (an MP3 stays an MP3); the box's choice for an unknown one.
              const choice = choiceFromDescription(it.format);
              const err = choice ? queueLinks([url], choice) : queueLinks([url]);
              if (err) notify(err, true);
              else showTab('downloads');
            }}
          >
            Download again
          </button>
        )}
        {status === 'failed' && <ExportDiagnosticButton origin="history" />}
        {status === 'failed' && (
          <button
            type="button"
            class="act-report"
            onClick={() => {
              const code =
                it.errorDetail && typeof it.errorDetail === 'object'
                  ? (it.errorDetail as { code?: unknown }).code
                  : null;
              // The form comes filled with this job: what it was and how it failed.
              const what = String(it.title || it.url || it.input || '');
              prefillReport({
                kind: 'error',
                message: `${what ? `${what}: ` : ''}${typeof it.error === 'string' && it.error ? it.error : 'the job failed'}`,
                errorCode: typeof code === 'string' && code ? code : null,
                context: String(it.title || it.url || '') || null,
              });
              showTab('help');
            }}
          >
            Report
          </button>
        )}
        <button type="button" class="ghost act-remove" onClick={() => void removeHistory(String(it.id))}>
          Remove
        </button>
      </div>
    </li>
  );
}

// What the application keeps (the rule of its history file): said above the list.
export const HISTORY_KEPT = { items: 100, days: 30 } as const;

// Entries drawn at first, and added by each "Show more": the tab appears at once however long the list is.
export const HISTORY_PAGE = 25;

export function HistoryView(props: { active: boolean }) {
  const h = useStore(history);
  const [shown, setShown] = useState(HISTORY_PAGE);
  useEffect(() => {
    if (props.active) {
      setShown(HISTORY_PAGE);
      void loadHistory();
    }
  }, [props.active]);
  return (
    <section class="card history">
      <div class="row between">
        <h2>History</h2>
        <span class="row">
          <button type="button" id="history-refresh" onClick={() => void loadHistory()}>
            Refresh
          </button>
          <button
            type="button"
            id="history-clear"
            class="danger"
            disabled={!h.items.length}
            onClick={async () => {
              if (
                await confirmDialog('Clear the whole history?', {
                  detail: 'Downloaded files stay where they are.',
                  yes: 'Clear',
                })
              )
                await clearHistory();
            }}
          >
            Clear
          </button>
        </span>
      </div>
      <p class="small muted" id="history-rule">
        History keeps the last {HISTORY_KEPT.items} jobs of the last {HISTORY_KEPT.days} days.
      </p>
      <p id="history-status" class={`status${h.error ? ' error' : ''}`}>
        {h.error || (h.loaded && !h.items.length ? 'No history' : '')}
      </p>
      <ul id="history-list">
        {h.items.slice(0, shown).map((it, i) => (
          <Item key={String(it.id ?? i)} item={it} />
        ))}
      </ul>
      {h.items.length > shown && (
        <button type="button" id="history-more" class="ghost" onClick={() => setShown(shown + HISTORY_PAGE)}>
          Show more ({h.items.length - shown} left)
        </button>
      )}
    </section>
  );
}
