// Images: pictures converted to another container, one exact frame of a local video picked with thumbnails,
// or frames of a linked video. Every export is a job of the queue; the video of a link is downloaded once
// for all its frames and released when none of the queue's jobs needs it any more.
import { useOutputFolderCheck } from '../state/outputFolder';
import { OutputFolderNote } from './OutputFolderNote';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { FilePicker } from '../components/FilePicker';
import { fileName, normalizeLink } from '../lib/command';
import {
  BACKGROUNDS,
  CONTAINER_LABELS,
  CONTAINER_SETTINGS,
  CROP_RATIOS,
  imageContainersFor,
  ROTATIONS,
  clock,
  frameKey,
  frameKeyOf,
  frameLinkCommand,
  frameSuffix,
  imageLocalCommand,
  imageOutput,
  isVideoPath,
  linkPicturesCommand,
  type ImageContainer,
  type ImageOptions,
} from '../lib/image';
import { colorPick } from '../state/colorPick';
import { encoders } from '../state/encoders';
import { enqueue, isEnded, jobs } from '../state/jobs';
import { settings } from '../state/settings';
import { PresetBar } from '../components/PresetBar';
import { imagePresets, images, type ImageMode } from '../state/images';
import { useStore } from '../state/store';
import { notify, showTab } from '../state/ui';

type Mode = ImageMode;
export { images };

// ---------- frame keys of links: released once no job of the queue carries them ----------

const liveKeys = new Set<string>();
export function releaseUnusedFrameKeys(): void {
  const needed = new Set<string>();
  for (const j of jobs.get().jobs) {
    const k = frameKeyOf(j.command);
    if (k && !isEnded(j)) needed.add(k);
  }
  for (const k of [...liveKeys]) {
    if (needed.has(k)) continue;
    liveKeys.delete(k);
    void api.release_frame_video(k);
  }
}
jobs.subscribe(releaseUnusedFrameKeys);

const linkKeys = new Map<string, string>();
function keyForLink(link: string): string {
  let k = linkKeys.get(link);
  if (!k) {
    k = frameKey(link);
    linkKeys.set(link, k);
  }
  return k;
}

/** "12.5", "1:02.5" or "1:02:03" as seconds; NaN when it is none of these. */
export function parseTime(text: string): number {
  const parts = text.trim().split(':');
  if (!parts.length || parts.length > 3 || parts.some((p) => !/^\d+(\.\d+)?$/.test(p))) return NaN;
  return parts.reduce((acc, p) => acc * 60 + Number(p), 0);
}

// ---------- the frame picker of a local video ----------

interface VideoFacts {
  duration: number;
  fps: number;
}

function FramePicker(props: { path: string; onExport: (time: number) => void }) {
  const [facts, setFacts] = useState<VideoFacts | null>(null);
  const [frame, setFrame] = useState(0);
  const [thumb, setThumb] = useState('');
  const [status, setStatus] = useState('');
  const seq = useRef(0);
  // The frame the player's capture showed: its thumbnail is already there, none is asked for it.
  const captured = useRef<number | null>(null);
  useEffect(() => {
    setFacts(null);
    setThumb('');
    setFrame(0);
    if (!props.path) return;
    setStatus('Reading the video…');
    void api.get_media_details(props.path).then((r) => {
      if (api.isFailure(r)) return setStatus(api.errorOf(r, 'Not a video'));
      const duration = Number(r.general?.duration ?? 0);
      const fps = Number(r.video?.[0]?.frameRate ?? 0);
      if (!(duration > 0) || !(fps > 0)) return setStatus('This file has no video frames');
      setStatus('');
      setFacts({ duration, fps });
    });
  }, [props.path]);
  const frames = facts ? Math.max(1, Math.floor(facts.duration * facts.fps)) : 1;
  // The middle of frame n: the export and the thumbnail both land exactly on it.
  const timeOf = (n: number) => (facts ? (n + 0.5) / facts.fps : 0);
  useEffect(() => {
    if (!facts) return;
    const mine = ++seq.current;
    if (captured.current === frame) return;
    captured.current = null;
    const t = setTimeout(() => {
      void api.frame_thumbnail({ path: props.path, time: timeOf(frame) }).then((r) => {
        if (mine !== seq.current) return;
        if (api.isFailure(r)) setStatus(api.errorOf(r, 'Thumbnail failed'));
        else {
          setStatus('');
          setThumb(r.url);
        }
      });
    }, 120);
    return () => clearTimeout(t);
  }, [facts, frame, props.path]);
  if (!facts)
    return (
      <p id="img-frame-status" class="muted">
        {status}
      </p>
    );
  const step = (d: number) => setFrame((n) => Math.min(frames - 1, Math.max(0, n + d)));
  // The picture the built-in player shows, at its real position; without one, the file's own frame.
  const fromPlayer = async () => {
    const mine = ++seq.current;
    const r = await api.player_capture_frame();
    if (mine !== seq.current) return;
    if (api.isFailure(r) || !Number.isFinite(r.position)) {
      setStatus(api.isFailure(r) ? api.errorOf(r, 'Capture failed') : 'Capture failed');
      const fallback = ++seq.current;
      const t = await api.frame_thumbnail({ path: props.path, time: timeOf(frame) });
      if (fallback === seq.current && !api.isFailure(t)) setThumb(t.url);
      return;
    }
    const n = Math.min(frames - 1, Math.max(0, Math.floor(r.position * facts.fps)));
    captured.current = n;
    setStatus('');
    setThumb(r.url);
    setFrame(n);
  };
  return (
    <div class="frame-picker">
      <div class="thumb">{thumb ? <img id="img-thumb" src={thumb} alt="Frame preview" width={256} /> : null}</div>
      <input
        id="img-slider"
        type="range"
        min={0}
        max={frames - 1}
        step={1}
        value={frame}
        onInput={(e) => setFrame(Number((e.target as HTMLInputElement).value))}
      />
      <div class="row">
        <button type="button" onClick={() => step(-1)} title="Previous frame">
          ◀
        </button>
        <span id="img-frame-time">
          {clock(timeOf(frame))} · frame {frame + 1} of {frames}
        </span>
        <button type="button" onClick={() => step(1)} title="Next frame">
          ▶
        </button>
        <button
          type="button"
          id="img-player-frame"
          onClick={() => void fromPlayer()}
          title="The frame the player shows"
        >
          Player's frame
        </button>
        <button type="button" id="img-export-frame" onClick={() => props.onExport(timeOf(frame))}>
          Export frame
        </button>
      </div>
      <p id="img-frame-status" class="muted">
        {status}
      </p>
    </div>
  );
}

// ---------- settings ----------

function Settings(props: { o: ImageOptions; set: (patch: Partial<ImageOptions>) => void }) {
  const { o, set } = props;
  const { missing } = useStore(encoders);
  const picked = useStore(colorPick).hex;
  const fields = o.container === 'auto' ? [] : CONTAINER_SETTINGS[o.container];
  // A colour picked with the Player's eyedropper fills transparency too (and stays offered once chosen).
  const backgrounds = [...BACKGROUNDS];
  for (const c of [o.background, picked]) if (c && !backgrounds.includes(c)) backgrounds.push(c);
  return (
    <section class="card">
      <h2>Output</h2>
      <PresetBar id="img" kind="image" shelf={imagePresets} current={o} onChoose={(p) => set(p)} />
      <div class="grid">
        <label>
          Format{' '}
          <select
            id="img-container"
            value={o.container}
            onChange={(e) => set({ container: (e.target as HTMLSelectElement).value as ImageContainer, settings: {} })}
          >
            {imageContainersFor(missing).map((c) => (
              <option key={c} value={c}>
                {CONTAINER_LABELS[c]}
              </option>
            ))}
          </select>
        </label>
        {fields.map((f) => (
          <label key={f.key}>
            {f.label}{' '}
            {f.choices ? (
              <select
                id={`img-set-${f.key}`}
                value={o.settings[f.key] ?? f.def}
                onChange={(e) => set({ settings: { ...o.settings, [f.key]: (e.target as HTMLSelectElement).value } })}
              >
                {f.choices.map((c) => (
                  <option key={c} value={c}>
                    {f.words?.[c] ?? c}
                  </option>
                ))}
              </select>
            ) : (
              <input
                id={`img-set-${f.key}`}
                type="number"
                min={f.min}
                max={f.max}
                value={o.settings[f.key] ?? f.def}
                onInput={(e) => set({ settings: { ...o.settings, [f.key]: (e.target as HTMLInputElement).value } })}
              />
            )}
          </label>
        ))}
        <label>
          Rotation{' '}
          <select
            id="img-rotate"
            value={o.rotate}
            onChange={(e) => set({ rotate: (e.target as HTMLSelectElement).value })}
          >
            {ROTATIONS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label>
          Crop{' '}
          <select
            id="img-crop"
            value={o.crop_ratio}
            onChange={(e) => set({ crop_ratio: (e.target as HTMLSelectElement).value })}
          >
            {CROP_RATIOS.map((v) => (
              <option key={v} value={v}>
                {v === 'original' ? 'Original' : v}
              </option>
            ))}
          </select>
        </label>
        <label>
          Longest edge{' '}
          <input
            id="img-max-edge"
            type="number"
            min={16}
            max={16384}
            placeholder="Original"
            value={o.max_edge}
            onInput={(e) => set({ max_edge: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Background{' '}
          <select
            id="img-background"
            value={o.background}
            onChange={(e) => set({ background: (e.target as HTMLSelectElement).value })}
          >
            {backgrounds.map((v) => (
              <option key={v} value={v}>
                {v.startsWith('#') ? `picked ${v}` : v}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label class="inline">
        <input
          id="img-keep-metadata"
          type="checkbox"
          checked={o.metadata === 'keep'}
          onChange={(e) => set({ metadata: (e.target as HTMLInputElement).checked ? 'keep' : 'strip' })}
        />{' '}
        Keep metadata
      </label>
    </section>
  );
}

// ---------- the view ----------

export function ImageView(_props: { active: boolean }) {
  const s = useStore(images);
  const o = s.options;
  const setOptions = (patch: Partial<ImageOptions>) => images.update({ options: { ...o, ...patch }, error: '' });
  const fail = (error: string) => images.update({ error });
  const queued = (n: number, what?: string) => {
    images.update({ error: '' });
    notify(what ?? `${n} ${n === 1 ? 'image' : 'images'} added to the queue`);
    showTab('downloads');
  };

  // A typed folder no job may write to (or one not there) stops every start here: the list stays.
  const folderCheck = useOutputFolderCheck(s.folder);
  const folderRefused = () => !!folderCheck.problem;

  const convertPictures = () => {
    if (!s.files.length) return fail('Choose the pictures to convert');
    if (folderRefused()) return;
    let n = 0;
    for (const input of s.files) {
      const out = imageOutput(input, s.folder, o);
      const cmd = imageLocalCommand(input, out, o);
      if (!cmd.ok) return fail(`${fileName(input)}: ${cmd.error}`);
      enqueue({
        kind: 'convert',
        source: input,
        title: fileName(out),
        choice: CONTAINER_LABELS[o.container],
        command: cmd.value,
      });
      ++n;
    }
    images.update({ files: [] });
    queued(n);
  };
  const exportFrame = (time: number) => {
    if (folderRefused()) return;
    const out = imageOutput(s.video, s.folder, o, frameSuffix(time));
    const cmd = imageLocalCommand(s.video, out, o, time);
    if (!cmd.ok) return fail(cmd.error);
    enqueue({
      kind: 'convert',
      source: s.video,
      title: fileName(out),
      choice: `Frame at ${clock(time)}`,
      command: cmd.value,
    });
    queued(1);
  };
  const linkFrame = () => {
    if (folderRefused()) return;
    const link = normalizeLink(s.link);
    if (!link.ok) return fail(link.error);
    const time = parseTime(s.linkTime);
    if (!Number.isFinite(time)) return fail('Write the time as seconds or m:ss');
    const key = keyForLink(link.value);
    // A link has no source folder: an empty field means the default output folder.
    const folder = s.folder.trim() || String(settings.get().saved.defaultOutput ?? '');
    const cmd = frameLinkCommand(link.value, folder, key, o, time);
    if (!cmd.ok) return fail(cmd.error);
    liveKeys.add(key);
    enqueue({
      kind: 'download',
      source: link.value,
      title: `Frame at ${clock(time)}`,
      choice: CONTAINER_LABELS[o.container],
      command: cmd.value,
    });
    queued(1);
  };

  // The pictures of a post or a picture link, downloaded full size and converted with these settings.
  const linkPictures = async () => {
    if (folderRefused()) return;
    const link = normalizeLink(s.link);
    if (!link.ok) return fail(link.error);
    const folder = s.folder.trim() || String(settings.get().saved.defaultOutput ?? '');
    const cmd = linkPicturesCommand(link.value, folder, o);
    if (!cmd.ok) return fail(cmd.error);
    // A link where gallery-dl finds no picture is said here, not by a job that fails afterwards; a probe that
    // could not run leaves the job to say why.
    images.update({ error: '' });
    notify("Looking for the link's pictures…");
    const found = await api.probe_gallery_post(link.value);
    if (!api.isFailure(found) && found && found.count === 0)
      return fail(
        found.signIn
          ? 'This link shows its pictures only when signed in: sign in to the site in Accounts first.'
          : 'No pictures were found at this link: nothing was added to the queue.',
      );
    enqueue({
      kind: 'download',
      source: link.value,
      title: 'Pictures of the link',
      choice: CONTAINER_LABELS[o.container],
      command: cmd.value,
    });
    // How many pictures the link holds is known once they are downloaded: one job takes them all.
    queued(1, "The link's pictures were added to the queue: one job converts every picture it holds");
  };

  return (
    <div class="images">
      <section class="card">
        <div class="row">
          {(
            [
              ['pictures', 'Pictures'],
              ['video', 'Frame of a video'],
              ['link', 'Frame of a link'],
            ] as [Mode, string][]
          ).map(([m, label]) => (
            <label key={m} class="inline">
              <input
                type="radio"
                name="img-mode"
                id={`img-mode-${m}`}
                checked={s.mode === m}
                onChange={() => images.update({ mode: m, error: '' })}
              />{' '}
              {label}
            </label>
          ))}
        </div>
        {s.mode === 'pictures' ? (
          <div>
            <div class="row between">
              <h2>Pictures</h2>
              <button
                type="button"
                id="img-add"
                onClick={async () => {
                  const r = await api.browse_input();
                  const paths = (typeof r === 'string' ? [r] : Array.isArray(r) ? r : []).filter(
                    (x): x is string => typeof x === 'string',
                  );
                  images.update({ files: [...s.files, ...paths.filter((p) => !s.files.includes(p))] });
                }}
              >
                Add pictures…
              </button>
            </div>
            <ul id="img-files" class="paths">
              {s.files.map((f) => (
                <li key={f} class="row between">
                  <span>{f}</span>
                  <button type="button" onClick={() => images.update({ files: s.files.filter((x) => x !== f) })}>
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ) : s.mode === 'video' ? (
          <div>
            <h2>Video</h2>
            <FilePicker
              id="img-video"
              value={s.video}
              placeholder="A local video"
              onChange={(v) => images.update({ video: v })}
            />
            {s.video && isVideoPath(s.video) ? <FramePicker path={s.video} onExport={exportFrame} /> : null}
          </div>
        ) : (
          <div>
            <h2>Link</h2>
            <input
              id="img-link"
              class="wide"
              type="text"
              placeholder="https://…"
              value={s.link}
              onInput={(e) => images.update({ link: (e.target as HTMLInputElement).value })}
            />
            <label>
              Time{' '}
              <input
                id="img-link-time"
                type="text"
                value={s.linkTime}
                placeholder="1:02.5"
                onInput={(e) => images.update({ linkTime: (e.target as HTMLInputElement).value })}
              />
            </label>
          </div>
        )}
      </section>
      <Settings o={o} set={setOptions} />
      <section class="card">
        <label>
          Output folder{' '}
          <FilePicker
            id="img-folder"
            folder
            value={s.folder}
            placeholder={s.mode === 'link' ? 'The default output folder' : 'Next to the source'}
            onChange={(v) => images.update({ folder: v })}
          />
        </label>
        <OutputFolderNote id="img-folder-problem" check={folderCheck} />
        {s.error ? (
          <p id="img-error" class="error">
            {s.error}
          </p>
        ) : null}
        {s.mode === 'pictures' ? (
          <button type="button" id="img-start" onClick={convertPictures}>
            Convert
          </button>
        ) : null}
        {s.mode === 'link' ? (
          <button type="button" id="img-link-add" onClick={linkFrame}>
            Add frame
          </button>
        ) : null}
        {s.mode === 'link' ? (
          <button
            type="button"
            id="img-link-pictures"
            onClick={() => void linkPictures()}
            title="Download the pictures of the link (a post or a picture) and convert them"
          >
            Convert the link's pictures
          </button>
        ) : null}
      </section>
    </div>
  );
}
