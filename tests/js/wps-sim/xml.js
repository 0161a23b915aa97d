// A small namespace-prefix-preserving XML reader and writer for package parts and OMML.
"use strict";

const ENTITIES = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };

function unescape(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, name) => {
    if (name[0] === "#") {
      const code = name[1] === "x" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return name in ENTITIES ? ENTITIES[name] : whole;
  });
}

function escapeText(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}
function escapeAttr(text) {
  return escapeText(text).replace(/"/g, "&quot;");
}

// Parses into {name, attrs, children} elements; text nodes are strings.
function parse(source) {
  const text = String(source);
  let pos = 0;
  const root = { name: "#document", attrs: {}, children: [] };
  const stack = [root];
  while (pos < text.length) {
    const lt = text.indexOf("<", pos);
    if (lt < 0) {
      addText(text.slice(pos));
      break;
    }
    if (lt > pos) addText(text.slice(pos, lt));
    if (text.startsWith("<?", lt)) {
      pos = need(text.indexOf("?>", lt), "?>") + 2;
    } else if (text.startsWith("<!--", lt)) {
      pos = need(text.indexOf("-->", lt), "-->") + 3;
    } else if (text.startsWith("<![CDATA[", lt)) {
      const end = need(text.indexOf("]]>", lt), "]]>");
      top().children.push(text.slice(lt + 9, end));
      pos = end + 3;
    } else if (text.startsWith("<!", lt)) {
      pos = need(text.indexOf(">", lt), ">") + 1;
    } else if (text[lt + 1] === "/") {
      const end = need(text.indexOf(">", lt), ">");
      const name = text.slice(lt + 2, end).trim();
      const open = stack.pop();
      if (!open || open.name !== name) throw new Error("mismatched </" + name + ">");
      pos = end + 1;
    } else {
      const match = /^<([A-Za-z_][\w.:-]*)((?:\s+[\w.:-]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>/.exec(text.slice(lt));
      if (!match) throw new Error("malformed tag at " + lt);
      const element = { name: match[1], attrs: {}, children: [] };
      const attrPattern = /([\w.:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
      let a;
      while ((a = attrPattern.exec(match[2]))) element.attrs[a[1]] = unescape(a[2] !== undefined ? a[2] : a[3]);
      top().children.push(element);
      if (!match[3]) stack.push(element);
      pos = lt + match[0].length;
    }
  }
  if (stack.length !== 1) throw new Error("unclosed <" + top().name + ">");
  const elements = root.children.filter((c) => typeof c !== "string");
  if (elements.length !== 1) throw new Error("XML needs one root element");
  return elements[0];

  function top() {
    return stack[stack.length - 1];
  }
  function addText(chunk) {
    if (chunk) top().children.push(unescape(chunk));
  }
  function need(index, what) {
    if (index < 0) throw new Error("missing " + what);
    return index;
  }
}

function serialize(node) {
  if (typeof node === "string") return escapeText(node);
  const attrs = Object.entries(node.attrs).map(([k, v]) => ` ${k}="${escapeAttr(v)}"`).join("");
  if (node.children.length === 0) return `<${node.name}${attrs}/>`;
  return `<${node.name}${attrs}>${node.children.map(serialize).join("")}</${node.name}>`;
}

function localName(name) {
  const colon = name.indexOf(":");
  return colon < 0 ? name : name.slice(colon + 1);
}

function elements(node) {
  return node.children.filter((c) => typeof c !== "string");
}

// Every descendant element (document order) whose qualified name is in `names`.
function findAll(node, names, out = []) {
  for (const child of elements(node)) {
    if (names.includes(child.name)) out.push(child);
    findAll(child, names, out);
  }
  return out;
}

function find(node, name) {
  return findAll(node, [name])[0] || null;
}

function textOf(node) {
  if (typeof node === "string") return node;
  return node.children.map(textOf).join("");
}

function clone(node) {
  if (typeof node === "string") return node;
  return { name: node.name, attrs: { ...node.attrs }, children: node.children.map(clone) };
}

module.exports = { parse, serialize, localName, elements, findAll, find, textOf, clone, escapeText, escapeAttr };
