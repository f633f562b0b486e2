// The Accounts view with a recording bridge: each site's state from the profile check, Sign in / Check /
// Disconnect / Sign out everywhere calling the application with the right arguments, and the Tarv account
// panel: messages under the field the application names, sign-up waiting for the e-mail, the reset e-mail,
// Google with Cancel, the terms prompt and sign-out.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { AccountPanel } from '../src/views/AccountPanel';
import { SiteAccounts } from '../src/views/SiteAccounts';
import { ConfirmDialog } from '../src/components/ConfirmDialog';
import { account, displayName, errorsOf, resetAccountState } from '../src/state/account';
import { SITE_SERVICES, browserSessionText, reasonText, serviceBadge, siteAccounts } from '../src/state/siteAccounts';
import { ui } from '../src/state/ui';
import type { AuthStatus, AccountView } from '../src/api';
import { installFakeApi } from './fixtures/fakeApi';

const calls: { method: string; args: unknown[] }[] = [];
let answers: Record<string, (...a: unknown[]) => unknown> = {};

const byMethod = (m: string) => calls.filter((c) => c.method === m);

beforeEach(() => {
  calls.length = 0;
  answers = {};
  installFakeApi(
    () => calls,
    () => answers,
  );
  siteAccounts.set({
    loaded: false,
    loading: false,
    status: null,
    locked: false,
    error: '',
    verdicts: {},
    busy: {},
    clearing: false,
  });
  resetAccountState();
  ui.update({ confirm: null, notice: null });
});
afterEach(cleanup);

function status(partial: Partial<AuthStatus> = {}): AuthStatus {
  const services: Record<string, boolean> = {};
  const states: Record<string, string> = {};
  for (const s of SITE_SERVICES) {
    services[s.key] = false;
    states[s.key] = 'disconnected';
  }
  return {
    authenticated: false,
    services,
    session_states: states,
    verifiable: ['instagram'],
    browser_sessions: {},
    needs_session: [],
    extension_outdated: false,
    ...partial,
  };
}

describe('site rows', () => {
  test('the badge: last check, then refusal memory, then the window, then the profile', () => {
    const st = status({
      services: { ...status().services, youtube: true, instagram: true },
      session_states: { ...status().session_states, youtube: 'unknown', instagram: 'invalid' },
    });
    const cases: [string, Parameters<typeof serviceBadge>[1], string][] = [
      ['youtube', { status: st, locked: false, verdicts: {} }, 'Signed in'],
      ['instagram', { status: st, locked: false, verdicts: {} }, 'Session refused by the site'],
      [
        'instagram',
        { status: st, locked: false, verdicts: { instagram: { ok: true, service: 'instagram', state: 'valid' } } },
        'Signed in · accepted by the site',
      ],
      ['tiktok', { status: st, locked: false, verdicts: {} }, 'Not signed in'],
      [
        'youtube',
        { status: { ...st, services: status().services }, locked: true, verdicts: {} },
        'Sign-in window open',
      ],
      ['youtube', { status: null, locked: false, verdicts: {} }, 'Not signed in'],
      // An unavailable check says nothing about the session.
      [
        'youtube',
        { status: st, locked: false, verdicts: { youtube: { ok: true, service: 'youtube', state: 'unavailable' } } },
        'Signed in',
      ],
    ];
    for (const [key, s, text] of cases) expect(serviceBadge(key, s).text, `${key}`).toBe(text);
  });

  test('reasons and pushed sessions in words', () => {
    expect(reasonText('login_window_open')).toBe('Close the sign-in window first.');
    expect(reasonText('probe_failed: no such file')).toBe('gallery-dl could not be run.');
    expect(reasonText('something_new')).toBe('something_new');
    expect(browserSessionText(undefined)).toBe('');
    expect(browserSessionText({ state: 'none', source: null, syncedAt: null, browsers: [] })).toBe('');
    expect(
      browserSessionText({
        state: 'synced',
        source: 'Chrome',
        syncedAt: null,
        browsers: [
          { source: 'Chrome', state: 'synced', syncedAt: null, inUse: true },
          { source: null, state: 'revoked', syncedAt: null, inUse: false },
        ],
      }),
    ).toBe('From the browser extension: Chrome (in use), Browser (refused)');
  });

  test('Sign in opens the window on the service page; the view asks again until the window closes', async () => {
    let locked = false;
    answers.check_auth_status = () => ({ ok: true, status: status(), ...(locked ? { locked: true } : {}) });
    const view = render(<SiteAccounts active />);
    await waitFor(() => expect(view.container.querySelectorAll('#sites-table tr').length).toBe(12));
    expect(view.container.querySelectorAll('.site-check').length).toBe(1);
    expect(view.container.querySelector('tr[data-service=instagram] .site-check')).not.toBeNull();
    locked = true;
    fireEvent.click(view.container.querySelector('tr[data-service=youtube] .site-signin')!);
    await waitFor(() => expect(byMethod('open_auth_window').length).toBe(1));
    expect(byMethod('open_auth_window')[0].args).toEqual([
      'youtube',
      'https://accounts.google.com/ServiceLogin?service=youtube',
    ]);
    await waitFor(() => expect(view.container.querySelector('#sites-locked')).not.toBeNull());
    const before = byMethod('check_auth_status').length;
    locked = false;
    answers.check_auth_status = () => ({
      ok: true,
      status: status({
        authenticated: true,
        services: { ...status().services, youtube: true },
        session_states: { ...status().session_states, youtube: 'unknown' },
      }),
    });
    await waitFor(() => expect(view.container.querySelector('#sites-locked')).toBeNull(), { timeout: 4000 });
    expect(byMethod('check_auth_status').length).toBeGreaterThan(before);
    expect(view.container.querySelector('tr[data-service=youtube] .site-state')!.textContent).toBe('Signed in');
  });

  test('a refused sign-in URL is reported, the profile is not shown as locked', async () => {
    answers.check_auth_status = () => ({ ok: true, status: status() });
    answers.open_auth_window = () => ({ ok: false, error: 'sign-in page must be https' });
    const view = render(<SiteAccounts active />);
    await waitFor(() => expect(byMethod('check_auth_status').length).toBe(1));
    fireEvent.click(view.container.querySelector('tr[data-service=reddit] .site-signin')!);
    await waitFor(() =>
      expect(ui.get().notice?.text).toBe('Could not open the sign-in window: sign-in page must be https'),
    );
    expect(siteAccounts.get().locked).toBe(false);
  });

  test('Check shows the verdict; Disconnect asks first; Sign out everywhere deletes the profile', async () => {
    const signedIn = status({
      authenticated: true,
      services: { ...status().services, instagram: true },
      session_states: { ...status().session_states, instagram: 'unknown' },
    });
    answers.check_auth_status = () => ({ ok: true, status: signedIn });
    answers.verify_service_session = (s) => ({ ok: true, service: s, state: 'invalid' });
    const view = render(
      <>
        <SiteAccounts active />
        <ConfirmDialog />
      </>,
    );
    const row = () => view.container.querySelector('tr[data-service=instagram]')!;
    await waitFor(() => expect(row().querySelector('.site-state')!.textContent).toBe('Signed in'));
    fireEvent.click(row().querySelector('.site-check')!);
    await waitFor(() => expect(row().querySelector('.site-state')!.textContent).toBe('Session refused by the site'));
    expect(byMethod('verify_service_session')[0].args).toEqual(['instagram']);

    // Disconnect: "Cancel" changes nothing, "Disconnect" removes the cookies and forgets the verdict.
    fireEvent.click(row().querySelector('.site-disconnect')!);
    await waitFor(() => expect(view.container.querySelector('.modal')).not.toBeNull());
    fireEvent.click([...view.container.querySelectorAll('.modal button')].find((b) => b.textContent === 'Cancel')!);
    await waitFor(() => expect(view.container.querySelector('.modal')).toBeNull());
    expect(byMethod('delete_service_cookies').length).toBe(0);
    answers.check_auth_status = () => ({ ok: true, status: status() });
    fireEvent.click(row().querySelector('.site-disconnect')!);
    await waitFor(() => expect(view.container.querySelector('.modal')).not.toBeNull());
    fireEvent.click([...view.container.querySelectorAll('.modal button')].find((b) => b.textContent === 'Disconnect')!);
    await waitFor(() => expect(row().querySelector('.site-state')!.textContent).toBe('Not signed in'));
    expect(byMethod('delete_service_cookies')[0].args).toEqual(['instagram']);

    fireEvent.click(view.container.querySelector('#sites-signout-all')!);
    await waitFor(() => expect(view.container.querySelector('.modal')).not.toBeNull());
    fireEvent.click(
      [...view.container.querySelectorAll('.modal button')].find((b) => b.textContent === 'Sign out everywhere')!,
    );
    await waitFor(() => expect(byMethod('clean_auth_profile').length).toBe(1));
  });

  test('a failed profile check shows its error', async () => {
    answers.check_auth_status = () => ({
      ok: false,
      error: 'file is not a database',
      status: { authenticated: false, services: {} },
    });
    const view = render(<SiteAccounts active />);
    await waitFor(() =>
      expect(view.container.querySelector('#sites-error')!.textContent).toBe('file is not a database'),
    );
  });
});

const alice: AccountView = {
  id: '',
  email: 'alice@example.com',
  name: 'Alice <b>',
  avatar: null,
  provider: 'email',
  termsRequired: false,
};

describe('Tarv account', () => {
  test('errors go under their field, or above the form', () => {
    expect(errorsOf({ ok: false, field: 'email', error: 'Enter a valid email address.' })).toEqual({
      email: 'Enter a valid email address.',
    });
    expect(errorsOf({ ok: false, field: 'google', error: 'x' })).toEqual({ google: 'x' });
    expect(errorsOf({ ok: false, error: 'Sign in first.' })).toEqual({ form: 'Sign in first.' });
    expect(errorsOf({ ok: false, field: 'google', cancelled: true })).toEqual({});
    expect(errorsOf({ ok: true })).toEqual({});
    expect(displayName({ ...alice, name: '  ' })).toBe('alice@example.com');
  });

  test('sign in: a message under the password, then the account shown as text, then sign out', async () => {
    answers.account_get = () => ({ signedIn: false, account: null });
    answers.account_sign_in = (_e, p) =>
      p === 'secret123'
        ? { ok: true, account: alice }
        : { ok: false, field: 'password', error: 'Wrong email or password.' };
    const view = render(<AccountPanel active />);
    const q = (s: string) => view.container.querySelector(s) as HTMLInputElement;
    await waitFor(() => expect(q('#account-form')).not.toBeNull());
    fireEvent.input(q('#account-input-email'), { target: { value: ' Alice@Example.COM ' } });
    fireEvent.input(q('#account-input-password'), { target: { value: 'nope' } });
    fireEvent.submit(q('#account-form'));
    await waitFor(() => expect(q('.field-error[data-field=password]')?.textContent).toBe('Wrong email or password.'));
    // The message sits inside the password's label, under its input.
    expect(
      q('.field-error[data-field=password]').closest('label')!.querySelector('#account-input-password'),
    ).not.toBeNull();
    fireEvent.input(q('#account-input-password'), { target: { value: 'secret123' } });
    fireEvent.submit(q('#account-form'));
    await waitFor(() => expect(q('#account-name')?.textContent).toBe('Alice <b>'));
    expect(byMethod('account_sign_in').slice(-1)[0].args).toEqual([' Alice@Example.COM ', 'secret123']);
    expect(q('#account-email').textContent).toBe('alice@example.com');
    expect(view.container.querySelectorAll('#account-name b').length).toBe(0);
    fireEvent.click(q('#account-signout'));
    await waitFor(() => expect(q('#account-form')).not.toBeNull());
    expect(byMethod('account_sign_out').length).toBe(1);
  });

  test('sign-up waiting for its e-mail, and the reset e-mail', async () => {
    answers.account_get = () => ({ signedIn: false, account: null });
    answers.account_create = (n) =>
      n ? { ok: true, pending: 'confirm' } : { ok: false, field: 'name', error: 'Enter your name.' };
    const view = render(<AccountPanel active />);
    const q = (s: string) => view.container.querySelector(s) as HTMLInputElement;
    await waitFor(() => expect(q('#account-to-signup')).not.toBeNull());
    fireEvent.click(q('#account-to-signup'));
    await waitFor(() => expect(q('#account-form').dataset.mode).toBe('signup'));
    fireEvent.submit(q('#account-form'));
    await waitFor(() => expect(q('.field-error[data-field=name]')?.textContent).toBe('Enter your name.'));
    fireEvent.input(q('#account-input-name'), { target: { value: 'Bob' } });
    fireEvent.input(q('#account-input-email'), { target: { value: 'bob@example.com' } });
    fireEvent.input(q('#account-input-password'), { target: { value: 'abcdefg1' } });
    fireEvent.submit(q('#account-form'));
    await waitFor(() => expect(q('#account-info')?.textContent).toContain('Check your e-mail'));
    expect(byMethod('account_create').slice(-1)[0].args).toEqual(['Bob', 'bob@example.com', 'abcdefg1']);
    expect(q('#account-form').dataset.mode).toBe('signin');

    fireEvent.click(q('#account-forgot'));
    await waitFor(() => expect(q('#account-form').dataset.mode).toBe('reset'));
    expect(q('#account-input-password')).toBeNull();
    fireEvent.submit(q('#account-form'));
    await waitFor(() => expect(q('#account-info')?.textContent).toContain('reset its password'));
    expect(byMethod('account_reset_password')[0].args).toEqual(['bob@example.com']);
  });

  test('Google: Cancel while waiting, an error under the Google button, then a sign-in', async () => {
    answers.account_get = () => ({ signedIn: false, account: null });
    let finish: (v: unknown) => void = () => {};
    answers.account_sign_in_google = () => new Promise((r) => (finish = r));
    answers.account_cancel_google = () => {
      finish({ ok: false, field: 'google', cancelled: true });
      return { ok: true };
    };
    const view = render(<AccountPanel active />);
    const q = (s: string) => view.container.querySelector(s) as HTMLElement;
    await waitFor(() => expect(q('#account-google')).not.toBeNull());
    fireEvent.click(q('#account-google'));
    await waitFor(() => expect(q('#account-google-cancel')).not.toBeNull());
    expect((q('#account-submit') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(q('#account-google-cancel'));
    await waitFor(() => expect(q('#account-google')).not.toBeNull());
    expect(q('.field-error')).toBeNull();

    answers.account_sign_in_google = () => ({ ok: false, field: 'google', error: 'Google sign-in was refused.' });
    fireEvent.click(q('#account-google'));
    await waitFor(() => expect(q('.field-error[data-field=google]')?.textContent).toBe('Google sign-in was refused.'));
    answers.account_sign_in_google = () => ({ ok: true, account: alice });
    fireEvent.click(q('#account-google'));
    await waitFor(() => expect(q('#account-name')?.textContent).toBe('Alice <b>'));
  });

  test('the terms prompt while new terms wait, gone once accepted', async () => {
    answers.account_get = () => ({ signedIn: true, account: { ...alice, termsRequired: true } });
    answers.account_accept_terms = () => ({ ok: true, account: alice });
    const view = render(<AccountPanel active />);
    const q = (s: string) => view.container.querySelector(s) as HTMLElement;
    await waitFor(() => expect(q('#account-terms')).not.toBeNull());
    fireEvent.click(q('#account-accept-terms'));
    await waitFor(() => expect(q('#account-terms')).toBeNull());
    expect(account.get().account?.termsRequired).toBe(false);
    expect(byMethod('account_accept_terms').length).toBe(1);
  });
});
