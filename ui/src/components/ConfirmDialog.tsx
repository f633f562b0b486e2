// The page's yes/no dialog (see confirmDialog in state/ui): Escape or a click outside answers no.
import { useEffect, useRef } from 'preact/hooks';
import { ui } from '../state/ui';
import { useStore } from '../state/store';
import { holdVeil } from '../windowFrame';

export function ConfirmDialog() {
  const req = useStore(ui, (s) => s.confirm);
  const yesRef = useRef<HTMLButtonElement>(null);
  // The backdrop veils the page: the window's border takes the veil's colour meanwhile.
  useEffect(() => (req ? holdVeil() : undefined), [req]);
  useEffect(() => {
    if (!req) return undefined;
    yesRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') req.resolve(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [req]);
  if (!req) return null;
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && req.resolve(false)}>
      <div class="modal" role="dialog" aria-modal="true" id="confirm-dialog">
        <p class="modal-text" id="confirm-text">
          {req.text}
        </p>
        {req.detail && <p class="modal-detail">{req.detail}</p>}
        <div class="row end">
          <button type="button" id="confirm-no" onClick={() => req.resolve(false)}>
            {req.no}
          </button>
          <button type="button" id="confirm-yes" class="primary" ref={yesRef} onClick={() => req.resolve(true)}>
            {req.yes}
          </button>
        </div>
      </div>
    </div>
  );
}
