// Loads a contend-sweep HTML report in the system's headless chromium, with every network
// request refused, and checks it as a reader would meet it: no console error, every chart
// drawn with its series and its script running, a click on a key entry hiding a series,
// and the summary tables holding the numbers of each sweep's summary.csv.
//
// Usage: node check_report.mjs REPORT SCREENSHOT [SUMMARY_CSV ...]
//   SUMMARY_CSV: one per sweep section, in the page's order.
// Prints one line per finding and exits 1 on any failure.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [report, screenshot, ...summaries] = process.argv.slice(2);
const failures = [];
const fail = (what) => failures.push(what);

// A CSV reader for summary.csv: quoted fields, no embedded newlines.
function readCsv(file) {
  const lines = fs.readFileSync(file, "utf8").trim().split("\n");
  const split = (line) => {
    const out = [];
    let cur = "", quoted = false;
    for (let i = 0; i < line.length; i++) {
      const c = line[i];
      if (quoted && c === '"' && line[i + 1] === '"') { cur += '"'; i++; }
      else if (c === '"') quoted = !quoted;
      else if (c === "," && !quoted) { out.push(cur); cur = ""; }
      else cur += c;
    }
    out.push(cur);
    return out;
  };
  const head = split(lines[0]);
  return lines.slice(1).map((l) => Object.fromEntries(split(l).map((v, i) => [head[i], v])));
}

// A point is named after its build (summary.csv before builds were named: its kind).
const label = (r) =>
  `${r.build || r.kind} t=${r.threads} h=${r.hold} w=${r.wait}` + (r.tunables ? ` ${r.tunables}` : "");

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "contend-chromium-"));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  userDataDir: profile,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage"],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.on("console", (m) => { if (m.type() === "error") fail(`console error: ${m.text()}`); });
  page.on("pageerror", (e) => fail(`page error: ${e.message}`));
  // The page must stand alone: anything but the file itself is refused and reported.
  const url = "file://" + path.resolve(report);
  await page.setRequestInterception(true);
  page.on("request", (req) => {
    const u = req.url();
    if (u === url || u.startsWith("data:") || u === "about:srcdoc") req.continue();
    else { fail(`network request: ${u}`); req.abort(); }
  });
  await page.goto(url, { waitUntil: "load" });

  // Charts: each iframe's SVG has drawn its series, and gnuplot's script took it over.
  const frames = await page.$$("iframe.chart");
  if (frames.length === 0) fail("no chart on the page");
  let clicked = false;
  for (const [i, handle] of frames.entries()) {
    const frame = await handle.contentFrame();
    const drawn = await frame.evaluate(() => {
      const svg = document.querySelector("svg");
      if (!svg) return null;
      const plots = [...svg.querySelectorAll('g[id^="gnuplot_plot_"]:not([id$="_keyentry"])')];
      return {
        plots: plots.length,
        keys: svg.querySelectorAll('g[id$="_keyentry"]').length,
        empty: plots.filter((g) => !g.querySelector("path[d]")).length,
        scripted: Boolean(svg.gnuplot),
        width: svg.getBoundingClientRect().width,
      };
    });
    if (!drawn) { fail(`chart ${i}: no SVG`); continue; }
    if (drawn.plots === 0) fail(`chart ${i}: no series drawn`);
    if (drawn.empty) fail(`chart ${i}: ${drawn.empty} series without a line`);
    if (drawn.keys !== drawn.plots) fail(`chart ${i}: ${drawn.keys} key entries for ${drawn.plots} series`);
    if (!drawn.scripted) fail(`chart ${i}: gnuplot's script did not take the chart over`);
    if (drawn.width < 600) fail(`chart ${i}: drawn only ${drawn.width} px wide`);
    // A click on the first key entry hides its series, a second shows it again.
    const key = await frame.$('g[id="gnuplot_plot_1_keyentry"]');
    if (!key) { fail(`chart ${i}: no key entry to click`); continue; }
    const visibility = () => frame.evaluate(
      () => document.getElementById("gnuplot_plot_1").getAttribute("visibility"));
    await key.click();
    const hidden = await visibility();
    await key.click();
    const shown = await visibility();
    if (hidden !== "hidden" || shown !== "visible")
      fail(`chart ${i}: a click on a key entry gave ${hidden}, a second ${shown}`);
    clicked = true;
  }

  // Tables: every summary.csv row is a row of its sweep's table, with the same numbers.
  const tables = await page.$$eval("section.sweep table.summary", (ts) => ts.map((t) =>
    [...t.querySelectorAll("tbody tr")].map((tr) => ({
      point: tr.dataset.point,
      values: [...tr.querySelectorAll("td")].map((td) => td.dataset.value ?? null),
    }))));
  if (tables.length !== summaries.length)
    fail(`${tables.length} summary tables for ${summaries.length} summary.csv files`);
  const columns = ["runs_ok", "runs_failed", "fastest_median", "fastest_ci_low",
                   "fastest_ci_high", "slowest_median", "slowest_ci_low", "slowest_ci_high",
                   "fairness_ratio", "slowdown_slowest"];
  let cells = 0;
  summaries.forEach((file, s) => {
    const rows = readCsv(file);
    const table = tables[s] || [];
    if (table.length !== rows.length)
      fail(`${file}: ${rows.length} rows, the page's table ${table.length}`);
    rows.forEach((row, r) => {
      const shown = table[r];
      if (!shown || shown.point !== label(row)) {
        fail(`${file}: row ${r + 1} is ${label(row)}, the page shows ${shown && shown.point}`);
        return;
      }
      columns.forEach((c, k) => {
        const want = row[c] === "" ? null : row[c];
        if (shown.values[k] !== want)
          fail(`${file}: ${label(row)} ${c} is ${want}, the page shows ${shown.values[k]}`);
        cells++;
      });
    });
  });

  // Wide tables: nothing is cut off, at a window narrower and one wider than the widest
  // table. The page itself never scrolls sideways; a table wider than the window scrolls
  // within its own box, which lies inside the window; one narrower is shown whole.
  for (const width of [900, 2600]) {
    await page.setViewport({ width, height: 900 });
    const layout = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      window: document.documentElement.clientWidth,
      tables: [...document.querySelectorAll("table")].map((t) => {
        const box = t.parentElement, r = box.getBoundingClientRect();
        return { name: t.className || "table", width: t.getBoundingClientRect().width,
                 shown: box.clientWidth, scrolls: ["auto", "scroll"].includes(
                   getComputedStyle(box).overflowX), left: r.left, right: r.right };
      }),
    }));
    if (layout.page > 0) fail(`at ${width} px the page scrolls sideways by ${layout.page} px`);
    for (const t of layout.tables) {
      if (t.width > t.shown + 1 && !t.scrolls)
        fail(`at ${width} px a ${t.name} table of ${t.width} px is cut to ${t.shown} px`);
      if (t.left < 0 || t.right > layout.window + 1)
        fail(`at ${width} px a ${t.name} table lies outside the window (${t.left} to ${t.right})`);
      if (width > 2000 && t.width > t.shown + 1)
        fail(`at ${width} px a ${t.name} table of ${t.width} px scrolls in ${t.shown} px`);
    }
  }
  await page.setViewport({ width: 1280, height: 900 });

  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`charts: ${frames.length}; key entry clicked: ${clicked}; table cells ` +
              `matched: ${cells}; screenshot: ${screenshot}`);
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
for (const f of failures) console.log(`FAIL ${f}`);
process.exit(failures.length ? 1 : 0);
