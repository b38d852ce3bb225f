import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { createHash } from "node:crypto";
import { ARTIFACTS, fileSetup, GAME_LIFE_MS, invokeBridge, LAUNCHER_WINDOW, openPage, PLAYER_NAME, readyStatus, SYSTEM } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup({ startsGame: true });
});
after(async () => {
  await env.teardown();
});
// Each real session starts with no stand-in game left from the one before.
beforeEach(async () => {
  if (env.player) await env.player.waitNoGame();
});

// A play call the test settles by hand.
function deferredPlay() {
  const d = {};
  d.entry = () =>
    new Promise((resolve, reject) => {
      d.resolve = resolve;
      d.reject = (text) => resolve({ __fail: text });
    });
  return d;
}

const view = (page) =>
  page.evaluate(() => ({
    width: document.getElementById("bar-fill").style.width,
    step: document.getElementById("work-step").textContent,
    detail: document.getElementById("work-detail").hidden ? null : document.getElementById("work-detail").textContent,
    time: document.getElementById("work-time").textContent,
    progress: !document.getElementById("progress").hidden,
    checks: !document.getElementById("checks").hidden,
    label: document.getElementById("play-label").textContent,
    sub: document.getElementById("play-sub").textContent,
    disabled: document.getElementById("play").disabled,
  }));

// What a real session left: the launch configuration as it was, no patch recorded and no
// join intent.
function expectClean() {
  const p = env.player;
  assert.deepEqual(fs.readFileSync(p.gameJson), p.originalGameJson, "ProjectZomboid64.json is back byte for byte");
  assert.equal(p.readState().active_patch ?? null, null, "no patch recorded");
  assert.equal(fs.existsSync(path.join(p.zomboid, "Lua", "CVHLauncher", "join.txt")), false, "join.txt is gone");
}

// Where the stand-in game says the payload was loaded from: the first class-path entry, the
// payload folder as the launch configuration names it (on Windows with '/' between names).
function patchOrigin() {
  const dir = env.bridge.sys(path.join(env.bridge.data, "CorvanthLauncher", "patch", "5"));
  return { linux: dir, windows: dir.replaceAll("\\", "/") }[SYSTEM];
}

// The log lines the page writes for a session's answer.
function resultLines(res) {
  const lines = (res.notes || []).map((n) => ["note", n, false]);
  if (res.boundUsername) lines.push(["account", "the server knows this Steam account as " + res.boundUsername, false]);
  if (res.patchVerified) lines.push(["verified", "shadow classes loaded from " + res.stamp.origin, false]);
  if (res.joinError) lines.push(["join", res.joinError, true]);
  if (res.restored) lines.push(["restore", "ProjectZomboid64.json restored", false]);
  return lines;
}


const SESSION_STEPS = ["repair", "preflight", "manifest", "verify", "server", "mods", "download", "films", "patch", "account", "launch", "running", "playing", "restore"];
const fold = (keys) => keys.filter((k, i) => i === 0 || keys[i - 1] !== k);

// Whether the Activity log's last line can be read: inside the log box's view, the
// drawer body's view and the window.
const lastLogLineInView = (page) =>
  page.evaluate(() => {
    const line = [...document.querySelectorAll("#log .log-line")].at(-1);
    if (!line) return false;
    const r = line.getBoundingClientRect();
    const within = (el) => {
      const b = el.getBoundingClientRect();
      return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
    };
    return within(document.getElementById("log")) && within(document.querySelector(".drawer-body")) && r.bottom <= window.innerHeight;
  });

const emit = (page, step, detail) => page.evaluate(([s, d]) => window.__cvhEmit("play-progress", { step: s, detail: d }), [step, detail]);

describe("play", () => {
  test("a real session: the page follows the launcher's steps, stays locked while playing, then logs the result", async (t) => {
    if (!env.player) return t.skip("needs the test bridge and the stand-ins");
    // The game runs until the checks made while it runs are done.
    env.player.setGame(["--scenario=live", env.player.untilReleased()]);
    // The player's own Steam accounts, as the launcher reads them.
    const h = await openPage(env.bridge, { canned: { steam_accounts: null } });
    try {
      await h.ready();
      const before = (await h.logLines()).length;
      await h.page.click("#play");
      let v = await view(h.page);
      assert.deepEqual({ progress: v.progress, checks: v.checks, label: v.label, sub: v.sub, disabled: v.disabled }, { progress: true, checks: false, label: "Running", sub: "Restoring when you quit", disabled: true });

      await h.waitText("#work-step", "Playing");
      v = await view(h.page);
      assert.ok(Math.abs(parseFloat(v.width) - (13 / 14) * 100) < 1e-3, v.width);
      // A status report while the game runs repaints nothing of the working button and
      // leaves the session's patch where it is.
      await h.page.click("#btn-details");
      await h.drawerPainted();
      assert.equal((await view(h.page)).label, "Running");
      assert.equal(await h.page.isDisabled("#select-memory"), true, "memory is locked while playing");
      await h.until(() => h.page.evaluate(() => [...document.getElementById("steam-account").options].map((o) => o.value)), [env.player.steamId], "the signed-in account is listed");
      assert.match(fs.readFileSync(env.player.gameJson, "utf8"), /-Dcvh\.build=5/);

      env.player.releaseGame();
      await h.waitFor(() => !document.getElementById("play").disabled);
      const reply = h.replies.filter((r) => r.cmd === "play").at(-1);
      assert.equal(reply.ok, true, reply.error);
      const res = reply.value;
      assert.deepEqual([res.launched, res.patchVerified, res.restored, res.joinError, res.boundUsername], [true, true, true, null, null]);
      assert.equal(res.stamp.origin, patchOrigin());

      const lines = (await h.logLines()).slice(before).map((l) => [l.key.trim(), l.text, l.bad]);
      const tail = resultLines(res);
      assert.deepEqual(lines.slice(-tail.length), tail);
      assert.deepEqual(fold(lines.slice(0, -tail.length).map((l) => l[0])), SESSION_STEPS);
      assert.deepEqual(lines.find((l) => l[0] === "playing"), ["playing", "Patch active. Enjoy. Restoring on exit", false]);
      const toast = await h.waitToast("Session finished");
      assert.deepEqual([toast.sub, toast.bad], ["Patch was active. Game files restored.", false]);
      v = await view(h.page);
      assert.deepEqual({ progress: v.progress, checks: v.checks, label: v.label, sub: v.sub }, { progress: false, checks: true, label: "Play", sub: "Launches through Steam" });
      expectClean();
      if (LAUNCHER_WINDOW) {
        // The launcher's own window after a whole session, kept beside the build.
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await h.page.screenshot({ path: path.join(ARTIFACTS, "launcher-window-after-play.png") });
      }
    } finally {
      env.player.releaseGame();
      await h.close();
    }
  });

  // game -> the session's answer, and the page's toast and the text under the name
  const REAL_RESULTS = [
    {
      name: "a join refused with the character this Steam account already has",
      game: ["--scenario=live", `--life-ms=${GAME_LIFE_MS}`, `--join=CVHWrongCharacter|${PLAYER_NAME}`],
      result: { patchVerified: true, boundUsername: PLAYER_NAME },
      joinError: `This Steam account already plays on the server as "${PLAYER_NAME}". The launcher has switched to it. Press Play to continue, ask an admin if you want it renamed, or ask about a second character slot.`,
      toast: "Could not join",
      bad: true,
    },
    {
      name: "a game that closes before the patch loads",
      game: ["--scenario=nostamp", `--life-ms=${GAME_LIFE_MS}`],
      result: { patchVerified: false, boundUsername: null, stamp: null },
      joinError: null,
      toast: "Session finished",
      sub: "The patch could not be verified. See Details.",
      bad: true,
      // The refusal before confirmed the account for this Steam account.
      help: "Locked to this Steam account. An admin can change it.",
    },
  ];

  test("real session results give their log lines and toasts; a join refusal stays under the name", async (t) => {
    if (!env.player) return t.skip("needs the test bridge and the stand-ins");
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      for (const c of REAL_RESULTS) {
        await env.player.waitNoGame();
        env.player.setGame(c.game);
        const before = (await h.logLines()).length;
        const plays = h.replies.filter((r) => r.cmd === "play").length;
        await h.page.click("#play");
        while (h.replies.filter((r) => r.cmd === "play").length === plays) await new Promise((r) => setTimeout(r, 20));
        await h.waitFor(() => !document.getElementById("play").disabled);
        const reply = h.replies.filter((r) => r.cmd === "play").at(-1);
        assert.equal(reply.ok, true, `${c.name}: ${reply.error}`);
        for (const [k, want] of Object.entries(c.result)) assert.deepEqual(reply.value[k], want, `${c.name}: ${k}`);
        assert.equal(reply.value.joinError, c.joinError, c.name);
        const toast = await h.waitToast(c.toast);
        assert.deepEqual([toast.sub, toast.bad], [c.sub ?? c.joinError, c.bad], c.name);
        const lines = (await h.logLines()).slice(before).map((l) => [l.key.trim(), l.text, l.bad]);
        const tail = resultLines(reply.value);
        assert.deepEqual(lines.slice(-tail.length), tail, c.name);
        const help = await h.page.evaluate(() => ({ text: document.getElementById("identity-help").textContent, bad: document.getElementById("identity-help").classList.contains("bad") }));
        assert.deepEqual(help, c.joinError ? { text: c.joinError, bad: true } : { text: c.help, bad: false }, c.name);
        expectClean();
      }
    } finally {
      await h.close();
    }
  });

  test("after a real session the drawer shows the real status report and server", async (t) => {
    if (!env.player) return t.skip("needs the test bridge and the stand-ins");
    env.player.setGame(["--scenario=live", `--life-ms=${GAME_LIFE_MS}`]);
    const played = await invokeBridge(env.bridge, "play");
    assert.equal(played.ok, true, played.error);
    const h = await openPage(env.bridge, { canned: { server_status: null } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.waitFor(() => document.querySelectorAll("#d-server .def").length === 6);
      const rows = (id) =>
        h.page.evaluate((i) => [...document.querySelectorAll(`#${i} .def`)].map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent, d.querySelector("dd").className]), id);
      const p = env.player;
      assert.deepEqual(await rows("d-patch"), [
        ["Build", "5", ""],
        ["Payload", "Installed", "ok"],
        ["Game version", "Matches patch", "ok"],
        ["Last verified", "Build 5", "ok"],
        ["Loaded from", patchOrigin(), ""],
      ]);
      const jar = createHash("sha256").update(fs.readFileSync(path.join(p.install, "projectzomboid.jar"))).digest("hex");
      assert.deepEqual(await rows("d-install"), [
        ["Path", env.bridge.sys(p.install), ""],
        ["Jar", jar.slice(0, 20), ""],
        ["Steam ID", p.steamId, ""],
        ["Username", `${PLAYER_NAME} (this Steam account)`, ""],
        ["Steam options", "None", ""],
      ]);
      assert.deepEqual(await rows("d-server"), [
        ["Host", "127.0.0.1", ""],
        ["Connect port", "16261", ""],
        ["Query port", String(p.baseManifest.server.queryPort), ""],
        ["cvhws", "1765000000", ""],
        ["description", "Corvanth RP CVHPATCH-41", ""],
        ["version", "42.13.1", ""],
      ]);
      assert.deepEqual(await rows("d-characters"), [
        ["Playing as", PLAYER_NAME, ""],
        ["On this account", PLAYER_NAME, ""],
      ]);
      expectClean();
    } finally {
      await h.close();
    }
  });

  test("a real session the launcher refuses logs, toasts and opens the drawer", async (t) => {
    if (!env.player) return t.skip("needs the test bridge and the stand-ins");
    env.player.setSteam(false);
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      await h.page.click("#play");
      const text = "Steam is not installed, or steam.exe could not be located.";
      const toast = await h.waitToast("Cannot launch");
      assert.deepEqual({ sub: toast.sub, bad: toast.bad }, { sub: text, bad: true });
      await h.waitFor(() => document.getElementById("drawer").classList.contains("in"));
      const last = (await h.logLines()).at(-1);
      assert.deepEqual(last, { key: "error     ", text, bad: true });
      await h.until(() => lastLogLineInView(h.page), true, "the failure line is in view");
      await h.waitFor(() => !document.getElementById("play").disabled);
      assert.equal(await h.page.isHidden("#progress"), true);
      expectClean();
    } finally {
      env.player.setSteam(true);
      await h.close();
    }
  });

  // The page's labels for every step and detail form, with made-up progress from a session
  // the test settles by hand, on the page's clock.
  test("working mode: progress steps, the elapsed time and the button", async () => {
    const play = deferredPlay();
    const h = await openPage(env.bridge, { clock: true, canned: { play: play.entry } });
    try {
      await h.ready();
      await h.page.click("#play");
      await h.waitCalls("play", 1);
      let v = await view(h.page);
      assert.deepEqual(
        { progress: v.progress, checks: v.checks, label: v.label, sub: v.sub, disabled: v.disabled, width: v.width, detail: v.detail, time: v.time },
        { progress: true, checks: false, label: "Running", sub: "Restoring when you quit", disabled: true, width: "0%", detail: null, time: "0:00" }
      );

      // [step, detail, bar width, label, detail line]
      const steps = [
        ["manifest", "Fetching the signed manifest", 3, "Verifying manifest", "Fetching the signed manifest"],
        ["download", "  Syncing patch  ", 7, "Syncing patch", null],
        ["playing", "", 13, "Playing", null],
        ["join-failed", "Username taken. You can close the game now.", 13, "Playing", "Username taken. You can close the game now."],
        ["films", "Syncing 2 of 3", 8, "Syncing cinema videos", "Syncing 2 of 3"],
      ];
      for (const [step, detail, position, label, line] of steps) {
        await emit(h.page, step, detail);
        v = await view(h.page);
        assert.ok(Math.abs(parseFloat(v.width) - (position / 14) * 100) < 1e-3, `${step}: ${v.width}`);
        assert.equal(v.step, label, step);
        assert.equal(v.detail, line, step);
      }
      const lines = await h.logLines();
      assert.deepEqual(lines.slice(-5).map((l) => l.key + l.text), [
        "manifest  Fetching the signed manifest",
        "download    Syncing patch  ",
        "playing   ",
        "join-failedUsername taken. You can close the game now.",
        "films     Syncing 2 of 3",
      ]);

      // A status repaint in the middle keeps the working button.
      await h.page.click("#btn-details");
      await h.drawerPainted();
      assert.equal((await view(h.page)).label, "Running");
      assert.equal(await h.page.isDisabled("#select-memory"), true, "memory is locked while playing");

      await h.page.clock.runFor((61 * 60 + 5) * 1000);
      assert.equal((await view(h.page)).time, "61:05");

      play.resolve({ launched: true, patchVerified: true, stamp: { build: 42, origin: "cvh-shadow.jar" }, restored: true, joinError: null, boundUsername: null, notes: [] });
      await h.waitFor(() => !document.getElementById("play").disabled);
      v = await view(h.page);
      assert.deepEqual({ progress: v.progress, checks: v.checks, label: v.label, sub: v.sub }, { progress: false, checks: true, label: "Play", sub: "Launches through Steam" });
      const time = v.time;
      assert.equal((await h.toast()).shown, true);
      await h.page.clock.runFor(3500);
      assert.equal((await h.toast()).shown, true, "the toast stays 3600 ms");
      await h.page.clock.runFor(200);
      assert.equal((await h.toast()).shown, false);
      await h.page.clock.runFor(5000);
      assert.equal((await view(h.page)).time, time, "the elapsed timer stopped");
    } finally {
      await h.close();
    }
  });

  // A long session log and a drawer taller than the window: the failure is still the line
  // the player sees first, also after the opening's reports have repainted the drawer.
  test("a failed session opens the drawer on the failure line", async () => {
    const play = deferredPlay();
    let status = readyStatus();
    const h = await openPage(env.bridge, { canned: { get_status: () => status, play: play.entry }, viewport: { width: 1000, height: 720 } });
    try {
      await h.ready();
      await h.page.click("#play");
      await h.waitCalls("play", 1);
      for (let i = 0; i < 30; i++) await emit(h.page, "download", `Syncing patch file ${i + 1} of 30`);
      // The report the opening asks for comes late and makes the sections above the log taller.
      status = readyStatus({ steamLaunchOptions: "-nosteam -windowed -novoip ".repeat(8), problems: ["a", "b"] });
      play.reject("Steam has not finished with your Workshop mods: Alpha.");
      await h.waitToast("Cannot launch");
      await h.waitFor(() => !document.getElementById("play").disabled);
      await h.drawerPainted();
      assert.deepEqual((await h.logLines()).at(-1), { key: "error     ", text: "Steam has not finished with your Workshop mods: Alpha.", bad: true });
      await h.until(() => lastLogLineInView(h.page), true, "the failure line is in view");
    } finally {
      await h.close();
    }
  });

  // A session answer the real launcher never gives (its restore always puts back what its
  // patch changed), for the page's own rule.
  test("a verified session that restored nothing gives its toast without the restore line", async () => {
    let play;
    const h = await openPage(env.bridge, { canned: { get_status: readyStatus(), play: () => new Promise((resolve) => (play = resolve)) } });
    try {
      await h.ready();
      const before = (await h.logLines()).length;
      await h.page.click("#play");
      await h.waitCalls("play", 1);
      play({ launched: true, patchVerified: true, stamp: { origin: "patch/42" }, restored: false, joinError: null, boundUsername: null, notes: [] });
      await h.waitFor(() => !document.getElementById("play").disabled);
      const lines = (await h.logLines()).slice(before).map((l) => [l.key.trim(), l.text, l.bad]);
      assert.deepEqual(lines, [["verified", "shadow classes loaded from patch/42", false]]);
      const t = await h.toast();
      assert.deepEqual({ title: t.title, sub: t.sub, bad: t.bad }, { title: "Session finished", sub: "Patch was active. Game files restored.", bad: false });
    } finally {
      await h.close();
    }
  });

  test("the elapsed time goes past the hour in minutes", async () => {
    // A session that never ends, so only the page's clock moves.
    const h = await openPage(env.bridge, { clock: true, canned: { get_status: readyStatus(), play: () => new Promise(() => {}) } });
    try {
      await h.ready();
      await h.page.click("#play");
      for (const [ms, text] of [[3599999, "59:59"], [1, "60:00"], [15 * 60 * 1000, "75:00"]]) {
        await h.page.clock.runFor(ms);
        assert.equal((await view(h.page)).time, text);
      }
    } finally {
      await h.close();
    }
  });

  test("while the page is hidden the elapsed time is left alone, and it is right the moment the page is shown", async () => {
    const h = await openPage(env.bridge, { clock: true, canned: { get_status: readyStatus(), play: () => new Promise(() => {}) } });
    // The page told it is hidden or shown, as a minimised window and its restore tell it;
    // answers the time as it reads right after the page has been told.
    const setHidden = (hidden) =>
      h.page.evaluate((on) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => on });
        document.dispatchEvent(new Event("visibilitychange"));
        return document.getElementById("work-time").textContent;
      }, hidden);
    try {
      await h.ready();
      await h.page.click("#play");
      await h.page.clock.runFor(5000);
      assert.equal((await view(h.page)).time, "0:05");
      assert.equal(await setHidden(true), "0:05");
      await h.page.clock.runFor(60000);
      assert.equal((await view(h.page)).time, "0:05", "nothing is written while hidden");
      assert.equal(await setHidden(false), "1:05", "shown, the time is brought up to date at once");
      await h.page.clock.runFor(1000);
      assert.equal((await view(h.page)).time, "1:06", "and it ticks on");
    } finally {
      await h.close();
    }
  });
});
