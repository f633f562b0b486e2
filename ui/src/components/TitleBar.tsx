// The frameless window's own title bar: drag anywhere on it to move (double-click maximises), the view tabs, minimize / maximize / close, and the
// edges to resize from.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { closeWindow } from '../quit';
import { useStore } from '../state/store';
import { ui } from '../state/ui';
import type { ViewEntry } from '../views';

const EDGES = ['top', 'bottom', 'left', 'right', 'topleft', 'topright', 'bottomleft', 'bottomright'];

/** The tabs are one tab stop: the arrow keys (and Home, End) go to the previous or next one and show it. */
function tabKey(e: KeyboardEvent, views: ViewEntry[], current: string): void {
  const at = views.findIndex((v) => v.id === current);
  const n = views.length;
  let next = -1;
  if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (at + 1) % n;
  else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (at - 1 + n) % n;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = n - 1;
  if (next < 0 || !n) return;
  e.preventDefault();
  const id = views[next].id;
  ui.update({ tab: id });
  (document.querySelector(`#tabs [data-tab="${id}"]`) as HTMLElement | null)?.focus();
}

export function TitleBar(props: { views: ViewEntry[] }) {
  const tab = useStore(ui, (s) => s.tab);
  const [maximized, setMaximized] = useState(false);
  const [edges, setEdges] = useState<string[]>([]);
  const refresh = async () => {
    const st = await api.window_state();
    if (!st || api.isFailure(st) || st.ok === false) return;
    setMaximized(!!st.maximized);
    setEdges(
      String(st.edges ?? '')
        .split(',')
        .filter(Boolean),
    );
  };
  // The bar is one line of tabs or two: what lies below it (the player's stage) follows its height.
  const header = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = header.current;
    if (!el || typeof ResizeObserver !== 'function') return undefined;
    const ro = new ResizeObserver(() =>
      document.documentElement.style.setProperty('--titlebar-h', `${Math.round(el.getBoundingClientRect().height)}px`),
    );
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    void refresh();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void refresh(), 120);
    };
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  // The whole bar moves the window, as a frameless window's title bar does: its empty part beside the tabs as
  // well as the name; the buttons on it keep their own clicks.
  const pressed = useRef<{ x: number; y: number } | null>(null);
  const onBar = (e: MouseEvent) => {
    const t = e.target as Element | null;
    return !!t && !t.closest('button, input, select, textarea, a');
  };
  return (
    <>
      <header
        id="titlebar"
        ref={header}
        onMouseDown={(e) => {
          pressed.current = e.button === 0 && onBar(e) ? { x: e.screenX, y: e.screenY } : null;
        }}
        onMouseMove={(e) => {
          // The move begins once the pointer moves with the button held: a click or a double-click never
          // hands the pointer to the window manager, so the double-click always arrives.
          const p = pressed.current;
          if (!p) return;
          if (!(e.buttons & 1)) {
            pressed.current = null;
            return;
          }
          if (Math.abs(e.screenX - p.x) + Math.abs(e.screenY - p.y) < 3) return;
          pressed.current = null;
          void api.window_start_move();
        }}
        onMouseUp={() => {
          pressed.current = null;
        }}
        onDblClick={(e) => onBar(e) && void api.window_toggle_maximize().then(refresh)}
      >
        <div id="drag" title="Drag to move">
          <span class="logo">T</span>
          <span class="app-name">Tarv</span>
        </div>
        <nav id="tabs" role="tablist" aria-label="Views" onKeyDown={(e) => tabKey(e, props.views, tab)}>
          {props.views.map((v) => (
            <button
              key={v.id}
              type="button"
              role="tab"
              data-tab={v.id}
              aria-selected={tab === v.id}
              tabIndex={tab === v.id ? 0 : -1}
              class={`tab${tab === v.id ? ' active' : ''}`}
              onClick={() => ui.update({ tab: v.id })}
            >
              {v.title}
            </button>
          ))}
        </nav>
        <div id="window-controls">
          <button
            id="btn-min"
            type="button"
            title="Minimize"
            aria-label="Minimize"
            onClick={() => void api.window_minimize()}
          >
            {'\u2012'}
          </button>
          <button
            id="btn-max"
            type="button"
            title={maximized ? 'Restore' : 'Maximize'}
            aria-label="Maximize"
            onClick={() => void api.window_toggle_maximize().then(refresh)}
          >
            {maximized ? '\u2750' : '\u25A1'}
          </button>
          <button id="btn-close" type="button" title="Close" aria-label="Close" onClick={() => void closeWindow()}>
            {'\u2715'}
          </button>
        </div>
      </header>
      {!maximized &&
        EDGES.filter((e) => edges.includes(e)).map((e) => (
          <div
            key={e}
            class="edge"
            data-edge={e}
            onMouseDown={(ev) => {
              if (ev.button !== 0) return;
              ev.preventDefault();
              void api.window_start_resize(e);
            }}
          />
        ))}
    </>
  );
}
