// Media info: the full report of a local file, section by section, with a Copy button per row and
// "Copy report" for all of it.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { CopyRows } from '../components/CopyRows';
import { copyText } from '../lib/clipboard';
import { reportText } from '../lib/report';
import { addFiles } from '../state/convert';
import { analyze, media } from '../state/media';
import { playMedia } from '../state/player';
import { useStore } from '../state/store';
import { notify, showTab } from '../state/ui';
import { kindOfExt } from '../lib/mediakind';
import { ContactSheetDialog } from './ContactSheetDialog';
import { MediaFolderList, OpenFolderButton } from './MediaFolderList';
import { MediaViewer } from './MediaViewer';
import './media.css';

export function MediaInfoView(props: { active?: boolean }) {
  const m = useStore(media);
  const [path, setPath] = useState(m.path);
  const [sheetFor, setSheetFor] = useState('');
  useEffect(() => setPath(m.path), [m.path]);
  return (
    <div class="mediainfo">
      <section class="card">
        <h2>Media information</h2>
        <form
          id="mi-form"
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void analyze(path);
          }}
        >
          <input
            id="mi-path"
            type="text"
            value={path}
            placeholder="Path of a local file"
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => setPath((e.target as HTMLInputElement).value)}
          />
          <button
            type="button"
            id="mi-browse"
            onClick={async () => {
              const r = await api.browse_input();
              const p = typeof r === 'string' ? r : Array.isArray(r) && typeof r[0] === 'string' ? r[0] : '';
              if (p) void analyze(p);
            }}
          >
            Browse…
          </button>
          <OpenFolderButton />
          <button type="submit" class="primary">
            Analyze
          </button>
        </form>
        <div class="row between">
          <p id="mi-status" class={`status${m.error ? ' error' : ''}`}>
            {m.busy ? 'Analyzing…' : m.error}
          </p>
          {m.sections.length > 0 && (
            <span class="row">
              {(kindOfExt(m.path) === 'video' || kindOfExt(m.path) === 'audio') && (
                <button type="button" id="mi-play" class="primary" onClick={() => void playMedia(m.path)}>
                  Play
                </button>
              )}
              {kindOfExt(m.path) === 'video' && (
                <button type="button" id="mi-contact-sheet" onClick={() => setSheetFor(m.path)}>
                  Contact sheet…
                </button>
              )}
              <button
                type="button"
                id="mi-convert"
                onClick={() => {
                  addFiles([m.path]);
                  showTab('convert');
                }}
              >
                Convert…
              </button>
              <button
                type="button"
                id="mi-copy-report"
                onClick={() =>
                  void copyText(reportText(m.sections)).then((ok) =>
                    notify(ok ? 'Report copied' : 'Could not copy', !ok),
                  )
                }
              >
                Copy report
              </button>
            </span>
          )}
        </div>
      </section>
      <MediaFolderList current={m.path} />
      {sheetFor && <ContactSheetDialog path={sheetFor} onClose={() => setSheetFor('')} />}
      <div id="mi-sections">
        {m.sections.map((s) => (
          <section key={s.key} class="card report-section" data-section={s.key}>
            <h2>{s.title}</h2>
            {s.tables.map((t, i) => (
              <CopyRows key={i} title={t.title} rows={t.rows} />
            ))}
            {s.chapters && (
              <table class="chapters">
                <thead>
                  <tr>
                    <th>Start</th>
                    <th>End</th>
                    <th>Title</th>
                  </tr>
                </thead>
                <tbody>
                  {s.chapters.map((c, i) => (
                    <tr key={i}>
                      <td>{c.start}</td>
                      <td>{c.end}</td>
                      <td>{c.title}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </section>
        ))}
      </div>
      {/* The report comes first: the file's own preview (a picture, or a small player; Play opens the real
          player) follows it instead of pushing it below the fold. */}
      <MediaViewer path={m.error ? '' : m.path} active={props.active !== false} />
    </div>
  );
}
