// The log viewer page: the run's results tree with each section's log and
// device commands, the archive's files, and the job's information.
//
// Everything that comes from the archive is set as text (textContent),
// never as markup, and every request goes to this server's own routes.
// The address's fragment names what is shown, so any view can be linked:
//   #section=KEY[&tab=executions|&execution=N]   a section (KEY: its section_id
//                                               when unique in the run, else its id)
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

const SUMMARY_EXTRA = new Set(["success_rate", "total_tasks", "applicable_tasks"]);

// The non-zero counts of a summary record as coloured badges.
function summaryBadges(summary) {
  const span = el("span", "badges");
  if (!isObject(summary)) return span;
  for (const [key, value] of Object.entries(summary)) {
    if (SUMMARY_EXTRA.has(key) || typeof value !== "number" || value === 0) continue;
    const badge = el("span", "result result-" + resultKind(key), value + " " + key.replace(/_/g, " "));
    badge.dataset.count = key;
    span.appendChild(badge);
  }
  return span;
}

function summaryHasFailures(summary) {
  return isObject(summary) && Object.entries(summary).some(
    ([key, value]) => !SUMMARY_EXTRA.has(key) && typeof value === "number" && value > 0 && resultKind(key) === "bad");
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
    for (const kid of byParent.get(record.id) || []) add(recordNode(kid, byParent, true));
    for (const step of listOf(record.steps)) add(recordNode(step, byParent, true));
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
  if (!ul.children.length) tree.appendChild(el("p", "note", "No scripts in this run."));
  for (const { record, label } of run.records.values()) label.href = sectionLink(record);
  // The first failed record in tree order, one click away from the header.
  const failed = [...tree.querySelectorAll("a.node")].filter((a) => a.querySelector(":scope > .result-bad"));
  if (failed.length) {
    const jump = anchor(failed[0].getAttribute("href"), "result result-bad", "first failure \u2192");
    jump.id = "first-failure";
    jump.title = failed.length + " failed record" + (failed.length === 1 ? "" : "s") + " in the tree";
    $("summary").appendChild(jump);
  }
}

// ---- one section: facts, log pages, device commands ----

const section = {
  id: null, record: null, label: null, generation: 0,
  previous: null, next: null, executions: null,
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
  if (record.run_time !== undefined && record.run_time !== "") add("run time", showValue(record.run_time) + " s");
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

async function openSection(key, tab, execution) {
  const found = resolveSection(key);
  if (!found) {
    section.generation++;
    selectLabel(null);
    section.id = null;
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
    section.generation++;
    section.id = record.id;
    section.record = record;
    section.executions = null;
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
    showPage(API + "/sections/" + encodeURIComponent(record.id) + "/log?offset=0&limit=" + PAGE);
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
  }
}

// Only links into our own JSON interface are followed.
function ownLink(link) {
  return typeof link === "string" && link.startsWith(API + "/") ? link : null;
}

async function showPage(url) {
  const generation = section.generation;
  const text = $("log-text");
  const info = $("page-info");
  $("pager").hidden = false;
  let page = null, failure = null;
  try { page = await getJSON(url); } catch (e) { failure = e; }
  if (generation !== section.generation) return;
  const offset = Number(new URL(url, location.href).searchParams.get("offset") || "0");
  if (page) {
    text.textContent = page.file_content === null ? "" : page.file_content;
    if (page.file_content === null) {
      text.appendChild(el("span", "note", offset === 0 ? "(this section's log is empty)" : "(no more log)"));
    }
    section.previous = ownLink(page.previous);
    section.next = ownLink(page.next);
    const size = section.record && Number(section.record.log_size) > 0 ? " of " + Number(section.record.log_size) : "";
    info.textContent = "from byte " + offset + size;
  } else {
    text.textContent = "";
    text.appendChild(el("span", "error", "Could not load the log: " + failure.message));
    section.previous = section.next = null;
    info.textContent = "";
  }
  $("prev").disabled = !section.previous;
  $("next").disabled = !section.next;
  text.scrollTop = 0;
}

$("prev").addEventListener("click", () => { if (section.previous) showPage(section.previous); });
$("next").addEventListener("click", () => { if (section.next) showPage(section.next); });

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

const files = { list: null, byPath: new Map(), loading: null, shown: null };

function loadFiles() {
  if (!files.loading) {
    files.loading = getJSON(API + "/filelist").then((answer) => {
      files.list = isObject(answer) ? listOf(answer.results) : [];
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

function fileActions(path, isDir, short) {
  const span = el("span", "actions");
  if (isDir) return span;
  if (/\s/.test(path)) {
    // The download and page routes take no white space in a name.
    const why = "no download: the name holds white space";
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
  tree.textContent = "";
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
      const toggle = el("span", "toggle", "\u25be");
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
      li.append(el("span", "toggle"), label, el("span", "size", sizeText(entry.file_size)), fileActions(path, false, true));
    }
    parent.appendChild(li);
  }
  tree.appendChild(top);
  if (!top.children.length) tree.appendChild(el("p", "note", "The archive holds no files."));
}

async function openFile(path, anyway) {
  await loadFiles();
  files.shown = path;
  for (const a of $("file-tree").querySelectorAll(".node.selected")) a.classList.remove("selected");
  const label = [...$("file-tree").querySelectorAll("a.node")].find((a) => a.dataset.path === path);
  if (label) { label.classList.add("selected"); label.scrollIntoView({ block: "nearest" }); }
  $("file-title").textContent = path;
  const actions = $("file-actions");
  actions.textContent = "";
  actions.appendChild(fileActions(path, false));
  const text = $("file-text");
  text.textContent = "";
  const entry = files.byPath.get(path);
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
    if (files.shown !== path) return;
    text.textContent = "";
    if (isObject(answer) && "content_type" in answer) {
      text.textContent = showValue(answer.file_content);
      text.dataset.contentType = showValue(answer.content_type);
    } else {
      text.appendChild(el("span", "note", "This kind of file is not shown in the page (" +
                          showValue(answer && answer.file_content) + "); download it instead."));
    }
  } catch (e) {
    if (files.shown !== path) return;
    text.textContent = "";
    text.appendChild(el("span", "error", "Could not read the file: " + e.message));
  }
}

// ---- the job: information, summary, tasks, plugins ----

function keyValueTable(record) {
  const table = el("table", "facts");
  for (const [key, value] of Object.entries(isObject(record) ? record : {})) {
    const row = el("tr");
    row.appendChild(el("th", null, key.replace(/_/g, " ")));
    row.appendChild(el("td", null, showValue(value)));
    table.appendChild(row);
  }
  return table;
}

function buildJobView(meta, summary, tasks) {
  const box = $("job-info");
  box.textContent = "";
  box.appendChild(el("h2", null, "Job"));
  box.appendChild(isObject(meta) ? keyValueTable(meta) : el("p", "note", "No job information."));
  box.appendChild(el("h2", null, "Summary"));
  if (isObject(summary)) {
    box.appendChild(summaryBadges(summary));
    box.appendChild(keyValueTable(summary));
  } else {
    box.appendChild(el("p", "note", "No summary."));
  }
  box.appendChild(el("h2", null, "Tasks"));
  const taskTable = el("table", "tasks");
  const head = el("tr");
  for (const name of ["#", "Task", "Script", "Results"]) head.appendChild(el("th", null, name));
  taskTable.appendChild(head);
  listOf(tasks).forEach((task, index) => {
    const entry = run.scripts[index] || {};
    const script = listOf(entry.sections)[0];
    const row = el("tr");
    row.appendChild(el("td", "num", showValue(task.sequence_number)));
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
    box.appendChild(el("h3", null, group));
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

function showHeader(meta, summary, archiveName) {
  if (isObject(meta)) {
    if (meta.suite_name) {
      $("title").textContent = meta.suite_name;
      document.title = meta.suite_name + " \u2013 ombix log viewer";
    }
    const parts = [];
    for (const key of ["testbed", "submitter", "exec_host", "start_time", "stop_time"]) {
      if (meta[key]) parts.push(key.replace("_", " ") + ": " + meta[key]);
    }
    $("job").textContent = parts.join("  \u00b7  ");
  }
  const badges = $("summary");
  badges.textContent = "";
  if (isObject(summary)) badges.appendChild(summaryBadges(summary));
  if (isObject(archiveName) && archiveName.archive_name) {
    $("archive-name").textContent = archiveName.archive_name;
    $("download-archive").setAttribute("download", archiveName.archive_name);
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
    if (params.has("section")) await openSection(params.get("section"), params.get("tab"), params.get("execution"));
  }
}

async function start() {
  const settle = (promise) => promise.then((value) => value, () => null);
  const [meta, summary, archiveName, tasks, plugins] = await Promise.all([
    settle(getJSON(API + "/metadata")), settle(getJSON(API + "/summary")),
    settle(getJSON(API + "/archive_name")), settle(getJSON(API + "/tasks")),
    settle(getJSON(API + "/plugins")),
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
