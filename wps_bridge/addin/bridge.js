// The add-in's side of the channel: asks the service where to connect, identifies itself, then
// executes the batches it receives and answers them. Prefers the WebSocket; falls back to HTTP
// long-polls when the socket reports an error or simply does not open in time (WPS for Linux may
// never open it at all). When the service goes away (a poll answered long before the service's
// hold runs out, an error, a closed socket) it waits a growing, jittered while and asks `hello`
// again, so it neither floods a service that is stopping nor keeps the WebSocket port of a service
// that was restarted. The program it runs in is part of its address (WPS loads it from
// /wpsbridge/addin/wpp/ in the presentation program and /wpsbridge/addin/wps/ in the writer).
var MathwickBridge = (function () {
  "use strict";

  var settings = {
    wsOpenTimeoutMs: 1500,
    // The service holds an idle poll for 25 s; an empty answer much sooner means it is stopping
    // or has moved on to another instance.
    earlyAnswerMs: 5000,
    backoffFirstMs: 200,
    backoffMaxMs: 1000,
    // Another instance of the same program holds the connection: look again this much later.
    standbyMs: 3000,
    // The presentation program reports the shown slide's state by itself (see watchSlide).
    watchMs: 100,
    watchReportMs: 400
  };
  var PROGRAMS = { wpp: "powerpoint", wps: "word" };
  var state = {
    app: null, inst: null, transport: null, table: null, running: false, socket: null,
    setbacks: 0, timer: null, standby: false, listeners: [], lastPhase: null,
    watch: { timer: null, sent: null, sentAt: 0, inFlight: false },
    // Bumped by every (re)connect: callbacks of an earlier loop see a different value and stop.
    epoch: 0,
    // The WebSocket port that did not open: asking it again would only delay every reconnect by
    // wsOpenTimeoutMs. Once one stayed silent, the page's sockets are not waited for again until
    // a new start or the reconnect button (a restarted service's new port would stay silent too).
    silentPort: 0, socketsSilent: false
  };

  function hostApplication() {
    if (typeof window !== "undefined" && window.Application) return window.Application;
    if (typeof wps !== "undefined") {
      try { return wps.WppApplication(); } catch (e) { /* not the presentation program */ }
      try { return wps.WpsApplication(); } catch (e) { /* not the writer program */ }
    }
    throw new Error("no WPS Application object");
  }

  // "powerpoint" or "word" from the page's own address; null at any other address.
  function appFromAddress() {
    var match = /\/wpsbridge\/addin\/(wpp|wps)\//.exec(location.pathname);
    return match ? PROGRAMS[match[1]] : null;
  }

  // What the ribbon shows: "connected", "connecting", "standby" (another window holds the
  // connection), "no_program" (loaded from an address that names no program) or "stopped".
  function phase() {
    if (!state.app) return state.running === null ? "no_program" : "stopped";
    if (!state.running) return "stopped";
    if (state.standby) return "standby";
    return state.transport ? "connected" : "connecting";
  }

  function changed() {
    var now = phase();
    if (now === state.lastPhase) return;
    state.lastPhase = now;
    for (var i = 0; i < state.listeners.length; i++) {
      try { state.listeners[i](now); } catch (e) { /* a listener's failure is its own */ }
    }
  }

  function newInstanceId() {
    return Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
  }

  function origin() {
    return location.origin;
  }

  function query() {
    return "app=" + encodeURIComponent(state.app) + "&inst=" + encodeURIComponent(state.inst);
  }

  function execute(batch) {
    return MathwickOps.runBatch(batch, state.table, MathwickFunctions, state.inst);
  }

  // While connected, the presentation program reads the shown slide's state every watchMs and
  // reports it when it changed, and at least every watchReportMs so the service knows the reports
  // are current: the service then answers a tablet's poll of an unchanged slide without a batch.
  // When the reports stop (a dialog holds the program, the add-in is gone) the service asks again.
  function watchSlide() {
    if (!state.running || !state.transport || state.standby || state.app !== "powerpoint") return;
    if (state.watch.inFlight || typeof MathwickFunctions.slideState !== "function") return;
    var text;
    try {
      text = JSON.stringify(MathwickFunctions.slideState(state.table.lookup(0)));
    } catch (e) {
      return;
    }
    var now = Date.now();
    if (text === state.watch.sent && now - state.watch.sentAt < settings.watchReportMs) return;
    var epoch = state.epoch;
    state.watch.inFlight = true;
    fetch(origin() + "/wpsbridge/event?" + query(), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: '{"slide_state":' + text + "}",
      cache: "no-store"
    })
      .then(function (response) {
        if (epoch === state.epoch && response.status === 204) {
          state.watch.sent = text;
          state.watch.sentAt = now;
        }
      })
      .catch(function () { /* the next tick tries again */ })
      .then(function () {
        state.watch.inFlight = false;
      });
  }

  // Starts over from `hello` after a growing, jittered pause (capped at backoffMaxMs).
  function reconnectLater() {
    if (!state.running || state.timer) return;
    var delay = Math.min(settings.backoffMaxMs, settings.backoffFirstMs * Math.pow(2, state.setbacks));
    delay = delay * (0.5 + Math.random() * 0.5);
    if (state.standby) delay = settings.standbyMs * (0.75 + Math.random() * 0.5);
    state.setbacks = Math.min(state.setbacks + 1, 16);
    state.transport = null;
    state.epoch++;
    changed();
    state.timer = setTimeout(function () {
      state.timer = null;
      connect();
    }, delay);
  }

  function resetBackoff() {
    state.setbacks = 0;
    if (state.standby) {
      state.standby = false;
      changed();
    }
  }

  // Resolves true once the socket is open and the hello sent, false when it did not open in time.
  function openSocket(port) {
    var epoch = state.epoch;
    return new Promise(function (resolve) {
      var opened = false;
      var settled = false;
      var ws;
      function settle(value) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(value);
      }
      var timer = setTimeout(function () {
        if (!opened) {
          try { ws.close(); } catch (e) { /* already gone */ }
          settle(false);
        }
      }, settings.wsOpenTimeoutMs);
      try {
        ws = new WebSocket("ws://127.0.0.1:" + port + "/");
      } catch (e) {
        settle(false);
        return;
      }
      ws.onopen = function () {
        if (settled) {
          try { ws.close(); } catch (e) { /* late open after the fallback began */ }
          return;
        }
        if (epoch !== state.epoch) {
          try { ws.close(); } catch (e) { /* superseded by a reconnect */ }
          settle(false);
          return;
        }
        opened = true;
        state.socket = ws;
        state.transport = "ws";
        ws.send(JSON.stringify({ hello: 1, app: state.app, inst: state.inst }));
        settle(true);
        changed();
      };
      ws.onerror = function () {
        if (!opened) settle(false);
      };
      ws.onmessage = function (event) {
        var batch;
        try {
          batch = JSON.parse(typeof event.data === "string" ? event.data : String(event.data));
        } catch (e) {
          return;
        }
        if (batch && batch.superseded) {
          state.standby = true;
          changed();
          return;
        }
        // A batch is what an attached socket gets: the service took this instance.
        resetBackoff();
        ws.send(JSON.stringify(execute(batch)));
      };
      ws.onclose = function () {
        if (!opened) {
          settle(false);
          return;
        }
        if (state.socket === ws) {
          state.socket = null;
          state.transport = null;
          reconnectLater();
        }
      };
    });
  }

  function poll(reply, epoch) {
    if (!state.running || epoch !== state.epoch) return;
    var askedAt = Date.now();
    var request = reply
      ? fetch(origin() + "/wpsbridge/result?next=1&" + query(), {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(reply),
          cache: "no-store"
        })
      : fetch(origin() + "/wpsbridge/next?" + query(), { cache: "no-store" });
    request
      .then(function (response) {
        if (response.status === 200) return response.json();
        if (response.status === 204) return null;
        if (response.status === 409) {
          return response.json().then(function (body) {
            if (body && body.code === "superseded") state.standby = true;
            throw new Error("HTTP 409");
          });
        }
        throw new Error("HTTP " + response.status);
      })
      .then(function (batch) {
        if (!state.running || epoch !== state.epoch) {
          // Stopped (or restarted) while this poll was held: answer what it brought instead of
          // dropping it.
          if (batch) {
            fetch(origin() + "/wpsbridge/result", {
              method: "POST",
              headers: { "Content-Type": "application/json" },
              body: JSON.stringify(execute(batch))
            }).catch(function () {});
          }
          return;
        }
        if (batch) {
          resetBackoff();
          poll(execute(batch), epoch);
        } else if (Date.now() - askedAt < settings.earlyAnswerMs) {
          reconnectLater();
        } else {
          resetBackoff();
          poll(null, epoch);
        }
      })
      .catch(function () {
        if (epoch === state.epoch) reconnectLater();
      });
  }

  function connect() {
    if (!state.running) return;
    var epoch = ++state.epoch;
    fetch(origin() + "/wpsbridge/hello", { cache: "no-store" })
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.json();
      })
      .then(function (hello) {
        var port = Number(hello && hello.ws) || 0;
        if (epoch !== state.epoch) throw new Error("superseded by a reconnect");
        // Where a socket never opened (as in WPS for Linux), a new port after a restart would
        // not either: waiting for it would only delay the poll.
        if (port <= 0 || port === state.silentPort || state.socketsSilent) return false;
        return openSocket(port).then(function (open) {
          if (!open) {
            state.silentPort = port;
            state.socketsSilent = true;
          }
          return open;
        });
      })
      .then(function (socketOpen) {
        if (!socketOpen && state.running && epoch === state.epoch) {
          state.transport = "poll";
          changed();
          poll(null, epoch);
        }
      })
      .catch(function () {
        if (epoch === state.epoch) reconnectLater();
      });
  }

  // Timing settings (tests shorten them); takes effect at the next start.
  function configure(options) {
    for (var key in options) settings[key] = options[key];
  }

  function start() {
    if (state.running) return;
    state.app = appFromAddress();
    if (!state.app) {
      state.running = null;
      changed();
      throw new Error("加载项地址里没有程序名（应为 /wpsbridge/addin/wpp/ 或 /wpsbridge/addin/wps/）：" + location.pathname);
    }
    var application = hostApplication();
    state.inst = newInstanceId();
    state.table = new MathwickOps.HandleTable(application);
    state.setbacks = 0;
    state.silentPort = 0;
    state.socketsSilent = false;
    state.running = true;
    state.standby = false;
    if (state.app === "powerpoint") state.watch.timer = setInterval(watchSlide, settings.watchMs);
    connect();
    changed();
  }

  // The ribbon's reconnect button: drops the current connection and starts over from hello,
  // asking the WebSocket again (the instance stays, so the service's objects stay valid).
  function reconnect() {
    if (!state.running) {
      start();
      return;
    }
    if (state.timer) {
      clearTimeout(state.timer);
      state.timer = null;
    }
    if (state.socket) {
      var socket = state.socket;
      state.socket = null;
      try { socket.close(); } catch (e) { /* already closed */ }
    }
    state.transport = null;
    state.silentPort = 0;
    state.socketsSilent = false;
    state.setbacks = 0;
    state.standby = false;
    connect();
    changed();
  }

  function onChange(listener) {
    state.listeners.push(listener);
  }

  function stop() {
    state.running = false;
    if (state.watch.timer) {
      clearInterval(state.watch.timer);
      state.watch.timer = null;
    }
    state.watch.sent = null;
    if (state.timer) {
      clearTimeout(state.timer);
      state.timer = null;
    }
    if (state.socket) {
      try { state.socket.close(); } catch (e) { /* already closed */ }
      state.socket = null;
    }
    state.transport = null;
    state.epoch++;
    changed();
  }

  // The page is going away (WPS closes the window or reloads the add-in): stop and tell the
  // service, so another window of the same program can take over at once. A beacon still goes
  // out while the page unloads; a keepalive fetch where the page has no beacons.
  function leave() {
    var wasRunning = state.running;
    var url = origin() + "/wpsbridge/bye?" + query();
    stop();
    if (!wasRunning || !state.app) return;
    try {
      if (typeof navigator !== "undefined" && navigator && typeof navigator.sendBeacon === "function" &&
          navigator.sendBeacon(url, "")) {
        return;
      }
    } catch (e) { /* fall back to fetch */ }
    try {
      fetch(url, { method: "POST", keepalive: true }).catch(function () {});
    } catch (e) { /* nothing more can be done while unloading */ }
  }

  function status() {
    return {
      app: state.app,
      inst: state.inst,
      transport: state.transport,
      phase: phase(),
      handles: state.table ? state.table.size() : 0
    };
  }

  return { configure: configure, start: start, stop: stop, leave: leave, reconnect: reconnect, onChange: onChange,
           status: status };
})();
