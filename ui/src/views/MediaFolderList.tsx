// The media files of a folder in the Media info tab; a click opens one's report (and its viewer).
import * as api from '../api';
import { formatBytes } from '../lib/format';
import { analyze } from '../state/media';
import { closeFolder, mediaFolder, openFolder } from '../state/mediafolder';
import { useStore } from '../state/store';

export function OpenFolderButton() {
  return (
    <button
      type="button"
      id="mi-open-folder"
      onClick={async () => {
        const r = await api.browse_media_folder();
        if (typeof r === 'string' && r) void openFolder(r);
      }}
    >
      Open folder…
    </button>
  );
}

export function MediaFolderList(props: { current: string }) {
  const f = useStore(mediaFolder);
  if (!f.folder) return null;
  return (
    <section class="card" id="mi-folder">
      <div class="row between">
        <h2 class="path" title={f.folder}>
          {f.folder}
        </h2>
        <button type="button" class="ghost" id="mi-folder-close" onClick={closeFolder}>
          Close
        </button>
      </div>
      {(f.busy || f.error) && (
        <p class={`status${f.error ? ' error' : ''}`} id="mi-folder-status">
          {f.busy ? 'Listing…' : f.error}
        </p>
      )}
      <ul class="folder-list" id="mi-folder-files">
        {f.files.map((e) => (
          <li key={e.path} data-type={e.type} class={e.path === props.current ? 'active' : ''}>
            <button type="button" class="ghost" title={e.path} onClick={() => void analyze(e.path)}>
              <span class="name">{e.name}</span>
              <span class="small muted">
                {e.type} · {formatBytes(e.size)}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
