// Settings: what the application has built so far, with an indicator that says whether the form is saved.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { DesktopSettings } from '../components/DesktopSettings';
import { FilePicker } from '../components/FilePicker';
import { ExportDiagnosticButton } from './HelpView';
import { appUpdate } from '../state/appUpdate';
import { editSetting, isDirty, revertSettings, saveSettings, settings } from '../state/settings';
import { useStore } from '../state/store';
import { ExtensionSettings } from './ExtensionSettings';
import { ToolsPanel } from './ToolsPanel';
import { UpdatePanel } from './UpdatePanel';

type FolderState = 'unknown' | 'ok' | 'missing' | 'creating';

export function SettingsView(props: { active: boolean }) {
  const s = useStore(settings);
  // A package install gets its updates from the package manager: Tarv downloads none of its own.
  const packageManaged = useStore(appUpdate, (u) => u.snap.packageManager === true);
  const d = s.draft;
  const dirty = isDirty(s);
  const folder = String(d.defaultOutput ?? '');
  const [folderState, setFolderState] = useState<FolderState>('unknown');
  const [folderError, setFolderError] = useState('');

  // The output folder is checked as it is typed; a missing one can be created from here.
  useEffect(() => {
    if (!props.active || !folder) {
      setFolderState('unknown');
      return undefined;
    }
    let live = true;
    const timer = setTimeout(async () => {
      const r = await api.count_images_in_folder(folder);
      if (!live) return;
      setFolderState(api.isFailure(r) && api.errorOf(r) === 'Folder not found' ? 'missing' : 'ok');
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [folder, props.active]);

  // Nothing is said of a form that was only read: "Saved" answers a save made here.
  const status = s.saving ? 'Saving…' : s.error ? s.error : dirty ? 'Unsaved changes' : s.savedHere ? 'Saved' : '';
  return (
    <>
      <section class="card settings">
        <h2>Settings</h2>
        <form
          id="settings-form"
          onSubmit={(e) => {
            e.preventDefault();
            void saveSettings();
          }}
        >
          <label>
            Theme
            <select
              id="set-appTheme"
              value={d.appTheme === 'light' || d.appTheme === 'dark' ? d.appTheme : 'system'}
              onChange={(e) => editSetting('appTheme', (e.target as HTMLSelectElement).value)}
            >
              <option value="system">System</option>
              <option value="light">Light</option>
              <option value="dark">Dark</option>
            </select>
          </label>
          <label class="check">
            <input
              type="checkbox"
              id="set-minimizeToTray"
              checked={d.minimizeToTray !== false}
              onChange={(e) => editSetting('minimizeToTray', (e.target as HTMLInputElement).checked)}
            />
            Keep running in the tray when the window is closed
          </label>
          {!packageManaged && (
            <label class="check">
              <input
                type="checkbox"
                id="set-autoUpdateApp"
                checked={d.autoUpdateApp === true}
                onChange={(e) => editSetting('autoUpdateApp', (e.target as HTMLInputElement).checked)}
              />
              Download application updates automatically
            </label>
          )}
          <label>
            Default output folder
            <FilePicker
              id="set-defaultOutput"
              folder
              value={folder}
              onChange={(v) => {
                setFolderError('');
                editSetting('defaultOutput', v);
              }}
            />
          </label>
          {folderState === 'missing' && (
            <p class="status warn" id="folder-missing">
              This folder does not exist.{' '}
              <button
                type="button"
                id="folder-create"
                onClick={async () => {
                  setFolderState('creating');
                  const r = await api.create_directory(folder);
                  if (api.isFailure(r)) {
                    setFolderError(api.errorOf(r));
                    setFolderState('missing');
                  } else setFolderState('ok');
                }}
              >
                Create it
              </button>
            </p>
          )}
          {folderError && <p class="status error">{folderError}</p>}
          <DesktopSettings active={props.active} />
          <div class="row">
            <button type="submit" class="primary" disabled={s.saving}>
              Save
            </button>
            <button type="button" id="settings-revert" disabled={!dirty || s.saving} onClick={revertSettings}>
              Revert
            </button>
            <span id="settings-status" class={`status${s.error ? ' error' : dirty ? ' warn' : ''}`}>
              {status}
            </span>
          </div>
        </form>
        <h3>Error logs</h3>
        <div class="row">
          <ExportDiagnosticButton origin="settings" id="settings-export-diagnostic" />
        </div>
        <UpdatePanel />
        <ToolsPanel active={props.active} />
      </section>
      <ExtensionSettings active={props.active} />
    </>
  );
}
