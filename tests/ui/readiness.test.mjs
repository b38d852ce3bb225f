import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileSetup, openPage, PLAYER_NAME, readyStatus } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const REPAIR = "A previous session ended unexpectedly. Your game files have been restored.";
const ALL_OK = ["Game found:ok", "Steam ready:ok", "Username set:ok", "Launch options ok:ok", "Version matched:ok", "Patch ready:ok"];

// The player's machine as the case leaves it; `reset` puts the ready player back.
function reset() {
  const p = env.player;
  p.setInstalled(true);
  p.setSignedIn(true);
  p.setLaunchOptions(null);
  fs.writeFileSync(p.gameJson, p.originalGameJson);
  p.editState((st) => {
    st.account_username = PLAYER_NAME;
    st.allow_debug = false;
    st.launch_debug = false;
    st.role_grants_debug = null;
    delete st.active_patch;
  });
  env.update.setManifest({});
}

// A patch an interrupted session left: the configuration rewritten, its backup and the record.
function leavePatch() {
  const p = env.player;
  const backup = path.join(env.bridge.data, "CorvanthLauncher", "backup", "ProjectZomboid64.json");
  fs.mkdirSync(path.dirname(backup), { recursive: true });
  fs.writeFileSync(backup, p.originalGameJson);
  fs.writeFileSync(p.gameJson, '{"classpath": ["/left/over"], "vmArgs": ["-Dcvh.build=5"]}\n');
  p.editState((st) => {
    st.active_patch = {
      json_path: env.bridge.sys(p.gameJson),
      backup_path: env.bridge.sys(backup),
      original_sha256: createHash("sha256").update(p.originalGameJson).digest("hex"),
      installed_files: [],
      build: 5,
      patched_at_millis: 1765000000000,
    };
  });
}

// machine -> Play button, its sub-text, the six checks and the notice, all from the real get_status
const CASES = [
  { name: "ready with the payload", arrange() {}, play: true, sub: "Launches through Steam", checks: ALL_OK, notice: null },
  {
    name: "ready, payload still to fetch",
    arrange: () => env.update.setManifest({ files: [{ path: "cvh-shadow.jar", sha256: "d".repeat(64), size: 5 }] }),
    play: true,
    sub: "Downloads the patch first",
    checks: { 5: "Patch downloads on Play:info" },
    notice: null,
  },
  {
    name: "no game: bad notice",
    arrange: () => env.player.setInstalled(false),
    play: false,
    sub: "Project Zomboid was not found",
    checks: { 0: "Game not found:bad", 4: "Version unknown:warn" },
    notice: { text: "Project Zomboid was not found. Detection only covers Steam's own libraries, so open Details and point the launcher at your game folder.", bad: true },
  },
  {
    name: "no Steam",
    arrange: () => env.player.setSignedIn(false),
    play: false,
    sub: "Open and sign in to Steam",
    checks: { 1: "Steam not signed in:bad" },
    notice: { text: "Steam is not signed in. Open Steam before pressing Play.", bad: false },
  },
  {
    name: "blocking launch option",
    arrange: () => env.player.setLaunchOptions("-debug"),
    play: false,
    sub: "Remove -debug from Steam launch options",
    checks: { 3: "Debug mode on:bad" },
    notice: {
      text: "Your Steam launch options for Project Zomboid contain '-debug', which puts the game in debug mode. The server disconnects debug clients during the join handshake, so this cannot work. Clear it in Steam > Project Zomboid > Properties > Launch Options.",
      bad: true,
    },
  },
  {
    name: "no username",
    arrange: () => env.player.editState((st) => (st.account_username = null)),
    play: false,
    sub: "Choose a username first",
    checks: { 2: "No username:warn" },
    notice: { text: "Choose the username you want on the server.", bad: false },
  },
  {
    name: "stale game version",
    arrange: () => env.update.setManifest({ builtAgainstJarSha256: "c".repeat(64) }),
    play: false,
    sub: "Waiting for a launcher update",
    checks: { 4: "Update required:bad" },
    notice: { text: "Project Zomboid has updated since this patch was built. Waiting for a launcher update before it is safe to play.", bad: true },
  },
  {
    name: "patch server unreachable",
    arrange: () => env.update.unroute("/release/manifest.json"),
    play: false,
    sub: "Cannot reach the patch server",
    checks: { 4: "Version unknown:warn", 5: "Patch unavailable:bad" },
    notice: () => ({ text: `Could not fetch the patch manifest: ${env.update.url("/release/manifest.json")} returned 404`, bad: false }),
  },
  {
    name: "repaired on start: the repair sentence leads, as a warning",
    arrange: leavePatch,
    play: true,
    sub: "Launches through Steam",
    checks: {},
    notice: { text: REPAIR, bad: false },
    after: () => assert.deepEqual(fs.readFileSync(env.player.gameJson), env.player.originalGameJson, "the configuration is back"),
  },
  {
    name: "launch debug, role unknown",
    arrange: () => env.player.editState((st) => (st.launch_debug = true)),
    play: true,
    sub: "Launches through Steam",
    checks: { 3: "Debug mode on (unverified):warn" },
    notice: null,
  },
  {
    name: "launch debug, role granted",
    arrange: () => env.player.editState((st) => Object.assign(st, { launch_debug: true, role_grants_debug: true })),
    play: true,
    sub: "Launches through Steam",
    checks: { 3: "Debug mode allowed:ok" },
    notice: null,
  },
  {
    name: "Steam -debug with a role that grants it",
    arrange: () => {
      env.player.setLaunchOptions("-debug");
      env.player.editState((st) => (st.role_grants_debug = true));
    },
    play: true,
    sub: "Launches through Steam",
    checks: { 3: "Debug mode allowed:ok" },
    notice: null,
  },
  {
    name: "Steam -debug allowed by hand, role refused",
    arrange: () => {
      env.player.setLaunchOptions("-debug");
      env.player.editState((st) => Object.assign(st, { allow_debug: true, role_grants_debug: false }));
    },
    play: true,
    sub: "Launches through Steam",
    checks: { 3: "Debug mode refused:bad" },
    notice: null,
  },
];

// Status shapes the real report never gives, for the page's own rules.
const SHAPES = [
  {
    name: "blocking launch option wins over a granted role",
    st: { blockingLaunchOption: "-debug", debugLaunchOption: "-debug", roleGrantsDebug: true, problems: ["Remove -debug."] },
    play: false,
    sub: "Remove -debug from Steam launch options",
    checks: { 3: "Debug mode on:bad" },
    notice: { text: "Remove -debug.", bad: true },
  },
  { name: "version matched but no build", st: { build: null }, play: false, sub: "Cannot reach the patch server", checks: {}, notice: null },
  {
    name: "several problems: the first shows, the rest are counted",
    st: { jarMatches: false, problems: ["The game updated.", "second", "third"] },
    play: false,
    sub: "Waiting for a launcher update",
    checks: { 4: "Update required:bad" },
    notice: { text: "The game updated.  (+2 more in Details)", bad: true },
  },
  {
    name: "repaired on start with problems",
    st: { repairedOnStart: true, problems: ["one", "two"] },
    play: true,
    sub: "Launches through Steam",
    checks: {},
    notice: { text: REPAIR + "  (+2 more in Details)", bad: false },
  },
];

const expectChecks = (c) => {
  if (Array.isArray(c)) return c;
  const out = [...ALL_OK];
  for (const [i, v] of Object.entries(c)) out[i] = v;
  return out;
};

// Refreshes from the drawer and reads what the page painted from the next status reply.
async function refreshAndRead(h) {
  await h.refresh();
  return h.page.evaluate(() => {
    const notice = document.getElementById("notice");
    return {
      play: !document.getElementById("play").disabled,
      sub: document.getElementById("play-sub").textContent,
      checks: [...document.querySelectorAll("#checks .check")].map((e) => e.textContent + ":" + e.className.replace("check ", "")),
      icons: [...document.querySelectorAll("#checks .check")].every((e) => e.querySelector("svg")),
      notice: notice.hidden ? null : { text: notice.querySelector(".notice-text").textContent, bad: notice.classList.contains("bad") },
    };
  });
}

describe("readiness", () => {
  test("the player's machine decides Play, its sub-text, the checks and the notice (real status report)", async (t) => {
    if (!env.player) return t.skip("needs the test bridge and the stand-ins");
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      await h.page.click("#btn-details");
      // The opening's own report reads and saves state.json: the cases change the machine
      // only once it is painted, so no report is running while they do.
      await h.drawerPainted();
      for (const c of CASES) {
        reset();
        c.arrange();
        const got = await refreshAndRead(h);
        const notice = typeof c.notice === "function" ? c.notice() : c.notice;
        assert.deepEqual(
          { play: got.play, sub: got.sub, checks: got.checks, notice: got.notice },
          { play: c.play, sub: c.sub, checks: expectChecks(c.checks), notice },
          c.name
        );
        assert.ok(got.icons, c.name + ": every chip has its icon");
        if (c.after) c.after();
      }
    } finally {
      reset();
      await h.close();
    }
  });

  test("status shapes the real report never gives follow the page's own rules", async () => {
    let current = readyStatus();
    const h = await openPage(env.bridge, { canned: { get_status: () => current } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      for (const c of SHAPES) {
        current = readyStatus(c.st);
        const got = await refreshAndRead(h);
        assert.deepEqual(
          { play: got.play, sub: got.sub, checks: got.checks, notice: got.notice },
          { play: c.play, sub: c.sub, checks: expectChecks(c.checks), notice: c.notice },
          c.name
        );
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
