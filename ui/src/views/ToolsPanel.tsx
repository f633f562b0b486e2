// The download tools in Settings, under the application's own update: the yt-dlp and gallery-dl versions, when the tools
// were last checked, and "Check tool updates".
import { useEffect } from 'preact/hooks';
import { useStore } from '../state/store';
import { checkToolUpdates, lastCheckText, loadToolUpdates, toolUpdates } from '../state/toolUpdates';

export function ToolsPanel(props: { active: boolean }) {
  const s = useStore(toolUpdates);
  useEffect(() => {
    if (props.active && !toolUpdates.get().loaded) void loadToolUpdates();
  }, [props.active]);
  return (
    <div class="tool-updates" id="tool-updates">
      <h3>Download tools</h3>
      <p class="small">
        yt-dlp <span id="tool-ytdlp-version">{s.ytdlpVersion ?? (s.loaded ? 'unknown' : '…')}</span>
        {' · '}gallery-dl <span id="tool-gallery-dl-version">{s.galleryDlVersion ?? (s.loaded ? 'unknown' : '…')}</span>
        {' · '}last checked <span id="tool-last-check">{lastCheckText(s.lastCheck)}</span>
      </p>
      {s.result && (
        <p id="tool-update-result" class="status">
          {s.result}
        </p>
      )}
      {s.error && (
        <p id="tool-update-error" class="status error">
          {s.error}
        </p>
      )}
      <div class="row">
        <button type="button" id="tool-update-check" disabled={s.checking} onClick={() => void checkToolUpdates()}>
          {s.checking ? 'Checking…' : 'Check tool updates'}
        </button>
      </div>
    </div>
  );
}
