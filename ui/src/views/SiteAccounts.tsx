// The sites part of the Accounts view: one row per service with its sign-in state, Sign in, Check (for the
// services that can be asked) and Disconnect, and one Sign out everywhere.
import { useEffect } from 'preact/hooks';
import {
  SITE_SERVICES,
  browserSessionText,
  canCheck,
  checkService,
  disconnectService,
  refreshSiteAccounts,
  serviceBadge,
  signInTo,
  signOutEverywhere,
  siteAccounts,
} from '../state/siteAccounts';
import { useStore } from '../state/store';

const POLL_MS = 2000;

export function SiteAccounts(props: { active: boolean }) {
  const s = useStore(siteAccounts);

  useEffect(() => {
    if (props.active) void refreshSiteAccounts();
  }, [props.active]);

  // While a sign-in window is open the profile cannot be read; ask again until it is closed.
  useEffect(() => {
    if (!props.active || !s.locked) return undefined;
    const timer = setInterval(() => void refreshSiteAccounts(), POLL_MS);
    return () => clearInterval(timer);
  }, [props.active, s.locked]);

  const anyBusy = Object.keys(s.busy).length > 0 || s.clearing;
  return (
    <section class="card site-accounts">
      <div class="row between">
        <h2>Sites</h2>
        <button
          type="button"
          id="sites-refresh"
          class="ghost"
          disabled={s.loading}
          onClick={() => void refreshSiteAccounts()}
        >
          Refresh
        </button>
      </div>
      <p class="muted small">
        Sign in to a site in Tarv's own window; downloads, link checks and the player then use that session.
      </p>
      {s.locked && (
        <p class="status warn" id="sites-locked">
          A sign-in window is open. Close it when you are signed in.
        </p>
      )}
      {s.error && (
        <p class="status error" id="sites-error">
          {s.error}
        </p>
      )}
      {s.status?.extension_outdated && (
        <p class="status warn" id="sites-extension-outdated">
          The browser extension is outdated; update it to push sessions.
        </p>
      )}
      <table class="rows" id="sites-table">
        <tbody>
          {SITE_SERVICES.map((svc) => {
            const badge = serviceBadge(svc.key, s);
            const busy = s.busy[svc.key];
            const signedIn = !!s.status?.services?.[svc.key];
            const browser = browserSessionText(s.status?.browser_sessions?.[svc.key]);
            return (
              <tr key={svc.key} data-service={svc.key}>
                <td class="label">{svc.label}</td>
                <td class="value">
                  <span
                    class={`site-state status${badge.tone === 'error' ? ' error' : badge.tone === 'warn' ? ' warn' : ''}`}
                    data-tone={badge.tone}
                  >
                    {badge.text}
                  </span>
                  {browser && <div class="muted small site-browser">{browser}</div>}
                </td>
                <td class="act">
                  <button
                    type="button"
                    class="site-signin"
                    disabled={!!busy || s.clearing}
                    onClick={() => void signInTo(svc.key)}
                  >
                    {busy === 'signin' ? 'Opening…' : 'Sign in'}
                  </button>
                  {canCheck(svc.key, s.status) && (
                    <button
                      type="button"
                      class="site-check"
                      disabled={!!busy || s.locked || s.clearing}
                      onClick={() => void checkService(svc.key)}
                    >
                      {busy === 'check' ? 'Checking…' : 'Check'}
                    </button>
                  )}
                  <button
                    type="button"
                    class="site-disconnect"
                    disabled={
                      !!busy ||
                      s.locked ||
                      s.clearing ||
                      (!signedIn && !browser && s.status?.session_states?.[svc.key] !== 'invalid')
                    }
                    onClick={() => void disconnectService(svc.key)}
                  >
                    {busy === 'disconnect' ? 'Removing…' : 'Disconnect'}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div class="row end">
        <button
          type="button"
          id="sites-signout-all"
          class="danger"
          disabled={anyBusy}
          onClick={() => void signOutEverywhere()}
        >
          {s.clearing ? 'Signing out…' : 'Sign out everywhere'}
        </button>
      </div>
    </section>
  );
}
