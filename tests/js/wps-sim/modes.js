// How the simulated WPS answers the calls whose real behaviour is unverified. Each call has a mode,
// set on the system (`system.modes.Paste = "nothing"`):
//   works     what the object model promises (the default)
//   throws    the call fails with an exception (View.Paste and InsertXML after leaving their
//             content behind)
//   nothing   the call returns without an error and without an effect
//   degraded  the call does something else (each call says what)
//   missing   this WPS has no such member: reading it fails as any unknown member does
// InsertXML also has "paragraph": the equation arrives followed by a paragraph mark of its own.
"use strict";

const CALLS = {
  InsertXML: ["works", "throws", "nothing", "degraded", "missing", "paragraph"],
  Paste: ["works", "throws", "nothing", "degraded", "missing"],
  Open: ["works", "throws", "nothing", "degraded", "missing"],
  BuildUp: ["works", "throws", "nothing", "missing"],
  WordOpenXML: ["works", "throws", "nothing", "degraded", "missing"],
  RangeFromPoint: ["works", "throws", "nothing", "degraded", "missing"],
  ScrollIntoView: ["works", "throws", "nothing", "missing"],
  GetPoint: ["works", "missing"],
  Export: ["works", "throws", "nothing", "degraded", "missing"],
};

function modeOf(system, call) {
  const mode = (system && system.modes && system.modes[call]) || "works";
  if (!CALLS[call] || !CALLS[call].includes(mode)) throw new Error(`the simulator has no mode ${mode} for ${call}`);
  return mode;
}

// The object as this WPS shows it: without `member` when its call is in mode "missing".
function lacking(object, system, call, member = call) {
  if (modeOf(system, call) !== "missing") return object;
  return new Proxy(object, {
    has: (target, key) => (key === member ? false : Reflect.has(target, key)),
    get: (target, key, receiver) => (key === member ? undefined : Reflect.get(target, key, receiver)),
  });
}

module.exports = { CALLS, modeOf, lacking };
