// The Tarv account: who is signed in, and the e-mail forms (sign in, sign up, password reset), the Google
// sign-in through the system browser, the terms prompt and the sign-out. Each form message is kept under the
// input the application names in `field`.
import * as api from '../api';
import { createStore } from './store';

export type AccountMode = 'signin' | 'signup' | 'reset';
export type FieldErrors = Partial<Record<api.AccountField | 'form', string>>;

export interface AccountState {
  loaded: boolean;
  signedIn: boolean;
  account: api.AccountView | null;
  mode: AccountMode;
  busy: boolean;
  googleWaiting: boolean;
  errors: FieldErrors;
  /** A sentence that is not an error: the confirmation e-mail or the reset e-mail is on its way. */
  info: string;
}

const initial: AccountState = {
  loaded: false,
  signedIn: false,
  account: null,
  mode: 'signin',
  busy: false,
  googleWaiting: false,
  errors: {},
  info: '',
};
export const account = createStore<AccountState>({ ...initial });

export function resetAccountState(): void {
  account.set({ ...initial });
}

/** Where a failed form answer's message goes: under its field, or above the form when it names none. */
export function errorsOf(r: unknown): FieldErrors {
  if (!r || typeof r !== 'object' || (r as { ok?: unknown }).ok !== false) return {};
  const res = r as api.AccountFormResult;
  if (res.cancelled) return {};
  const text = api.errorOf(r, 'Something went wrong. Try again.');
  const field = res.field;
  if (field === 'name' || field === 'email' || field === 'password' || field === 'google') return { [field]: text };
  return { form: text };
}

/** The name to greet with: the account's name, else its e-mail. */
export function displayName(a: api.AccountView | null): string {
  if (!a) return '';
  return a.name?.trim() || a.email || 'Signed in';
}

function signedInWith(view: api.AccountView): void {
  account.update({ signedIn: true, account: view, errors: {}, info: '', mode: 'signin' });
}

export async function loadAccount(): Promise<void> {
  const r = await api.account_get();
  if (api.isFailure(r) || !r || typeof r !== 'object') {
    account.update({ loaded: true, errors: { form: api.errorOf(r, 'Could not read the account') } });
    return;
  }
  const st = r as api.AccountStatus;
  account.update({ loaded: true, signedIn: !!st.signedIn, account: st.signedIn ? st.account : null });
}

export function setMode(mode: AccountMode): void {
  account.update({ mode, errors: {}, info: '' });
}

async function form(
  run: () => Promise<api.AccountFormResult | api.Failure>,
  done: (r: api.AccountFormResult) => void,
): Promise<boolean> {
  if (account.get().busy) return false;
  account.update({ busy: true, errors: {}, info: '' });
  const r = await run();
  account.update({ busy: false });
  if (!r || (r as { ok?: unknown }).ok !== true) {
    account.update({ errors: errorsOf(r ?? { ok: false, error: 'No answer' }) });
    return false;
  }
  done(r as api.AccountFormResult);
  return true;
}

export function signIn(email: string, password: string): Promise<boolean> {
  return form(
    () => api.account_sign_in(email, password),
    (r) => {
      if (r.account) signedInWith(r.account);
      else void loadAccount();
    },
  );
}

export function createAccount(name: string, email: string, password: string): Promise<boolean> {
  return form(
    () => api.account_create(name, email, password),
    (r) => {
      if (r.account) signedInWith(r.account);
      else if (r.pending === 'confirm') {
        account.update({ mode: 'signin', info: 'Check your e-mail and open the link we sent you, then sign in.' });
      }
    },
  );
}

export function resetPassword(email: string): Promise<boolean> {
  return form(
    () => api.account_reset_password(email),
    () => {
      account.update({
        mode: 'signin',
        info: 'If an account uses this address, an e-mail to reset its password is on its way.',
      });
    },
  );
}

export function acceptTerms(): Promise<boolean> {
  return form(
    () => api.account_accept_terms(),
    (r) => {
      if (r.account) signedInWith(r.account);
    },
  );
}

/** Opens the system browser and waits for its answer; Cancel (cancelGoogle) ends the wait. */
export async function signInWithGoogle(): Promise<boolean> {
  if (account.get().busy) return false;
  account.update({ busy: true, googleWaiting: true, errors: {}, info: '' });
  const r = await api.account_sign_in_google();
  account.update({ busy: false, googleWaiting: false });
  if (r && (r as { ok?: unknown }).ok === true) {
    const view = (r as api.AccountFormResult).account;
    if (view) signedInWith(view);
    else await loadAccount();
    return true;
  }
  account.update({ errors: errorsOf(r) });
  return false;
}

export async function cancelGoogle(): Promise<void> {
  await api.account_cancel_google();
}

export async function signOut(): Promise<void> {
  account.update({ busy: true, errors: {} });
  const r = await api.account_sign_out();
  account.update({ busy: false });
  if (api.isFailure(r)) {
    account.update({ errors: { form: api.errorOf(r) } });
    return;
  }
  account.update({ signedIn: false, account: null, mode: 'signin', info: '' });
}
