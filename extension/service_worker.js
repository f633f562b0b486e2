// Tarv's extension: a context-menu line on links (and the toolbar button for the page itself) sends the
// address to the running Tarv through its native-messaging bridge, as an "enqueue" request carrying this
// build's identity.
const HOST = "com.tarvtools.tarv";
const MENU_ID = "tarv-send-link";

async function buildInfo() {
  try {
    const response = await fetch(chrome.runtime.getURL("build-id.json"));
    const info = await response.json();
    return { buildId: info.id, builtAt: info.builtAt };
  } catch (e) {
    return { buildId: null, builtAt: null };
  }
}

async function send(message) {
  const info = await buildInfo();
  const request = Object.assign({}, message, {
    buildId: info.buildId,
    builtAt: info.builtAt,
    version: chrome.runtime.getManifest().version,
  });
  try {
    return await chrome.runtime.sendNativeMessage(HOST, request);
  } catch (e) {
    return { ok: false, code: "APP_NOT_RUNNING", message: String(e && e.message ? e.message : e) };
  }
}

async function enqueue(url) {
  if (!/^https?:\/\//i.test(url || "")) return { ok: false, code: "INVALID_URL", message: "Only web links can be sent." };
  const reply = await send({ type: "enqueue", url });
  if (reply && reply.ok === false) console.warn("Tarv:", reply.code, reply.message);
  return reply;
}

chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.create({ id: MENU_ID, title: "Download with Tarv", contexts: ["link", "video", "audio", "image"] });
});

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId !== MENU_ID) return;
  enqueue(info.linkUrl || info.srcUrl || (tab && tab.url));
});

chrome.action.onClicked.addListener((tab) => {
  if (tab && tab.url) enqueue(tab.url);
});

// Other parts of the extension (and tests) may ask the worker to send a request.
chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || typeof message.type !== "string") return false;
  send(message).then(sendResponse);
  return true;
});
