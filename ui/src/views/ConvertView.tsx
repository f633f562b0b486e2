// Convert: local files (chosen or dropped) converted with a preset; each file becomes a job of the queue
// running one ffmpeg command.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { FilePicker } from '../components/FilePicker';
import { convertCommand, fileName, folderOf, joinPath, stemOf } from '../lib/command';
import {
  AUDIO_BITRATES,
  AUDIO_CODECS,
  AUDIO_ONLY_CONTAINERS,
  CONTAINERS,
  keepsEveryStream,
  presetArgs,
  RESOLUTIONS,
  SOFTWARE_VIDEO,
  type Preset,
} from '../lib/presets';
import {
  addFiles,
  allPresets,
  convert,
  deleteCustomPreset,
  hardwareLabel,
  loadPresets,
  probeHardware,
  removeFile,
  saveCustomPreset,
} from '../state/convert';
import { encoders, held } from '../state/encoders';
import { enqueue } from '../state/jobs';
import { exportPresets } from '../state/presetExport';
import {
  chooseSelectionLanguage,
  fileCards,
  hasTextSubtitles,
  languageArgs,
  loadSelectionSubtitles,
  selectionSubtitles,
  sidecarMaps,
  subtitleArgs,
  syncCards,
} from '../state/filecards';
import { FileCardView } from './FileCards';
import { useOutputFolderCheck } from '../state/outputFolder';
import { OutputFolderNote } from './OutputFolderNote';
import { useStore } from '../state/store';
import { notify, showTab } from '../state/ui';

const CODEC_NAMES: Record<string, string> = {
  copy: 'Copy (no re-encode)',
  none: 'No video',
  libx264: 'H.264 (x264)',
  libx265: 'H.265 (x265)',
  'libvpx-vp9': 'VP9',
  libsvtav1: 'AV1 (SVT)',
  aac: 'AAC',
  libmp3lame: 'MP3',
  libopus: 'Opus',
  flac: 'FLAC',
  pcm_s16le: 'PCM 16-bit',
  h264_mf: 'H.264 (Windows)',
  hevc_mf: 'H.265 (Windows)',
};

/** The output file of one input: chosen folder (or the input's), chosen name (or "<stem>_converted"). */
export function outputFor(input: string, folder: string, name: string, preset: Preset, single: boolean): string {
  const ext = preset.container;
  let stem = single && name.trim() ? name.trim() : `${stemOf(fileName(input))}_converted`;
  if (stem.toLowerCase().endsWith(`.${ext}`)) stem = stem.slice(0, -(ext.length + 1));
  return joinPath(folder.trim() || folderOf(input), `${stem}.${ext}`);
}

export function ConvertView(props: { active: boolean }) {
  const s = useStore(convert);
  const [presetName, setPresetName] = useState('');
  useEffect(() => {
    void loadPresets();
  }, []);
  useEffect(() => {
    if (props.active) void probeHardware();
  }, [props.active]);
  useEffect(() => syncCards(s.files), [s.files]);
  useEffect(() => void loadSelectionSubtitles(s.files), [s.files]);
  const selection = useStore(selectionSubtitles);
  const { cards } = useStore(fileCards);
  const p = s.preset;
  const set = (patch: Partial<Preset>) => convert.update({ preset: { ...p, ...patch, builtin: false } });
  const audioOnly = AUDIO_ONLY_CONTAINERS.has(p.container);
  const have = useStore(encoders);
  const videoCodecs = ['copy', ...SOFTWARE_VIDEO.filter((v) => held(v, have)), ...s.hardware];
  const offered = allPresets(s, have);

  const folderCheck = useOutputFolderCheck(s.folder);
  const folderProblem = folderCheck.problem;
  const start = () => {
    if (!s.files.length) {
      convert.update({ error: 'Choose or drop the files to convert' });
      return;
    }
    // A folder that cannot be written keeps the files here rather than failing every job.
    if (folderProblem) return;
    let queued = 0;
    for (const input of s.files) {
      const out = outputFor(input, s.folder, s.name, p, s.files.length === 1);
      const hasMaps = presetArgs(p).includes('-map');
      const card = fileCards.get().cards[input];
      const picked = card?.subtitle ?? '';
      // Subtitles as separate files take the chosen track or language out of the video into their own files.
      const sidecar =
        s.sidecar && hasTextSubtitles(card) ? sidecarMaps(picked, s.files.length > 1 ? selection.chosen : '') : [];
      // A track chosen on the file's own card wins over the language chosen for the whole selection.
      // A preset that keeps every stream already keeps every subtitle track.
      const sub =
        sidecar.length || keepsEveryStream(p)
          ? []
          : picked
            ? subtitleArgs(p.container, picked, hasMaps)
            : s.files.length > 1
              ? languageArgs(p.container, selection.chosen, hasMaps)
              : [];
      const cmd = convertCommand(input, out, p, undefined, sub, sidecar);
      if (!cmd.ok) {
        convert.update({ error: `${fileName(input)}: ${cmd.error}` });
        return;
      }
      enqueue({ kind: 'convert', source: input, title: fileName(out), choice: p.name, command: cmd.value });
      ++queued;
    }
    convert.update({ files: [], name: '', error: '' });
    notify(`${queued} ${queued === 1 ? 'file' : 'files'} added to the queue`);
    showTab('downloads');
  };

  return (
    <div class="convert">
      <section class="card">
        <div class="row between">
          <h2>Files</h2>
          <button
            type="button"
            id="convert-add"
            onClick={async () => {
              const r = await api.browse_input();
              const paths = typeof r === 'string' ? [r] : Array.isArray(r) ? r : [];
              addFiles(paths.filter((x): x is string => typeof x === 'string'));
            }}
          >
            Add files…
          </button>
        </div>
        {s.files.length ? (
          <ul id="convert-files" class="paths file-cards">
            {s.files.map((f) => (
              <li key={f}>
                <FileCardView path={f}>
                  <button type="button" class="ghost" onClick={() => removeFile(f)}>
                    Remove
                  </button>
                </FileCardView>
              </li>
            ))}
          </ul>
        ) : (
          <p class="muted small drop-hint">Drop files on the window or add them here.</p>
        )}
        {s.files.length > 1 && selection.languages.length > 0 && (
          <label class="inline small">
            Subtitles to keep in every file
            <select
              id="convert-sub-language"
              value={selection.chosen}
              onChange={(e) => chooseSelectionLanguage((e.target as HTMLSelectElement).value)}
            >
              <option value="">None</option>
              {selection.languages.map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
          </label>
        )}
        {s.files.some((f) => hasTextSubtitles(cards[f])) && (
          <label class="inline small">
            <input
              type="checkbox"
              id="convert-sub-sidecar"
              checked={s.sidecar}
              onChange={(e) => convert.update({ sidecar: (e.target as HTMLInputElement).checked })}
            />{' '}
            Subtitles as separate files
          </label>
        )}
      </section>

      <section class="card">
        <div class="row between">
          <h2>Preset</h2>
          <span class="row">
            <select
              id="convert-preset"
              value={p.builtin || s.custom.some((c) => c.name === p.name) ? p.name : ''}
              onChange={(e) => {
                const chosen = offered.find((x) => x.name === (e.target as HTMLSelectElement).value);
                if (chosen) convert.update({ preset: { ...chosen } });
              }}
            >
              {!(p.builtin || s.custom.some((c) => c.name === p.name)) && <option value="">(changed)</option>}
              <optgroup label="Built-in">
                {offered
                  .filter((x) => x.builtin)
                  .map((x) => (
                    <option key={x.name} value={x.name}>
                      {x.name}
                    </option>
                  ))}
              </optgroup>
              {offered.some((x) => !x.builtin) && (
                <optgroup label="Yours">
                  {offered
                    .filter((x) => !x.builtin)
                    .map((x) => (
                      <option key={x.name} value={x.name}>
                        {x.name}
                      </option>
                    ))}
                </optgroup>
              )}
            </select>
            <button type="button" class="ghost" id="convert-export" onClick={() => void exportPresets('video')}>
              Export…
            </button>
          </span>
        </div>
        <div class="grid">
          <label>
            Container
            <select
              id="convert-container"
              value={p.container}
              onChange={(e) => set({ container: (e.target as HTMLSelectElement).value as Preset['container'] })}
            >
              {CONTAINERS.map((c) => (
                <option key={c} value={c}>
                  {c.toUpperCase()}
                </option>
              ))}
            </select>
          </label>
          <label>
            Video codec
            <select
              id="convert-vcodec"
              value={audioOnly ? 'none' : p.vcodec}
              disabled={audioOnly}
              onChange={(e) => set({ vcodec: (e.target as HTMLSelectElement).value })}
            >
              {audioOnly && <option value="none">No video</option>}
              {videoCodecs.map((c) => (
                <option key={c} value={c}>
                  {CODEC_NAMES[c] ?? hardwareLabel(c, s.adapters)}
                </option>
              ))}
            </select>
          </label>
          <label>
            Quality (lower is better)
            <input
              id="convert-quality"
              type="number"
              min={0}
              max={63}
              value={p.quality}
              disabled={audioOnly || p.vcodec === 'copy'}
              onInput={(e) => set({ quality: Number((e.target as HTMLInputElement).value) || 0 })}
            />
          </label>
          <label>
            Resolution
            <select
              id="convert-height"
              value={String(p.height)}
              disabled={audioOnly || p.vcodec === 'copy'}
              onChange={(e) => set({ height: Number((e.target as HTMLSelectElement).value) })}
            >
              {RESOLUTIONS.map((h) => (
                <option key={h} value={String(h)}>
                  {h ? `Up to ${h}p` : 'Same as source'}
                </option>
              ))}
            </select>
          </label>
          <label>
            Audio codec
            <select
              id="convert-acodec"
              value={p.acodec}
              onChange={(e) => set({ acodec: (e.target as HTMLSelectElement).value as Preset['acodec'] })}
            >
              {AUDIO_CODECS.map((c) => (
                <option key={c} value={c}>
                  {c === 'copy' ? 'Copy' : c === 'none' ? 'No audio' : CODEC_NAMES[c]}
                </option>
              ))}
            </select>
          </label>
          <label>
            Audio bit rate
            <select
              id="convert-abitrate"
              value={String(p.abitrate)}
              disabled={['copy', 'none', 'flac', 'pcm_s16le'].includes(p.acodec)}
              onChange={(e) => set({ abitrate: Number((e.target as HTMLSelectElement).value) })}
            >
              {AUDIO_BITRATES.map((b) => (
                <option key={b} value={String(b)}>
                  {b} kb/s
                </option>
              ))}
            </select>
          </label>
        </div>
        {keepsEveryStream(p) && (
          <p class="muted small" id="convert-rotation-note">
            Every track and attachment is copied. A video shown turned by a rotation marker (a phone's portrait clip) is
            re-encoded upright: an MKV copy cannot keep the marker. Choose MP4 to copy such a video unchanged.
          </p>
        )}
        <div class="row">
          <input
            type="text"
            id="convert-preset-name"
            placeholder="Preset name"
            value={presetName}
            onInput={(e) => setPresetName((e.target as HTMLInputElement).value)}
          />
          <button
            type="button"
            id="convert-save-preset"
            onClick={async () => {
              const err = await saveCustomPreset({ ...p, name: presetName });
              notify(err || 'Preset saved', !!err);
              if (!err) setPresetName('');
            }}
          >
            Save as preset
          </button>
          {s.custom.some((c) => c.name === p.name) && (
            <button
              type="button"
              class="danger ghost"
              onClick={async () => {
                const err = await deleteCustomPreset(p.name);
                notify(err || 'Preset deleted', !!err);
              }}
            >
              Delete preset
            </button>
          )}
        </div>
      </section>

      <section class="card">
        <h2>Output</h2>
        <label>
          Folder (empty: beside each file)
          <FilePicker id="convert-folder" folder value={s.folder} onChange={(v) => convert.update({ folder: v })} />
        </label>
        <OutputFolderNote id="convert-folder-problem" check={folderCheck} />
        {s.files.length <= 1 && (
          <label>
            File name (without extension)
            <input
              id="convert-name"
              type="text"
              value={s.name}
              placeholder={s.files[0] ? `${stemOf(fileName(s.files[0]))}_converted` : 'name_converted'}
              onInput={(e) => convert.update({ name: (e.target as HTMLInputElement).value })}
            />
          </label>
        )}
        <div class="row">
          <button type="button" class="primary" id="convert-start" onClick={start}>
            Convert
          </button>
          <span id="convert-status" class={`status${s.error ? ' error' : ''}`}>
            {s.error}
          </span>
        </div>
      </section>
    </div>
  );
}
