// Runs the real add-in (its page and scripts, fetched from the service's /wpsbridge/addin/) in a
// Node context that plays the WPS page: `window.Application` is the simulated program, the
// WebSocket opens from the page's own origin, fetch/location are the page's. The page is loaded
// from the program's own address, as the add-in list tells WPS (wpp/ or wps/).
//
// The default socket is the silent one (it never opens, as seen on WPS for Linux): the add-in
// then lives on long-polls, the path the real WPS may well force on it.
"use strict";
const vm = require("vm");
const WebSocketClient = require("ws");

// A WebSocket that never opens and never reports anything, as seen on WPS for Linux.
class SilentWebSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
  }
  send() {
    throw new Error("not open");
  }
  close() {
    this.readyState = 3;
  }
}

// The folder of the add-in's address for a simulated program.
function programFolder(program) {
  return program.constructor.name === "PresentationProgram" ? "wpp" : "wps";
}

// A ribbon as WPS hands it to onLoad: records which controls were invalidated.
function fakeRibbon() {
  const invalidated = [];
  return { invalidated, InvalidateControl: (id) => invalidated.push(id), Invalidate: () => invalidated.push("*") };
}

// Add-ins loaded in this process, by the service address they were loaded from.
const liveAddins = new Set();

// Stops every add-in loaded from `base`, as closing WPS would. A service is stopped only after
// its add-ins: otherwise, while it shuts down, they go back to `hello` on its port and can find
// the service of the next test (or of another test file) that has taken the port meanwhile.
function stopAddinsOf(base) {
  for (const addin of liveAddins) {
    if (addin.base === base) addin.stop();
  }
}

async function loadAddin({ base, program, webSocket = "silent", options = {}, folder = programFolder(program) }) {
  if (webSocket === "silent" && options.wsOpenTimeoutMs === undefined) options = { ...options, wsOpenTimeoutMs: 150 };
  const addinUrl = `${base}/wpsbridge/addin/${folder ? folder + "/" : ""}`;
  const page = await (await fetch(addinUrl + "index.html")).text();
  const pageOrigin = new URL(addinUrl).origin;
  class PageWebSocket extends WebSocketClient {
    constructor(url) {
      super(url, { origin: pageOrigin, perMessageDeflate: false });
    }
  }
  const pageListeners = {};
  const context = {
    console, setTimeout, clearTimeout, setInterval, clearInterval, fetch, URL, Promise,
    location: new URL(addinUrl + "index.html"),
    addEventListener: (type, listener) => (pageListeners[type] ||= []).push(listener),
    // A browser sends a beacon as a POST of its body, even while the page unloads.
    navigator: {
      sendBeacon: (url, body) => {
        fetch(url, { method: "POST", body }).catch(() => {});
        return true;
      },
    },
    WebSocket: webSocket === "silent" ? SilentWebSocket : PageWebSocket,
    Application: program.application,
  };
  context.window = context;
  vm.createContext(context);
  const batches = [];
  for (const match of page.matchAll(/<script(?: src="([^"]+)")?>([\s\S]*?)<\/script>/g)) {
    const code = match[1] ? await (await fetch(addinUrl + match[1])).text() : match[2];
    vm.runInContext(code, context, { filename: match[1] || "index.html" });
    // Records every batch the add-in executes (test instrumentation around the real executor).
    if (match[1] === "ops.js") {
      const runBatch = context.MathwickOps.runBatch;
      context.MathwickOps.runBatch = (batch, ...rest) => {
        batches.push(JSON.parse(JSON.stringify(batch)));
        return runBatch(batch, ...rest);
      };
    }
  }
  const ribbon = fakeRibbon();
  const addin = {
    base,
    context,
    batches,
    ribbon,
    // What WPS does once a document is open: the ribbon's onLoad callback.
    load() {
      if (!program.hasOpenDocument()) throw new Error("WPS starts add-ins only once a document is open");
      context.MathwickBridge.configure(options);
      liveAddins.add(addin);
      context.OnAddinLoad(ribbon);
    },
    // What the ribbon's state button shows now.
    label: () => context.OnGetLabel({ Id: "mathwickState" }),
    press: (id) => context.OnAction({ Id: id }),
    status: () => context.MathwickBridge.status(),
    stop: () => {
      liveAddins.delete(addin);
      context.MathwickBridge.stop();
    },
    // What WPS does when it closes the window or reloads the add-in: the page is hidden for good.
    leave: () => (pageListeners.pagehide || []).forEach((listener) => listener({ persisted: false })),
  };
  return addin;
}

async function waitFor(predicate, { timeout = 5000, every = 10 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, every));
  }
}

module.exports = { loadAddin, stopAddinsOf, waitFor, SilentWebSocket };
