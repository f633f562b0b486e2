// What a drop does: on Convert, Images or GIF the files go to that tab; elsewhere one media file opens its
// report and several go to Convert (pictures to Images); web links go to the queue.
import { addFiles } from './state/convert';
import { linksInText, queueLinks } from './state/downloads';
import { extOf, kindOfExt } from './lib/mediakind';
import { openMediaFile } from './state/media';
import { images } from './state/images';
import { gif } from './state/gif';
import { notify, showTab, ui } from './state/ui';
import { fileName } from './lib/command';

/** A still picture (an animated GIF is a clip for Convert). */
function isStillPicture(path: string): boolean {
  return kindOfExt(path) === 'image' && extOf(path) !== '.gif';
}

export function handleDrop(paths: string[]): void {
  if (!paths.length) return;
  // A drop on a tab that takes files gives them to that tab: Convert adds them, Images adds its pictures and
  // GIF takes the first as its video.
  const tab = ui.get().tab;
  if (tab === 'convert') {
    addFiles(paths);
    return;
  }
  if (tab === 'images') {
    const s = images.get();
    images.update({
      ...(paths.every(isStillPicture) ? { mode: 'pictures' as const } : {}),
      files: [...s.files, ...paths.filter((p) => !s.files.includes(p))],
      error: '',
    });
    return;
  }
  if (tab === 'gif') {
    gif.update({ source: 'file', input: paths[0], error: '' });
    return;
  }
  if (paths.length === 1) {
    openMediaFile(paths[0]);
    return;
  }
  // Several pictures are converted as pictures, in Images.
  if (paths.every(isStillPicture)) {
    const s = images.get();
    images.update({ mode: 'pictures', files: [...s.files, ...paths.filter((p) => !s.files.includes(p))], error: '' });
    showTab('images');
    return;
  }
  addFiles(paths);
  showTab('convert');
}

/**
 * The files named on the command line: one opens its report, several go where a drop of them goes, and each
 * one that is not there is said.
 */
export function openStartupFiles(start: { path?: string | null; paths?: string[]; missing?: string[] }): void {
  for (const m of start.missing ?? []) notify(`${fileName(m)} - Tarv cannot open this file: it was not found.`, true);
  const paths = (start.paths ?? []).filter((p): p is string => typeof p === 'string' && !!p);
  if (paths.length > 1) handleDrop(paths);
  else if (start.path) openMediaFile(start.path);
}

export function handleLinkDrop(links: string[]): void {
  const web = links.flatMap(linksInText);
  if (!web.length) {
    notify('Only web links (http or https) can be dropped here', true);
    return;
  }
  showTab('downloads');
  queueLinks(web);
}

/** A drop the page itself receives (text dragged from a browser when the window lets it through). */
export function installDomDrop(setDragging: (on: boolean) => void): void {
  let depth = 0;
  document.addEventListener('dragenter', (e) => {
    e.preventDefault();
    if (++depth === 1) setDragging(true);
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('dragleave', () => {
    if (--depth <= 0) {
      depth = 0;
      setDragging(false);
    }
  });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    setDragging(false);
    const dt = e.dataTransfer;
    if (!dt) return;
    const target = e.target as HTMLElement | null;
    // A link dropped into a text field is the field's own business.
    if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA')) return;
    const text = dt.getData('text/uri-list') || dt.getData('text/plain');
    if (text) handleLinkDrop([text]);
  });
}
