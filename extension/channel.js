// Tarv's channel, shared by the worker and the popup: one native-messaging request per call to the
// bridge, carrying this build's identity; the two keys the app adds to every reply (the services it has no
// usable session for, the time its shared settings last changed) are acted on here.
export const HOST = "com.tarvtools.tarv";

// The sites whose signed-in session Tarv can keep (the app's own table of services and their hosts).
export const SERVICES = [
  ["youtube", ["youtube.com", "youtu.be"]],
  ["instagram", ["instagram.com"]],
  ["twitter", ["twitter.com", "x.com"]],
  ["tiktok", ["tiktok.com"]],
  ["facebook", ["facebook.com"]],
  ["reddit", ["reddit.com", "redd.it"]],
  ["vimeo", ["vimeo.com"]],
  ["twitch", ["twitch.tv"]],
  ["patreon", ["patreon.com"]],
  ["bilibili", ["bilibili.com", "b23.tv"]],
  ["dailymotion", ["dailymotion.com", "dai.ly"]],
  ["soundcloud", ["soundcloud.com"]],
];
// Sites whose posts hold pictures that the app counts with its gallery tool.
const GALLERY_HOSTS = ["instagram.com", "twitter.com", "x.com", "tiktok.com", "facebook.com", "reddit.com", "redd.it"];

const SHARED_KEY = "sharedSites"; // the sites the user chose to share cookies of: service keys or host names
const PREFS_KEY = "appPrefs";

function hostMatches(host, domain) {
  return host === domain || host.endsWith("." + domain);
}

export function hostOf(url) {
  try {
    const u = new URL(url);
    return /^https?:$/.test(u.protocol) ? u.hostname.toLowerCase() : null;
  } catch (e) {
    return null;
  }
}

export function serviceOf(url) {
  const host = hostOf(url);
  if (!host) return null;
  for (const [key, domains] of SERVICES) if (domains.some((d) => hostMatches(host, d))) return key;
  return null;
}

export function isGallerySite(url) {
  const host = hostOf(url);
  return !!host && GALLERY_HOSTS.some((d) => hostMatches(host, d));
}

// The site a cookie choice is kept under: the service for its hosts, else the page's own host.
export function siteKey(url) {
  return serviceOf(url) || hostOf(url);
}

let infoPromise = null;
function buildInfo() {
  infoPromise ||= fetch(chrome.runtime.getURL("build-id.json"))
    .then((r) => r.json())
    .then((info) => ({ buildId: info.id, builtAt: info.builtAt }))
    .catch(() => ({ buildId: null, builtAt: null }));
  return infoPromise;
}

// One request; a reply object, or {ok: false, code: "APP_NOT_RUNNING"} when the bridge or the app is absent.
export async function send(message, { quiet = false } = {}) {
  const info = await buildInfo();
  const request = Object.assign({}, message, {
    buildId: info.buildId,
    builtAt: info.builtAt,
    version: chrome.runtime.getManifest().version,
  });
  let reply;
  try {
    reply = await chrome.runtime.sendNativeMessage(HOST, request);
  } catch (e) {
    return { ok: false, code: "APP_NOT_RUNNING", message: String(e && e.message ? e.message : e) };
  }
  if (!quiet && reply && typeof reply === "object" && !Array.isArray(reply)) {
    // Not awaited: a reply never waits for the sessions and settings it asks for.
    followUp(reply).catch((e) => console.warn("Tarv:", e));
  }
  return reply;
}

// ---------- shared sites and their cookies ----------

export async function sharedSites() {
  const got = await chrome.storage.local.get(SHARED_KEY);
  return Array.isArray(got[SHARED_KEY]) ? got[SHARED_KEY] : [];
}

async function setShared(key, on) {
  const sites = new Set(await sharedSites());
  if (on) sites.add(key);
  else sites.delete(key);
  await chrome.storage.local.set({ [SHARED_KEY]: [...sites].sort() });
}

// A cookie of the browser as one line of the Netscape cookie file the downloaders read.
function cookieLine(c) {
  const domain = (c.httpOnly ? "#HttpOnly_" : "") + c.domain;
  const expiry = c.session || !c.expirationDate ? 0 : Math.floor(c.expirationDate);
  return [domain, c.hostOnly ? "FALSE" : "TRUE", c.path, c.secure ? "TRUE" : "FALSE", expiry, c.name, c.value].join("\t");
}

// The cookie file text of the given hosts (each with its subdomains), or "" when there is none.
async function cookieText(domains) {
  const seen = new Set();
  const lines = [];
  for (const domain of domains) {
    for (const c of await chrome.cookies.getAll({ domain })) {
      const id = `${c.domain}\t${c.path}\t${c.name}`;
      if (seen.has(id) || /[\u0000-\u001f\u007f]/.test(c.name + c.value)) continue;
      seen.add(id);
      lines.push(cookieLine(c));
    }
  }
  return lines.length ? "# Netscape HTTP Cookie File\n" + lines.join("\n") + "\n" : "";
}

function browserName() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const named = brands.map((b) => b.brand).filter((b) => !/not.?a.?brand/i.test(b) && b !== "Chromium");
  return (named[0] || "Chromium").replace(/["\\\u0000-\u001f]/g, "").slice(0, 32);
}

// Pushes the browser's session of one service to the app. The reply says whether it was stored.
export async function syncService(service) {
  const row = SERVICES.find(([key]) => key === service);
  if (!row) return { ok: false, code: "BAD_REQUEST", message: "Unknown session service." };
  const cookies = await cookieText(row[1]);
  if (!cookies) return { ok: true, stored: false, reason: "no_cookies", service };
  return send({ type: "sessionSync", service, cookies, browser: browserName() }, { quiet: true });
}

// The user's choice for the site of `url`: remembered, and a service's session pushed at once.
export async function shareSite(url, on = true) {
  const key = siteKey(url);
  if (!key) return { ok: false, code: "INVALID_URL", message: "Only web pages have cookies to share." };
  await setShared(key, on);
  if (!on) return { ok: true, shared: false };
  const service = serviceOf(url);
  if (service) return syncService(service);
  return { ok: true, shared: true, site: key };
}

// The cookies sent with a link of a shared site that is not one of the services (the app keeps no session
// of it): the page's own cookies, read when the link is sent.
export async function cookiesForLink(url) {
  const host = hostOf(url);
  if (!host || serviceOf(url) || !(await sharedSites()).includes(host)) return null;
  return (await cookieText([host])) || null;
}

let following = false;
async function followUp(reply) {
  if (following) return;
  following = true;
  try {
    // Sessions the app asks for, of the sites the user chose to share; each at most once an hour.
    const needed = Array.isArray(reply.needsSession) ? reply.needsSession : [];
    if (needed.length) {
      const shared = await sharedSites();
      const now = Date.now();
      const { lastSync = {} } = await chrome.storage.local.get("lastSync");
      for (const service of needed) {
        if (!shared.includes(service) || now - (lastSync[service] || 0) < 3600 * 1000) continue;
        lastSync[service] = now;
        await chrome.storage.local.set({ lastSync });
        await syncService(service);
      }
    }
    // Settings the app shares with the extension, read again when they changed there.
    if (Number.isInteger(reply.extPrefsAt) && reply.extPrefsAt > 0) {
      const { [PREFS_KEY]: prefs = {} } = await chrome.storage.local.get(PREFS_KEY);
      if ((prefs.at || 0) < reply.extPrefsAt) {
        const got = await send({ type: "getSettings" }, { quiet: true });
        if (got && got.ok && got.settings && typeof got.settings === "object") {
          await chrome.storage.local.set({ [PREFS_KEY]: { at: reply.extPrefsAt, settings: got.settings } });
        }
      }
    }
  } finally {
    following = false;
  }
}

export async function appPrefs() {
  const { [PREFS_KEY]: prefs = {} } = await chrome.storage.local.get(PREFS_KEY);
  return prefs.settings && typeof prefs.settings === "object" ? prefs.settings : {};
}
