// The popup for the current tab: send the page to Tarv with the format chosen for each kind of media (the
// choices kept by the app per mode), see how many links the page holds, share the site's session with Tarv
// (asked per site), sign in to it through Tarv, and save a diagnostic report.
import { cookiesForLink, hostOf, isGallerySite, send, serviceOf, shareSite, sharedSites, siteKey } from "./channel.js";

const $ = (id) => document.getElementById(id);
const MODE_KEY = "mode";
const MEDIA_KIND = { av: "video", v: "video", a: "audio", image: "image" };

const state = {
  tab: null,
  url: "",
  mode: "av",
  options: null, // the app's media choices
  needsSession: [],
};

function say(el, text, error = false) {
  el.textContent = text;
  el.classList.toggle("error", !!error);
}

function fill(select, values, chosen, label = (v) => v) {
  select.replaceChildren(
    ...values.map((v) => {
      const o = document.createElement("option");
      o.value = typeof v === "object" ? v.key : v;
      o.textContent = typeof v === "object" ? v.label : label(v);
      return o;
    }),
  );
  if (chosen != null && [...select.options].some((o) => o.value === chosen)) select.value = chosen;
}

function failure(reply, fallback) {
  if (reply && reply.code === "APP_NOT_RUNNING") return "Tarv is not running. Start it, then try again.";
  return (reply && (reply.message || reply.error)) || fallback;
}

// ---------- the format of each mode ----------

function currentSettings() {
  const settings = { mode: state.mode, container: $("container").value };
  if (state.mode === "av" || state.mode === "v") settings.vCodec = $("vcodec").value;
  if (state.mode === "av" || state.mode === "a") settings.aCodec = $("acodec").value;
  for (const k of Object.keys(settings)) if (!settings[k]) delete settings[k];
  return settings;
}

async function showCodecs(container, vCodec, aCodec) {
  const image = state.mode === "image";
  $("vcodec-field").hidden = image || state.mode === "a";
  $("acodec-field").hidden = image || state.mode === "v";
  if (image) return;
  const r = await send({ type: "codecOptions", container, vCodec: vCodec || null, aCodec: aCodec || null });
  if (!r || !r.ok) return;
  fill($("vcodec"), (r.videoCodecs || []).filter((c) => c !== "none"), r.vCodec);
  fill($("acodec"), (r.audioCodecs || []).filter((c) => c !== "none"), r.aCodec);
}

async function showMode(mode) {
  state.mode = mode;
  for (const input of document.querySelectorAll("input[name=mode]")) input.checked = input.value === mode;
  const o = state.options;
  if (!o) return;
  const snap = await send({ type: "getModeSnapshot", mode });
  const kept = snap && snap.ok && snap.settings ? snap.settings : {};
  if (mode === "image") {
    const r = await send({ type: "imageOptions" });
    fill($("container"), r && r.ok ? r.containers || [] : o.imageContainers || [], kept.container);
  } else {
    const audioOnly = new Set(o.audioOnlyContainers || []);
    const list = (o.containers || []).filter((c) => (mode === "a" ? audioOnly.has(c) : !audioOnly.has(c)));
    fill($("container"), list, kept.container);
  }
  await showCodecs($("container").value, kept.vCodec, kept.aCodec);
}

async function keepMode() {
  await chrome.storage.local.set({ [MODE_KEY]: state.mode });
  await send({ type: "saveModeSnapshot", mode: state.mode, settings: currentSettings() });
}

// ---------- what the page holds ----------

async function countLinks() {
  const out = $("link-count");
  if (!hostOf(state.url)) return say(out, "");
  say(out, "Counting the links on this page…");
  const probes = [send({ type: "probePlaylist", url: state.url })];
  if (isGallerySite(state.url)) probes.push(send({ type: "probeGallery", url: state.url }));
  const [list, gallery] = await Promise.all(probes);
  const parts = [];
  // A page of several links: each can go to Tarv as a job of its own.
  const all = $("send-all");
  all.hidden = !(list && list.ok && list.count > 1);
  if (!all.hidden) all.textContent = `Send all ${list.count} links`;
  if (list && list.ok && list.count > 1) parts.push(`${list.count} links on this page`);
  else if (list && list.ok && list.count === 1) parts.push("1 link on this page");
  if (gallery && gallery.ok && gallery.count > 0) parts.push(`${gallery.count} picture${gallery.count === 1 ? "" : "s"} in this post`);
  if (parts.length) return say(out, parts.join(" · "));
  say(out, list && list.code === "APP_NOT_RUNNING" ? "" : "No media links found on this page.");
}

// ---------- the site's session ----------

async function showSession() {
  const key = siteKey(state.url);
  const service = serviceOf(state.url);
  $("share-cookies").hidden = !key;
  $("sign-in").hidden = !service;
  if (!key) return say($("session-site"), "");
  const shared = (await sharedSites()).includes(key);
  say($("session-site"), service ? `${service[0].toUpperCase()}${service.slice(1)}:` : `${key}:`);
  if (service) {
    const usable = !state.needsSession.includes(service);
    say($("session-state"), usable ? "Tarv has a session of this site." : "Tarv has no session of this site.");
  } else {
    say($("session-state"), shared ? "its cookies go with the links you send." : "its cookies are not shared.");
  }
  $("share-cookies").textContent = shared ? "Stop sharing cookies" : `Share ${key}'s cookies with Tarv`;
  $("share-cookies").dataset.shared = shared ? "1" : "";
}

const REASONS = {
  missing_auth_cookie: "No signed-in session was found: sign in to this site in the browser first.",
  same_revoked_credential: "This session was signed out; sign in to the site again.",
  no_cookies: "This site has no cookies in this browser.",
};

// Tarv locks a shared session with a key kept in the desktop's keyring, which may still be starting (or
// asking for its password) the first time: a share that has not answered by then says what it waits for.
const KEYRING_NOTICE_MS = 1000;

async function toggleShare() {
  const on = !$("share-cookies").dataset.shared;
  const out = $("session-result");
  const waiting = on
    ? setTimeout(
        () => say(out, "Waiting for the system keyring: Tarv keeps the session locked with it. The first time, this can take a few seconds."),
        KEYRING_NOTICE_MS,
      )
    : null;
  let r;
  try {
    r = await shareSite(state.url, on);
  } finally {
    if (waiting) clearTimeout(waiting);
  }
  if (!r || r.ok === false) say(out, failure(r, "The cookies could not be shared."), true);
  else if (!on) say(out, "Cookies of this site are no longer shared.");
  else if (r.stored === false) say(out, REASONS[r.reason] || "The session was not kept.", true);
  else if (r.service) {
    state.needsSession = state.needsSession.filter((s) => s !== r.service);
    say(out, `Session shared with Tarv${r.source ? ` (${r.source})` : ""}.`);
  } else say(out, "The cookies of this site will go with the links you send.");
  await showSession();
}

async function signIn() {
  const r = await send({ type: "authConnect", service: serviceOf(state.url) });
  if (r && r.ok) say($("session-result"), "Tarv opened its sign-in window for this site.");
  else say($("session-result"), failure(r, "The sign-in window could not be opened."), true);
}

// ---------- sending ----------

async function sendPage(all = false) {
  const out = $("send-result");
  $("send").disabled = true;
  $("send-all").disabled = true;
  try {
    const request = { type: "enqueue", url: state.url, settings: currentSettings(), mediaKind: MEDIA_KIND[state.mode] };
    if (all) request.expandPlaylist = true;
    if (state.tab && state.tab.title) request.title = state.tab.title;
    const cookies = await cookiesForLink(state.url);
    if (cookies) request.cookies = cookies;
    const r = await send(request);
    if (r && r.ok && all) say(out, `${r.queued || 1} link${r.queued === 1 ? "" : "s"} added to Tarv's queue.`);
    else if (r && r.ok) say(out, "Added to Tarv's queue.");
    else say(out, failure(r, "Tarv did not take the link."), true);
  } finally {
    $("send").disabled = false;
    $("send-all").disabled = false;
  }
}

async function showProgress() {
  const r = await send({ type: "progress" });
  const ended = r && r.job && ["done", "failed", "cancelled"].includes(r.job.status);
  if (!r || !r.ok || !r.job || ended) return say($("progress"), r && r.ok && r.waiting ? `${r.waiting} waiting` : "");
  const pct = typeof r.job.percent === "number" ? ` ${Math.round(r.job.percent)}%` : "";
  say($("progress"), `${r.job.status === "paused" ? "Paused" : "Working"}:${pct}${r.waiting ? ` · ${r.waiting} waiting` : ""}`);
}

async function report() {
  say($("report-result"), "Making the report…");
  const r = await send({ type: "exportDiagnostic" });
  // Where it really went: the desktop folder when there is one, else the home folder.
  if (r && r.ok) say($("report-result"), r.folder ? `Report saved in ${r.folder}: ${r.name}` : `Report saved: ${r.name}`);
  else say($("report-result"), failure(r, "The report could not be made."), true);
}

async function openApp() {
  const r = await send({ type: "showApp", tab: null });
  if (r && r.ok) say($("report-result"), "");
  else say($("report-result"), failure(r, "Tarv could not be brought forward."), true);
}

// ---------- start ----------

async function start() {
  [state.tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  state.url = (state.tab && state.tab.url) || "";
  say($("page-title"), (state.tab && state.tab.title) || "");
  say($("page-url"), state.url);

  const ping = await send({ type: "ping" });
  if (!ping || ping.ok === false) say($("app-state"), "not running", true);
  else say($("app-state"), ping.ready ? "connected" : "starting…");
  state.needsSession = Array.isArray(ping && ping.needsSession) ? ping.needsSession : [];

  const options = await send({ type: "mediaOptions" });
  state.options = options && options.ok ? options : null;
  const { [MODE_KEY]: mode = "av" } = await chrome.storage.local.get(MODE_KEY);
  await showMode(MEDIA_KIND[mode] ? mode : "av");
  $("send").disabled = !hostOf(state.url) || !ping || ping.ok === false;

  for (const input of document.querySelectorAll("input[name=mode]"))
    input.addEventListener("change", async () => {
      await showMode(input.value);
      await keepMode();
    });
  $("container").addEventListener("change", async () => {
    await showCodecs($("container").value, $("vcodec").value, $("acodec").value);
    await keepMode();
  });
  $("vcodec").addEventListener("change", keepMode);
  $("acodec").addEventListener("change", keepMode);
  $("send").addEventListener("click", () => sendPage(false));
  $("send-all").addEventListener("click", () => sendPage(true));
  $("share-cookies").addEventListener("click", toggleShare);
  $("sign-in").addEventListener("click", signIn);
  $("report").addEventListener("click", report);
  $("open-app").addEventListener("click", openApp);

  await showSession();
  document.body.dataset.ready = "1";
  await Promise.all([countLinks(), showProgress()]);
}

start().catch((e) => say($("send-result"), String(e && e.message ? e.message : e), true));
