// The contact-sheet dialog: the back end gives the thumbnails and the facts, the page draws the sheet on a
// 1920-pixel canvas, and "Save" writes that picture as a JPEG; "Save with ffmpeg" composes the sheet in the
// back end instead. Cancel stops a preview being built.
import { useEffect, useRef, useState } from 'preact/hooks';
import { holdVeil } from '../windowFrame';
import * as api from '../api';
import type { ContactSheetPreview } from '../api';
import { folderOf, joinPath } from '../lib/command';
import { drawSheet, loadImage, sheetFileName, type SheetTheme } from '../lib/contactsheet';
import { notify } from '../state/ui';

/** The file chosen in the save dialog: a folder answer gets the default name. */
async function chooseOutput(videoPath: string): Promise<string | null> {
  const name = sheetFileName(videoPath);
  const r = await api.browse_output(name, folderOf(videoPath) || null);
  if (typeof r !== 'string' || !r) return null;
  return /[\\/]$/.test(r) ? joinPath(r, name) : r;
}

export function ContactSheetDialog(props: { path: string; onClose: () => void }) {
  // The dialog covers the page: the window's border takes the veil's colour while it is open.
  useEffect(() => holdVeil(), []);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [preview, setPreview] = useState<ContactSheetPreview | null>(null);
  const [images, setImages] = useState<HTMLImageElement[]>([]);
  const [status, setStatus] = useState('Making the thumbnails…');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(true);
  const [theme, setTheme] = useState<SheetTheme>('dark');

  useEffect(() => {
    let live = true;
    void (async () => {
      const r = await api.contact_sheet_frames({ filePath: props.path });
      if (!live) return;
      if (api.isFailure(r) || !r || !Array.isArray((r as ContactSheetPreview).frames)) {
        setBusy(false);
        setStatus('');
        setError(
          (r as { cancelled?: boolean })?.cancelled ? 'Cancelled' : api.errorOf(r, 'Unable to build the contact sheet'),
        );
        return;
      }
      const p = r as ContactSheetPreview;
      try {
        const imgs = await Promise.all(p.frames.map((f) => loadImage(f.url)));
        if (!live) return;
        setImages(imgs);
        setPreview(p);
        setStatus('');
      } catch (e) {
        if (live) setError(String(e instanceof Error ? e.message : e));
      }
      if (live) setBusy(false);
    })();
    return () => {
      live = false;
    };
  }, [props.path]);

  useEffect(() => {
    if (preview && canvas.current) drawSheet(canvas.current, preview, images, theme);
  }, [preview, images, theme]);

  // Escape does what the dialog's own button does: cancel a sheet being built, else close.
  const building = busy && !preview;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      if (building) void api.cancel_contact_sheet_frames();
      else props.onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [building, props.onClose]);

  const save = async () => {
    if (!canvas.current || !preview) return;
    const out = await chooseOutput(props.path);
    if (!out) return;
    setBusy(true);
    const r = await api.save_contact_sheet_image({
      outputPath: out,
      dataUrl: canvas.current.toDataURL('image/jpeg', 0.92),
    });
    setBusy(false);
    if (api.isFailure(r)) setError(api.errorOf(r));
    else {
      setStatus(`Saved: ${String(r.outputPath ?? out)}`);
      notify('Contact sheet saved');
    }
  };
  const saveWithFfmpeg = async () => {
    const out = await chooseOutput(props.path);
    if (!out) return;
    setBusy(true);
    setStatus('Composing the sheet with ffmpeg…');
    const r = await api.generate_contact_sheet({ filePath: props.path, outputPath: out, theme });
    setBusy(false);
    if (api.isFailure(r)) {
      setStatus('');
      setError(api.errorOf(r));
    } else {
      setStatus(`Saved: ${String(r.outputPath ?? out)}`);
      notify('Contact sheet saved');
    }
  };

  return (
    <div class="cs-dialog" id="cs-dialog" role="dialog" aria-label="Contact sheet">
      <div class="row between">
        <h2>Contact sheet</h2>
        <span class="row">
          <label class="inline">
            Theme
            <select
              id="cs-theme"
              value={theme}
              onChange={(e) => setTheme((e.target as HTMLSelectElement).value as SheetTheme)}
            >
              <option value="dark">Dark</option>
              <option value="light">Light</option>
            </select>
          </label>
          <button
            type="button"
            class="primary"
            id="cs-save"
            disabled={!preview || busy}
            onClick={() => void save()}
            title="Saves the sheet shown here, as previewed"
          >
            Save this sheet…
          </button>
          <button
            type="button"
            id="cs-save-ffmpeg"
            disabled={busy}
            onClick={() => void saveWithFfmpeg()}
            title="ffmpeg composes its own sheet: another layout, with the wordmark, not the one shown here"
          >
            Save ffmpeg's layout…
          </button>
          {busy && !preview ? (
            <button type="button" class="danger" id="cs-cancel" onClick={() => void api.cancel_contact_sheet_frames()}>
              Cancel
            </button>
          ) : (
            <button type="button" id="cs-close" onClick={props.onClose}>
              Close
            </button>
          )}
        </span>
      </div>
      <p class="small muted" id="cs-designs">
        "Save this sheet" keeps the sheet shown below; "Save ffmpeg's layout" writes ffmpeg's own design of the same
        frames, with the wordmark.
      </p>
      <p id="cs-status" class={`status${error ? ' error' : ''}`}>
        {error || status}
      </p>
      <canvas id="cs-canvas" ref={canvas} hidden={!preview} />
    </div>
  );
}
