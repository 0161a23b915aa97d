// Entry of the tablet pages. The tablet page runs the app in static/tablet/ (ES modules); a page
// without the app's shell only confirms the link to the computer. The app is imported relative to
// this script, so the page also works where the relay serves it under a prefix.
(function () {
  "use strict";
  if (document.getElementById("tablet-app")) {
    import("./tablet/app.js").then(function (app) { app.start(); });
    return;
  }
  if (document.getElementById("mirror-app")) {
    import("./tablet/mirror.js").then(function (mirror) { mirror.startPage(); });
    return;
  }
  var token = new URLSearchParams(location.search).get("token") || "";
  var el = document.getElementById("state");
  if (!el) return;
  fetch("/api/info", {headers: token ? {"X-MWK-Token": token} : {}})
    .then(function (r) { return r.json(); })
    .then(function (info) { el.textContent = info.ok ? "已连接 Mathwick " + info.version : info.error; })
    .catch(function () { el.textContent = "连不上电脑"; });
})();
