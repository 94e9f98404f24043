// Runs the real executables and Debian's chromium for the status page tests.
//
// Everything here talks only to 127.0.0.1. Each receiver gets a private HOME and XDG
// folders and a PATH whose first folder holds stand-ins for the desktop tools, so a test
// never opens a real browser, posts a notification or installs a login item. The
// browser is /usr/bin/chromium, driven by playwright-core; no browser is downloaded.

import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const BUILD = process.env.SV_BUILD_DIR || path.join(here, "..", "..", "build");
const RECEIVER = path.join(BUILD, "sarvonel-receiver");
const RELAY = path.join(BUILD, "sarvonel-relay");
const PHONE = path.join(BUILD, "sarvonel-phone");
const FIXTURE = process.env.SV_BOARD_FIXTURE || path.join(BUILD, "tests", "board_fixture");
const CHROMIUM = "/usr/bin/chromium";
const FAKE_TOOLS = ["xdg-open", "notify-send", "open", "osascript", "launchctl", "scutil"];

// Where the screenshots go: the build's folder under ctest, else a temporary one.
export const SHOTS = process.env.SV_BROWSER_SHOTS || path.join(os.tmpdir(), "sv-browser-shots");

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const stacks = new WeakMap();
// Runs fn when test t ends, the last registered first, so that the work folder made
// before a process is removed only after that process has stopped.
function defer(t, fn) {
  let stack = stacks.get(t);
  if (!stack) {
    stack = [];
    stacks.set(t, stack);
    t.after(async () => {
      while (stack.length) await stack.pop()();
    });
  }
  stack.push(fn);
}

// Polls until fn() gives a truthy value; a functional wait, not a timing check.
export async function waitFor(fn, { timeout = 30000, what = "condition", detail } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}` + (detail ? `\n${detail()}` : ""));
    }
    await sleep(50);
  }
}

async function getJson(url) {
  try {
    const r = await fetch(url, { signal: AbortSignal.timeout(3000) });
    return r.ok ? await r.json() : null;
  } catch {
    return null;
  }
}

// A fresh folder per test group, removed when the group is done.
export function workdir(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "sv-browser-"));
  defer(t, () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts a child whose output is kept for error messages; child.output() reads it.
function launch(cmd, args, env = process.env) {
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const chunks = [];
  const keep = (d) => chunks.push(d);
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  child.exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  child.output = () => Buffer.concat(chunks).toString("utf8");
  return child;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const killer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await child.exited;
  clearTimeout(killer);
}

// The development relay on a port of its own choosing.
export async function startRelay(t) {
  const child = launch(RELAY, ["-listen", "127.0.0.1:0"]);
  defer(t, () => stopChild(child));
  const base = await waitFor(() => child.output().match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)?.[1], {
    what: "relay address",
    detail: child.output,
  });
  const post = async (p, body) => {
    const r = await fetch(base + p, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`relay ${p}: ${r.status} ${await r.text()}`);
  };
  return { base, post, log: child.output };
}

// The real receiver, isolated in dir; resolves once its status page answers.
export async function startReceiver(t, dir, { relay, savedir = path.join(dir, "saved") } = {}) {
  const home = path.join(dir, "home");
  const xdg = path.join(dir, "xdg");
  const tools = path.join(dir, "bin");
  const toolLog = path.join(dir, "tools.log");
  for (const d of [home, xdg, tools]) mkdirSync(d, { recursive: true });
  for (const tool of FAKE_TOOLS) {
    const p = path.join(tools, tool);
    let body = `#!/bin/sh\n{ echo "$(basename "$0")"; for a in "$@"; do echo "$a"; done; } >> '${toolLog}'\n`;
    if (tool === "scutil") body += '[ "$1" = "--get" ] && echo "Test Mac"\n';
    writeFileSync(p, body);
    chmodSync(p, 0o755);
  }
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/proxy/i.test(k)));
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: xdg,
    TMPDIR: dir,
    PATH: tools + path.delimiter + (process.env.PATH || "/usr/bin:/bin"),
  });
  // A receiver that lost its port to another program between our check and its bind
  // logs "ui: ..." and goes on without a page: start it again on another port.
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = launch(RECEIVER, ["-ui", String(port), "-savedir", savedir, "-relay", relay], env);
    const url = `http://127.0.0.1:${port}`;
    const up = await waitFor(
      async () => (await getJson(url + "/state")) || child.exitCode !== null || /\bui: /.test(child.output()),
      { what: "receiver status page", detail: child.output },
    );
    if (typeof up === "object") {
      defer(t, () => stopChild(child));
      return {
        url,
        child,
        state: () => getJson(url + "/state"),
        config: () => JSON.parse(readFileSync(path.join(xdg, "Sarvonel", "config.json"), "utf8")),
        log: child.output,
      };
    }
    await stopChild(child);
  }
  throw new Error("receiver never served its status page");
}

// Runs the phone simulator with its state file in dir; resolves to its standard output.
export function phone(dir, ...args) {
  return new Promise((resolve, reject) => {
    execFile(PHONE, [...args, "-state", path.join(dir, "phone-state.json")], { timeout: 60000 }, (err, stdout, stderr) =>
      err ? reject(new Error(`phone ${args[0]}: ${err.message}\n${stderr}`)) : resolve(stdout),
    );
  });
}

// The real UI server over a board set line by line (see board_fixture.cpp).
export async function startBoard(t, dir, { relay = "http://127.0.0.1:9/", saveDir = "/srv/scans" } = {}) {
  if (!existsSync(FIXTURE)) throw new Error(`no board fixture at ${FIXTURE}`);
  const own = mkdtempSync(path.join(dir, "board-"));
  const child = spawn(FIXTURE, [path.join(own, "config.json"), relay, saveDir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  child.exited = once(child, "exit");
  defer(t, async () => {
    child.stdin.end();
    await stopChild(child);
  });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error("board fixture ended");
    return value;
  };
  const first = await next();
  const url = first.match(/^listening (http:\/\/127\.0\.0\.1:\d+)$/)?.[1];
  if (!url) throw new Error(`board fixture said ${first}`);
  // Each command is answered once the board holds it.
  const send = async (line) => {
    child.stdin.write(line + "\n");
    const answer = await next();
    if (answer !== "ok") throw new Error(`board fixture: ${line}: ${answer}`);
  };
  return { url, send, state: () => getJson(url + "/state") };
}

// One headless chromium for a test file.
export async function startBrowser(t) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Proxy settings of the environment must never reroute the loopback page.
    args: ["--no-proxy-server"],
  });
  defer(t, () => browser.close());
  return browser;
}

// A page in a fresh context. languages, when given, is the browser's list of preferred
// languages, as navigator.languages and Accept-Language carry it.
export async function openPage(browser, url, { languages, colorScheme = "light", storage } = {}) {
  const context = await browser.newContext({
    locale: languages ? languages[0] : "en-US",
    colorScheme,
    viewport: { width: 720, height: 760 },
  });
  const page = await context.newPage();
  // Every address the page asks for, to show that it loads nothing from elsewhere.
  page.requested = [];
  page.on("request", (r) => page.requested.push(r.url()));
  // Every image address the page's script sets. Chromium may answer a repeated address
  // from the images it already holds, so the network alone can't show a reload.
  await page.addInitScript(() => {
    const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
    window.imageLoads = [];
    Object.defineProperty(HTMLImageElement.prototype, "src", {
      ...src,
      set(v) {
        const u = new URL(v, location.href);
        window.imageLoads.push(u.pathname + u.search);
        src.set.call(this, v);
      },
    });
  });
  if (languages && languages.length > 1) {
    const cdp = await context.newCDPSession(page);
    const userAgent = await page.evaluate(() => navigator.userAgent);
    await cdp.send("Emulation.setUserAgentOverride", { userAgent, acceptLanguage: languages.join(",") });
  }
  if (storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, storage);
  }
  if (url) await page.goto(url);
  return page;
}

// Writes a screenshot of the whole page to SHOTS and returns its path.
export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

const isState = (r) => new URL(r.url()).pathname === "/state";

// Resolves once the page has handled n answers to its /state polls that pass `where`.
// Handled: the next poll has gone out, 1.5 s after the one before and so long after its
// answer was shown.
export async function polls(page, n = 1, where = () => true) {
  for (let seen = 0; seen < n; ) {
    const r = await page.waitForResponse(isState, { timeout: 30000 });
    if (where(await r.json())) seen++;
  }
  await page.waitForRequest(isState, { timeout: 30000 });
}

// The image addresses that the page's script has set so far.
export function imageLoads(page) {
  return page.evaluate(() => window.imageLoads);
}

// Closes the page's context after checking that the page asked nothing of another origin.
export async function closePage(page, assert) {
  const origin = new URL(page.url()).origin;
  const foreign = page.requested.filter((u) => new URL(u).origin !== origin);
  assert.deepEqual(foreign, [], "the page loads nothing from other origins");
  await page.context().close();
}

// Picks a language through the page's own menu, as a user would.
export async function chooseLanguage(page, lang) {
  await page.click("#langBtn");
  await page.click(`#langMenu [data-lang="${lang}"]`);
}
