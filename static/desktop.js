// Desktop page: shows the service's state, and offers the functions the service calls into.
(function () {
  "use strict";
  var stateEl = document.getElementById("state");
  var statusEl = document.getElementById("status");
  var latexEl = document.getElementById("latex");

  function setState(kind, text) {
    stateEl.className = "state state-" + kind;
    stateEl.textContent = text;
  }

  function poll() {
    fetch("/api/info", {cache: "no-store"})
      .then(function (r) { return r.json(); })
      .then(function (info) {
        if (info && info.ok) {
          document.getElementById("version").textContent = info.version;
          var ip = document.getElementById("lan-ip");
          ip.textContent = info.lan_ip || ip.getAttribute("data-empty");
          setState("ok", "服务运行中");
        } else {
          setState("bad", (info && info.error) || "服务异常");
        }
      })
      .catch(function () { setState("bad", "连不上本机服务"); })
      .finally(function () { setTimeout(poll, 1000); });
  }

  window.setLatexFromTablet = function (latex) { latexEl.value = latex; };
  window.showStatus = function (kind, text) { statusEl.textContent = text; statusEl.dataset.kind = kind; };
  window.autoRecognize = function () {};
  window.MWK_PLATFORM = window.MWK_PLATFORM || "mac";
  poll();
})();
