// Loads a contend-sweep HTML report in the system's headless chromium, with every network
// request refused, and checks it as a reader would meet it: no console error, every chart
// drawn with its series and its script running, a click on a key entry hiding a series,
// and the summary tables holding the numbers of each sweep's summary.csv. At 1400 px wide,
// as a reader's window is: nothing sticks out of the text column or scrolls inside it,
// each chart fits its frame whole, the worker axis is logarithmic (powers of two and the
// counts swept at either end), each build has a hue of its own and each hold a dash of
// its own, and a verdict reads in a few lines.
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

// The worker axis is logarithmic: its labels lie as the logarithms of their values do,
// the powers of two between the fewest and the most workers swept, and those two counts.
function checkWorkerAxis(i, ticks, fewest, most) {
  if (ticks.length < 2) { fail(`chart ${i}: ${ticks.length} labels on the worker axis`); return; }
  ticks.sort((a, b) => a[1] - b[1]);
  const values = ticks.map(([v]) => v);
  const [v0, x0] = ticks[0], [vn, xn] = ticks[ticks.length - 1];
  const scale = (xn - x0) / Math.log(vn / v0);
  for (const [v, x] of ticks)
    if (Math.abs(x0 + scale * Math.log(v / v0) - x) > 2) {
      fail(`chart ${i}: the worker axis is not logarithmic: ${values.join(", ")} at ` +
           ticks.map(([, x]) => Math.round(x)).join(", "));
      break;
    }
  const inner = values.slice(1, -1).filter((v) => Math.log2(v) % 1 !== 0);
  if (inner.length) fail(`chart ${i}: worker axis labels that are no power of two: ${inner}`);
  if (Number.isFinite(most) && (values[0] !== fewest || values[values.length - 1] !== most))
    fail(`chart ${i}: the worker axis runs ${values[0]} to ${values[values.length - 1]}, ` +
         `the sweep ${fewest} to ${most}`);
}

// "base hold=100 wait=10 glibc.pthread.mutex_spin_count=0 slowest": each build (all
// before " hold=") with its tunable setting has its own colours, two at most (its fastest
// and slowest worker, or waits and wakes); each hold has its own dash, the same in every
// build.
function checkSeriesStyles(i, series) {
  const found = new Set(), colors = new Map(), dashes = new Map();
  for (const { label, color, dash } of series) {
    const m = /^(.*) hold=(\d+) (wait=\d+)((?: \S+=\S+)*)(.*)$/.exec(label);
    if (!m) { found.add(`a series named "${label}"`); continue; }
    const [, name, hold, wait, setting, figure] = m;
    const build = name + setting, rest = wait + figure;
    (colors.get(build) || colors.set(build, new Set()).get(build)).add(color);
    const same = `${build} ${rest}`;
    (dashes.get(same) || dashes.set(same, new Map()).get(same)).set(hold, dash);
  }
  const owner = new Map();
  for (const [build, set] of colors) {
    if (set.size > 2) found.add(`${build} drawn in ${set.size} colours: ${[...set].join("; ")}`);
    for (const c of set) {
      if (owner.has(c) && owner.get(c) !== build) found.add(`${owner.get(c)} and ${build} share ${c}`);
      owner.set(c, build);
    }
  }
  const byHold = new Map();
  for (const [same, holds] of dashes) {
    const kinds = new Set(holds.values()).size;
    if (kinds !== holds.size)
      found.add(`${same}: holds ${[...holds.keys()].join(", ")} in ${kinds} dash types`);
    for (const [hold, dash] of holds) {
      if (byHold.has(hold) && byHold.get(hold) !== dash) found.add(`hold ${hold} dashed two ways`);
      byHold.set(hold, dash);
    }
  }
  for (const f of found) fail(`chart ${i}: ${f}`);
}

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
  await page.setViewport({ width: 1400, height: 900 });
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

  // The text column at 1400 px: no element reaches out of it, nor holds more than its
  // width (a table's box scrolls only in a narrower window).
  const column = await page.evaluate(() => {
    const body = document.body, style = getComputedStyle(body), box = body.getBoundingClientRect();
    const left = box.left + parseFloat(style.paddingLeft);
    const right = box.right - parseFloat(style.paddingRight);
    const name = (e) => e.tagName.toLowerCase() + (e.className && typeof e.className === "string"
      ? "." + e.className.split(" ")[0] : "") + (e.textContent ? ` "${e.textContent.trim().slice(0, 40)}"` : "");
    // Each the outermost of its kind: a table out of the column takes its rows with it.
    const found = [], out = [];
    for (const e of body.querySelectorAll("*")) {
      const r = e.getBoundingClientRect();
      if ((r.width === 0 && r.height === 0) || out.some((o) => o.contains(e))) continue;
      const before = found.length;
      if (r.left < left - 1 || r.right > right + 1)
        found.push(`${name(e)} lies at ${Math.round(r.left)} to ${Math.round(r.right)}, ` +
                   `outside the column's ${Math.round(left)} to ${Math.round(right)}`);
      else if (e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0)
        found.push(`${name(e)} holds ${e.scrollWidth} px in ${e.clientWidth} px`);
      if (found.length > before) out.push(e);
    }
    return found;
  });
  for (const c of column.slice(0, 10)) fail(`at 1400 px ${c}`);
  if (column.length > 10) fail(`at 1400 px ${column.length - 10} more elements out of the column`);

  // The page's worker counts, from each sweep's "What was run".
  const counts = await page.$$eval("table.facts tr", (rows) => rows
    .filter((r) => r.querySelector("th") && r.querySelector("th").textContent === "worker counts")
    .flatMap((r) => r.querySelector("td").textContent.split(",").map(Number)));
  const fewest = Math.min(...counts), most = Math.max(...counts);

  for (const [i, handle] of frames.entries()) {
    const frame = await handle.contentFrame();
    const seen = await frame.evaluate(() => {
      const doc = document.documentElement, svg = document.querySelector("svg");
      const cut = [...svg.querySelectorAll("text")].filter((t) => {
        const r = t.getBoundingClientRect();
        return r.width > 0 && (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 ||
                               r.bottom > innerHeight + 1);
      }).map((t) => t.textContent.trim());
      // The worker axis's labels: the row of numbers centred under the plot.
      const rows = {};
      for (const g of svg.querySelectorAll('g[text-anchor="middle"]')) {
        const at = /translate\(([-0-9.]+),([-0-9.]+)\)/.exec(g.getAttribute("transform") || "");
        const text = g.textContent.trim();
        if (at && /^[0-9]+$/.test(text)) (rows[at[2]] ||= []).push([Number(text), Number(at[1])]);
      }
      const ticks = Object.values(rows).sort((a, b) => b.length - a.length)[0] || [];
      const series = [...svg.querySelectorAll('g[id^="gnuplot_plot_"]:not([id$="_keyentry"])')]
        .map((g) => {
          const line = [...g.querySelectorAll("path")].find((p) => p.getAttribute("stroke"));
          const style = line && getComputedStyle(line);
          return { label: g.querySelector("title") ? g.querySelector("title").textContent : "",
                   color: style ? style.stroke : "", dash: style ? style.strokeDasharray : "" };
        });
      return { scroll: [doc.scrollWidth, doc.clientWidth, doc.scrollHeight, doc.clientHeight],
               workers: svg.textContent.includes("worker threads"), cut, ticks, series };
    });
    const [sw, cw, sh, ch] = seen.scroll;
    if (sw > cw || sh > ch) fail(`chart ${i}: its frame scrolls (${sw}x${sh} in ${cw}x${ch})`);
    if (seen.cut.length) fail(`chart ${i}: cut off by its frame: ${seen.cut.slice(0, 3).join("; ")}`);
    if (!seen.workers) continue;
    checkWorkerAxis(i, seen.ticks, fewest, most);
    checkSeriesStyles(i, seen.series);
  }

  // Verdict cells: a verdict reads in three lines at most.
  const squeezed = await page.$$eval("table.comparison tbody tr", (rows) => rows
    .map((r) => r.querySelectorAll("td")[9]).filter(Boolean).map((td) => {
      const s = getComputedStyle(td);
      const lines = (td.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) /
        parseFloat(s.lineHeight);
      return [td.textContent.trim().slice(0, 50), Math.round(lines)];
    }).filter(([, lines]) => lines > 3));
  for (const [text, lines] of squeezed.slice(0, 5)) fail(`a verdict in ${lines} lines: "${text}"`);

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
  await page.setViewport({ width: 1400, height: 900 });

  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`charts: ${frames.length}; key entry clicked: ${clicked}; table cells ` +
              `matched: ${cells}; screenshot: ${screenshot}`);
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
for (const f of failures) console.log(`FAIL ${f}`);
process.exit(failures.length ? 1 : 0);
