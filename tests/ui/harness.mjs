// Test harness for the launcher's page: starts the test bridge (the real
// dispatcher behind a loopback HTTP origin) in a player's home with Steam, the
// game install and the stand-in Steam and game programs, opens the page in
// Debian's Chromium and gives the page an `invoke`/`listen` pair that talks to
// the bridge. Commands whose real answer needs the game server or is not built
// yet are answered from one small table of canned replies instead.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import crypto, { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";
import { chromium } from "playwright-core";
import { startUpdateServer } from "./update-server.mjs";
import { startForwardHost } from "../windows/webview/forward-host.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UI = path.resolve(HERE, "../../ui");
// Screenshots go to the build folder (CMake names it); a run by hand keeps them in the
// temp folder, never in the source tree.
export const ARTIFACTS = process.env.CVH_UI_ARTIFACTS || path.join(os.tmpdir(), "cvh-ui-artifacts");

// How long a test waits for the page or the launcher to do what it waits for. The wait
// ends with the event; this only bounds a test that would otherwise hang, so it is set
// for a loaded machine, not for a quick one.
export const WAIT_MS = 120000;

// ------------------------------------------------------------------ canned replies

// A status report of a player who is ready to play, for tests that show the page
// status shapes of their own (the real get_status answers the rest).
export function readyStatus(over = {}) {
  return {
    installDir: "/games/ProjectZomboid",
    installDirManual: false,
    jarSha256: "ab".repeat(32),
    build: 42,
    payloadInstalled: true,
    patchState: "ready",
    patchDetail: null,
    jarMatches: true,
    repairedOnStart: false,
    steamLaunchOptions: null,
    blockingLaunchOption: null,
    debugLaunchOption: null,
    roleName: null,
    roleGrantsDebug: null,
    debugAllowed: false,
    launchDebug: false,
    steamId: "76561198000000001",
    accountUsername: "Marlow",
    accountConfirmed: false,
    accountNames: ["Marlow"],
    serverHost: "play.corvanth.example",
    serverConnectPort: 16261,
    serverQueryPort: 16261,
    serverOverridden: false,
    lastStamp: null,
    problems: [],
    launcherVersion: "0.8.0",
    memoryMb: 4096,
    memoryIsDefault: false,
    memorySupported: true,
    ...over,
  };
}

export const fail = (text) => ({ __fail: String(text) });

// A canned entry whose answers wait while it is shut, as a busy launcher's would: `answer`
// (a value or an entry function) is given when `open()` is called, to the calls made
// while shut, and at once to later calls until `shut()`.
export function gate(answer) {
  let shut = true;
  const waiting = [];
  const give = (args, calls) => (typeof answer === "function" ? answer(args, calls) : structuredClone(answer));
  return {
    entry: (args, calls) => (shut ? new Promise((resolve) => waiting.push(() => resolve(give(args, calls)))) : give(args, calls)),
    open() {
      shut = false;
      for (const w of waiting.splice(0)) w();
    },
    shut() {
      shut = true;
    },
  };
}

// The one table: what the bridge does not answer from the test's player's machine
// (the game server's status, the Workshop report, the commands still to come).
// Each test may replace entries; everything not in the table goes to the bridge's
// real dispatcher.
export function defaultCanned() {
  return {
    server_status: { online: true, name: "Corvanth", map: "Muldraugh, KY", players: 7, maxPlayers: 32, version: "42.13", pingMs: 38, rules: { description: "Hardcore RP" } },
    links: { discord: "", website: "", tiktok: "", youtube: "" },
    mods_report: { total: 0, installed: 0, downloading: 0, missing: 0, outOfDate: 0, behindServer: 0, aheadOfServer: 0, collectionUrl: null, requirements: [], mods: [] },
    steam_accounts: [],
  };
}

// ------------------------------------------------------------------ bridge

function cspFor(appJs) {
  const hash = createHash("sha256").update(appJs.toString("utf8").replace(/\r\n/g, "\n")).digest("base64");
  return (
    `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self' 'unsafe-inline'; ` +
    "img-src 'self' data: https: http:; connect-src 'self'; object-src 'none'; base-uri 'self'; " +
    "form-action 'none'; frame-src 'none'"
  );
}

// Stand-in for runs without a build: the page's files under the same policy and
// a command channel that knows no command. Tests that need the real dispatcher
// skip themselves here (see `bridge.real`).
function startStaticStandIn() {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/__ipc/invoke") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const { cmd } = JSON.parse(body || "{}");
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ok: false, error: `Command ${cmd} not found` }));
      });
      return;
    }
    if (url.pathname === "/__ipc/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      res.write(": open\n\n");
      return;
    }
    let file = url.pathname === "/" ? "/index.html" : url.pathname;
    const full = path.join(UI, path.normalize(file));
    if (!full.startsWith(UI) || !fs.existsSync(full) || fs.statSync(full).isDirectory()) file = "/index.html";
    const data = fs.readFileSync(path.join(UI, file));
    const ext = path.extname(file);
    const headers = { "content-type": types[ext] || "application/octet-stream", "x-content-type-options": "nosniff" };
    if (ext === ".html") headers["content-security-policy"] = cspFor(fs.readFileSync(path.join(UI, "app.js")));
    res.writeHead(200, headers);
    res.end(data);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        real: false,
        stop: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

// ------------------------------------------------------------------ the bridge's system

// The suite runs against the Linux bridge or, when CVH_TEST_BRIDGE names the Windows build's
// cvh-test-bridge.exe, against that under Wine (CVH_WINDOWS_BUILD: the Windows build's
// folder, whose stand-in Steam and game the player's machine gets). Chromium, the update
// server and the query servers stay Linux programs either way. Tests whose expectations
// differ because the systems do (their paths, their error texts) key them by SYSTEM.
export const SYSTEM = /\.exe$/i.test(process.env.CVH_TEST_BRIDGE || "") ? "windows" : "linux";
// With CVH_UI_LAUNCHER_WINDOW (the Windows build's cvh-test-window.exe beside the stand-in
// web-view runtime), each page is the launcher's own window under Wine instead: its web view
// is forwarded to Chromium (tests/windows/webview/forward-host.mjs), its commands reach the
// window's own dispatcher, and the bridge beside it only serves the tests' direct calls.
export const LAUNCHER_WINDOW = SYSTEM === "windows" ? process.env.CVH_UI_LAUNCHER_WINDOW || "" : "";
// Tests that need what only the test bridge's page has, left out of the window's runs.
export const BRIDGE_ONLY = {
  "install folder (real commands): typing survives a repaint; set, browse, cancel, refuse and back to automatic":
    "the window's pick_install_dir opens the real folder dialog, which only the bridge answers by itself (cancelled)",
};
// node:test options for a test: skipped with its reason when BRIDGE_ONLY names it here.
export const onlyThroughBridge = (name) => (LAUNCHER_WINDOW && BRIDGE_ONLY[name] ? { skip: BRIDGE_ONLY[name] } : {});

const wineEnv = (prefix) => ({ ...process.env, WINEPREFIX: prefix, WINEDEBUG: process.env.CVH_UI_WINEDEBUG || "-all", WINEDLLOVERRIDES: "mscoree,mshtml=" });

// A Wine prefix of its own for one bridge, at `dir`: the launcher's folders there are the
// prefix's known folders and it finds Steam in the prefix's registry, so two bridges side by
// side need a prefix each. It is made from the run's booted prefix (CVH_UI_WINE_TEMPLATE) in
// a moment and with next to no disk: the system folder's subfolders (the bulk, which Wine
// only reads) are hard links, everything else is copied. Without one it is booted here.
function makeWinePrefix(dir) {
  const template = process.env.CVH_UI_WINE_TEMPLATE;
  if (!template) {
    fs.mkdirSync(dir, { recursive: true });
    execFileSync("wineboot", ["-i"], { env: wineEnv(dir), stdio: "ignore" });
  } else {
    const windows = path.join("drive_c", "windows");
    const copy = (rel) => {
      const from = path.join(template, rel);
      const to = path.join(dir, rel);
      if (rel === "drive_c" || rel === windows) {
        fs.mkdirSync(to, { recursive: true });
        for (const name of fs.readdirSync(from)) copy(path.join(rel, name));
      } else if (path.dirname(rel) === windows && fs.lstatSync(from).isDirectory()) {
        execFileSync("cp", ["-al", from, to]);
      } else {
        fs.cpSync(from, to, { recursive: true, verbatimSymlinks: true });
      }
    };
    fs.mkdirSync(dir, { recursive: true });
    for (const name of fs.readdirSync(template)) copy(name);
  }
  const users = path.join(dir, "drive_c", "users");
  // wineboot names the profile folder after the user; Public is every user's.
  const user = fs.readdirSync(users).find((u) => u !== "Public" && fs.statSync(path.join(users, u)).isDirectory());
  if (!user) throw new Error("no user profile in the Wine prefix " + dir);
  const driveC = path.join(dir, "drive_c");
  return {
    dir,
    env: wineEnv(dir),
    profile: path.join(users, user),
    localAppData: path.join(users, user, "AppData", "Local"),
    // The Windows name of a Linux path: C:\... under the prefix's drive_c, Z:\... (Wine's
    // drive of the whole Linux tree) elsewhere.
    windowsPath(p) {
      const rel = path.relative(driveC, path.resolve(p));
      const text = rel === "" || (!rel.startsWith("..") && !path.isAbsolute(rel)) ? "C:\\" + rel : "Z:" + path.resolve(p);
      return text.replaceAll("/", "\\");
    },
    // Runs `wine reg ARGS...` in the prefix.
    reg(args) {
      execFileSync("wine", ["reg", ...args], { env: wineEnv(dir), stdio: "ignore" });
    },
    // Ends every program of the prefix (the bridge's games with it) and waits for that.
    end() {
      spawnSync("wineserver", ["-k"], { env: wineEnv(dir), stdio: "ignore" });
      spawnSync("wineserver", ["-w"], { env: wineEnv(dir), stdio: "ignore" });
    },
  };
}

// Starts the bridge with its own HOME and data folder under `root`; with `bin`, that
// folder is its only program path (where the stand-in steam lies). On Windows the bridge
// runs under Wine in a prefix of its own, `wine` or one made under `root`, whose profile is its home
// and whose local application data its data folder. `sys(p)` is the name the bridge gives
// the file the test knows as `p` (on Linux the same), for answers that name files.
export async function startBridge(root, args = [], { bin, wine: given } = {}) {
  const wine = given ?? (SYSTEM === "windows" && process.env.CVH_TEST_BRIDGE ? makeWinePrefix(path.join(root, "wine")) : null);
  const home = wine ? wine.profile : path.join(root, "home");
  const data = wine ? wine.localAppData : path.join(root, "data");
  const sys = wine ? (p) => wine.windowsPath(p) : (p) => p;
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(data, { recursive: true });
  const exe = process.env.CVH_TEST_BRIDGE;
  if (!exe) return { ...(await startStaticStandIn()), home, data, sys };
  // Files the options name (the test CA) by the bridge's names for them.
  const bridgeArgs = ["--port", "0", ...args.map((a, i) => (args[i - 1] === "--ca" ? sys(a) : a))];
  const child = wine
    ? spawn("wine", [exe, ...bridgeArgs], { env: wine.env, stdio: ["pipe", "pipe", "inherit"] })
    : spawn(exe, bridgeArgs, {
        env: { ...process.env, HOME: home, XDG_DATA_HOME: data, XDG_CACHE_HOME: path.join(root, "cache"), ...(bin ? { PATH: bin } : {}) },
        stdio: ["pipe", "pipe", "inherit"],
      });
  // The bound is cleared however the start ends: a bridge that ended at once would
  // otherwise leave it pending, and the test file's process with it, for the whole bound.
  let timer;
  const origin = await new Promise((resolve, reject) => {
    let out = "";
    timer = setTimeout(() => reject(new Error("bridge did not start: " + out)), WAIT_MS);
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`bridge ended with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on (127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve("http://" + m[1]);
    });
  })
    .catch((e) => {
      child.kill("SIGKILL");  // one that never said where it listens
      wine?.end();
      throw e;
    })
    .finally(() => clearTimeout(timer));
  child.stdout.resume();
  return {
    origin,
    real: true,
    home,
    data,
    sys,
    wine,
    // The deployment and timing flags, for a window of the launcher beside the bridge.
    windowArgs: bridgeArgs.slice(2),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        // Wine can take a while to end a program on a busy machine.
        const kill = setTimeout(() => child.kill("SIGKILL"), wine ? 20000 : 3000);
        child.once("exit", () => {
          clearTimeout(kill);
          resolve();
        });
        child.stdin.end();
      }).then(() => wine?.end()),
  };
}

// ------------------------------------------------------------------ page

const PRELOAD = () => {
  const handlers = Object.create(null);
  let source = null;
  const deliver = (event, payload) => {
    for (const h of handlers[event] || []) h({ payload });
  };
  window.__cvhEmit = deliver;
  window.invoke = async (cmd, args) => {
    let reply = await window.__cvhRoute(cmd, args === undefined ? null : args);
    if (!reply.canned) {
      const res = await fetch("/__ipc/invoke", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ cmd, args: args === undefined ? {} : args }),
      });
      reply = await res.json();
      await window.__cvhReplied(cmd, reply);
    }
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  // Whether an event emitted now reaches the page: the stream has opened (the bridge sends
  // its head only once it holds the page as a client), or no handler asked for one yet.
  window.__cvhEventsOpen = () => !source || source.readyState === EventSource.OPEN;
  window.listen = (event, handler) => {
    (handlers[event] = handlers[event] || []).push(handler);
    if (!source) {
      source = new EventSource("/__ipc/events");
      source.onmessage = (m) => {
        const frame = JSON.parse(m.data);
        deliver(frame.event, frame.payload);
      };
    }
    return Promise.resolve(() => {});
  };
};

// The page's calls that are still unanswered, counted inside the page whichever carries
// them: `invoke` is wrapped wherever it comes from (this file's preload or the launcher's
// own bridge script, before or after this). `window.__cvhStartedUp` turns true once every
// call of the page's start-up, and every call made before those were all answered, has been
// answered; a check of it in a later task also sees what the page did with the answers,
// which it does in the same task as the answer arrives. `window.__cvhPending` is the
// number of calls unanswered now.
const TRACK = () => {
  let inner = window.invoke;
  let pending = 0;
  let loaded = false;
  window.__cvhStartedUp = false;
  window.__cvhPending = 0;
  const settle = () => {
    window.__cvhPending = --pending;
    if (pending === 0 && loaded) window.__cvhStartedUp = true;
  };
  const wrapped = (...args) => {
    window.__cvhPending = ++pending;
    let p;
    try {
      p = Promise.resolve(inner(...args));
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(settle, settle);
    return p;
  };
  Object.defineProperty(window, "invoke", {
    configurable: true,
    get: () => (inner ? wrapped : undefined),
    set: (f) => {
      inner = f;
    },
  });
  // The page's script starts its calls when the document is parsed, in a listener of the
  // document's; this one, the window's, hears the event after it.
  window.addEventListener("DOMContentLoaded", () => {
    loaded = true;
    if (pending === 0) window.__cvhStartedUp = true;
  });
};

// Every toast shown, in order, so a test can wait for a new one even when it repeats the
// title of the last.
const TOASTS = () => {
  window.__cvhToasts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const title = document.getElementById("toast-title");
    if (!title) return;
    new MutationObserver(() => {
      window.__cvhToasts.push({
        title: title.textContent,
        sub: document.getElementById("toast-sub").textContent,
        bad: document.getElementById("toast").classList.contains("bad"),
      });
    }).observe(title, { childList: true, characterData: true, subtree: true });
  });
};

// In the launcher's window a test's event enters where the launcher's do, as a web message.
const WINDOW_EMIT = () => {
  window.__cvhEmit = (event, payload) => window.__cvhForwardDeliver(JSON.stringify({ event, payload }));
};

const BROWSER_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];

// One browser per test file, started with the first page and ended by the file's
// teardown: starting Chromium is most of what a page costs on a busy machine, while a
// fresh context per page still gives every test its own storage, permissions and clock.
// Debian's headless shell (the same Blink, without the full browser's own hidden window
// and user interface) does the suite's pages for about a fifth of the full browser's CPU
// time in headless mode.
const BROWSER = "/usr/lib/chromium/chromium-headless-shell";
let browser = null;
function sharedBrowser() {
  browser ??= chromium.launch({ executablePath: BROWSER, headless: true, args: BROWSER_ARGS });
  return browser;
}
// One forwarding host per test file beside it; each window it is told of goes to the first
// page waiting for one.
let forwardHost = null;
const windowWaiters = [];
function sharedForwardHost() {
  forwardHost ??= sharedBrowser().then((b) =>
    startForwardHost(b, {
      onSession: async (session) => {
        const waiter = windowWaiters.shift();
        if (waiter) await waiter(session);
        else session.end("no page was waiting for a window");
      },
    })
  );
  return forwardHost;
}
async function closeSharedBrowser() {
  const host = forwardHost;
  forwardHost = null;
  if (host) await (await host).close();
  const running = browser;
  browser = null;
  if (running) await (await running).close();
}

// Opens the page. `canned` entries replace the defaults (null removes one, so
// that command goes to the bridge). With `clock`, the page clock is installed
// and paused at its start, so timers move only when the test says so.
export async function openPage(bridge, { canned = {}, clock = false, viewport, preload } = {}) {
  // Tests that clear the game folder would otherwise meet the first-run videos dialog.
  if (!fs.existsSync(filmsChoicesFile(bridge))) writeFilmsChoices(bridge);
  if (LAUNCHER_WINDOW && bridge.real) return openLauncherWindow(bridge, { canned, clock, viewport, preload });
  viewport ??= { width: 1000, height: 900 };
  const context = await (await sharedBrowser()).newContext({ viewport });
  const table = { ...defaultCanned(), ...canned };
  for (const k of Object.keys(table)) if (table[k] === null) delete table[k];
  const calls = [];
  const replies = [];
  await context.exposeBinding("__cvhRoute", async (_src, cmd, args) => {
    calls.push({ cmd, args });
    if (!(cmd in table)) return { canned: false };
    const reply = await cannedReply(table[cmd], args, calls);
    replies.push({ cmd, ...reply });
    return reply;
  });
  await context.exposeBinding("__cvhReplied", (_src, cmd, reply) => {
    replies.push({ cmd, ...reply });
  });
  await context.addInitScript(TRACK);
  await context.addInitScript(PRELOAD);
  await context.addInitScript(TOASTS);
  if (preload) await context.addInitScript(preload);
  const page = await context.newPage();
  const errors = [];
  await watchPage(page, errors, clock);
  await page.goto(bridge.origin + "/index.html");
  return pageHelpers({ page, context, calls, replies, errors, table, origin: bridge.origin, close: () => context.close() });
}

// Collects the page's script errors into `errors` and, with `clock`, stops the page's clock
// at a fixed time. The installed clock runs at the real rate until it is paused, and pausing
// can only move it forward: the pause lies an hour ahead, which no busy machine reaches
// between the two calls. Called before the first navigation, so no timer of the page fires
// on the way.
async function watchPage(page, errors, clock) {
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  if (clock) {
    await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await page.clock.pauseAt(new Date("2026-01-01T01:00:00Z"));
  }
}

// The answer of one entry of the canned table.
async function cannedReply(entry, args, calls) {
  try {
    const value = typeof entry === "function" ? await entry(args, calls) : structuredClone(entry);
    return value && value.__fail !== undefined ? { canned: true, ok: false, error: value.__fail } : { canned: true, ok: true, value: value === undefined ? null : value };
  } catch (e) {
    return { canned: true, ok: false, error: String(e && e.message ? e.message : e) };
  }
}

// The page in the launcher's own window (LAUNCHER_WINDOW) under Wine, in the bridge's prefix
// with the bridge's deployment and timings: the window's stand-in web-view runtime forwards
// its web view to a page of this file's Chromium. The canned table answers in the host,
// between the page and the window, so those calls never reach the launcher; every other
// call is the window's own.
async function openLauncherWindow(bridge, { canned, clock, viewport, preload }) {
  const table = { ...defaultCanned(), ...canned };
  for (const k of Object.keys(table)) if (table[k] === null) delete table[k];
  const calls = [];
  const replies = [];
  const errors = [];
  const asked = new Map();  // call id -> command, until the launcher answers it
  const host = await sharedForwardHost();
  const connected = new Promise((resolve) =>
    windowWaiters.push(async (session) => {
      await session.context.addInitScript(TRACK);
      await session.context.addInitScript(TOASTS);
      await session.context.addInitScript(WINDOW_EMIT);
      if (preload) await session.context.addInitScript(preload);
      const page = session.page;
      // Before the launcher's first navigation, as for the bridge's page.
      await watchPage(page, errors, clock);
      session.intercept = (text) => {
        let m;
        try {
          m = JSON.parse(text);
        } catch {
          return undefined;
        }
        if (!m || typeof m.cmd !== "string" || typeof m.id !== "number") return undefined;
        calls.push({ cmd: m.cmd, args: m.args });
        if (!(m.cmd in table)) {
          asked.set(m.id, m.cmd);
          return undefined;
        }
        return cannedReply(table[m.cmd], m.args, calls).then((reply) => {
          replies.push({ cmd: m.cmd, ...reply });
          return JSON.stringify(reply.ok ? { id: m.id, ok: true, value: reply.value } : { id: m.id, ok: false, value: reply.error });
        });
      };
      session.on("post", (text) => {
        let m;
        try {
          m = JSON.parse(text);
        } catch {
          return;
        }
        if (!m || typeof m.id !== "number" || !asked.has(m.id)) return;
        const cmd = asked.get(m.id);
        asked.delete(m.id);
        replies.push(m.ok ? { cmd, ok: true, value: m.value } : { cmd, ok: false, error: m.value });
      });
      resolve(session);
    })
  );
  // Both streams are kept: a window that ends before its web view connects is reported
  // with whatever it or Wine wrote to either. Wine's error messages are on for the window
  // (they only show in such a report): Wine ends a program with status 1 and nothing else
  // when, for one, a thread of it cannot reach the X server, and says why only there.
  let stderr = "";
  const child = spawn("wine", [LAUNCHER_WINDOW, ...bridge.windowArgs], {
    env: {
      ...bridge.wine.env,
      WINEDEBUG: process.env.CVH_UI_WINEDEBUG || "-all,err+all",
      CVH_WEBVIEW_FORWARD: host.address,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr.on("data", (chunk) => (stderr = (stderr + chunk).slice(-20000)));
  let stdout = "";
  child.stdout.on("data", (chunk) => (stdout = (stdout + chunk).slice(-20000)));
  const written = () => `stderr:\n${stderr}\nstdout:\n${stdout}`;
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal || code)));
  // The bound is cleared once the race is decided: a pending timer would keep the test
  // file's process, and the suite's slot it runs in, alive for the rest of the bound.
  let bound;
  const session = await Promise.race([
    connected,
    exited.then((how) => {
      throw new Error(`the launcher's window ended (${how}) before its web view connected; ${written()}`);
    }),
    new Promise((_, reject) => {
      bound = setTimeout(() => reject(new Error(`the launcher's web view did not connect; ${written()}`)), WAIT_MS);
    }),
  ])
    .catch((e) => {
      child.kill("SIGKILL");
      throw e;
    })
    .finally(() => clearTimeout(bound));
  await session.loaded((url) => url.startsWith("http://cvh.localhost/"));
  // The view is the window's client area; a test that asks for another size gets it on the
  // page itself.
  if (viewport) await session.page.setViewportSize(viewport);
  return pageHelpers({
    page: session.page,
    context: session.context,
    calls,
    replies,
    errors,
    table,
    origin: "http://cvh.localhost",
    session,
    // What the stand-in runtime and the window wrote to stderr so far.
    windowStderr: () => stderr,
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 20000);
        await exited;
        clearTimeout(killer);
      }
      session.end("the test closed the window");
      await session.context.close().catch(() => {});
    },
  });
}

// What a test does with an open page, whichever carries it.
function pageHelpers({ page, context, calls, replies, errors, table, close, ...more }) {
  let toastSeen = 0;
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame()) toastSeen = 0;
  });
  const h = {
    page,
    context,
    calls,
    replies,
    errors,
    table,
    set(cmd, entry) {
      table[cmd] = entry;
    },
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    close,
    ...more,
    text: (sel) => page.locator(sel).first().textContent(),
    async waitText(sel, expected, timeout = WAIT_MS) {
      await page.waitForFunction(
        ([s, t]) => {
          const e = document.querySelector(s);
          return e && e.textContent === t;
        },
        [sel, expected],
        { timeout }
      ).catch(async () => {
        throw new Error(`${sel}: wanted ${JSON.stringify(expected)}, got ${JSON.stringify(await page.locator(sel).first().textContent())}`);
      });
    },
    async waitFor(fn, arg, timeout = WAIT_MS) {
      return page.waitForFunction(fn, arg, { timeout });
    },
    // Waits until `cmd` has been called `n` times in all.
    async waitCalls(cmd, n, timeout = WAIT_MS) {
      const end = Date.now() + timeout;
      while (h.count(cmd) < n) {
        if (Date.now() > end) throw new Error(`${cmd}: ${h.count(cmd)} calls, wanted ${n}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async toast() {
      return page.evaluate(() => ({
        shown: document.getElementById("toast").classList.contains("show"),
        bad: document.getElementById("toast").classList.contains("bad"),
        title: document.getElementById("toast-title").textContent,
        sub: document.getElementById("toast-sub").textContent,
      }));
    },
    // Waits for a toast with this title shown after the one the last call returned.
    async waitToast(title, timeout = WAIT_MS) {
      const handle = await page
        .waitForFunction(
          ([t, from]) => {
            const list = window.__cvhToasts;
            for (let i = from; i < list.length; i++) if (list[i].title === t) return { index: i, ...list[i] };
            return false;
          },
          [title, toastSeen],
          { timeout }
        )
        .catch(async () => {
          throw new Error(`no new toast "${title}"; toasts: ${JSON.stringify(await page.evaluate(() => window.__cvhToasts))}`);
        });
      const found = await handle.jsonValue();
      toastSeen = found.index + 1;
      return { shown: true, title: found.title, sub: found.sub, bad: found.bad };
    },
    async logLines() {
      return page.evaluate(() =>
        [...document.querySelectorAll("#log .log-line")].map((l) => ({ key: l.firstChild.textContent, text: l.lastChild.textContent, bad: l.firstChild.classList.contains("e") }))
      );
    },
    // Waits until every start-up call of the page is answered and its answer applied, so
    // that no test races them, and for the event stream to open, so that a session started
    // next is followed from its first step.
    async ready() {
      await page.waitForFunction(() => window.__cvhStartedUp === true && (!window.__cvhEventsOpen || window.__cvhEventsOpen()), null, { timeout: WAIT_MS });
    },
    // Waits until no more than `n` of the page's calls are unanswered and the page has
    // done what it does with the answers.
    async idle(n = 0) {
      await page.waitForFunction((most) => window.__cvhPending <= most, n, { timeout: WAIT_MS });
    },
    // Waits until the drawer is open and the report its opening asked for is painted.
    async drawerPainted() {
      await page.waitForFunction(() => !document.getElementById("drawer").hidden && !document.getElementById("drawer").classList.contains("waiting"), null, { timeout: WAIT_MS });
    },
    // Presses the drawer's Refresh (open or not) and waits until what it asked for is painted:
    // its "Refreshed" toast comes after the status and the server status.
    async refresh() {
      toastSeen = await page.evaluate(() => window.__cvhToasts.length);
      await page.evaluate(() => document.getElementById("btn-refresh").click());
      return h.waitToast("Refreshed");
    },
    // Reads `read()` until it gives `want` (the page paints a reply some time after the
    // reply was recorded), then asserts it, so a failure shows the last reading.
    async until(read, want, message, timeout = WAIT_MS) {
      const end = Date.now() + timeout;
      let got = await read();
      while (!isDeepStrictEqual(got, want) && Date.now() < end) {
        await sleep(20);
        got = await read();
      }
      assert.deepEqual(got, want, message);
    },
  };
  return h;
}

// The player's answers to the cinema-video questions, as a player who has answered them
// has them (the real get_films_choices reads this file); null leaves no file. A page
// opened without the file gets this default.
export function writeFilmsChoices(bridge, text = "copyrighted=keep\r\nbackground=on\r\n") {
  const file = filmsChoicesFile(bridge);
  fs.rmSync(file, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(file), { recursive: true });
  if (text !== null) fs.writeFileSync(file, text);
}
export const filmsChoicesFile = (bridge) => path.join(bridge.home, "Zomboid", "Lua", "CVHLauncher", "films.txt");

// A game install in the bridge's home as the install commands look for it: the jar and
// ProjectZomboid64.json with these vmArgs. Answers the folder.
export function makeGameInstall(bridge, rel = "games/ProjectZomboid", vmArgs = ["-Xms1g", "-Xmx3072m"]) {
  const dir = path.join(bridge.home, rel);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "projectzomboid.jar"), "PK\x03\x04 game jar");
  fs.writeFileSync(path.join(dir, "ProjectZomboid64.json"), JSON.stringify({ mainClass: "zombie/gameStates/MainScreenState", classpath: ["projectzomboid.jar"], vmArgs }, null, 2) + "\n");
  return dir;
}
// The memory limit ProjectZomboid64.json in `dir` holds now (MB), or null.
export function configuredMemoryMb(dir) {
  try {
    const config = JSON.parse(fs.readFileSync(path.join(dir, "ProjectZomboid64.json"), "utf8").replace(/^\uFEFF/, ""));
    const xmx = config.vmArgs.find((a) => typeof a === "string" && a.startsWith("-Xmx"));
    return xmx ? parseInt(xmx.slice(4), 10) : null;
  } catch {
    return null;
  }
}

// ------------------------------------------------------------------ the player's machine

// Waits for the sessions a page test plays for real (the bridge's --timing): short polls
// and pauses, and limits that end early with what they wait for (the game starting, its
// stamp, the server's answer), so they are long enough for a loaded machine.
const SESSION_TIMINGS = [
  "start_wait=60000", "start_poll=25", "stamp_wait=60000", "stamp_poll=25", "gone_missing_for=150",
  "gone_after_launch=150", "join_poll=25", "query_budget=20000", "fetch_retry_pause=10",
  "press_first_wait=60000", "films_first_wait=60000",
];
const STEAM_ID_BASE = 76561197960265728n;
export const GAME_LIFE_MS = 3000;
export const PLAYER_NAME = "Marlow";

// A player who is ready to play: Steam signed in with the game in its library, the stand-in
// Steam and game, a test query server whose patch build the manifest asks for, and a
// manifest built against this game's jar with no payload files. On Linux (from
// build/tests/support/steam/cvh-test-steam-home HOME) that is Steam for Linux in the home
// with the stand-in `steam` on the program path; on Windows (cvh-test-steam-home --wine) it
// is C:\Program Files (x86)\Steam with steam.exe and the game, and Steam's registry values,
// in the bridge's prefix (`wine`). The methods change the machine the way a player's can.
async function makePlayer(root, update, startQueryServer, wine) {
  const sys = wine ? (p) => wine.windowsPath(p) : (p) => p;
  let home, bin, made, data, stand;
  if (wine) {
    home = wine.profile;
    data = wine.localAppData;
    const build = process.env.CVH_WINDOWS_BUILD;
    made = JSON.parse(execFileSync(process.env.CVH_TEST_STEAM_HOME, ["--wine", wine.dir, "--windows-build", build], { encoding: "utf8" }));
    // The stand-in steam.exe reads the game to start from its own folder.
    bin = made.steam;
    stand = { steam: path.join(build, "bin", "cvh-test-steam.exe"), steamName: "steam.exe", gameName: "ProjectZomboid64.exe" };
  } else {
    home = path.join(root, "home");
    data = path.join(root, "data");
    bin = path.join(home, "bin");
    fs.mkdirSync(bin, { recursive: true });
    made = JSON.parse(execFileSync(process.env.CVH_TEST_STEAM_HOME, [home], { encoding: "utf8" }));
    stand = { steam: process.env.CVH_TEST_STEAM, steamName: "steam", gameName: "ProjectZomboid64" };
    fs.copyFileSync(process.env.CVH_TEST_GAME, path.join(made.install, stand.gameName));
    fs.chmodSync(path.join(made.install, stand.gameName), 0o755);
  }
  const install = made.install;
  const putSteam = () => {
    fs.copyFileSync(stand.steam, path.join(bin, stand.steamName));
    fs.chmodSync(path.join(bin, stand.steamName), 0o755);
  };
  if (!wine) putSteam();
  const gameJson = path.join(install, "ProjectZomboid64.json");
  const releaseFile = path.join(root, "release-the-game");
  const jar = fs.readFileSync(path.join(install, "projectzomboid.jar"));
  const queryPort = await startQueryServer([]);
  const baseManifest = {
    builtAgainstJarSha256: createHash("sha256").update(jar).digest("hex"),
    server: { host: "127.0.0.1", connectPort: 16261, queryPort, name: "Corvanth" },
    requiredServerBuild: 41,
  };
  update.setBase(baseManifest);
  // Signed in: Steam's account list, and the account in use (Steam for Linux's registry.vdf;
  // on Windows the registry's ActiveUser, which Steam sets to 0 when nobody is signed in).
  const steamFiles = [path.join(made.steam, "config", "loginusers.vdf"), ...(wine ? [] : [path.join(home, ".steam", "registry.vdf")])];
  const saved = new Map(steamFiles.map((f) => [f, fs.readFileSync(f)]));
  const account = (BigInt(made.steamId) - STEAM_ID_BASE).toString();
  let signedIn = true;
  const player = {
    home,
    bin,
    install,
    steamId: made.steamId,
    gameJson,
    originalGameJson: fs.readFileSync(gameJson),
    baseManifest,
    zomboid: path.join(home, "Zomboid"),
    stateFile: path.join(data, "CorvanthLauncher", "state.json"),
    // steam-game.txt: the game's scenario arguments, or a Steam that starts nothing. The
    // launcher looks for the game every few milliseconds, but a loaded machine can leave it
    // unscheduled for a while: a game that lives only a moment can come and go unseen
    // ("did not start"), so every stand-in game lives GAME_LIFE_MS at least.
    setGame(args = ["--scenario=live", `--life-ms=${GAME_LIFE_MS}`], { starts = true } = {}) {
      const lines = starts ? [sys(path.join(install, stand.gameName)), ...args, `--zomboid=${sys(path.join(home, "Zomboid"))}`] : [];
      fs.writeFileSync(path.join(bin, "steam-game.txt"), lines.map((l) => l + "\n").join(""));
    },
    // A game argument that keeps the stand-in game running until releaseGame: a test that
    // acts while the game runs must not race a fixed life on a loaded machine.
    untilReleased() {
      fs.rmSync(releaseFile, { force: true });
      return `--until=${sys(releaseFile)}`;
    },
    releaseGame() {
      fs.writeFileSync(releaseFile, "");
    },
    // The stand-in Steam program where the launcher looks for it, or no Steam program at all.
    setSteam(on) {
      if (!on) return fs.rmSync(path.join(bin, stand.steamName), { force: true });
      putSteam();
    },
    // The game's Steam launch options (null: none).
    setLaunchOptions(options) {
      const file = path.join(made.steam, "userdata", account, "config", "localconfig.vdf");
      fs.mkdirSync(path.dirname(file), { recursive: true });
      const line = options === null ? "" : `\t\t\t\t\t\t"LaunchOptions"\t\t"${options}"\n`;
      fs.writeFileSync(file, '"UserLocalConfigStore"\n{\n\t"Software"\n\t{\n\t\t"Valve"\n\t\t{\n\t\t\t"Steam"\n\t\t\t{\n' +
        '\t\t\t\t"apps"\n\t\t\t\t{\n\t\t\t\t\t"108600"\n\t\t\t\t\t{\n\t\t\t\t\t\t"LastPlayed"\t\t"1700000000"\n' + line +
        "\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");
    },
    // Steam signed out (no account it knows of), or back in.
    setSignedIn(on) {
      for (const [f, bytes] of saved) {
        if (on) fs.writeFileSync(f, bytes);
        else fs.rmSync(f, { force: true });
      }
      // Each start of a Wine program costs a moment: the registry changes only when this does.
      if (wine && on !== signedIn) wine.reg(["add", "HKCU\\Software\\Valve\\Steam\\ActiveProcess", "/v", "ActiveUser", "/t", "REG_DWORD", "/d", on ? account : "0", "/f"]);
      signedIn = on;
    },
    // The game's folder moved away, or back.
    setInstalled(on) {
      const away = install + ".away";
      if (on && fs.existsSync(away)) fs.renameSync(away, install);
      if (!on && fs.existsSync(install)) fs.renameSync(install, away);
    },
    readState() {
      return fs.existsSync(player.stateFile) ? JSON.parse(fs.readFileSync(player.stateFile, "utf8")) : null;
    },
    // Changes state.json as another launcher run would have left it: replaced whole, as the
    // launcher replaces it, since a report that read it half written would take it for
    // damaged and start again from an empty state.
    editState(change) {
      const st = player.readState() || {};
      change(st);
      fs.mkdirSync(path.dirname(player.stateFile), { recursive: true });
      const part = `${player.stateFile}.${process.pid}.part`;
      fs.writeFileSync(part, JSON.stringify(st, null, 2));
      fs.renameSync(part, player.stateFile);
    },
    // Waits until no stand-in game runs (each lives briefly).
    async waitNoGame(timeout = WAIT_MS) {
      const end = Date.now() + timeout;
      while (gameRunning(wine)) {
        if (Date.now() > end) throw new Error("the stand-in game is still running");
        await sleep(20);
      }
    },
  };
  player.setGame();
  return player;
}

// Whether the stand-in game runs, found by its process name as the launcher looks for it:
// on Linux machine-wide; under Wine, the programs of the prefix `wine` (its launcher sees
// only those), whose command line starts with the game's Windows path.
export function gameRunning(wine = null) {
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (!wine) {
        if (path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) === "ProjectZomboid64") return true;
        continue;
      }
      const program = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
      if (program.split(/[\\/]/).at(-1).toLowerCase() !== "projectzomboid64.exe") continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes("WINEPREFIX=" + wine.dir)) return true;
    } catch {
      // gone, or not ours to read
    }
  }
  return false;
}

// Sends one command to the bridge without a page.
export async function invokeBridge(bridge, cmd, args = {}) {
  const res = await fetch(bridge.origin + "/__ipc/invoke", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ cmd, args }) });
  return res.json();
}

// The launcher finds the game by its process name, machine-wide, and the test runner runs
// files side by side: a file that starts the stand-in game takes the suite's lock whole
// (`alone`), every other file shares it, so no file sees another's game (an install, the
// performance mode and the status report all answer differently while one runs). The lock
// is flock(1)'s, held by a child that lets go when its stdin closes, as it does when this
// process ends however it ends. Answers the release. Under Wine each file's launcher has a
// prefix of its own and sees only that prefix's programs, so no file needs it whole there.
async function takeSuiteLock(alone) {
  const file = process.env.CVH_UI_LOCK || path.join(os.tmpdir(), "cvh-ui-suite.lock");
  const child = spawn("flock", [alone ? "-x" : "-s", file, "sh", "-c", "echo held; exec cat >/dev/null"], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`flock ${file} ended with ${code}`)));
    child.stdout.once("data", resolve);
  });
  return () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once("exit", resolve);
      child.stdin.end();
    });
}

// One bridge, one loopback update server (a signed manifest without a news feed, a release
// feed with nothing newer), a ready player's machine (`player`, see makePlayer) and one temp
// folder per test file. The bridge keeps the built-in updater key, whose secret no test
// holds, so no page test can install over the bridge. A file whose tests start the game
// says `startsGame`.
export async function fileSetup({ startsGame = false } = {}) {
  const release = await takeSuiteLock(startsGame && SYSTEM !== "windows");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "cvh-ui-"));
  const children = [];
  let update = null;
  let player = null;
  let bridge = null;
  let wine = null;
  try {
    update = await startUpdateServer(root, { host: SYSTEM === "windows" ? "localhost" : "127.0.0.1" });
    const real = process.env.CVH_TEST_BRIDGE && process.env.CVH_TEST_STEAM_HOME && process.env.CVH_A2S_SERVER;
    // The player's machine on Windows lies in the bridge's prefix, made first.
    wine = SYSTEM === "windows" && real ? makeWinePrefix(path.join(root, "wine")) : null;
    if (real) player = await makePlayer(root, update, (args) => spawnQueryServer(children, args), wine);
    const timings = real ? SESSION_TIMINGS.flatMap((t) => ["--timing", t]) : [];
    bridge = await startBridge(root, [...update.bridgeArgs, ...timings], { bin: player && !wine ? player.bin : undefined, wine });
    if (player) {
      const named = await invokeBridge(bridge, "set_account_username", { name: PLAYER_NAME });
      if (!named.ok) throw new Error("set_account_username: " + named.error);
    }
  } catch (e) {
    // A file whose set-up failed fails, and ends: the lock's holder, the servers and the
    // bridge would otherwise keep its process, and the suite, waiting for good.
    if (bridge) await bridge.stop();
    else wine?.end();
    for (const c of children) c.kill("SIGKILL");
    await update?.close();
    fs.rmSync(root, { recursive: true, force: true });
    await release();
    throw e;
  }
  return {
    root,
    bridge,
    update,
    player,
    async teardown() {
      if (player) {
        player.releaseGame();
        await player.waitNoGame().catch(() => {});
      }
      await bridge.stop();
      for (const c of children) c.stdin.end();
      await update.close();
      await closeSharedBrowser();
      fs.rmSync(root, { recursive: true, force: true });
      await release();
    },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ------------------------------------------------------------------ game server

// Starts a test query server (its arguments: see its source) kept in `children`; answers its port.
async function spawnQueryServer(children, args = []) {
  const child = spawn(process.env.CVH_A2S_SERVER, args, { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = "";
    child.once("exit", (code) => reject(new Error(`query server ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
}

// A bridge whose update server (plain HTTP on loopback) serves a manifest signed with a
// key made here, naming `manifestServer` as the game server, plus test query servers
// (build/tests/support/a2s/cvh-test-a2s-server, CVH_A2S_SERVER) to point it at with
// `setServerOverride`. Without the bridge or the query server, `real` is false.
export async function serverSetup() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "cvh-ui-"));
  const children = [];
  const startQueryServer = (args = []) => spawnQueryServer(children, args);
  if (!process.env.CVH_TEST_BRIDGE || !process.env.CVH_A2S_SERVER) {
    const bridge = await startBridge(root);
    return { real: false, bridge, async teardown() { await bridge.stop(); fs.rmSync(root, { recursive: true, force: true }); } };
  }
  const silentPort = await startQueryServer(["--silent"]);
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const keyHex = publicKey.export({ type: "spki", format: "der" }).subarray(-32).toString("hex");
  const manifest = JSON.stringify({
    schema: 1, build: 5, builtAgainstJarSha256: "a".repeat(64), classReleaseTarget: 17,
    server: { host: "127.0.0.1", connectPort: 16261, queryPort: silentPort, name: "Corvanth" },
    requiredServerBuild: 1, files: [],
  });
  const signature = crypto.sign(null, Buffer.from(manifest), privateKey);
  const web = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/release/manifest.json") return res.end(manifest);
    if (url.pathname === "/release/manifest.json.sig") return res.end(signature);
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => web.listen(0, "127.0.0.1", resolve));
  // A bridge that cannot start must not leave the query servers holding this file open.
  const bridge = await startBridge(root, ["--update-server", `http://127.0.0.1:${web.address().port}`, "--manifest-key", keyHex]).catch((e) => {
    for (const c of children) c.stdin.end();
    web.close();
    throw e;
  });
  const invokeBridge = async (cmd, args = {}) => {
    const res = await fetch(bridge.origin + "/__ipc/invoke", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ cmd, args }) });
    const reply = await res.json();
    if (!reply.ok) throw new Error(String(reply.error));
    return reply.value;
  };
  return {
    real: true,
    bridge,
    startQueryServer,
    silentPort,
    setServerOverride: (queryPort) => invokeBridge("set_server_override", { host: "127.0.0.1", connectPort: 16261, queryPort }),
    async teardown() {
      await bridge.stop();
      for (const c of children) c.stdin.end();
      web.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
