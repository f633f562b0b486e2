// Sign-ins to the sites Tarv downloads from: which services the sign-in profile holds a login for, what the
// site said when it was last asked, and the sessions the browser extension pushed. The sign-in window is a
// process of its own; while it is open the profile is locked, so the view asks again every few seconds until
// the window is closed.
import * as api from '../api';
import { createStore } from './store';
import { confirmDialog, notify } from './ui';

export interface SiteService {
  key: string;
  label: string;
  signInUrl: string;
}

// The twelve services the profile check knows, in its order, with the page each sign-in window opens.
export const SITE_SERVICES: SiteService[] = [
  { key: 'youtube', label: 'YouTube', signInUrl: 'https://accounts.google.com/ServiceLogin?service=youtube' },
  { key: 'instagram', label: 'Instagram', signInUrl: 'https://www.instagram.com/accounts/login/' },
  { key: 'twitter', label: 'X (Twitter)', signInUrl: 'https://x.com/i/flow/login' },
  { key: 'tiktok', label: 'TikTok', signInUrl: 'https://www.tiktok.com/login' },
  { key: 'facebook', label: 'Facebook', signInUrl: 'https://www.facebook.com/login/' },
  { key: 'reddit', label: 'Reddit', signInUrl: 'https://www.reddit.com/login/' },
  { key: 'vimeo', label: 'Vimeo', signInUrl: 'https://vimeo.com/log_in' },
  { key: 'twitch', label: 'Twitch', signInUrl: 'https://www.twitch.tv/login' },
  { key: 'patreon', label: 'Patreon', signInUrl: 'https://www.patreon.com/login' },
  { key: 'bilibili', label: 'Bilibili', signInUrl: 'https://passport.bilibili.com/login' },
  { key: 'dailymotion', label: 'Dailymotion', signInUrl: 'https://www.dailymotion.com/signin' },
  { key: 'soundcloud', label: 'SoundCloud', signInUrl: 'https://soundcloud.com/signin' },
];

export interface SiteAccountsState {
  loaded: boolean;
  loading: boolean;
  status: api.AuthStatus | null;
  locked: boolean;
  error: string;
  /** The answer of the last Check, per service, until the profile changes. */
  verdicts: Record<string, api.SessionVerdict>;
  /** The service whose button is working ('' when none), and what it does. */
  busy: Record<string, 'signin' | 'check' | 'disconnect'>;
  clearing: boolean;
}

export const siteAccounts = createStore<SiteAccountsState>({
  loaded: false,
  loading: false,
  status: null,
  locked: false,
  error: '',
  verdicts: {},
  busy: {},
  clearing: false,
});

export type Tone = 'ok' | 'warn' | 'error' | 'muted';
export interface Badge {
  text: string;
  tone: Tone;
}

const REASONS: Record<string, string> = {
  no_probe_for_service: 'This site cannot be checked.',
  gallery_dl_missing: 'gallery-dl is not installed yet.',
  login_window_open: 'Close the sign-in window first.',
  no_cookie_source: 'There is no session to check.',
  timeout: 'The site did not answer in time.',
  unreadable_response: 'The site gave an answer Tarv could not read.',
  inconclusive: 'The site gave no clear answer (offline, or the page changed).',
};

/** A human sentence for why a Check reached no verdict. */
export function reasonText(reason: string | undefined): string {
  if (!reason) return 'No answer.';
  if (reason.startsWith('probe_failed')) return 'gallery-dl could not be run.';
  return REASONS[reason] ?? reason;
}

/** What one service's row says: the last Check first, then a refusal met during real work, then the profile. */
export function serviceBadge(key: string, s: Pick<SiteAccountsState, 'status' | 'locked' | 'verdicts'>): Badge {
  const v = s.verdicts[key];
  if (v?.state === 'valid') return { text: 'Signed in · accepted by the site', tone: 'ok' };
  if (v?.state === 'invalid') return { text: 'Session refused by the site', tone: 'error' };
  const state = s.status?.session_states?.[key];
  if (state === 'invalid') return { text: 'Session refused by the site', tone: 'error' };
  if (s.locked) return { text: 'Sign-in window open', tone: 'muted' };
  if (s.status?.services?.[key]) return { text: 'Signed in', tone: 'ok' };
  return { text: 'Not signed in', tone: 'muted' };
}

/** The extension's pushed sessions of a service, as one line ('' when there are none). */
export function browserSessionText(b: api.BrowserSessionState | undefined): string {
  if (!b || !Array.isArray(b.browsers) || b.browsers.length === 0) return '';
  const parts = b.browsers.map((e) => {
    const name = e.source || 'Browser';
    const what = e.state === 'revoked' ? 'refused' : e.inUse ? 'in use' : 'kept';
    return `${name} (${what})`;
  });
  return `From the browser extension: ${parts.join(', ')}`;
}

export function canCheck(key: string, status: api.AuthStatus | null): boolean {
  return !!status?.verifiable?.includes(key);
}

export async function refreshSiteAccounts(): Promise<void> {
  siteAccounts.update({ loading: true });
  const r = await api.check_auth_status();
  if (api.isFailure(r) || !r || typeof r !== 'object' || !('status' in r)) {
    siteAccounts.update({ loading: false, loaded: true, error: api.errorOf(r, 'Could not read the sign-in profile') });
    return;
  }
  const reply = r as api.AuthStatusReply;
  siteAccounts.update({
    loading: false,
    loaded: true,
    status: reply.status,
    locked: !!reply.locked,
    error: reply.ok === false ? api.errorOf(reply) : '',
  });
}

function setBusy(key: string, what: SiteAccountsState['busy'][string] | null): void {
  siteAccounts.set((s) => {
    const busy = { ...s.busy };
    if (what) busy[key] = what;
    else delete busy[key];
    return { ...s, busy };
  });
}

function forgetVerdict(key: string): void {
  siteAccounts.set((s) => {
    const verdicts = { ...s.verdicts };
    delete verdicts[key];
    return { ...s, verdicts };
  });
}

export async function signInTo(key: string): Promise<boolean> {
  const service = SITE_SERVICES.find((x) => x.key === key);
  if (!service) return false;
  setBusy(key, 'signin');
  forgetVerdict(key);
  const r = await api.open_auth_window(service.key, service.signInUrl);
  setBusy(key, null);
  if (api.isFailure(r)) {
    notify(`Could not open the sign-in window: ${api.errorOf(r)}`, true);
    return false;
  }
  siteAccounts.update({ locked: true });
  return true;
}

export async function checkService(key: string): Promise<void> {
  setBusy(key, 'check');
  const r = await api.verify_service_session(key);
  setBusy(key, null);
  if (api.isFailure(r) || !r) {
    notify(api.errorOf(r, 'The check failed'), true);
    return;
  }
  const verdict = r as api.SessionVerdict;
  siteAccounts.set((s) => ({ ...s, verdicts: { ...s.verdicts, [key]: verdict } }));
  if (verdict.state === 'unavailable') notify(reasonText(verdict.reason));
  await refreshSiteAccounts();
}

export async function disconnectService(key: string): Promise<void> {
  const label = SITE_SERVICES.find((x) => x.key === key)?.label ?? key;
  if (
    !(await confirmDialog(`Disconnect ${label}?`, {
      detail: 'Its cookies and the sessions stored for it are removed from Tarv.',
      yes: 'Disconnect',
    }))
  )
    return;
  setBusy(key, 'disconnect');
  const r = await api.delete_service_cookies(key);
  setBusy(key, null);
  if (api.isFailure(r)) notify(api.errorOf(r), true);
  else forgetVerdict(key);
  await refreshSiteAccounts();
}

export async function signOutEverywhere(): Promise<void> {
  if (
    !(await confirmDialog('Sign out of every site?', {
      detail: 'The sign-in profile is deleted with all its cookies. Sessions pushed by the browser extension stay.',
      yes: 'Sign out everywhere',
    }))
  )
    return;
  siteAccounts.update({ clearing: true });
  const r = await api.clean_auth_profile();
  siteAccounts.update({ clearing: false, verdicts: {} });
  if (api.isFailure(r)) notify(api.errorOf(r), true);
  await refreshSiteAccounts();
}
