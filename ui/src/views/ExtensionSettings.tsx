// Settings → Browser extension: whether the extension has talked to Tarv since it started, the installed
// browsers (by their own icons) with "Add", and the packaged files for loading the extension by hand.
import { useEffect } from 'preact/hooks';
import { addToBrowser, extensionState, refreshExtension, showFiles } from '../state/extension';
import { useStore } from '../state/store';

const LINK_TEXT: Record<string, string> = {
  connected: 'connected',
  outdated: 'connected, but out of date: update the extension',
  none: 'not connected yet: add the extension, then send a link from the browser',
};

export function ExtensionSettings(props: { active: boolean }) {
  const s = useStore(extensionState);
  useEffect(() => {
    if (!props.active) return undefined;
    void refreshExtension();
    // The link state changes when the extension first talks to Tarv: follow it while the view is open.
    const timer = setInterval(() => void refreshExtension(), 3000);
    return () => clearInterval(timer);
  }, [props.active]);

  // Told by the application that the extension is out of date, before the next reading of the state.
  const link = s.outdated && s.link !== 'outdated' && s.link !== '' ? 'outdated' : s.link;
  return (
    <section class="card extension" id="extension-settings">
      <h2>Browser extension</h2>
      <p>
        Link:{' '}
        <span id="ext-link-state" class={`status${link === 'connected' ? '' : ' warn'}`}>
          {link ? (LINK_TEXT[link] ?? link) : '…'}
        </span>
      </p>
      {s.browsers.length ? (
        <ul id="ext-browsers" class="browsers">
          {s.browsers.map((b) => (
            <li key={b.key} data-key={b.key}>
              {b.icon && b.icon.startsWith('data:image/png;base64,') ? (
                <img src={b.icon} alt="" width={24} height={24} />
              ) : null}
              <span class="name">{b.name}</span>
              <button type="button" class="ext-add" onClick={() => void addToBrowser(b)}>
                Add
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p id="ext-no-browser">No supported browser was found on this computer.</p>
      )}
      <div class="row">
        <button
          type="button"
          id="ext-show-files"
          disabled={!s.files.chromium}
          onClick={() => void showFiles('chromium')}
        >
          Show extension files
        </button>
        {s.files.firefox && (
          <button type="button" id="ext-show-xpi" onClick={() => void showFiles('firefox')}>
            Show the Firefox add-on
          </button>
        )}
      </div>
      {s.status && (
        <p id="ext-status" class={`status${s.error ? ' error' : ''}`}>
          {s.status}
        </p>
      )}
    </section>
  );
}
