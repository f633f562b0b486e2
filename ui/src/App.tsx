// The page's frame: title bar with the view tabs, every view (kept mounted, one shown), the confirm
// dialog, a short notice line and the drop highlight.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { ConfirmDialog } from './components/ConfirmDialog';
import { TitleBar } from './components/TitleBar';
import { effectiveTheme, settings } from './state/settings';
import { useStore } from './state/store';
import { ui } from './state/ui';
import { VIEWS } from './views';
import { reportScheme } from './windowFrame';

function useTheme() {
  const draft = useStore(settings, (s) => s.draft);
  useEffect(() => {
    const apply = () => {
      const theme = effectiveTheme(draft);
      document.documentElement.dataset.theme = theme;
      reportScheme(theme);
    };
    apply();
    if (typeof matchMedia !== 'function') return undefined;
    const q = matchMedia('(prefers-color-scheme: dark)');
    q.addEventListener?.('change', apply);
    return () => q.removeEventListener?.('change', apply);
  }, [draft.appTheme]);
}

/** Each tab keeps its own scroll position: the views share one scroll area, which a tab change sets back to
 * where that tab was left (its top the first time). */
function useScrollPerTab(tab: string) {
  const main = useRef<HTMLElement>(null);
  const positions = useRef(new Map<string, number>());
  const shown = useRef(tab);
  useEffect(() => {
    const el = main.current;
    if (!el) return undefined;
    // Kept as it changes: once the views have switched, the old position may already be cut to the new height.
    const keep = () => positions.current.set(shown.current, el.scrollTop);
    el.addEventListener('scroll', keep, { passive: true });
    return () => el.removeEventListener('scroll', keep);
  }, []);
  useLayoutEffect(() => {
    const el = main.current;
    if (!el || shown.current === tab) return;
    shown.current = tab;
    el.scrollTop = positions.current.get(tab) ?? 0;
  }, [tab]);
  return main;
}

export function App() {
  const { tab, dragging, notice } = useStore(ui);
  useTheme();
  const main = useScrollPerTab(tab);
  return (
    <div id="frame" class={dragging ? 'dragging' : ''}>
      <TitleBar views={VIEWS} />
      <main ref={main}>
        {VIEWS.map((v) => {
          const View = v.component;
          return (
            <section key={v.id} id={`view-${v.id}`} class={`view${tab === v.id ? ' active' : ''}`} role="tabpanel">
              <View active={tab === v.id} />
            </section>
          );
        })}
      </main>
      {dragging && (
        <div id="drop-overlay" aria-hidden="true">
          <span>Drop files or links</span>
        </div>
      )}
      {notice && (
        <div id="notice" class={notice.error ? 'error' : ''} role="status">
          {notice.text}
        </div>
      )}
      <ConfirmDialog />
    </div>
  );
}
