// The Tarv account part of the Accounts view: who is signed in (with the terms prompt when new terms wait for
// an answer, and Sign out), or the sign-in, sign-up and password-reset forms and Sign in with Google.
import { useEffect, useState } from 'preact/hooks';
import {
  account,
  acceptTerms,
  cancelGoogle,
  createAccount,
  displayName,
  loadAccount,
  resetPassword,
  setMode,
  signIn,
  signInWithGoogle,
  signOut,
} from '../state/account';
import type { FieldErrors } from '../state/account';
import { useStore } from '../state/store';

function FieldError(props: { errors: FieldErrors; field: keyof FieldErrors }) {
  const text = props.errors[props.field];
  return text ? (
    <p class="status error field-error" data-field={props.field}>
      {text}
    </p>
  ) : null;
}

const value = (e: Event) => (e.target as HTMLInputElement).value;

export function AccountPanel(props: { active: boolean }) {
  const s = useStore(account);
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');

  useEffect(() => {
    if (props.active) void loadAccount();
  }, [props.active]);

  if (!s.loaded)
    return (
      <section class="card account">
        <h2>Tarv account</h2>
        <p class="muted">Loading…</p>
      </section>
    );

  if (s.signedIn && s.account) {
    const a = s.account;
    return (
      <section class="card account" id="account-signed-in">
        <h2>Tarv account</h2>
        <p>
          <strong id="account-name">{displayName(a)}</strong>
        </p>
        {a.email && (
          <p class="muted" id="account-email">
            {a.email}
          </p>
        )}
        {a.termsRequired && (
          <div class="status warn" id="account-terms">
            <p>Tarv's terms of use have changed. Accept them to keep using your account.</p>
            <button
              type="button"
              id="account-accept-terms"
              class="primary"
              disabled={s.busy}
              onClick={() => void acceptTerms()}
            >
              Accept the terms
            </button>
          </div>
        )}
        <FieldError errors={s.errors} field="form" />
        <div class="row">
          <button type="button" id="account-signout" disabled={s.busy} onClick={() => void signOut()}>
            Sign out
          </button>
        </div>
      </section>
    );
  }

  const submit = (e: Event) => {
    e.preventDefault();
    if (s.mode === 'signin') void signIn(email, password).then((ok) => ok && setPassword(''));
    else if (s.mode === 'signup') void createAccount(name, email, password).then((ok) => ok && setPassword(''));
    else void resetPassword(email);
  };
  const title =
    s.mode === 'signup' ? 'Create a Tarv account' : s.mode === 'reset' ? 'Reset your password' : 'Sign in to Tarv';
  const action = s.mode === 'signup' ? 'Create account' : s.mode === 'reset' ? 'Send the e-mail' : 'Sign in';
  return (
    <section class="card account" id="account-signed-out">
      <h2>{title}</h2>
      {s.info && (
        <p class="status" id="account-info">
          {s.info}
        </p>
      )}
      <form id="account-form" data-mode={s.mode} onSubmit={submit}>
        {s.mode === 'signup' && (
          <label>
            Name
            <input
              type="text"
              id="account-input-name"
              autocomplete="name"
              value={name}
              disabled={s.busy}
              onInput={(e) => setName(value(e))}
            />
            <FieldError errors={s.errors} field="name" />
          </label>
        )}
        <label>
          E-mail
          <input
            type="text"
            id="account-input-email"
            autocomplete="email"
            value={email}
            disabled={s.busy}
            onInput={(e) => setEmail(value(e))}
          />
          <FieldError errors={s.errors} field="email" />
        </label>
        {s.mode !== 'reset' && (
          <label>
            Password
            <input
              type="password"
              id="account-input-password"
              value={password}
              disabled={s.busy}
              autocomplete={s.mode === 'signup' ? 'new-password' : 'current-password'}
              onInput={(e) => setPassword(value(e))}
            />
            <FieldError errors={s.errors} field="password" />
          </label>
        )}
        <FieldError errors={s.errors} field="form" />
        <div class="row">
          <button type="submit" class="primary" id="account-submit" disabled={s.busy}>
            {action}
          </button>
          {s.mode === 'signin' && (
            <button type="button" class="ghost" id="account-forgot" disabled={s.busy} onClick={() => setMode('reset')}>
              Forgot password?
            </button>
          )}
          {s.mode === 'signin' ? (
            <button
              type="button"
              class="ghost"
              id="account-to-signup"
              disabled={s.busy}
              onClick={() => setMode('signup')}
            >
              Create an account
            </button>
          ) : (
            <button
              type="button"
              class="ghost"
              id="account-to-signin"
              disabled={s.busy}
              onClick={() => setMode('signin')}
            >
              Back to sign in
            </button>
          )}
        </div>
      </form>
      {s.mode !== 'reset' && (
        <div class="row" id="account-google-row">
          {s.googleWaiting ? (
            <>
              <span class="muted" id="account-google-waiting">
                Finish signing in in your browser…
              </span>
              <button type="button" id="account-google-cancel" onClick={() => void cancelGoogle()}>
                Cancel
              </button>
            </>
          ) : (
            <button type="button" id="account-google" disabled={s.busy} onClick={() => void signInWithGoogle()}>
              Sign in with Google
            </button>
          )}
        </div>
      )}
      <FieldError errors={s.errors} field="google" />
    </section>
  );
}
