// The shell test's page: exercises the bridge and reports through the test-only handler.
"use strict";
const H = window.__HALVARAN__;
const report = (m) => window.webkit.messageHandlers.halvaranTest.postMessage(JSON.stringify(m));
const params = new URLSearchParams(location.search);

async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; }
}
function nextEvent(name, pred) {
  return new Promise((resolve) => {
    const unlisten = H.listen(name, (e) => {
      if (pred && !pred(e.payload)) return;
      unlisten();
      resolve(e.payload);
    });
  });
}

async function detachedPage() {
  const plugin = await settle(H.invoke("plugin:nope|x"));
  report({ detached: { tab: params.get("detached"), conn: params.get("conn"), kind: params.get("kind"),
                       search: location.search, width: window.innerWidth, height: window.innerHeight, plugin } });
  report({ broadcast: { event: "test://detached-ready", payload: { tab: params.get("detached") } } });
}

async function mainPage() {
  const r = {};
  r.size = { width: window.innerWidth, height: window.innerHeight };
  r.inlineRan = window.__inlineRan === true;
  r.bridgeFrozen = Object.isFrozen(H);
  r.token = await settle(H.invoke("mcp_generate_token"));
  r.cancel = await settle(H.invoke("sftp_cancel_transfer"));
  r.unknown = await settle(H.invoke("nope_nope"));
  // Raw message text, which alone can carry a repeated key: the record reader refuses it.
  const raw = (text) => window.webkit.messageHandlers.halvaran.postMessage(text).then((t) => JSON.parse(t));
  r.repeated = await raw('{"cmd":"wg_validate_config","args":{"config":{"privateKey":"a","privateKey":"b"}}}');
  r.malformed = await raw('["wg_validate_config"]');
  r.pluginUnknown = await settle(H.invoke("plugin:opener|nope"));
  r.updater = await settle(H.invoke("plugin:updater|check"));
  r.openUrl = await settle(H.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
  r.clipWrite = await settle(H.invoke("plugin:clipboard|write_text", { text: "halvaran ✓" }));
  r.clipRead = await settle(H.invoke("plugin:clipboard|read_text"));

  const page = await fetch("index.html");
  r.fetch = { status: page.status, csp: page.headers.get("Content-Security-Policy"),
              type: page.headers.get("Content-Type") };
  const js = await fetch("main.js");
  r.js = { status: js.status, type: js.headers.get("Content-Type") };
  const missing = await fetch("missing.js");
  r.missing = { status: missing.status, csp: missing.headers.get("Content-Security-Policy") };

  // An unlistened handler hears nothing.
  let stray = 0;
  const un = H.listen("terminal://reattach", () => { stray += 1; });
  un();

  // Detach tab 7, wait for its page, reattach it: the event comes back with its tab id.
  let ready = nextEvent("test://detached-ready", (p) => p.tab === "7");
  r.detach = await settle(H.invoke("detach_terminal", { tabId: "7", connectionId: "c1", title: "Detached 7", kind: null }));
  await ready;
  r.detachAgain = await settle(H.invoke("detach_terminal", { tabId: "7", connectionId: "c2", title: "x" }));
  let back = nextEvent("terminal://reattach", (p) => p.tabId === "7");
  r.reattach = await settle(H.invoke("reattach_terminal", { tabId: "7" }));
  r.reattachEvent = await back;
  r.reattachNone = await settle(H.invoke("reattach_terminal", { tabId: "7" }));

  // Tab 8 is closed the user's way.
  ready = nextEvent("test://detached-ready", (p) => p.tab === "8");
  r.detach8 = await settle(H.invoke("detach_terminal", { tabId: "8", connectionId: "c 8&x=1", title: "Eight", kind: "serial" }));
  await ready;
  back = nextEvent("terminal://reattach", (p) => p.tabId === "8");
  report({ close: "term-8" });
  r.closeEvent = await back;

  // An event emitted off the GTK thread reaches the page too.
  const fromThread = nextEvent("test://from-thread");
  report({ broadcast: { event: "test://from-thread", payload: { n: 42 }, fromThread: true } });
  r.fromThread = await fromThread;

  r.badLabel = await settle(H.invoke("detach_terminal", { tabId: "a b", connectionId: "c", title: "t" }));
  r.stray = stray;
  document.getElementById("out").textContent = JSON.stringify(r, null, 1);
  report({ results: r });

  // Let the page paint before the screen is read, then close the last window.
  await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(res, 300))));
  report({ screenshot: true });
  report({ close: "main" });
}

// Ends the program through the shell's exit with a code of its own.
async function exitPage() {
  report({ exiting: true });
  await H.invoke("plugin:process|exit", { code: 7 });
}

// quit_app ends the program with 0 while two windows are still open.
async function quitPage() {
  const ready = nextEvent("test://detached-ready", (p) => p.tab === "9");
  await H.invoke("detach_terminal", { tabId: "9", connectionId: "c9", title: "Nine" });
  await ready;
  report({ quitting: true });
  await H.invoke("quit_app");
}

if (params.has("detached")) detachedPage();
else if (window.__HALVARAN_TEST_MODE__ === "quit") quitPage();
else if (window.__HALVARAN_TEST_MODE__ === "exit") exitPage();
else mainPage();
