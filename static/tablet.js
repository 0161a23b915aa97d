// Tablet and mirror pages: confirm the link to the computer.
(function () {
  "use strict";
  var token = new URLSearchParams(location.search).get("token") || "";
  var el = document.getElementById("state");
  fetch("/api/info", {headers: token ? {"X-MWK-Token": token} : {}})
    .then(function (r) { return r.json(); })
    .then(function (info) { el.textContent = info.ok ? "已连接 Mathwick " + info.version : info.error; })
    .catch(function () { el.textContent = "连不上电脑"; });
})();
