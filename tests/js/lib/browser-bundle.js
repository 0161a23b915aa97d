// The simulated WPS as one script for a browser page: the simulator's modules under a tiny
// module loader, with the Node modules they use for reading files replaced by stand-ins (in the
// page, packages are read beforehand in Node and handed over as content).
"use strict";
const fs = require("fs");
const path = require("path");

const MODULES = ["xml", "zip", "modes", "slide-layout", "presentation", "writer", "index"];

function browserBundle() {
  const sources = MODULES.map((name) => {
    const code = fs.readFileSync(path.join(__dirname, "../wps-sim", name + ".js"), "utf8");
    return `${JSON.stringify("./" + name)}: function (module, exports, require) {\n${code}\n}`;
  });
  return `(function () {
  var shims = {
    fs: { existsSync: function () { return false; }, readFileSync: function () { throw new Error("no files in the page"); } },
    zlib: {},
    path: (function () {
      function basename(p) { return String(p).split("/").pop(); }
      function dirname(p) { p = String(p); return p.slice(0, Math.max(0, p.lastIndexOf("/"))) || "/"; }
      function join() { return Array.prototype.join.call(arguments, "/").replace(/\\/+/g, "/"); }
      var api = { resolve: function (p) { return String(p); }, basename: basename, dirname: dirname, join: join, normalize: function (p) { return p; } };
      api.posix = api;
      return api;
    })()
  };
  var factories = {${sources.join(",\n")}};
  var cache = {};
  function load(name) {
    if (shims[name]) return shims[name];
    if (!cache[name]) {
      var module = { exports: {} };
      cache[name] = module;
      factories[name](module, module.exports, load);
    }
    return cache[name].exports;
  }
  window.WpsSim = load("./index");
})();`;
}

module.exports = { browserBundle };
