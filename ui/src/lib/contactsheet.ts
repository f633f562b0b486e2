// The contact sheet drawn by the page: a header band (file name, date, the GENERAL / VIDEO / AUDIO /
// SUBTITLES rows) above the grid of thumbnails, each stamped with its time. All measures are for the
// 1920-pixel sheet the back end laid out; the preview on screen is the same canvas scaled down, and the saved
// JPEG is that canvas.
import type { ContactSheetPreview } from '../api';

export const SHEET_THEMES = {
  dark: {
    bg: '#181818',
    textMain: '#f5f5f5',
    textMuted: '#999999',
    divider: '#333333',
    value: '#e4e4e4',
    grid: '#000000',
  },
  light: {
    bg: '#f0f0f0',
    textMain: '#1a1a1a',
    textMuted: '#777777',
    divider: '#d0d0d0',
    value: '#333333',
    grid: '#ffffff',
  },
} as const;
export type SheetTheme = keyof typeof SHEET_THEMES;
export const ACCENT = '#ffc700';
export const TAG_INK = '#1a1a18';
const FONT = '"Segoe UI", "DejaVu Sans", sans-serif';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Where thumbnail i goes: row by row, left to right, under the header. */
export function cellRect(
  p: Pick<ContactSheetPreview, 'cols' | 'thumbWidth' | 'thumbHeight' | 'headerHeight'>,
  i: number,
): Rect {
  const col = i % p.cols;
  const row = Math.floor(i / p.cols);
  return { x: col * p.thumbWidth, y: p.headerHeight + row * p.thumbHeight, w: p.thumbWidth, h: p.thumbHeight };
}

/** The header's rows: the tag and its line, for the lines the file has (audio and subtitles may be absent). */
export function headerRows(specs: ContactSheetPreview['specs']): { tag: string; text: string }[] {
  const rows = [
    { tag: 'GENERAL', text: specs.general },
    { tag: 'VIDEO', text: specs.video },
  ];
  if (specs.audio) rows.push({ tag: 'AUDIO', text: specs.audio });
  if (specs.subtitles) rows.push({ tag: 'SUBTITLES', text: specs.subtitles });
  return rows.filter((r) => typeof r.text === 'string' && r.text);
}

/** `text` cut with an ellipsis so that measure(text) fits in `width`. */
export function fitText(text: string, width: number, measure: (t: string) => number): string {
  if (measure(text) <= width) return text;
  const chars = [...text];
  let lo = 0;
  let hi = chars.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(chars.slice(0, mid).join('') + '…') <= width) lo = mid;
    else hi = mid - 1;
  }
  return chars.slice(0, lo).join('') + '…';
}

/** A frame's stamp box at the bottom right of its cell. */
export function stampRect(cell: Rect, textWidth: number, fontPx: number): Rect {
  const padX = Math.round(fontPx * 0.45);
  const h = Math.round(fontPx * 1.5);
  const w = Math.ceil(textWidth) + 2 * padX;
  return { x: cell.x + cell.w - w - 6, y: cell.y + cell.h - h - 6, w, h };
}

export function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('A thumbnail could not be read'));
    img.src = url;
  });
}

/** Draws the whole sheet on `canvas` (resized to the sheet). */
export function drawSheet(
  canvas: HTMLCanvasElement,
  p: ContactSheetPreview,
  images: HTMLImageElement[],
  theme: SheetTheme,
): void {
  const c = SHEET_THEMES[theme];
  canvas.width = p.sheetWidth;
  canvas.height = p.sheetHeight;
  const g = canvas.getContext('2d');
  if (!g) return;
  g.fillStyle = c.grid;
  g.fillRect(0, 0, p.sheetWidth, p.sheetHeight);
  g.fillStyle = c.bg;
  g.fillRect(0, 0, p.sheetWidth, p.headerHeight);
  g.textBaseline = 'alphabetic';

  // Left: name, date and the accent rule.
  const left = 48;
  const leftWidth = 640;
  g.fillStyle = c.textMain;
  g.font = `600 38px ${FONT}`;
  g.fillText(
    fitText(p.name, leftWidth, (t) => g.measureText(t).width),
    left,
    92,
  );
  g.fillStyle = c.textMuted;
  g.font = `22px ${FONT}`;
  g.fillText(p.generated, left, 132);
  g.fillStyle = ACCENT;
  g.fillRect(left, 150, 72, 4);

  // Divider, then the tagged rows.
  const divX = left + leftWidth + 40;
  g.fillStyle = c.divider;
  g.fillRect(divX, 28, 2, p.headerHeight - 56);
  const rows = headerRows(p.specs);
  const rowH = 40;
  const top = Math.round((p.headerHeight - rows.length * rowH) / 2);
  const tagX = divX + 40;
  const tagW = 132;
  const valueX = tagX + tagW + 20;
  const valueW = p.sheetWidth - valueX - 48;
  rows.forEach((r, i) => {
    const y = top + i * rowH;
    g.fillStyle = ACCENT;
    g.fillRect(tagX, y + 6, tagW, 28);
    g.fillStyle = TAG_INK;
    g.font = `700 16px ${FONT}`;
    g.fillText(r.tag, tagX + 10, y + 26);
    g.fillStyle = c.value;
    g.font = `22px ${FONT}`;
    g.fillText(
      fitText(r.text, valueW, (t) => g.measureText(t).width),
      valueX,
      y + 28,
    );
  });

  // The grid, each thumbnail with its stamp.
  const fontPx = Math.max(14, Math.round(p.thumbWidth / 16));
  p.frames.forEach((f, i) => {
    const cell = cellRect(p, i);
    if (images[i]) g.drawImage(images[i], cell.x, cell.y, cell.w, cell.h);
    g.font = `600 ${fontPx}px ${FONT}`;
    const box = stampRect(cell, g.measureText(f.t).width, fontPx);
    g.fillStyle = 'rgba(0, 0, 0, 0.65)';
    g.fillRect(box.x, box.y, box.w, box.h);
    g.fillStyle = ACCENT;
    g.fillText(f.t, box.x + Math.round(fontPx * 0.45), box.y + Math.round(fontPx * 1.1));
  });
}

/** The default file name of a sheet: "<video name>_contact_sheet.jpg". */
export function sheetFileName(videoPath: string): string {
  const name = videoPath.split(/[\\/]/).pop() || 'video';
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}_contact_sheet.jpg`;
}
