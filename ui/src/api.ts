// The only door to the application: one typed function per page method, with the method's positional
// parameters and the shape of its answer. Every call answers — a missing bridge, an unknown method or a
// rejected promise becomes {ok: false, error} — so views never need a try/catch.
//
// To add a method: write one function here named after it, in the group of its subsystem.

export interface Failure {
  ok: false;
  error: string;
  [key: string]: unknown;
}
export interface Ok {
  ok: true;
  [key: string]: unknown;
}
export type Result<T extends object = {}> = (Ok & T) | Failure;

type Bridge = Record<string, (...args: unknown[]) => Promise<unknown>>;

declare global {
  interface Window {
    tarv?: { api?: Bridge };
  }
}

export function isFailure(r: unknown): r is Failure {
  return !!r && typeof r === 'object' && (r as { ok?: unknown }).ok === false;
}

export function errorOf(r: unknown, fallback = 'Failed'): string {
  if (r && typeof r === 'object') {
    const e = (r as { error?: unknown; message?: unknown }).error ?? (r as { message?: unknown }).message;
    if (typeof e === 'string' && e) return e;
  }
  return fallback;
}

type CallFailureListener = (method: string, error: string) => void;
let callFailureListener: CallFailureListener | null = null;

/** Told of every call the bridge itself failed (unknown method, rejected promise); see errorRelay.ts. */
export function onCallFailure(listener: CallFailureListener | null): void {
  callFailureListener = listener;
}

/** Calls one page method; exported for the views of methods not typed yet and for tests. */
export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T | Failure> {
  const bridge = window.tarv?.api;
  if (!bridge) return { ok: false, error: 'The application is not connected' };
  const fn = bridge[method];
  if (typeof fn !== 'function') {
    const error = `Unknown method: ${method}`;
    callFailureListener?.(method, error);
    return { ok: false, error };
  }
  try {
    const r = await fn(...args);
    return (r === undefined ? null : r) as T;
  } catch (e) {
    const error = String(e instanceof Error ? e.message : e);
    callFailureListener?.(method, error);
    return { ok: false, error };
  }
}

// ---------- settings, presets, history ----------

export interface Settings {
  appTheme?: 'system' | 'light' | 'dark' | string;
  minimizeToTray?: boolean;
  autoUpdateApp?: boolean;
  defaultOutput?: string;
  [key: string]: unknown;
}

export interface HistoryItem {
  id: string;
  date?: string;
  type?: string;
  url?: string;
  title?: string;
  path?: string | null;
  status?: 'success' | 'failed' | 'cancelled' | string;
  commands?: string[];
  command?: string | string[];
  outputSpecs?: unknown;
  [key: string]: unknown;
}

export const save_app_settings = (settings_json: string) => call<Result>('save_app_settings', settings_json);
export const load_app_settings = () => call<Result<{ data: string }>>('load_app_settings');
export const save_settings = (settings: Settings) => call<Result>('save_settings', settings);
export const get_settings = () => call<Settings>('get_settings');
export const save_custom_presets = (presets_json: string) => call<Result>('save_custom_presets', presets_json);
export const load_custom_presets = () => call<Result<{ data: string }>>('load_custom_presets');
export const save_custom_gif_presets = (presets_json: string) => call<Result>('save_custom_gif_presets', presets_json);
export const load_custom_gif_presets = () => call<Result<{ data: string }>>('load_custom_gif_presets');
export const save_custom_image_presets = (presets_json: string) =>
  call<Result>('save_custom_image_presets', presets_json);
export const load_custom_image_presets = () => call<Result<{ data: string }>>('load_custom_image_presets');
export const export_presets_dialog = (is_gif_mode: boolean, is_image_mode = false) =>
  call<Result<{ path?: string; cancelled?: boolean }>>('export_presets_dialog', is_gif_mode, is_image_mode);
export const log_frontend = (level: 'info' | 'warning' | 'error' | 'debug', message: string) =>
  call<Result>('log_frontend', level, message);
export const get_history = () => call<Result<{ items: HistoryItem[] }>>('get_history');
export const add_to_history = (item: HistoryItem) => call<Result>('add_to_history', item);
export const remove_history_item = (item_id: string) =>
  call<Result<{ removed: number }>>('remove_history_item', item_id);
export const clear_history = () => call<Result>('clear_history');

// ---------- tools and their updates ----------

export const update_binaries = () => call<Result>('update_binaries');
/** `last_check`: the local time ("YYYY-MM-DDTHH:MM:SS") of the last successful check; null: never. */
export const get_ytdlp_version = () =>
  call<Result<{ version?: string | null; last_check?: string | null }>>('get_ytdlp_version');
export const update_gallery_dl = () => call<Result>('update_gallery_dl');
export const get_gallery_dl_version = () =>
  call<Result<{ version?: string | null; last_check?: string | null }>>('get_gallery_dl_version');
/** The older of the two tools' last checks; null while either was never checked. */
export const get_update_status = () => call<Result<{ last_check: string | null }>>('get_update_status');
/** A failure names each tool that failed (one line each); `busy` when a job runs. */
export const check_for_updates = (components: string[] | null = null) =>
  call<Result<{ updated: boolean; last_check: string | null; system?: string[] }>>('check_for_updates', components);

// ---------- jobs ----------

export const get_last_run_commands = () => call<Result<{ commands: string[] }>>('get_last_run_commands');
export const report_frontend_ready = () => call<Result>('report_frontend_ready');
export const run_ffmpeg = (
  args: string,
  signal_completion = true,
  progress_range: [number, number] = [0, 100],
  cleanup_input_path: string | null = null,
) => call<Result>('run_ffmpeg', args, signal_completion, progress_range, cleanup_input_path);
export const run_ytdlp = (
  args: string,
  signal_completion = true,
  progress_range: [number, number] = [0, 100],
  cookies_txt: string | null = null,
  gallery_dl_range: string | null = null,
  confirmed_image_gallery = false,
  gallery_expected_count: number | null = null,
  gallery_images_only = false,
  gallery_convert_to_temp = false,
  gallery_title: string | null = null,
) =>
  call<Result>(
    'run_ytdlp',
    args,
    signal_completion,
    progress_range,
    cookies_txt,
    gallery_dl_range,
    confirmed_image_gallery,
    gallery_expected_count,
    gallery_images_only,
    gallery_convert_to_temp,
    gallery_title,
  );
export const cancel_download = () => call<Result<{ action?: string }>>('cancel_download');
export const pause_download = () => call<Result>('pause_download');
export const resume_download = () => call<Result>('resume_download');

// ---------- encoders ----------

export interface EncoderVerdict {
  available: boolean;
  reason: string;
}
/** `job_log` false: the verdicts reach the application log only, not the page's job log. */
export const probe_video_encoders = (names: string[], job_log = true) =>
  call<Result<{ encoders: Record<string, EncoderVerdict> }>>('probe_video_encoders', names, job_log);
/** One card per GPU vendor; {ok: false} where the system cannot list them (Linux). */
export interface GpuAdapter {
  vendor: string;
  name: string;
  vendorId: string;
}
export const list_gpu_adapters = () => call<Result<{ adapters?: GpuAdapter[] }>>('list_gpu_adapters');

// ---------- downloads ----------

export const open_file = (path: string, alternates: string[] | null = null) =>
  call<Result<{ message?: string }>>('open_file', path, alternates);
export const open_file_location = (path: string) => call<Result>('open_file_location', path);
export const start_download = (
  command: string,
  cookies_txt: string | null = null,
  gallery_dl_range: string | null = null,
  confirmed_image_gallery = false,
  gallery_expected_count: number | null = null,
  gallery_images_only = false,
) =>
  call<Result<{ cancelled?: boolean }>>(
    'start_download',
    command,
    cookies_txt,
    gallery_dl_range,
    confirmed_image_gallery,
    gallery_expected_count,
    gallery_images_only,
  );

// ---------- link information ----------

export interface Subtitle {
  code: string;
  name: string;
  auto: boolean;
}
export interface PlaylistEntry {
  url: string;
  id: string;
  title: string;
  duration: number;
  thumbnail: string;
}
export interface GalleryPreview {
  ok: boolean;
  count: number;
  caption: string;
  mediaUrls: string[];
  container: string;
  imageUrls: string[];
  videoUrls: string[];
  videoNums: number[];
  imageNums: number[];
  imageCount: number;
  videoCount: number;
  isMixed: boolean;
  imageSpecs?: { ext: string; width: number | null; height: number | null }[];
  error?: string;
}
/** The card of a link (ok true), or a failure card with the same display keys. */
export interface VideoInfo {
  ok: boolean;
  error?: string;
  title: string;
  thumbnail: string;
  thumbnails: string[];
  is_playlist: boolean;
  platform: string;
  count: number;
  duration: number;
  entries?: PlaylistEntry[];
  uploader?: string;
  /** YYYY-MM-DD, or empty. */
  upload_date?: string;
  description?: string;
  total_duration?: number;
  total_duration_complete?: boolean;
  specs?: string[];
  subtitles?: Subtitle[];
  cookies_failed?: boolean;
  width?: number;
  height?: number;
  fps?: number;
  audio_only?: boolean;
  vcodec?: string;
  acodec?: string;
  galleryPreview?: GalleryPreview | null;
  looksLikeImageGallery?: boolean;
  blocked?: string;
  cancelled?: boolean;
}
export interface VideoInfoTarget {
  id: string | number;
  url: string;
}
export const get_video_info = (
  url: string,
  skip_cookies = false,
  playlist_item_index: number | null = null,
  cookies_txt: string | null = null,
) => call<VideoInfo>('get_video_info', url, skip_cookies, playlist_item_index, cookies_txt);
/** Answers at once; the cards come through onVideoInfoResult, then onVideoInfoBatchDone once. */
export const start_video_info_batch = (batch_id: string, targets: VideoInfoTarget[], skip_cookies = false) =>
  call<Result<{ count: number }>>('start_video_info_batch', batch_id, targets, skip_cookies);
export const cancel_video_info = () => call<Result<{ killed: number }>>('cancel_video_info');
export const get_playlist_urls = (playlist_url: string) =>
  call<Result<{ urls: string[]; entries: PlaylistEntry[]; blocked?: string }>>('get_playlist_urls', playlist_url);
export const probe_gallery_post = (url: string, cookies_txt: string | null = null) =>
  call<Result<{ count: number; signIn?: boolean }>>('probe_gallery_post', url, cookies_txt);
export const get_gallery_post_preview = (url: string, cookies_txt: string | null = null, quoted = false) =>
  call<GalleryPreview>('get_gallery_post_preview', url, cookies_txt, quoted);

// ---------- image conversion and frames ----------

export interface ImageParams {
  input_paths: string[];
  output_path?: string;
  output_dir?: string;
  output_stem?: string;
  container?: string;
  frame_time?: number | string;
  [setting: string]: unknown;
}
export const run_image_conversion = (image_params: ImageParams, progress_range: [number, number] = [0, 100]) =>
  call<Result>('run_image_conversion', image_params, progress_range);
export const release_frame_video = (cle: string) => call<Result>('release_frame_video', cle);
/** A JPEG data URL, 256 pixels wide, of the frame of a local video at `time` seconds. */
export const frame_thumbnail = (params: { path: string; time: number }) =>
  call<Result<{ url: string }>>('frame_thumbnail', params);
/** The player's picture now (it pauses for the screenshot), with its position in seconds. */
export const player_capture_frame = () => call<Result<{ url: string; position: number }>>('player_capture_frame');
export const player_pick_color = (fx: number, fy: number) => call<Result<{ hex: string }>>('player_pick_color', fx, fy);
/** One video file to an animated GIF inside a job; the job ends with onComplete. */
export const run_gif_conversion = (gif_params: Record<string, unknown>, progress_range: [number, number] = [0, 100]) =>
  call<Result<{ cancelled?: boolean }>>('run_gif_conversion', gif_params, progress_range);

// ---------- media information ----------

export type Row = { label: string; value: unknown };
export interface MediaReport {
  ok: true;
  general?: Record<string, unknown> | null;
  video?: Record<string, unknown>[] | null;
  audio?: Record<string, unknown>[] | null;
  subtitles?: Record<string, unknown>[] | null;
  image?: Record<string, unknown> | null;
  chapters?: { index?: number; start?: number | null; end?: number | null; title?: string | null }[] | null;
  [key: string]: unknown;
}
export const get_media_details = (file_path: string) => call<MediaReport | Failure>('get_media_details', file_path);

// ---------- desktop integration ----------

// Start with the system (hidden in the tray at sign-in).
export const get_launch_at_startup = () => call<Result<{ enabled: boolean }>>('get_launch_at_startup');
export const set_launch_at_startup = (enabled: boolean) =>
  call<{ ok: boolean; enabled: boolean; error?: string }>('set_launch_at_startup', enabled);
// "Open with" for the media files (the Explorer context menu on Windows).
export const register_context_menu = () => call<Result>('register_context_menu');
export const unregister_context_menu = () => call<Result>('unregister_context_menu');
export const is_context_menu_registered = () => call<Result<{ registered: boolean }>>('is_context_menu_registered');
// A desktop notification (the app's own card when the desktop has no notification service).
export const notify_windows = (title: string, message: string, target_path: string | null = null) =>
  call<Result>('notify_windows', title, message, target_path);

// ---------- window and shell ----------

export interface WindowState {
  ok: boolean;
  maximized?: boolean;
  /** The window is the active one of the desktop (another program's window in front: false). */
  active?: boolean;
  edges?: string;
  drag?: string;
  [key: string]: unknown;
}
export const get_startup_file = () =>
  call<{ path: string | null; paths?: string[]; missing?: string[] }>('get_startup_file');
export const window_minimize = () => call<Result>('window_minimize');
export const window_toggle_maximize = () => call<Result>('window_toggle_maximize');
export const window_close = () => call<Result>('window_close');
export const window_state = () => call<WindowState>('window_state');
export const window_reveal = () => call<Result>('window_reveal');
export const window_start_move = () => call<Result>('window_start_move');
export const window_start_resize = (edge: string) => call<Result>('window_start_resize', edge);
export const resize_window = (mode: string) => call<Result>('resize_window', mode);
export const apply_resize_instant = (mode: string) => call<Result>('apply_resize_instant', mode);
export const flash_taskbar_icon = () => call<Result>('flash_taskbar_icon');
export const set_taskbar_progress = (progress: number, state = 'normal') =>
  call<Result>('set_taskbar_progress', progress, state);
/** The scheme the page shows ("light"/"dark"), for the window's border; {ok: false} where there is none. */
export const set_frame_scheme = (scheme: string) => call<{ ok: boolean }>('set_frame_scheme', scheme);
/** A modal viewer veils the page (true) or went (false), for the window's border. */
export const set_dark_frame = (on: boolean) => call<{ ok: boolean }>('set_dark_frame', on);
export const delete_file = (file_path: string) => call<Result>('delete_file', file_path);
export const create_directory = (dir_path: string) => call<Result>('create_directory', dir_path);
export const count_images_in_folder = (folder_path: string) =>
  call<Result<{ count: number; size: number }>>('count_images_in_folder', folder_path);
/** Whether jobs can write into an output folder: {ok: false, error} for one that is there but read-only. */
export const check_output_folder = (folder_path: string) =>
  call<Result<{ exists: boolean; writable: boolean }>>('check_output_folder', folder_path);
export const get_desktop_shell = () => call<Result<{ available: boolean }>>('get_desktop_shell');
/** One path, several paths, or null when the dialog was cancelled. */
export const browse_input = () => call<string | string[] | null>('browse_input');
/** A folder (ending with a separator) without a file name; the chosen file with one; null when cancelled. */
export const browse_output = (default_filename: string | null = null, directory: string | null = null) =>
  call<string | null>('browse_output', default_filename, directory);
export const browse_media_folder = () => call<string | null>('browse_media_folder');

// ---------- site sessions and sign-in ----------

export type SiteSessionState = 'invalid' | 'unknown' | 'disconnected' | string;
export interface BrowserSessionEntry {
  source: string | null;
  state: string;
  syncedAt: string | null;
  inUse: boolean;
}
export interface BrowserSessionState {
  state: string;
  source: string | null;
  syncedAt: string | null;
  browsers: BrowserSessionEntry[];
  [key: string]: unknown;
}
export interface AuthStatus {
  authenticated: boolean;
  services: Record<string, boolean>;
  session_states?: Record<string, SiteSessionState>;
  verifiable?: string[];
  browser_sessions?: Record<string, BrowserSessionState>;
  needs_session?: string[];
  extension_outdated?: boolean;
}
export interface AuthStatusReply {
  ok: boolean;
  status: AuthStatus;
  locked?: boolean;
  error?: string;
}
export interface SessionVerdict {
  ok: true;
  service: string;
  state: 'valid' | 'invalid' | 'unavailable' | string;
  reason?: string;
  source?: string | null;
}
export const open_auth_window = (service: string, url: string) => call<Result>('open_auth_window', service, url);
export const check_auth_status = () => call<AuthStatusReply | Failure>('check_auth_status');
export const verify_service_session = (service_name: string) =>
  call<SessionVerdict | Failure>('verify_service_session', service_name);
export const delete_service_cookies = (service_name: string) => call<Result>('delete_service_cookies', service_name);
export const clean_auth_profile = () => call<Result>('clean_auth_profile');
export const fetch_remote_thumbnail = (image_url: string, page_url: string | null = null) =>
  call<Result<{ thumbnail: string }>>('fetch_remote_thumbnail', image_url, page_url);

// ---------- Tarv account ----------

export interface AccountView {
  id: string;
  email: string;
  name: string;
  avatar: Record<string, unknown> | null;
  provider: string;
  termsRequired: boolean;
}
export interface AccountStatus {
  signedIn: boolean;
  account: AccountView | null;
}
export type AccountField = 'name' | 'email' | 'password' | 'google';
export interface AccountFormResult {
  ok: boolean;
  field?: AccountField;
  error?: string;
  account?: AccountView;
  pending?: 'confirm';
  cancelled?: boolean;
}
export const account_get = () => call<AccountStatus | Failure>('account_get');
export const account_sign_in = (email: string, password: string) =>
  call<AccountFormResult>('account_sign_in', email, password);
export const account_create = (name: string, email: string, password: string) =>
  call<AccountFormResult>('account_create', name, email, password);
export const account_accept_terms = () => call<AccountFormResult>('account_accept_terms');
export const account_reset_password = (email: string) => call<AccountFormResult>('account_reset_password', email);
export const account_sign_in_google = () => call<AccountFormResult>('account_sign_in_google');
export const account_cancel_google = () => call<Result>('account_cancel_google');
export const account_sign_out = () => call<Result>('account_sign_out');

// ---------- browser extension ----------

export interface ExtensionBrowser {
  key: string;
  name: string;
  icon: string | null;
}
export type ExtensionLinkState = 'none' | 'outdated' | 'connected';
export const extension_files_available = () =>
  call<{ chromium: boolean; firefox: boolean } | Failure>('extension_files_available');
export const show_extension_files = (browser: 'chromium' | 'firefox') =>
  call<Result<{ path: string }>>('show_extension_files', browser);
export const extension_link_state = () => call<{ state: ExtensionLinkState } | Failure>('extension_link_state');
export const extension_browsers = () => call<ExtensionBrowser[] | Failure>('extension_browsers');
export const extension_install = (key: string) => call<Result>('extension_install', key);

// ---------- diagnostics, reports and telemetry ----------

export type ReportKind = 'error' | 'general';
/** Counts one page action in this run's anonymous usage packet; false for a malformed key. */
export const telemetry_count = (key: string) => call<boolean>('telemetry_count', key);
export const report_preview = () => call<Result<{ text: string }>>('report_preview');
export const send_report = (
  kind: ReportKind,
  message: string,
  attach_log = true,
  error_code: string | null = null,
  context: string | null = null,
) => call<Result<{ queued?: boolean }>>('send_report', kind, message, attach_log, error_code, context);
export const open_support_link = () => call<Result>('open_support_link');
export const export_diagnostic_report = () => call<Result<{ path: string; name: string }>>('export_diagnostic_report');

// ---------- local input probing ----------

export type InputKind = 'video' | 'audio' | 'image' | 'animation' | 'unsupported';
export interface SubtitleChoice {
  code: string;
  name: string;
  language: string;
}
export interface LocalFileInfo {
  ok: true;
  title: string;
  thumbnail: string;
  duration: number;
  specs: string[];
  subtitles: SubtitleChoice[];
  width: number;
  height: number;
  fps: number;
  vcodec: string;
  acodec: string;
  [key: string]: unknown;
}
export interface MediaFolderEntry {
  name: string;
  path: string;
  ext: string;
  type: string;
  size: number;
  mtime: number;
}
export interface OutputSpecs {
  ok: true;
  specs: string[];
  container: string;
  duration: number;
  size: number;
  filename: string;
  resolvedPath: string;
  detail: unknown;
}
export const probe_input_kinds = (paths: string[]) =>
  call<Result<{ kinds: Record<string, InputKind> }>>('probe_input_kinds', paths);
export const get_local_file_info = (file_path: string) =>
  call<LocalFileInfo | Failure>('get_local_file_info', file_path);
export const list_media_files = (folder_path: string) =>
  call<Result<{ files: MediaFolderEntry[] }>>('list_media_files', folder_path);
export const get_output_specs = (file_path: string, input_name: string | null = null) =>
  call<OutputSpecs | Failure>('get_output_specs', file_path, input_name);
export interface SubtitleTrack {
  index: number;
  label: string;
  language: string;
  codec: string;
  text: boolean;
  /** false for a track ffmpeg cannot decode: shown, never offered. */
  convertible?: boolean;
  default: boolean;
  forced: boolean;
}
export const list_subtitle_tracks = (file_path: string) =>
  call<Result<{ tracks: SubtitleTrack[] }>>('list_subtitle_tracks', file_path);
/** The languages of the text subtitle tracks of a "|MULTI|" selection, each once, in order of appearance. */
export const list_selection_subtitle_languages = (input_path: string) =>
  call<string[] | Failure>('list_selection_subtitle_languages', input_path);
/** A data URI of the file, or of the newest video or picture of a folder. */
export const generate_thumbnail = (file_path: string) =>
  call<Result<{ thumbnail: string }>>('generate_thumbnail', file_path);

// ---------- contact sheets ----------

export interface TrackGroup {
  [key: string]: unknown;
}
export interface ContactSheetPreview {
  ok: true;
  name: string;
  generated: string;
  specs: { general: string; video: string; audio: string | null; subtitles: string | null };
  groups: { audio: TrackGroup[]; subtitles: TrackGroup[] };
  frames: { t: string; url: string }[];
  thumbWidth: number;
  thumbHeight: number;
  sheetWidth: number;
  sheetHeight: number;
  cols: number;
  rows: number;
  headerHeight: number;
}
export const contact_sheet_frames = (params: { filePath: string }) =>
  call<ContactSheetPreview | Failure>('contact_sheet_frames', params);
export const cancel_contact_sheet_frames = () => call<Result>('cancel_contact_sheet_frames');
export const save_contact_sheet_image = (params: { outputPath: string; dataUrl: string }) =>
  call<Result<{ outputPath: string }>>('save_contact_sheet_image', params);
export const generate_contact_sheet = (params: Record<string, unknown>) =>
  call<Result<{ outputPath?: string }>>('generate_contact_sheet', params);

// ---------- loopback image and video servers ----------

export const image_preview_url = (file_path: string) =>
  call<Result<{ url: string; converted: boolean }>>('image_preview_url', file_path);
export const release_image_previews = () => call<Result>('release_image_previews');
export const image_preview_remote_url = (url: string) =>
  call<Result<{ url: string; converted: boolean }>>('image_preview_remote_url', url);
export const park_remote_image_previews = () => call<Result>('park_remote_image_previews');
export const release_remote_image_previews = () => call<Result>('release_remote_image_previews');
export const start_video_server = (file_path: string) => call<Result<{ url: string }>>('start_video_server', file_path);
export const stop_video_server = () => call<Result>('stop_video_server');

// ---------- the application's own update ----------

export interface AppUpdateSnapshot {
  status: 'idle' | 'checking' | 'uptodate' | 'available' | 'downloading' | 'ready' | 'failed';
  current: string | null;
  version: string | null;
  notes: string[];
  done: number;
  total: number;
  error: string | null;
  /** Installed by the system's package manager, which brings the updates: no check or install of Tarv's own. */
  packageManager?: boolean;
}
export const get_app_version = () => call<Result<{ version: string | null }>>('get_app_version');
export const get_app_update_state = () => call<Result<AppUpdateSnapshot>>('get_app_update_state');
/** The version to announce once after an update was installed, else null. */
export const take_updated_notice = () => call<Result<{ version: string | null }>>('take_updated_notice');
export const check_app_update = () => call<Result<AppUpdateSnapshot>>('check_app_update');
export const install_app_update = () => call<Result>('install_app_update');

// ---------- built-in player ----------

/** The picture area in CSS pixels, as getBoundingClientRect gives it. */
export interface PlayerRect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface PlayerTrack {
  id: string | number;
  label?: string | null;
  lang?: string | null;
  codec?: string | null;
  default?: boolean;
  selected?: boolean;
}
export interface PlayerTracks {
  video?: PlayerTrack[];
  audio?: PlayerTrack[];
  sub?: PlayerTrack[];
}
export interface PlayerState {
  position: number;
  duration: number;
  paused: boolean;
  volume: number;
  muted: boolean;
  speed: number;
  fps: number;
  width: number;
  height: number;
  dw: number;
  dh: number;
  buffered: number;
  seeking: boolean;
  idle: boolean;
  audioId: string | null;
  subId: string | null;
  videoCodec: string | null;
  hwdec: string | null;
  eof: boolean;
}
export interface PlayerAudioFacts {
  codec: string | null;
  samplerate: number;
  channels: number;
  bitrate: number;
  artist?: string | null;
  album?: string | null;
  title?: string | null;
}
/** What the application pushes through window.onLecteurMessage. */
export type PlayerMessage =
  | {
      type: 'media';
      tracks: PlayerTracks;
      title: string | null;
      state: PlayerState | null;
      source: string;
      mode: string;
      videoIndex: number;
      clip: Record<string, unknown> | null;
      audioOnly: boolean;
      audio: PlayerAudioFacts | null;
    }
  | { type: 'shown' }
  | ({ type: 'state' } & PlayerState)
  | { type: 'error'; ok: false; reason: string; error: string; service?: string | null; listed?: boolean };
export interface PlayerShowRequest {
  rect: PlayerRect;
  source?: string;
  video_index?: number;
  cookies_txt?: string | null;
  mode?: 'clip' | 'pickFrame' | 'preview';
  clip?: Record<string, unknown> | null;
}
export interface PlayerShown {
  shown?: boolean;
  state?: PlayerState;
  tracks?: PlayerTracks;
  title?: string | null;
  audioOnly?: boolean;
  audio?: PlayerAudioFacts | null;
  reused?: boolean;
}
export type PlayerAction =
  | 'play'
  | 'pause'
  | 'toggle'
  | 'seek'
  | 'frame-step'
  | 'audio'
  | 'sub'
  | 'volume'
  | 'mute'
  | 'speed'
  | 'sub-visible'
  | 'sub-lift';
export const player_available = () =>
  call<
    Result<{
      available: boolean;
      path: string | null;
      composition: boolean;
      diag: boolean;
      diagFs: boolean;
      /** Why the library found cannot serve (too old, an option refused); null when it can or is missing. */
      reason?: string | null;
    }>
  >('player_available');
/** Opens a source in the engine without showing it (player_show opens and shows). */
export const player_open = (params: {
  source: string;
  video_index?: number;
  cookies_txt?: string | null;
  [key: string]: unknown;
}) => call<Result<PlayerShown>>('player_open', params);
export const player_state = () => call<Result<{ state: PlayerState }>>('player_state');
export const player_tracks = () => call<Result<{ tracks: PlayerTracks }>>('player_tracks');
export const player_command = (params: { action: PlayerAction; value?: unknown }) =>
  call<Result>('player_command', params);
export const player_close = () => call<Result>('player_close');
export const player_cancel_open = () => call<Result>('player_cancel_open');
export const player_show = (params: PlayerShowRequest) => call<Result<PlayerShown>>('player_show', params);
/**
 * Another video of the source on screen without an empty frame. {ok: false, fallback: true} when no player
 * shows this source: the page then shows the video with player_show.
 */
export interface PlayerSwitchRequest {
  source: string;
  video_index?: number;
  cookies_txt?: string | null;
  mode?: 'clip' | 'pickFrame' | 'preview';
  clip?: Record<string, unknown> | null;
}
export const player_switch = (params: PlayerSwitchRequest) =>
  call<Result<PlayerShown & { switched?: boolean }>>('player_switch', params);
export const player_move = (params: { rect: PlayerRect; seq?: number | null }) => call<Result>('player_move', params);
export const player_hide = (params: { keep?: boolean } | null = null) =>
  call<Result<{ kept?: boolean }>>('player_hide', params);
export const player_fullscreen = (params: { on: boolean; rect_cible?: PlayerRect | null }) =>
  call<Result>('player_fullscreen', params);
export const player_fullscreen_figer = (params: null = null) =>
  call<Result<{ fige: boolean }>>('player_fullscreen_figer', params);
export const player_fullscreen_degeler = (params: null = null) =>
  call<Result<{ fige: boolean }>>('player_fullscreen_degeler', params);
/** Held engines go when the page's input changes. */
export const player_release = () => call<Result<{ released: boolean }>>('player_release');
/** The levels of seven bands, `fps` frames a second, one base-36 digit per band per frame (local files). */
export const audio_spectrum = (path: string) =>
  call<Result<{ fps: number; bands: number; levels: string }>>('audio_spectrum', path);
/** Up to 1000 peaks (0 to 1), the bitrate and a 160x160 JPEG cover as a data URL. */
export const audio_waveform = (params: { source: string; video_index?: number }) =>
  call<Result<{ peaks: number[]; bitrate: number | null; cover: string | null }>>('audio_waveform', params);
/** The page's movement samples and fullscreen events for the diagnostic log. */
export const player_diag = (params: { echantillons?: number[][]; evenements?: unknown[][] }) =>
  call<Result>('player_diag', params);
