// Tarv's extension worker: a context-menu line on links, pictures and media sends the address to the
// running Tarv as if it had been pasted; the channel itself lives in channel.js (shared with the popup).
import { appPrefs, cookiesForLink, send } from "./channel.js";

const MENU_ID = "tarv-send-link";

async function enqueue(url, title) {
  if (!/^https?:\/\//i.test(url || "")) return { ok: false, code: "INVALID_URL", message: "Only web links can be sent." };
  const request = { type: "enqueue", url };
  if (title) request.title = title;
  const cookies = await cookiesForLink(url);
  if (cookies) request.cookies = cookies;
  const reply = await send(request);
  if (reply && reply.ok === false) console.warn("Tarv:", reply.code, reply.message);
  return reply;
}

// The menu line follows the app's shared setting (on unless the app turned it off).
async function updateMenu() {
  const prefs = await appPrefs();
  await chrome.contextMenus.removeAll();
  if (prefs.extContextMenuEnabled === false) return;
  chrome.contextMenus.create({ id: MENU_ID, title: "Download with Tarv", contexts: ["link", "video", "audio", "image"] });
}

chrome.runtime.onInstalled.addListener(() => {
  updateMenu();
});
chrome.runtime.onStartup.addListener(() => {
  updateMenu();
});
chrome.storage.onChanged.addListener((changes) => {
  if (changes.appPrefs) updateMenu();
});

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId !== MENU_ID) return;
  enqueue(info.linkUrl || info.srcUrl || (tab && tab.url));
});

// Other parts of the extension (and tests) may ask the worker to send a request.
chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || typeof message.type !== "string") return false;
  send(message).then(sendResponse);
  return true;
});
