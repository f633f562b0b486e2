// One card per local file: its real kind, thumbnail, duration, badges and the text subtitle track to keep.
import type { ComponentChildren } from 'preact';
import { fileName } from '../lib/command';
import { chooseSubtitle, fileCards, formatClock } from '../state/filecards';
import { useStore } from '../state/store';
import './media.css';

const KIND_TEXT: Record<string, string> = {
  video: 'Video',
  audio: 'Audio',
  image: 'Picture',
  animation: 'Animation',
  unsupported: 'Unsupported',
  subtitle: 'Subtitles',
};

export function FileCardView(props: { path: string; children?: ComponentChildren }) {
  const card = useStore(fileCards, (s) => s.cards[props.path]);
  const kind = card?.kind ?? null;
  const info = card?.info ?? null;
  // Every track the file holds; picture subtitles, and tracks ffmpeg cannot decode, are shown but cannot be
  // kept as text.
  const subs = card?.tracks
    ? card.tracks.map((t) => ({
        code: String(t.index),
        name: t.label,
        text: t.text,
        unreadable: t.convertible === false,
      }))
    : (info?.subtitles ?? []).map((t) => ({ ...t, text: true, unreadable: false }));
  return (
    <div class={`file-card kind-${kind ?? 'unknown'}`} data-kind={kind ?? ''}>
      {info?.thumbnail ? (
        <img class="thumb" src={info.thumbnail} alt="" />
      ) : (
        <div class="thumb empty">{kind === null ? '…' : (KIND_TEXT[kind] ?? '')}</div>
      )}
      <div class="what">
        <div class="row between">
          <span class="path" title={props.path}>
            {props.path}
          </span>
          {props.children}
        </div>
        <div class="small muted row">
          <span class="kind">{kind === null ? 'Reading…' : (KIND_TEXT[kind] ?? kind)}</span>
          {info && info.duration > 0 && <span class="duration">{formatClock(info.duration)}</span>}
          {card?.error && <span class="error">{card.error}</span>}
        </div>
        {info && info.specs.length > 0 && (
          <div class="badges">
            {info.specs.map((s, i) => (
              <span key={i} class="badge">
                {s}
              </span>
            ))}
          </div>
        )}
        {subs.length > 0 && (
          <label class="inline small">
            Subtitles
            <select
              class="subtitle-pick"
              value={card?.subtitle ?? ''}
              onChange={(e) => chooseSubtitle(props.path, (e.target as HTMLSelectElement).value)}
            >
              <option value="">None</option>
              {subs.map((s) => (
                <option key={s.code} value={s.code} disabled={!s.text}>
                  {(s.name || `Track ${Number(s.code) + 1}`) +
                    (s.text ? '' : s.unreadable ? ' (cannot be converted)' : ' (picture subtitles)')}
                </option>
              ))}
            </select>
          </label>
        )}
        {kind === 'unsupported' && <p class="small error">This file can't be read: {fileName(props.path)}</p>}
      </div>
    </div>
  );
}
