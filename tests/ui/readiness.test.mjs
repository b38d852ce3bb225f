import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fileSetup, openPage, readyStatus } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const REPAIR = "A previous session ended unexpectedly. Your game files have been restored.";
const ALL_OK = ["Game found:ok", "Steam ready:ok", "Username set:ok", "Launch options ok:ok", "Version matched:ok", "Patch ready:ok"];

// status change -> Play button, its sub-text, the six checks and the notice
const CASES = [
  { name: "ready with the payload", st: {}, play: true, sub: "Launches through Steam", checks: ALL_OK, notice: null },
  {
    name: "ready, payload still to fetch",
    st: { payloadInstalled: false, patchState: "pending" },
    play: true,
    sub: "Downloads the patch first",
    checks: { 5: "Patch downloads on Play:info" },
    notice: null,
  },
  {
    name: "no game: bad notice",
    st: { installDir: null, problems: ["Project Zomboid was not found."] },
    play: false,
    sub: "Project Zomboid was not found",
    checks: { 0: "Game not found:bad" },
    notice: { text: "Project Zomboid was not found.", bad: true },
  },
  { name: "no Steam", st: { steamId: null }, play: false, sub: "Open and sign in to Steam", checks: { 1: "Steam not signed in:bad" }, notice: null },
  {
    name: "blocking launch option wins over a granted role",
    st: { blockingLaunchOption: "-debug", debugLaunchOption: "-debug", roleGrantsDebug: true, problems: ["Remove -debug."] },
    play: false,
    sub: "Remove -debug from Steam launch options",
    checks: { 3: "Debug mode on:bad" },
    notice: { text: "Remove -debug.", bad: true },
  },
  { name: "no username", st: { accountUsername: null, accountNames: [] }, play: false, sub: "Choose a username first", checks: { 2: "No username:warn" }, notice: null },
  {
    name: "stale game version",
    st: { jarMatches: false, problems: ["The game updated.", "second", "third"] },
    play: false,
    sub: "Waiting for a launcher update",
    checks: { 4: "Update required:bad" },
    notice: { text: "The game updated.  (+2 more in Details)", bad: true },
  },
  {
    name: "patch server unreachable",
    st: { jarMatches: null, patchState: "error", build: null },
    play: false,
    sub: "Cannot reach the patch server",
    checks: { 4: "Version unknown:warn", 5: "Patch unavailable:bad" },
    notice: null,
  },
  { name: "version matched but no build", st: { build: null }, play: false, sub: "Cannot reach the patch server", checks: {}, notice: null },
  {
    name: "repaired on start: the repair sentence leads, as a warning",
    st: { repairedOnStart: true, problems: ["one", "two"] },
    play: true,
    sub: "Launches through Steam",
    checks: {},
    notice: { text: REPAIR + "  (+2 more in Details)", bad: false },
  },
  { name: "launch debug, role unknown", st: { launchDebug: true }, play: true, sub: "Launches through Steam", checks: { 3: "Debug mode on (unverified):warn" }, notice: null },
  { name: "launch debug, role granted", st: { launchDebug: true, roleGrantsDebug: true }, play: true, sub: "Launches through Steam", checks: { 3: "Debug mode allowed:ok" }, notice: null },
  { name: "Steam -debug, role refused", st: { debugLaunchOption: "-debug", roleGrantsDebug: false }, play: true, sub: "Launches through Steam", checks: { 3: "Debug mode refused:bad" }, notice: null },
];

const expectChecks = (c) => {
  if (Array.isArray(c)) return c;
  const out = [...ALL_OK];
  for (const [i, v] of Object.entries(c)) out[i] = v;
  return out;
};

describe("readiness", () => {
  test("status shapes decide Play, its sub-text, the checks and the notice", async () => {
    let current = readyStatus();
    const h = await openPage(env.bridge, { canned: { get_status: () => current } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      for (const c of CASES) {
        current = readyStatus(c.st);
        const before = h.replies.filter((r) => r.cmd === "get_status").length;
        await h.page.click("#btn-refresh");
        await h.waitFor((n) => document.getElementById("toast-title").textContent === "Refreshed" && document.getElementById("toast").classList.contains("show"), null);
        while (h.replies.filter((r) => r.cmd === "get_status").length <= before) await new Promise((r) => setTimeout(r, 10));
        await h.page.waitForTimeout(30);
        const got = await h.page.evaluate(() => {
          const notice = document.getElementById("notice");
          return {
            play: !document.getElementById("play").disabled,
            sub: document.getElementById("play-sub").textContent,
            checks: [...document.querySelectorAll("#checks .check")].map((e) => e.textContent + ":" + e.className.replace("check ", "")),
            icons: [...document.querySelectorAll("#checks .check")].every((e) => e.querySelector("svg")),
            notice: notice.hidden ? null : { text: notice.querySelector(".notice-text").textContent, bad: notice.classList.contains("bad") },
          };
        });
        assert.deepEqual(
          { play: got.play, sub: got.sub, checks: got.checks, notice: got.notice },
          { play: c.play, sub: c.sub, checks: expectChecks(c.checks), notice: c.notice },
          c.name
        );
        assert.ok(got.icons, c.name + ": every chip has its icon");
      }
    } finally {
      await h.close();
    }
  });

  test("before the first report Play waits, and the chips follow the report", async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const h = await openPage(env.bridge, { canned: { get_status: () => gate.then(() => readyStatus({ steamId: null, build: 7 })) } });
    try {
      await h.waitCalls("get_status", 1);
      assert.equal(await h.page.isDisabled("#play"), true);
      assert.equal(await h.text("#play-label"), "Play");
      assert.equal(await h.text("#play-sub"), "Checking your install");
      release();
      await h.waitText("#chip-steam", "Steam offline");
      assert.equal(await h.page.locator("#chip-steam.off").count(), 1);
      assert.equal(await h.text("#chip-build"), "Build 7");
      assert.equal(await h.text("#chip-version"), "v0.8.0");
    } finally {
      await h.close();
    }
  });

  test("an older status reply arriving after a newer one does not repaint", async () => {
    const gates = [];
    let n = 0;
    const h = await openPage(env.bridge, {
      canned: {
        get_status: () => {
          n += 1;
          const me = n;
          if (me === 1) return readyStatus();
          return new Promise((resolve) => gates.push({ me, resolve }));
        },
      },
    });
    try {
      await h.ready();
      await h.page.click("#btn-details"); // call 2
      await h.page.click("#btn-refresh"); // call 3
      while (gates.length < 2) await new Promise((r) => setTimeout(r, 10));
      gates[1].resolve(readyStatus({ accountUsername: "Newer", accountNames: ["Newer"] }));
      await h.waitText("#identity-name", "Newer");
      gates[0].resolve(readyStatus({ accountUsername: "Older", accountNames: ["Older"] }));
      await h.page.waitForTimeout(200);
      assert.equal(await h.text("#identity-name"), "Newer");
    } finally {
      await h.close();
    }
  });
});
