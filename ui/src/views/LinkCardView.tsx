// Link card: what a pasted link holds before it is downloaded. Title, picture, site badge, duration,
// technical labels and subtitles; a playlist's entries with their cards; a gallery post's caption and counts
// with the choice of one item or all; Cancel stops the running probes. Remote text is shown as text.
import { useEffect, useRef } from 'preact/hooks';
import type * as api from '../api';
import { friendlyError } from '../lib/errors';
import { playMedia } from '../state/player';
import { useStore } from '../state/store';
import { notify } from '../state/ui';
import {
  cancelProbes,
  download,
  formatDuration,
  linkCard,
  lookUp,
  pictureFailed,
  wireLinkCardCallbacks,
} from '../state/linkcard';

function Specs(props: { info: api.VideoInfo }) {
  const specs = props.info.specs ?? [];
  if (!specs.length) return null;
  return (
    <div class="row small link-specs">
      {specs.map((s) => (
        <span class="badge spec" key={s}>
          {s}
        </span>
      ))}
    </div>
  );
}

function queue(url: string, range?: string) {
  const err = download(url, range);
  notify(err || 'Added to the download queue', !!err);
}

function Entries() {
  const { entries, batchDone } = useStore(linkCard);
  if (!entries.length) return null;
  return (
    <div id="link-entries">
      <h3>Entries {batchDone ? '' : <span class="muted small">(reading their formats...)</span>}</h3>
      <ul class="queue">
        {entries.map((e) => (
          <li key={e.id} class="job-card link-entry" data-entry={e.id}>
            <div class="row between">
              <span class="entry-title">
                {e.info?.ok && e.info.title ? e.info.title : e.entry.title || e.entry.url}
              </span>
              <span class="small muted">{formatDuration(e.info?.duration || e.entry.duration)}</span>
            </div>
            {e.info &&
              (e.info.ok ? (
                <Specs info={e.info} />
              ) : (
                <p class="small error" title={e.info.error ?? ''}>
                  {friendlyError(e.info.error ?? '', 'This entry could not be read.')}
                </p>
              ))}
            <button type="button" class="ghost" onClick={() => queue(e.entry.url)}>
              Download
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Gallery() {
  const { gallery, galleryCount, url } = useStore(linkCard);
  if (!gallery) return null;
  const total = galleryCount ?? gallery.count;
  const first = gallery.imageNums[0] ?? gallery.videoNums[0] ?? 1;
  return (
    <div id="link-gallery">
      <h3>Post</h3>
      {gallery.caption && <p id="gallery-caption">{gallery.caption}</p>}
      <p class="small" id="gallery-counts">
        {total} item{total === 1 ? '' : 's'}: {gallery.imageCount} picture{gallery.imageCount === 1 ? '' : 's'},{' '}
        {gallery.videoCount} video{gallery.videoCount === 1 ? '' : 's'}
        {gallery.container ? ` (${gallery.container})` : ''}
      </p>
      <div class="row gallery-thumbs">
        {gallery.mediaUrls.map((m) => (
          <img key={m} src={m} alt="" width={72} height={72} loading="lazy" />
        ))}
      </div>
      <div class="row">
        <button id="gallery-one" type="button" onClick={() => queue(url, String(first))}>
          This item only
        </button>
        <button id="gallery-all" type="button" class="primary" onClick={() => queue(url)}>
          All {total} items
        </button>
      </div>
    </div>
  );
}

function Card() {
  const { card, picture, url, error, detail, gallery } = useStore(linkCard);
  if (!card || (!card.ok && !gallery)) {
    if (!error) return null;
    return (
      <div class="job-error">
        <p class="status error" id="link-card-error">
          {error}
        </p>
        {detail && detail !== error && (
          <details>
            <summary>Details</summary>
            <pre class="details" id="link-card-detail">
              {detail}
            </pre>
          </details>
        )}
      </div>
    );
  }
  if (!card.ok) return null;
  const duration = card.is_playlist ? formatDuration(card.total_duration) : formatDuration(card.duration);
  return (
    <div id="link-card" class="row link-card">
      {picture && <img id="link-card-picture" src={picture} alt="" width={160} onError={() => void pictureFailed()} />}
      <div>
        <h3 id="link-card-title">{card.title || url}</h3>
        <div class="row small">
          <span class="badge" id="link-card-platform">
            {card.platform}
          </span>
          {card.is_playlist && <span class="badge">{card.count} items</span>}
          {duration && <span id="link-card-duration">{duration}</span>}
          {card.uploader && (
            <span class="muted" id="link-card-uploader">
              {card.uploader}
            </span>
          )}
          {card.upload_date && (
            <span class="muted" id="link-card-date">
              {card.upload_date}
            </span>
          )}
        </div>
        {card.description && (
          <p class="small link-card-description" id="link-card-description">
            {card.description}
          </p>
        )}
        <div id="link-card-specs">
          <Specs info={card} />
        </div>
        {!!card.subtitles?.length && (
          <p class="small muted" id="link-card-subtitles">
            Subtitles: {card.subtitles.map((s) => s.name).join(', ')}
          </p>
        )}
        {!card.is_playlist && (
          <span class="row">
            <button id="link-card-download" type="button" class="primary" onClick={() => queue(url)}>
              Download
            </button>
            <button
              id="link-card-play"
              type="button"
              onClick={() => void playMedia(url, card.title || '', gallery?.videoCount)}
            >
              Play
            </button>
          </span>
        )}
      </div>
    </div>
  );
}

export function LinkCardView() {
  const { busy } = useStore(linkCard);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => wireLinkCardCallbacks(), []);
  const submit = (e: Event) => {
    e.preventDefault();
    const text = input.current?.value.trim() ?? '';
    if (text) void lookUp(text);
  };
  return (
    <div class="link-card-view">
      <section class="card">
        <h2>What a link holds</h2>
        <form id="link-card-form" class="row" onSubmit={submit}>
          <input
            id="link-card-input"
            ref={input}
            type="text"
            autocomplete="off"
            spellcheck={false}
            placeholder="Paste a link to see its card before downloading"
            onPaste={() => setTimeout(() => input.current?.form?.requestSubmit(), 0)}
          />
          <button type="submit" id="link-card-lookup" disabled={busy}>
            Look up
          </button>
          <button
            type="button"
            id="link-card-cancel"
            class="danger"
            disabled={!busy}
            onClick={() => void cancelProbes()}
          >
            Cancel
          </button>
        </form>
        {busy && (
          <p class="small muted" id="link-card-busy">
            Reading the link...
          </p>
        )}
        <Card />
        <Gallery />
        <Entries />
      </section>
    </div>
  );
}
