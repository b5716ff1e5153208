// The log viewer page: the run's results tree with each section's log and
// device commands, the archive's files, and the job's information.
//
// Everything that comes from the archive is set as text (textContent),
// never as markup, and every request goes to this server's own routes.
// The address's fragment names what is shown, so any view can be linked:
//   #section=KEY[&offset=N|&tab=executions|&execution=N]
//                                               a section (KEY: its section_id when
//                                               unique in the run, else its id), its log
//                                               page from byte N, or its device commands
//   #files, #file=PATH                           the archive's files
//   #job                                         job information, tasks, plugins
"use strict";

const API = "/private/v1/standalone";
const PAGE = 20480;
const BIG_FILE = 4 * 1024 * 1024;  // larger files are read whole only on request

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function anchor(href, cls, text) {
  const a = el("a", cls, text);
  a.href = href;
  return a;
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

async function getJSON(path) {
  const answer = await fetch(path, { headers: { Accept: "application/json" } });
  let body = null;
  try { body = await answer.json(); } catch (e) { body = null; }
  if (!answer.ok) {
    const detail = isObject(body) && body.detail ? body.detail : answer.status + " " + answer.statusText;
    throw new Error(detail);
  }
  return body;
}

// A path inside the archive for the routes that take it whole ("/" stays a
// separator); the file-lines route takes it as one encoded segment instead.
function encodePath(path) {
  return String(path).split("/").map(encodeURIComponent).join("/");
}
const downloadURL = (path) => API + "/download/" + encodePath(path);
const pageURL = (path) => "/result/archive/" + encodePath(path);
const opensAsPage = (path) => /\.(html|pdf)$/.test(path);  // what the archive-page route serves

function showValue(value) {
  if (value === null || value === undefined) return "";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

function sizeText(bytes) {
  if (typeof bytes !== "number") return "";
  if (bytes < 1024) return bytes + " B";
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let value = bytes / 1024, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return value.toFixed(value < 10 ? 1 : 0) + " " + units[unit];
}

// ---- results: words, badges, summaries ----

function resultKind(word) {
  const w = String(word).toLowerCase();
  if (/^pass/.test(w)) return "good";
  if (/^(fail|err|abort|crash)/.test(w)) return "bad";
  return "other";
}

function resultBadge(result) {
  if (result === undefined || result === null || result === "") return null;
  return el("span", "result result-" + resultKind(result), result);
}

// A summary's outcome counts, in one order for every results format (the
// XML summary lists its keys in another order than the YAML one).
const OUTCOMES = [
  ["pass", "passed"], ["passx", "passx"], ["fail", "failed"], ["error", "errored"],
  ["abort", "aborted"], ["block", "blocked"], ["skip", "skipped"], ["unknown", "unknown"],
  ["never_run", "never run"],
];
const OUTCOME_KEYS = new Set(OUTCOMES.map(([key]) => key));
const SUMMARY_EXTRA = new Set(["success_rate", "total_tasks", "applicable_tasks"]);

function outcomeCounts(summary) {
  if (!isObject(summary)) return [];
  const counts = [];
  for (const [key, label] of OUTCOMES) {
    if (typeof summary[key] === "number") counts.push([key, label, summary[key]]);
  }
  for (const [key, value] of Object.entries(summary)) {
    if (!OUTCOME_KEYS.has(key) && !SUMMARY_EXTRA.has(key) && typeof value === "number") {
      counts.push([key, key.replace(/_/g, " "), value]);
    }
  }
  return counts;
}

// The non-zero counts of a summary record as coloured badges.
function summaryBadges(summary) {
  const span = el("span", "badges");
  for (const [key, label, value] of outcomeCounts(summary)) {
    if (value === 0) continue;
    const badge = el("span", "result result-" + resultKind(key), value + " " + label);
    badge.dataset.count = key;
    badge.title = "test cases: " + key;
    span.appendChild(badge);
  }
  return span;
}

function summaryHasFailures(summary) {
  return outcomeCounts(summary).some(([key, , value]) => value > 0 && resultKind(key) === "bad");
}

// A number as a reader wants it: at most two decimals (the XML results
// file writes times with six).
function roundedNumber(value) {
  const number = typeof value === "number" ? value : Number(value);
  if (value === "" || value === null || typeof value === "boolean" || !Number.isFinite(number)) return null;
  return Number.isInteger(number) ? String(number) : String(Math.round(number * 100) / 100);
}

function durationText(value) {
  const seconds = roundedNumber(value);
  if (seconds === null) return showValue(value);
  const s = Number(seconds);
  if (s < 60) return seconds + " s";
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), rest = Math.round(s % 60);
  return seconds + " s (" + (h ? h + " h " : "") + m + " min " + rest + " s)";
}

function recordName(record) {
  return record.section_name || record.step_name || record.name || record.section_id || record.id || "(unnamed)";
}

// ---- the results tree ----

const run = {
  records: new Map(),    // id -> { record, label }: every record the server registered
  sectionIds: new Map(), // section_id -> number of registered records carrying it
  scripts: [],
  plugins: {},
  results: null,
  live: false,           // a running job's run-info directory, not an archive
  name: "",              // the archive's file name, or the run-info directory's name
};

function sectionKey(record) {
  const sid = record.section_id;
  if (typeof sid === "string" && sid && run.sectionIds.get(sid) === 1 && !run.records.has(sid)) return sid;
  return record.id;
}

function sectionLink(record, extra) {
  return "#section=" + encodeURIComponent(sectionKey(record)) + (extra || "");
}

function resolveSection(key) {
  if (run.records.has(key)) return run.records.get(key);
  for (const item of run.records.values()) {
    if (item.record.section_id === key) return item;
  }
  return null;
}

function listOf(value) { return Array.isArray(value) ? value : []; }

function startMillis(record) {
  const time = typeof record.start_time === "string" ? Date.parse(record.start_time) : NaN;
  return Number.isFinite(time) ? time : null;
}

// A record's child sections and its steps, in the order they ran (the XML
// results file lists a record's steps apart from its child sections): by
// start time, records that started in the same second by their place in
// the same task log.  Without a start time on every one, as listed.
function inRunOrder(children, steps) {
  const all = children.concat(steps).filter(isObject);
  if (all.length < 2 || all.some((r) => startMillis(r) === null)) return all;
  const place = (r) => Number(r.log_start);
  return all.map((r, index) => ({ r, index })).sort((a, b) => {
    const byTime = startMillis(a.r) - startMillis(b.r);
    if (byTime) return byTime;
    if (a.r.log_file === b.r.log_file && Number.isFinite(place(a.r)) && Number.isFinite(place(b.r))) {
      const byPlace = place(a.r) - place(b.r);
      if (byPlace) return byPlace;
    }
    return a.index - b.index;
  }).map(({ r }) => r);
}

// One tree node, built bottom-up so that a node knows whether a failure lies
// below it.  `registered` is false under a task plugin's sections, whose
// inner records the server does not register.
function recordNode(record, byParent, registered) {
  const li = el("li");
  const ul = el("ul");
  let failed = record.result !== undefined && record.result !== "" && resultKind(record.result) === "bad";
  const add = (node) => { ul.appendChild(node.li); failed = failed || node.failed; };
  if (registered) {
    const processors = isObject(record.processors) ? record.processors : {};
    const plugins = isObject(record.plugins) ? record.plugins : {};
    for (const p of listOf(processors.pre)) add(recordNode(p, byParent, true));
    for (const p of listOf(plugins.pre)) add(pluginNode(p, "pre", false));
    for (const kid of inRunOrder(byParent.get(record.id) || [], listOf(record.steps))) {
      add(recordNode(kid, byParent, true));
    }
    for (const [group, list] of Object.entries(plugins)) {
      if (group !== "pre") for (const p of listOf(list)) add(pluginNode(p, group, false));
    }
    for (const [group, list] of Object.entries(processors)) {
      if (group !== "pre") for (const p of listOf(list)) add(recordNode(p, byParent, true));
    }
  }
  const label = el("a", "node", recordName(record));
  label.title = record.section_type || (record.step_name ? "step" : "");
  const badge = resultBadge(record.result);
  if (badge) label.appendChild(badge);
  if (typeof record.id === "string") {
    label.dataset.section = record.id;
    run.records.set(record.id, { record, label });
    if (typeof record.section_id === "string") {
      run.sectionIds.set(record.section_id, (run.sectionIds.get(record.section_id) || 0) + 1);
    }
  }
  finishNode(li, label, ul);
  if (failed) li.classList.add("failed");
  return { li, failed };
}

function pluginNode(plugin, group, walkInner) {
  const li = el("li", "plugin");
  const ul = el("ul");
  let failed = summaryHasFailures(plugin.summary);
  for (const section of listOf(plugin.sections)) {
    const node = recordNode(section, new Map(), walkInner);
    ul.appendChild(node.li);
    failed = failed || node.failed;
  }
  const label = el("span", "node plugin-label", (plugin.name || "plugin") + " ");
  label.appendChild(el("span", "kind", group + " plugin"));
  label.appendChild(summaryBadges(plugin.summary));
  finishNode(li, label, ul);
  if (failed) li.classList.add("failed");
  return { li, failed };
}

function finishNode(li, label, ul) {
  const toggle = el("span", "toggle", ul.children.length ? "\u25be" : "");
  li.append(toggle, label);
  if (ul.children.length) {
    li.appendChild(ul);
    toggle.addEventListener("click", () => {
      li.classList.toggle("collapsed");
      toggle.textContent = li.classList.contains("collapsed") ? "\u25b8" : "\u25be";
    });
  }
}

// A script entry: its first record is the script's own; the others hang
// below the record their parent_id names, or below the script when none does.
function scriptNode(entry) {
  const sections = listOf(entry.sections);
  const script = sections[0];
  if (!isObject(script)) {
    const meta = entry.meta || {};
    return { li: el("li", "note", meta.name || meta.task_id || "(script without sections)"), failed: false };
  }
  const ids = new Set(sections.map((r) => r && r.id));
  const byParent = new Map();
  for (const record of sections.slice(1)) {
    if (!isObject(record)) continue;
    const parent = ids.has(record.parent_id) && record.parent_id !== record.id ? record.parent_id : script.id;
    if (!byParent.has(parent)) byParent.set(parent, []);
    byParent.get(parent).push(record);
  }
  const node = recordNode(script, byParent, true);
  const label = node.li.querySelector(":scope > .node");
  label.appendChild(summaryBadges(entry.summary));
  if (summaryHasFailures(entry.summary) && !node.failed) { node.failed = true; node.li.classList.add("failed"); }
  return node;
}

function buildTree() {
  const tree = $("tree");
  tree.textContent = "";
  const ul = el("ul");
  for (const p of listOf(run.plugins.pre)) ul.appendChild(pluginNode(p, "job pre", true).li);
  for (const entry of run.scripts) ul.appendChild(scriptNode(entry).li);
  for (const p of listOf(run.plugins.post)) ul.appendChild(pluginNode(p, "job post", true).li);
  tree.appendChild(ul);
  if (!ul.children.length) tree.appendChild(emptyTreeNote());
  for (const { record, label } of run.records.values()) label.href = sectionLink(record);
  // The first failure, one click away from the header: the deepest failed
  // record below the first failed one (the step that failed, not its test case).
  const target = firstFailure(ul);
  if (target) {
    const count = tree.querySelectorAll("a.node > .result-bad").length;
    const jump = anchor(target.getAttribute("href"), "result result-bad", "first failure \u2192");
    jump.id = "first-failure";
    jump.title = recordName(run.records.get(target.dataset.section).record) + " (" + count +
      " failed record" + (count === 1 ? "" : "s") + " in the tree)";
    $("summary").appendChild(jump);
  }
}

function firstFailure(top) {
  const failed = (label) => label && label.querySelector(":scope > .result-bad");
  let label = [...top.querySelectorAll("a.node[data-section]")].find(failed);
  if (!label) return null;
  for (let li = label.parentElement; li;) {
    const below = li.querySelector(":scope > ul");
    li = below && [...below.children].find((kid) => kid.classList.contains("failed"));
    const own = li && li.querySelector(":scope > a.node[data-section]");
    if (failed(own)) label = own;
  }
  return label;
}

function emptyTreeNote() {
  const note = el("div", "note empty-tree");
  if (!run.live) {
    note.textContent = "No scripts in this run.";
    return note;
  }
  note.appendChild(el("p", null, "Live view of the run-info directory \u201c" + run.name +
    "\u201d of a job that is still running. Its scripts, sections and steps come from the " +
    "framework's live reporter, which has reported none to this viewer."));
  const files = el("p", null, "The run's files, its task logs among them, are under ");
  files.appendChild(anchor("#files", null, "Files"));
  files.appendChild(document.createTextNode(": reload a file there to see it grow."));
  note.appendChild(files);
  return note;
}

// ---- one section: facts, log pages, device commands ----

// `offset` is the page shown or on its way; `asked` the page the address
// asks for, ahead of it while quick clicks on the pager are being followed
// (set before every page is shown, so never behind `offset`).
const section = {
  id: null, record: null, label: null, generation: 0,
  offset: null, asked: null, size: null, pageToken: 0, executions: null,
};

function showFacts(record) {
  const facts = $("facts");
  facts.textContent = "";
  const add = (name, value) => {
    if (value === undefined || value === null || value === "") return;
    facts.appendChild(el("dt", null, name));
    const dd = el("dd");
    if (value instanceof Node) dd.appendChild(value); else dd.textContent = value;
    facts.appendChild(dd);
  };
  add("type", record.section_type || (record.step_name ? "step" : ""));
  add("result", resultBadge(record.result));
  add("reason", showValue(record.result_reason));
  if (record.start_time || record.stop_time) add("time", (record.start_time || "?") + " \u2013 " + (record.stop_time || "?"));
  if (record.run_time !== undefined && record.run_time !== "") add("run time", durationText(record.run_time));
  add("description", showValue(record.description));
  if (record.source_file) add("source", record.source_file + (record.source_line ? ":" + record.source_line : ""));
  if (record.log_file) add("log", record.log_file);
}

function selectLabel(label) {
  if (section.label) section.label.classList.remove("selected");
  section.label = label;
  if (!label) return;
  label.classList.add("selected");
  for (let li = label.parentElement; li && li.id !== "tree"; li = li.parentElement) {
    if (li.classList && li.classList.contains("collapsed")) {
      li.classList.remove("collapsed");
      const toggle = li.querySelector(":scope > .toggle");
      if (toggle) toggle.textContent = "\u25be";
    }
  }
  label.scrollIntoView({ block: "nearest" });
}

// A page offset from the address: a whole number of bytes, else the first page.
function offsetOf(text) {
  return /^[0-9]{1,15}$/.test(text || "") ? Number(text) : 0;
}

async function openSection(key, tab, execution, offset) {
  const found = resolveSection(key);
  if (!found) {
    section.generation++;
    selectLabel(null);
    section.id = section.record = null;
    setPager(null);
    $("log-title").textContent = "No such section";
    $("facts").textContent = "";
    $("tabs").hidden = true;
    $("pager").hidden = true;
    $("executions-pane").hidden = true;
    $("log-pane").hidden = false;
    const text = $("log-text");
    text.textContent = "";
    text.appendChild(el("span", "error", "This run has no section \u201c" + key + "\u201d."));
    return;
  }
  const { record, label } = found;
  if (section.id !== record.id) {
    // Nothing of the section shown before may be used from here on: its
    // pager links go at once, and its answers still on their way are dropped.
    section.generation++;
    section.id = record.id;
    section.record = record;
    section.executions = null;
    section.offset = null;
    section.asked = null;
    section.size = null;
    setPager(null);
    $("log-text").textContent = "";
    selectLabel(label);
    $("log-title").textContent = recordName(record);
    showFacts(record);
    $("tab-log").href = sectionLink(record);
    $("tab-executions").href = sectionLink(record, "&tab=executions");
    $("tab-executions").textContent = "Device commands";
    $("tabs").hidden = false;
    $("executions").textContent = "";
    $("execution").hidden = true;
    const generation = section.generation;
    // The record as the server holds it (the tree may be older in live mode).
    getJSON(API + "/sections/" + encodeURIComponent(record.id)).then((fresh) => {
      if (generation === section.generation && isObject(fresh)) showFacts(fresh);
    }, () => {});
  }
  const commands = tab === "executions" || execution !== null;
  $("tab-log").classList.toggle("active", !commands);
  $("tab-executions").classList.toggle("active", commands);
  $("log-pane").hidden = commands;
  $("executions-pane").hidden = !commands;
  if (commands) {
    await showExecutions();
    if (execution !== null) await showExecution(Number(execution));
    else $("execution").hidden = true;
  } else {
    section.asked = offset;
    if (section.offset !== offset) await showPage(offset);
  }
}

// The section's size in bytes, for the last page: the recorded size, or for
// a section recorded as running to the end of its file, the rest of that file.
async function sectionSize(record) {
  const size = Number(record.log_size);
  if (Number.isFinite(size) && size > 0) return size;
  const start = Number(record.log_start) || 0;
  await loadFiles();
  const path = String(record.log_file || "").split("/").filter((part) => part && part !== ".").join("/");
  const entry = files.byPath.get(path);
  return entry && !entry.is_dir && typeof entry.file_size === "number" ? Math.max(0, entry.file_size - start) : null;
}

function lastOffset() {
  return section.size ? Math.floor((section.size - 1) / PAGE) * PAGE : null;
}

const pastTheEnd = (offset) => section.size !== null && section.size > 0 && offset >= section.size;

// The pager of the page shown or on its way; null disables every button
// (no section, or one whose size is not known yet).
function setPager(page) {
  const offset = page ? page.offset : 0;
  const last = lastOffset();
  $("first").disabled = !page || offset === 0;
  $("prev").disabled = !page || offset === 0;
  $("next").disabled = !page || !page.next;
  $("last").disabled = !page || last === null || offset === last;
}

function pageText(offset, length) {
  const size = section.size;
  if (!size) return "from byte " + offset;
  const end = Math.min(size, offset + length);
  const pages = Math.max(1, Math.ceil(size / PAGE));
  const at = offset % PAGE === 0 ? " (page " + (offset / PAGE + 1) + " of " + pages + ")" : "";
  return "bytes " + offset + "\u2013" + end + " of " + size + at;
}

async function showPage(offset) {
  const token = ++section.pageToken;
  const generation = section.generation;
  const record = section.record;
  const text = $("log-text");
  const info = $("page-info");
  const current = () => token === section.pageToken && generation === section.generation;
  section.offset = offset;
  $("pager").hidden = false;
  setPager({ offset, next: section.size !== null && offset + PAGE < section.size });
  info.textContent = "loading from byte " + offset + "...";
  let page = null, failure = null;
  try {
    const [answer, size] = await Promise.all([
      getJSON(API + "/sections/" + encodeURIComponent(record.id) + "/log?offset=" + offset + "&limit=" + PAGE),
      section.size === null ? sectionSize(record).catch(() => null) : Promise.resolve(section.size),
    ]);
    page = answer;
    if (current()) section.size = size;
  } catch (e) { failure = e; }
  if (!current()) return;  // another section or page was chosen meanwhile
  if (page) {
    const content = typeof page.file_content === "string" ? page.file_content : "";
    text.textContent = content;
    if (pastTheEnd(offset)) {
      showPastTheEnd(text, offset);
      info.textContent = "byte " + offset + " is past the end (" + section.size + " bytes)";
    } else {
      if (!content) {
        text.appendChild(el("span", "note", offset === 0 || section.size === 0 ? "(this section's log is empty)" : "(no more log)"));
      }
      const bytes = new TextEncoder().encode(content).length;
      info.textContent = pageText(offset, Math.min(bytes, PAGE));
    }
    setPager({ offset, next: typeof page.next === "string" });
  } else {
    text.textContent = "";
    text.appendChild(el("span", "error", "Could not load the log: " + failure.message));
    info.textContent = "";
    setPager({ offset, next: null });
  }
  text.scrollTop = 0;
}

// An offset beyond the section's end (a link edited by hand, or kept from a
// bigger log) says so, and leads to the last page.
function showPastTheEnd(text, offset) {
  const last = lastOffset();
  text.appendChild(el("span", "note", "Byte " + offset + " is past the end of this section's log, which has " +
                      section.size + " bytes. "));
  const link = anchor(pageLink(last), "last-page", "Show the last page (page " + (last / PAGE + 1) + ")");
  link.id = "last-page";
  text.appendChild(link);
}

function pageLink(offset) {
  return sectionLink(section.record, offset ? "&offset=" + offset : "");
}

// Each page has its own link: the pager moves through the address, so
// reload, Back and Forward show the same page.  Each click moves on from
// the page asked for last, which the address names at once (its page may
// still be on its way, and its hashchange not yet followed): quick clicks
// are all counted, and the buttons follow the page asked for.
function goPage(offset) {
  if (!section.record || offset === null || offset < 0 || offset === section.asked) return;
  section.asked = offset;
  setPager({ offset, next: section.size === null || offset + PAGE < section.size });
  location.hash = pageLink(offset).slice(1);
}

$("first").addEventListener("click", () => goPage(0));
$("prev").addEventListener("click", () => {
  const from = section.asked;
  if (from !== null) goPage(pastTheEnd(from) ? lastOffset() : Math.max(0, from - PAGE));
});
$("next").addEventListener("click", () => {
  const from = section.asked;
  if (from !== null && !pastTheEnd(from + PAGE)) goPage(from + PAGE);
});
$("last").addEventListener("click", () => goPage(lastOffset()));

// The device commands found in the section's log, read once per section
// (the first request scans the section's log on the server).
async function loadExecutions() {
  if (section.executions) return section.executions;
  const generation = section.generation;
  const id = section.id;
  const promise = getJSON(API + "/sections/" + encodeURIComponent(id) + "/executions").then((list) => {
    if (!Array.isArray(list)) throw new Error("unexpected answer");
    return list;
  });
  section.executions = promise;
  promise.catch(() => { if (generation === section.generation) section.executions = null; });
  return promise;
}

async function showExecutions() {
  const generation = section.generation;
  const box = $("executions");
  if (!box.children.length) box.appendChild(el("p", "note", "Looking for device commands..."));
  let list;
  try {
    list = await loadExecutions();
  } catch (e) {
    if (generation !== section.generation) return;
    box.textContent = "";
    box.appendChild(el("p", "error", "Could not find the device commands: " + e.message));
    return;
  }
  if (generation !== section.generation || box.dataset.generation === String(generation)) return;
  box.dataset.generation = String(generation);
  box.textContent = "";
  $("tab-executions").textContent = "Device commands (" + list.length + ")";
  if (!list.length) {
    box.appendChild(el("p", "note", "No device commands in this section's log."));
    return;
  }
  const table = el("table", "executions");
  const head = el("tr");
  for (const name of ["#", "Device", "Type", "Command", "Started"]) head.appendChild(el("th", null, name));
  table.appendChild(el("thead")).appendChild(head);
  const body = el("tbody");
  list.forEach((ex, index) => {
    const row = el("tr");
    row.dataset.execution = String(index + 1);
    row.appendChild(el("td", "num", index + 1));
    row.appendChild(el("td", null, showValue(ex.device)));
    row.appendChild(el("td", null, showValue(ex.execute_type)));
    const cell = el("td");
    const title = ex.title !== undefined ? showValue(ex.title) : "(" + showValue(ex.execute_type) + ")";
    const a = anchor(sectionLink(section.record, "&execution=" + (index + 1)), "command", title);
    if (typeof ex.logs === "string") a.title = ex.logs;
    cell.appendChild(a);
    row.appendChild(cell);
    row.appendChild(el("td", null, showValue(ex.start_time)));
    body.appendChild(row);
  });
  table.appendChild(body);
  box.appendChild(table);
}

async function showExecution(number) {
  const generation = section.generation;
  const pane = $("execution");
  const title = $("execution-title");
  const text = $("execution-text");
  let list = [];
  try { list = await loadExecutions(); } catch (e) { return; }
  if (generation !== section.generation) return;
  for (const row of $("executions").querySelectorAll("tr.chosen")) row.classList.remove("chosen");
  const ex = Number.isInteger(number) && number >= 1 ? list[number - 1] : undefined;
  pane.hidden = false;
  if (!ex) {
    title.textContent = "";
    text.textContent = "";
    text.appendChild(el("span", "error", "This section has no device command " + number + "."));
    return;
  }
  const row = $("executions").querySelector('tr[data-execution="' + number + '"]');
  if (row) { row.classList.add("chosen"); row.scrollIntoView({ block: "nearest" }); }
  title.textContent = number + ". " + showValue(ex.device) + ": " +
    (ex.title !== undefined ? showValue(ex.title) : showValue(ex.execute_type));
  text.textContent = "";
  text.appendChild(el("span", "note", "Loading..."));
  try {
    const answer = await getJSON(API + "/sections/" + encodeURIComponent(section.id) + "/" +
                                 encodeURIComponent(ex.execute_id) + "/log");
    if (generation !== section.generation) return;
    const lines = listOf(answer.file_content);
    text.textContent = lines.join("");
    title.textContent += "  (" + lines.length + " line" + (lines.length === 1 ? "" : "s") +
      (answer.section_name ? ", in " + answer.section_name : "") + ")";
  } catch (e) {
    if (generation !== section.generation) return;
    text.textContent = "";
    text.appendChild(el("span", "error", "Could not load the command's log: " + e.message));
  }
}

// ---- the archive's files ----

const files = { list: null, byPath: new Map(), loading: null, opened: 0 };

function loadFiles() {
  if (!files.loading) {
    files.loading = getJSON(API + "/filelist").then((answer) => {
      files.list = isObject(answer) ? listOf(answer.results) : [];
      run.live = servesLiveRun(files.list);
      buildFileTree();
    }, (e) => {
      files.loading = null;
      const tree = $("file-tree");
      tree.textContent = "";
      tree.appendChild(el("p", "error", "Could not list the files: " + e.message));
    });
  }
  return files.loading;
}

// The files as they are now: a running job's directory changes while it is shown.
function relist() {
  files.loading = null;
  return loadFiles();
}

// What the listing tells of a file that has nothing to read: a file of no
// bytes, or, in a running job's directory, a socket, FIFO or device (the
// listing gives them no kind of their own, and their size is 0 too).  Such
// an entry is shown without a download link, which would answer an error.
function isHollow(entry) {
  return isObject(entry) && !entry.is_dir && entry.file_size === 0;
}

const EMPTY_FILE = "This file is empty.";

function hollowText() {
  return run.live ? "This file is empty, or it is not a regular file (a socket, FIFO or device, as the live " +
    "reporter's reporter.sock is): it has nothing to show or download." : EMPTY_FILE;
}

function fileActions(path, entry, short) {
  const span = el("span", "actions");
  if (isObject(entry) && entry.is_dir) return span;
  const why = /\s/.test(path) ? "no download: the name holds white space"  // the download and page routes take none
    : isHollow(entry) ? (run.live ? "no download: empty, or not a regular file" : "no download: the file is empty")
    : null;
  if (why) {
    const note = el("span", "note", short ? "no download" : why);
    note.title = why;
    span.appendChild(note);
    return span;
  }
  if (opensAsPage(path)) {
    const open = anchor(pageURL(path), "open", "open \u2197");
    open.target = "_blank";
    open.rel = "noopener";
    span.appendChild(open);
  }
  const down = anchor(downloadURL(path), "download", "download");
  down.setAttribute("download", path.split("/").pop());
  span.appendChild(down);
  return span;
}

function buildFileTree() {
  const tree = $("file-tree");
  // Folders folded stay folded when the files are listed again.
  const folded = new Set([...tree.querySelectorAll("li.folder.collapsed")].map((li) => li.dataset.path));
  tree.textContent = "";
  files.byPath.clear();
  const top = el("ul");
  const folders = new Map([["", top]]);
  for (const entry of files.list) {
    if (!isObject(entry) || typeof entry.item_path !== "string") continue;
    const path = entry.item_path;
    files.byPath.set(path, entry);
    const cut = path.lastIndexOf("/");
    const parent = folders.get(cut < 0 ? "" : path.slice(0, cut)) || top;
    const li = el("li", entry.is_dir ? "folder" : "file");
    const name = entry.file_name || path.slice(cut + 1);
    if (entry.is_dir) {
      li.dataset.path = path;
      const toggle = el("span", "toggle", folded.has(path) ? "\u25b8" : "\u25be");
      if (folded.has(path)) li.classList.add("collapsed");
      const ul = el("ul");
      toggle.addEventListener("click", () => {
        li.classList.toggle("collapsed");
        toggle.textContent = li.classList.contains("collapsed") ? "\u25b8" : "\u25be";
      });
      li.append(toggle, el("span", "node dir", name + "/"), ul);
      folders.set(path, ul);
    } else {
      const label = anchor("#file=" + encodeURIComponent(path), "node", name);
      label.dataset.path = path;
      li.append(el("span", "toggle"), label, el("span", "size", sizeText(entry.file_size)), fileActions(path, entry, true));
    }
    parent.appendChild(li);
  }
  tree.appendChild(top);
  if (!top.children.length) tree.appendChild(el("p", "note", "The archive holds no files."));
}

// Files that the file-lines route does not read (JSON, captures, images,
// archives...) are shown from their download when their bytes are text.
const NOT_TEXT = /\.(png|jpe?g|gif|bmp|ico|webp|tiff?|pcap|pcapng|cap|zip|gz|tgz|bz2|xz|zst|7z|tar|rar|jar|whl|pdf|bin|img|iso|so|o|a|dll|exe|pyc|pyo|db|sqlite3?|core|dmp)$/i;
const SNIFF = 65536;

function isText(bytes) {
  const head = bytes.subarray(0, SNIFF);
  return !head.includes(0);
}

// Big texts are laid out a piece at a time: the first piece at once, the
// others soon after, each skipped by layout until it scrolls into view.
const CHUNK = 65536;

function showText(box, text, shown) {
  box.textContent = "";
  if (text.length <= CHUNK) {
    box.textContent = text;
    return;
  }
  const pieces = [];
  for (let at = 0; at < text.length;) {
    // Pieces end at a line's end (the rest of a text without one is one piece).
    const cut = at + CHUNK < text.length ? text.indexOf("\n", at + CHUNK - 1) : -1;
    const end = cut < 0 ? text.length : cut + 1;
    pieces.push(text.slice(at, end));
    at = end;
  }
  const line = parseFloat(getComputedStyle(box).lineHeight) || 16;
  const add = (piece) => {
    const span = el("span", "chunk", piece);
    span.style.containIntrinsicBlockSize = Math.ceil((piece.split("\n").length - (piece.endsWith("\n") ? 1 : 0)) * line) + "px";
    box.appendChild(span);
  };
  add(pieces[0]);
  box.dataset.pieces = String(pieces.length);
  let next = 1;
  const more = () => {
    if (!shown()) return;
    for (const stop = Math.min(pieces.length, next + 8); next < stop; next++) add(pieces[next]);
    if (next < pieces.length) setTimeout(more, 0);
    else box.dataset.complete = "";
  };
  setTimeout(more, 0);
}

function notShown(text, path, why) {
  text.appendChild(el("span", "note", why + (/\s/.test(path) ? "" : " Use its download link above.")));
}

async function openFile(path, anyway) {
  // The file shown before stops being laid out at once, before anything is awaited.
  const token = ++files.opened;
  const shown = () => files.opened === token;  // not another file, nor this one opened again
  delete $("file-text").dataset.complete;
  await loadFiles();
  if (!shown()) return;
  let entry = files.byPath.get(path);
  if (run.live && files.list && (!entry || isHollow(entry))) {
    // Listed before the file came, or grew: the running job's files as they are now.
    await relist();
    if (!shown()) return;
    entry = files.byPath.get(path);
  }
  for (const a of $("file-tree").querySelectorAll(".node.selected")) a.classList.remove("selected");
  const label = [...$("file-tree").querySelectorAll("a.node")].find((a) => a.dataset.path === path);
  if (label) { label.classList.add("selected"); label.scrollIntoView({ block: "nearest" }); }
  $("file-title").textContent = path;
  const actions = $("file-actions");
  actions.textContent = "";
  const text = $("file-text");
  text.textContent = "";
  delete text.dataset.pieces;
  delete text.dataset.complete;
  delete text.dataset.contentType;
  if (files.list && !entry) {
    // Nothing to read nor download: the server would answer an error.
    text.appendChild(el("span", "error", "This run has no file \u201c" + path + "\u201d."));
    return;
  }
  actions.appendChild(fileActions(path, entry));
  if (isHollow(entry)) {
    text.appendChild(el("span", "note", hollowText()));
    return;
  }
  if (entry && entry.is_dir) {
    text.appendChild(el("span", "note", "This is a folder."));
    actions.textContent = "";
    return;
  }
  if (path.endsWith(".pdf")) {
    text.appendChild(el("span", "note", "A PDF file: open it in a new tab or download it."));
    return;
  }
  if (entry && entry.file_size > BIG_FILE && !anyway) {
    text.appendChild(el("span", "note", "This file is " + sizeText(entry.file_size) +
                        "; it is read whole to be shown here. "));
    const button = el("button", null, "Show it anyway");
    button.type = "button";
    button.addEventListener("click", () => openFile(path, true));
    text.appendChild(button);
    return;
  }
  text.appendChild(el("span", "note", "Loading..."));
  try {
    const answer = await getJSON(API + "/filelines/" + encodeURIComponent(path));
    if (!shown()) return;
    text.textContent = "";
    if (isObject(answer) && "content_type" in answer) {
      text.dataset.contentType = showValue(answer.content_type);
      if (answer.file_content === "") text.appendChild(el("span", "note", EMPTY_FILE));
      else showText(text, showValue(answer.file_content), shown);
      return;
    }
    // The file-lines route does not read this kind of file.
    if (NOT_TEXT.test(path) || /\s/.test(path)) {
      notShown(text, path, "This kind of file is not shown in the page.");
      return;
    }
    text.appendChild(el("span", "note", "Loading..."));
    const got = await fetch(downloadURL(path));
    if (!got.ok) throw new Error(got.status + " " + got.statusText);
    const bytes = new Uint8Array(await got.arrayBuffer());
    if (!shown()) return;
    text.textContent = "";
    if (!bytes.length) {
      text.appendChild(el("span", "note", EMPTY_FILE));
      return;
    }
    if (!isText(bytes)) {
      notShown(text, path, "This file holds binary data and is not shown in the page.");
      return;
    }
    text.dataset.contentType = "download";
    showText(text, new TextDecoder("utf-8").decode(bytes), shown);
  } catch (e) {
    if (!shown()) return;
    text.textContent = "";
    text.appendChild(el("span", "error", "Could not read the file: " + e.message));
  }
}

// ---- the job: information, summary, tasks, plugins ----

// Labels as a test engineer reads them; the results file's own key is
// shown beside a label that does not repeat it.
const LABELS = {
  suite_name: "job name", request_id: "request", result_id: "result id", result_format: "results format",
  submitter: "submitted by", testbed: "testbed", run_time: "run time", start_time: "started",
  stop_time: "finished", starttime: "started", stoptime: "finished", zub_tree: "release tree",
  exec_host: "execution host", archive_location: "archive", extra: "extra information",
  success_rate: "success rate", total_tasks: "test cases", applicable_tasks: "test cases that apply",
  type: "kind", plugin_id: "plugin number",
};
for (const [key, label] of OUTCOMES) LABELS[key] = "test cases " + label;

function factValue(key, value) {
  if (key === "run_time") return durationText(value);
  if (key === "success_rate") {
    const rate = roundedNumber(value);
    return rate === null ? showValue(value) : rate + " %";
  }
  if (typeof value === "number") return roundedNumber(value);
  return showValue(value);
}

function keyValueTable(record, order) {
  const table = el("table", "facts");
  const entries = Object.entries(isObject(record) ? record : {});
  if (order) {
    const place = (key) => { const at = order.indexOf(key); return at < 0 ? order.length : at; };
    entries.sort((a, b) => place(a[0]) - place(b[0]));
  }
  for (const [key, value] of entries) {
    const row = el("tr");
    const plain = key.replace(/_/g, " ");
    const label = LABELS[key] || plain;
    const th = el("th", null, label);
    if (label !== plain) th.appendChild(el("span", "key", key));
    row.appendChild(th);
    row.appendChild(el("td", null, factValue(key, value)));
    table.appendChild(row);
  }
  return table;
}

const SUMMARY_ORDER = OUTCOMES.map(([key]) => key).concat(["total_tasks", "applicable_tasks", "success_rate"]);

function buildJobView(meta, summary, tasks) {
  const box = $("job-info");
  box.textContent = "";
  box.appendChild(el("h2", null, "Job"));
  box.appendChild(isObject(meta) ? keyValueTable(meta) : el("p", "note", "No job information."));
  box.appendChild(el("h2", null, "Summary"));
  if (isObject(summary)) {
    box.appendChild(summaryBadges(summary));
    box.appendChild(keyValueTable(summary, SUMMARY_ORDER));
  } else {
    box.appendChild(el("p", "note", "No summary."));
  }
  box.appendChild(el("h2", null, "Tasks"));
  const taskTable = el("table", "tasks");
  const head = el("tr");
  for (const name of ["#", "Task", "Script", "Test case results"]) head.appendChild(el("th", null, name));
  taskTable.appendChild(head);
  listOf(tasks).forEach((task, index) => {
    const entry = run.scripts[index] || {};
    const script = listOf(entry.sections)[0];
    const row = el("tr");
    // Counted from 1, as the task ids are ("Task-1" is the first).
    const number = el("td", "num", index + 1);
    number.title = "sequence_number " + showValue(task.sequence_number);
    row.appendChild(number);
    row.appendChild(el("td", null, showValue(task.task_id)));
    const cell = el("td");
    const name = (entry.meta && entry.meta.name) || (script && recordName(script)) || "";
    if (script && run.records.has(script.id)) cell.appendChild(anchor(sectionLink(script), null, name));
    else cell.textContent = name;
    row.appendChild(cell);
    const results = el("td");
    results.appendChild(summaryBadges(entry.summary));
    row.appendChild(results);
    taskTable.appendChild(row);
  });
  box.appendChild(taskTable);
  box.appendChild(el("h2", null, "Plugins"));
  const groups = Object.entries(run.plugins);
  if (!groups.length) box.appendChild(el("p", "note", "No job plugins."));
  for (const [group, list] of groups) {
    box.appendChild(el("h3", null, group === "pre" ? "Before the tasks (pre)" : group === "post" ? "After the tasks (post)" : group));
    for (const plugin of listOf(list)) {
      const div = el("div", "plugin-card");
      const title = el("h4", null, (plugin.name || "plugin") + " ");
      title.appendChild(summaryBadges(plugin.summary));
      div.appendChild(title);
      const facts = {};
      for (const [key, value] of Object.entries(isObject(plugin) ? plugin : {})) {
        if (key !== "sections" && key !== "summary" && key !== "name") facts[key] = value;
      }
      div.appendChild(keyValueTable(facts));
      const sections = listOf(plugin.sections);
      if (sections.length) {
        const ul = el("ul");
        for (const record of sections) {
          const li = el("li");
          if (isObject(record) && run.records.has(record.id)) li.appendChild(anchor(sectionLink(record), null, recordName(record)));
          else li.textContent = isObject(record) ? recordName(record) : "";
          const badge = isObject(record) ? resultBadge(record.result) : null;
          if (badge) li.appendChild(badge);
          ul.appendChild(li);
        }
        div.appendChild(ul);
      }
      box.appendChild(div);
    }
  }
}

// ---- the header ----

// The server serves a results archive, or in live view the run-info
// directory of a running job, and does not say which.  An archive always
// holds its results file at the top (the viewer opens none without one);
// a running job's run-info directory holds its live reporter's socket there
// and no archive to download.
function servesLiveRun(list) {
  const top = new Set(list.filter((e) => isObject(e) && e.parent_id === 0).map((e) => e.item_path));
  return top.has("reporter.sock") || !(top.has("results.yaml") || top.has("ResultsDetails.xml"));
}

const JOB_LINE = [
  ["testbed", "testbed"], ["submitter", "submitted by"], ["exec_host", "host"],
  ["start_time", "started"], ["stop_time", "finished"],
];

function showHeader(meta, summary, archiveName) {
  if (isObject(meta)) {
    if (meta.suite_name) {
      $("title").textContent = meta.suite_name;
      document.title = meta.suite_name + " \u2013 ombix log viewer";
    }
    const parts = [];
    for (const [key, label] of JOB_LINE) {
      if (meta[key]) parts.push(label + ": " + showValue(meta[key]));
    }
    $("job").textContent = parts.join("  \u00b7  ");
  }
  const badges = $("summary");
  badges.textContent = "";
  if (isObject(summary)) badges.appendChild(summaryBadges(summary));
  run.name = isObject(archiveName) && archiveName.archive_name ? String(archiveName.archive_name) : "";
  const download = $("download-archive");
  if (run.live) {
    $("archive-name").textContent = "Live view of " + (run.name || "a running job");
    $("archive-name").title = "the run-info directory of a job that is still running";
    download.remove();
  } else {
    $("archive-name").textContent = run.name;
    if (run.name) download.setAttribute("download", run.name);
    download.hidden = false;
  }
}

// ---- views and the address's fragment ----

function showView(name) {
  for (const view of ["results", "files", "job"]) {
    $(view + "-view").hidden = view !== name;
    $("view-" + view).classList.toggle("active", view === name);
  }
}

let ready = null;

async function route() {
  await ready;
  const params = new URLSearchParams(location.hash.slice(1));
  if (params.has("files") || params.has("file")) {
    showView("files");
    if (params.has("file")) await openFile(params.get("file"));
    else await loadFiles();
  } else if (params.has("job")) {
    showView("job");
  } else {
    showView("results");
    if (params.has("section")) {
      await openSection(params.get("section"), params.get("tab"), params.get("execution"), offsetOf(params.get("offset")));
    }
  }
}

async function start() {
  const settle = (promise) => promise.then((value) => value, () => null);
  const [meta, summary, archiveName, tasks, plugins] = await Promise.all([
    settle(getJSON(API + "/metadata")), settle(getJSON(API + "/summary")),
    settle(getJSON(API + "/archive_name")), settle(getJSON(API + "/tasks")),
    settle(getJSON(API + "/plugins")), loadFiles(),
  ]);
  showHeader(meta, summary, archiveName);
  run.plugins = isObject(plugins) ? plugins : {};
  try {
    run.scripts = listOf(await getJSON(API + "/results"));
    buildTree();
  } catch (e) {
    const tree = $("tree");
    tree.textContent = "";
    tree.appendChild(el("p", "error", "Could not load the results: " + e.message));
  }
  buildJobView(meta, summary, tasks);
}

ready = start();
window.addEventListener("hashchange", route);
route();
