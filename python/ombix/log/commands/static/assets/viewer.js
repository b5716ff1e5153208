// The log viewer page: the results tree, and a section's log page by page.
// Everything from the archive is shown as text (textContent), never as HTML.
"use strict";

const API = "/private/v1/standalone";
const PAGE = 20480;

const state = { selected: null, previous: null, next: null };
const labels = new Map();  // section id -> [record, label]

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

async function getJSON(path) {
  const answer = await fetch(path, { headers: { Accept: "application/json" } });
  let body = null;
  try { body = await answer.json(); } catch (e) { body = null; }
  if (!answer.ok) {
    const detail = body && body.detail ? body.detail : answer.status + " " + answer.statusText;
    throw new Error(detail);
  }
  return body;
}

// A result word as a badge; its colour comes from a fixed set of classes.
function resultBadge(result) {
  if (result === undefined || result === null || result === "") return null;
  const word = String(result).toLowerCase();
  let kind = "other";
  if (word.startsWith("pass")) kind = "good";
  else if (/^(fail|error|errored|abort|aborted)/.test(word)) kind = "bad";
  return el("span", "result result-" + kind, result);
}

function recordName(record) {
  return record.section_name || record.step_name || record.name || record.section_id || record.id || "(unnamed)";
}

// Records of one script entry as a tree: sections by parent_id, then their
// steps and processors.
function childrenOf(record, byParent) {
  const kids = (byParent.get(record.id) || []).slice();
  if (Array.isArray(record.steps)) kids.push(...record.steps);
  const proc = record.processors;
  if (proc && typeof proc === "object") {
    for (const group of ["pre", "post"]) {
      if (Array.isArray(proc[group])) kids.push(...proc[group]);
    }
  }
  return kids;
}

function nodeFor(record, byParent) {
  const li = el("li");
  const kids = childrenOf(record, byParent);
  const toggle = el("span", "toggle", kids.length ? "\u25be" : "");
  li.appendChild(toggle);
  const label = el("span", "node", recordName(record));
  label.title = recordName(record);
  const badge = resultBadge(record.result);
  if (badge) label.appendChild(badge);
  if (record.id) {
    label.dataset.section = record.id;
    label.addEventListener("click", () => selectSection(record, label));
    labels.set(record.id, [record, label]);
  }
  li.appendChild(label);
  if (kids.length) {
    const ul = el("ul");
    for (const kid of kids) ul.appendChild(nodeFor(kid, byParent));
    li.appendChild(ul);
    toggle.addEventListener("click", () => li.classList.toggle("collapsed"));
  }
  return li;
}

function scriptTree(entry) {
  const sections = Array.isArray(entry.sections) ? entry.sections : [];
  const byParent = new Map();
  for (const record of sections.slice(1)) {
    const list = byParent.get(record.parent_id) || [];
    list.push(record);
    byParent.set(record.parent_id, list);
  }
  const script = sections[0];
  if (script) return nodeFor(script, byParent);
  const meta = entry.meta || {};
  return el("li", "note", meta.name || meta.task_id || "(script without sections)");
}

async function loadTree() {
  const tree = document.getElementById("tree");
  try {
    const scripts = await getJSON(API + "/results");
    tree.textContent = "";
    const ul = el("ul");
    for (const entry of scripts || []) ul.appendChild(scriptTree(entry));
    tree.appendChild(ul);
    if (!ul.children.length) tree.appendChild(el("p", "note", "No scripts in this run."));
  } catch (e) {
    tree.textContent = "";
    tree.appendChild(el("p", "error", "Could not load the results: " + e.message));
  }
}

async function loadHeader() {
  try {
    const meta = await getJSON(API + "/metadata");
    if (meta && meta.suite_name) document.getElementById("title").textContent = meta.suite_name;
    const parts = [];
    for (const key of ["testbed", "submitter", "start_time", "stop_time"]) {
      if (meta && meta[key]) parts.push(key.replace("_", " ") + ": " + meta[key]);
    }
    document.getElementById("job").textContent = parts.join("  \u00b7  ");
  } catch (e) { /* the header is optional */ }
  try {
    const summary = await getJSON(API + "/summary");
    const parts = [];
    for (const [key, value] of Object.entries(summary || {})) {
      if (value !== 0 && value !== null && value !== "") parts.push(key + " " + value);
    }
    document.getElementById("summary").textContent = parts.join(", ");
  } catch (e) { /* the summary is optional */ }
}

function selectSection(record, label) {
  history.replaceState(null, "", "#section=" + encodeURIComponent(record.id));
  if (state.selected) state.selected.classList.remove("selected");
  state.selected = label;
  label.classList.add("selected");
  document.getElementById("log-title").textContent = recordName(record);
  const path = API + "/sections/" + encodeURIComponent(record.id) + "/log";
  showPage(path + "?offset=0&limit=" + PAGE);
}

// Only links into our own JSON interface are followed.
function ownLink(link) {
  return typeof link === "string" && link.startsWith(API + "/") ? link : null;
}

async function showPage(url) {
  const text = document.getElementById("log-text");
  const info = document.getElementById("page-info");
  try {
    const page = await getJSON(url);
    text.textContent = page.file_content === null ? "" : page.file_content;
    if (page.file_content === null) text.appendChild(el("span", "note", "(no more log)"));
    state.previous = ownLink(page.previous);
    state.next = ownLink(page.next);
    const offset = new URL(url, location.href).searchParams.get("offset") || "0";
    info.textContent = "from byte " + offset;
  } catch (e) {
    text.textContent = "";
    text.appendChild(el("span", "error", "Could not load the log: " + e.message));
    state.previous = state.next = null;
    info.textContent = "";
  }
  document.getElementById("prev").disabled = !state.previous;
  document.getElementById("next").disabled = !state.next;
  text.scrollTop = 0;
}

document.getElementById("prev").addEventListener("click", () => { if (state.previous) showPage(state.previous); });
document.getElementById("next").addEventListener("click", () => { if (state.next) showPage(state.next); });

// "#section=<id>" opens that section's log (a link to it can be shared).
function openFromHash() {
  const match = /^#section=(.+)$/.exec(location.hash);
  const found = match ? labels.get(decodeURIComponent(match[1])) : null;
  if (found) selectSection(found[0], found[1]);
}

loadHeader();
loadTree().then(openFromHash);
