// "Preview image" beside the link box when the link names a picture: the back end fetches it once and shows
// it through the image server. Closing the preview parks it (kept a while for a second look); another link
// releases it.
import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { isImageLink } from '../lib/mediakind';
import './media.css';

export function LinkImagePreview(props: { input: RefObject<HTMLInputElement | null> }) {
  const [link, setLink] = useState('');
  const [shown, setShown] = useState<{ url: string; converted: boolean } | null>(null);
  const [status, setStatus] = useState('');
  const holds = useRef(false);
  const asked = useRef(0);

  useEffect(() => {
    const field = props.input.current;
    if (!field) return undefined;
    const read = () => setLink(field.value.trim());
    // A queued link empties the field without an input event.
    const afterSubmit = () => setTimeout(read, 0);
    field.addEventListener('input', read);
    field.addEventListener('change', read);
    field.form?.addEventListener('submit', afterSubmit);
    return () => {
      field.removeEventListener('input', read);
      field.removeEventListener('change', read);
      field.form?.removeEventListener('submit', afterSubmit);
    };
  }, [props.input]);

  // The link changed: whatever was fetched for the old one goes.
  useEffect(() => {
    ++asked.current;
    setShown(null);
    setStatus('');
    if (holds.current) {
      holds.current = false;
      void api.release_remote_image_previews();
    }
  }, [link]);

  if (!isImageLink(link)) return null;
  const preview = async () => {
    const mine = ++asked.current;
    setStatus('Loading…');
    const r = await api.image_preview_remote_url(link);
    if (mine !== asked.current) return;
    holds.current = true;
    if (api.isFailure(r) || typeof r?.url !== 'string') {
      setStatus(api.errorOf(r, 'Unable to reach the image server.'));
      return;
    }
    setStatus('');
    setShown({ url: r.url, converted: !!r.converted });
  };
  return (
    <div class="viewer" id="link-image">
      {!shown && (
        <div class="row">
          <button type="button" id="link-image-preview" onClick={() => void preview()}>
            Preview image
          </button>
          {status && (
            <span class={`status${status === 'Loading…' ? '' : ' error'}`} id="link-image-status">
              {status}
            </span>
          )}
        </div>
      )}
      {shown && (
        <>
          <div class="row between">
            <span class="small muted">{shown.converted ? 'Converted for showing' : ''}</span>
            <button
              type="button"
              class="ghost"
              id="link-image-close"
              onClick={() => {
                setShown(null);
                void api.park_remote_image_previews();
              }}
            >
              Close
            </button>
          </div>
          <img id="link-image-img" src={shown.url} alt="" />
        </>
      )}
    </div>
  );
}
