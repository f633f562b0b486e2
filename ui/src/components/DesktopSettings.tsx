// The desktop switches of the settings: start with the system and "Open with" for media files. Each acts at
// once through the application and shows the state the system reports back. A system without the desktop
// integrations (get_desktop_shell says so) shows none of them.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';

type Switch = { on: boolean; busy: boolean; error: string };
const initial: Switch = { on: false, busy: true, error: '' };

export function DesktopSettings(props: { active: boolean }) {
  const [autostart, setAutostart] = useState<Switch>(initial);
  const [openWith, setOpenWith] = useState<Switch>(initial);
  const [offered, setOffered] = useState(true);

  useEffect(() => {
    if (!props.active) return undefined;
    let live = true;
    void api.get_desktop_shell().then((r) => {
      if (live) setOffered(api.isFailure(r) || r.available !== false);
    });
    void api.get_launch_at_startup().then((r) => {
      if (live)
        setAutostart({
          on: !api.isFailure(r) && !!r.enabled,
          busy: false,
          error: api.isFailure(r) ? api.errorOf(r) : '',
        });
    });
    void api.is_context_menu_registered().then((r) => {
      if (live)
        setOpenWith({
          on: !api.isFailure(r) && !!r.registered,
          busy: false,
          error: api.isFailure(r) ? api.errorOf(r) : '',
        });
    });
    return () => {
      live = false;
    };
  }, [props.active]);

  const changeAutostart = async (on: boolean) => {
    setAutostart((s) => ({ ...s, busy: true, error: '' }));
    const r = await api.set_launch_at_startup(on);
    const ok = !!r && (r as { ok?: unknown }).ok === true;
    const enabled = !!r && (r as { enabled?: unknown }).enabled === true;
    setAutostart({
      on: enabled,
      busy: false,
      error: ok ? '' : api.errorOf(r, 'The start-up entry could not be changed'),
    });
  };

  const changeOpenWith = async (on: boolean) => {
    setOpenWith((s) => ({ ...s, busy: true, error: '' }));
    const r = on ? await api.register_context_menu() : await api.unregister_context_menu();
    const state = await api.is_context_menu_registered();
    setOpenWith({
      on: !api.isFailure(state) && !!state.registered,
      busy: false,
      error: api.isFailure(r) ? api.errorOf(r) : '',
    });
  };

  if (!offered) return null;
  return (
    <fieldset class="desktop-settings">
      <legend>Desktop</legend>
      <label class="check">
        <input
          type="checkbox"
          id="set-startWithSystem"
          checked={autostart.on}
          disabled={autostart.busy}
          onChange={(e) => void changeAutostart((e.target as HTMLInputElement).checked)}
        />
        Start Tarv hidden in the tray when I sign in
      </label>
      {autostart.error && (
        <p class="status error" id="startWithSystem-error">
          {autostart.error}
        </p>
      )}
      <label class="check">
        <input
          type="checkbox"
          id="set-openWith"
          checked={openWith.on}
          disabled={openWith.busy}
          onChange={(e) => void changeOpenWith((e.target as HTMLInputElement).checked)}
        />
        Offer Tarv in "Open with" for video, audio, image and subtitle files
      </label>
      {openWith.error && (
        <p class="status error" id="openWith-error">
          {openWith.error}
        </p>
      )}
    </fieldset>
  );
}
