// The Media info tab's viewer: the opened picture through the image server (marked when it was converted for
// showing), or a player for the opened video or audio file through the video server. Leaving the tab or
// closing the viewer gives the servers' hold back.
import { useEffect } from 'preact/hooks';
import { useStore } from '../state/store';
import { closeViewer, showInViewer, viewer } from '../state/viewer';

export function MediaViewer(props: { path: string; active: boolean }) {
  const v = useStore(viewer);
  useEffect(() => {
    if (props.active && props.path) void showInViewer(props.path);
    else void closeViewer();
  }, [props.path, props.active]);
  if (!v.kind) return null;
  return (
    <section class="card viewer" id="mi-viewer" data-kind={v.kind}>
      <div class="row between">
        <h2>{v.kind === 'image' ? 'Picture' : v.kind === 'video' ? 'Player' : 'Audio'}</h2>
        <span class="row">
          {v.converted && (
            <span class="badge" id="mi-viewer-converted" title="Converted in memory for showing">
              Converted
            </span>
          )}
          <button type="button" class="ghost" id="mi-viewer-close" onClick={() => void closeViewer()}>
            Close
          </button>
        </span>
      </div>
      {v.busy && <p class="muted small">Loading…</p>}
      {v.error && (
        <p class="status error" id="mi-viewer-error">
          {v.error}
        </p>
      )}
      {v.url && v.kind === 'image' && <img id="mi-viewer-image" src={v.url} alt="" />}
      {v.url && v.kind === 'video' && <video id="mi-viewer-video" src={v.url} controls preload="metadata" />}
      {v.url && v.kind === 'audio' && <audio id="mi-viewer-audio" src={v.url} controls preload="metadata" />}
    </section>
  );
}
