// The converter's MathML as a node of this page (parsed as XML, so nothing in it runs).
export function mathNode(mathml, display = "block") {
  const doc = new DOMParser().parseFromString(mathml, "application/xml");
  const math = doc.documentElement;
  if (!math || math.localName !== "math" || doc.querySelector("parsererror")) throw new Error("bad mathml");
  math.setAttribute("display", display);
  return document.importNode(math, true);
}
