// Tarv's page. Start-up: the bridge (window.reactCallbacks and the window.tarv* functions the application
// calls) is installed before anything renders, then the views, then settings and the start-up file are read
// and the application is told the page is ready.
//
// Adding a view: write ui/src/views/<Name>View.tsx exporting a component ({active}: {active: boolean}),
// list it in ui/src/views/index.ts (id, tab title, component) — that is all the frame needs. Put the
// view's page methods in ui/src/api.ts (one typed function each), its shared state in ui/src/state/<name>.ts
// (createStore + useStore), callbacks it listens to through onCallback() from ui/src/bridge.ts, and pieces
// used by several views in ui/src/components/. Text from outside is always rendered as text (JSX does so).
import { render } from 'preact';
import { App } from './App';
import * as api from './api';
import { installBridge } from './bridge';
import { installDomDrop, openStartupFiles } from './drop';
import { installErrorRelay } from './errorRelay';
import { installExtensionApi } from './extension';
import { probeBuildEncoders } from './state/encoders';
import { installPlayerMessages } from './state/player';
import { loadSettings } from './state/settings';
import { startAppUpdate } from './state/appUpdate';
import { ui } from './state/ui';
import { VIEWS } from './views';
import { installTaskbarProgress, revealAfterFirstFrame } from './windowFrame';
import './styles.css';

installErrorRelay();
installBridge();
installExtensionApi();
installPlayerMessages();
installDomDrop((on) => ui.update({ dragging: on }));

const wanted = new URLSearchParams(location.search).get('tab');
if (wanted && VIEWS.some((v) => v.id === wanted)) ui.update({ tab: wanted });

render(<App />, document.getElementById('app')!);
// The window stays invisible until this first frame is drawn; then it mirrors the queue on its taskbar button.
revealAfterFirstFrame();
installTaskbarProgress();

void (async () => {
  await loadSettings();
  void startAppUpdate();
  // Which encoders the shipped ffmpeg holds: the presets, codecs and image formats offered follow it.
  void probeBuildEncoders();
  const start = await api.get_startup_file();
  if (start && !api.isFailure(start)) openStartupFiles(start);
  // Interactive once the first frame with the settings is drawn.
  requestAnimationFrame(() => setTimeout(() => void api.report_frontend_ready(), 0));
})();
