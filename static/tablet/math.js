// Shows MathML from the computer's converter: parsed as XML, and only MathML elements without
// event attributes are taken into the page, so a formula can never carry script.
const MATHML_NS = "http://www.w3.org/1998/Math/MathML";

function clean(node) {
  for (const child of Array.from(node.children)) {
    if (child.namespaceURI !== MATHML_NS) return false;
    for (const attr of Array.from(child.attributes)) {
      if (/^on/i.test(attr.name) || /^(href|xlink:href|src)$/i.test(attr.name)) child.removeAttribute(attr.name);
    }
    if (!clean(child)) return false;
  }
  return true;
}

// The <math> element of the converter's text, taken into this page; null when it is not clean MathML.
export function parseMathML(mathml) {
  const doc = new DOMParser().parseFromString(mathml || "", "application/xml");
  const root = doc.documentElement;
  if (doc.getElementsByTagName("parsererror").length || root.namespaceURI !== MATHML_NS || !clean(root)) return null;
  return document.importNode(root, true);
}

export function renderMathML(container, mathml) {
  const root = parseMathML(mathml);
  if (!root) {
    container.textContent = "（预览不可用）";
    return false;
  }
  root.setAttribute("display", "block");
  container.replaceChildren(root);
  return true;
}
