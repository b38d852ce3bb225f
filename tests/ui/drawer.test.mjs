import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fail, fileSetup, gate, invokeBridge, makeGameInstall, onlyThroughBridge, openPage, readyStatus, sleep, SYSTEM } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const rows = (page, id) =>
  page.evaluate((i) => [...document.querySelectorAll(`#${i} .def`)].map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent, d.querySelector("dd").className]), id);

const drawerState = (page) => page.evaluate(() => ({ hidden: document.getElementById("drawer").hidden, scrim: document.getElementById("drawer-backdrop").hidden, in: document.getElementById("drawer").classList.contains("in"), expanded: document.getElementById("btn-details").getAttribute("aria-expanded") }));

describe("drawer", () => {
  test("opens and closes by its button, Close, the scrim and Escape, refreshing on each opening", async () => {
    const h = await openPage(env.bridge, { clock: true });
    try {
      await h.ready();
      assert.deepEqual(await drawerState(h.page), { hidden: true, scrim: true, in: false, expanded: "false" });
      await h.page.keyboard.press("Escape");
      assert.deepEqual(await drawerState(h.page), { hidden: true, scrim: true, in: false, expanded: "false" });
      for (const closer of ["#btn-details", "#btn-close", "#drawer-backdrop", "Escape"]) {
        const status = h.count("get_status");
        const accounts = h.count("steam_accounts");
        await h.page.click("#btn-details");
        await h.page.clock.runFor(20);
        assert.deepEqual(await drawerState(h.page), { hidden: false, scrim: false, in: true, expanded: "true" });
        await h.waitCalls("get_status", status + 1);
        await h.waitCalls("steam_accounts", accounts + 1);
        if (closer === "Escape") await h.page.keyboard.press("Escape");
        else if (closer === "#drawer-backdrop") await h.page.mouse.click(20, 400);
        // The open drawer covers the Details button; press it the way a keyboard would.
        else if (closer === "#btn-details") await h.page.evaluate(() => document.getElementById("btn-details").click());
        else await h.page.click(closer);
        assert.deepEqual(await drawerState(h.page), { hidden: false, scrim: false, in: false, expanded: "false" }, closer);
        await h.page.clock.runFor(100);
        // Still closing: the Details button closes again instead of reopening.
        if (closer === "#btn-close") {
          await h.page.evaluate(() => document.getElementById("btn-details").click());
          assert.equal((await drawerState(h.page)).in, false);
        }
        await h.page.clock.runFor(260);
        assert.deepEqual(await drawerState(h.page), { hidden: true, scrim: true, in: false, expanded: "false" }, closer);
      }
    } finally {
      await h.close();
    }
  });

  // During a session the last report is from before Play; the drawer opened then shows no
  // value until the report it asked for has come.
  test("an opening shows no fact older than itself", async () => {
    let answer = readyStatus({ patchState: "pending", payloadInstalled: false });
    const h = await openPage(env.bridge, { canned: { get_status: () => answer, play: () => new Promise(() => {}) } });
    try {
      await h.ready();
      await h.page.click("#play");
      let release;
      answer = new Promise((resolve) => (release = resolve));
      await h.page.click("#btn-details");
      await h.waitCalls("get_status", 2);
      const shown = () =>
        h.page.evaluate(() => [...document.querySelectorAll("#drawer .defs dd")].filter((d) => getComputedStyle(d).visibility !== "hidden").map((d) => d.textContent));
      assert.deepEqual(await shown(), []);
      release(readyStatus({ lastStamp: { build: 42, origin: "/data/patch/42" } }));
      await h.drawerPainted();
      const values = await shown();
      assert.ok(values.includes("Installed") && values.includes("Build 42"), JSON.stringify(values));
      assert.ok(!values.includes("Downloads on first Play") && !values.includes("Never"), JSON.stringify(values));

      // A report that fails leaves the drawer with what it has, as the rest of the page.
      answer = fail("state.json is locked");
      await h.page.click("#btn-close");
      await h.waitFor(() => document.getElementById("drawer").hidden);
      await h.page.click("#btn-details");
      await h.drawerPainted();
      assert.ok((await shown()).includes("Build 42"));
    } finally {
      await h.close();
    }
  });

  test("Patch, Install, Server and Characters rows follow the report and the server's rules", async () => {
    let st = readyStatus({
      patchState: "error",
      patchDetail: "",
      jarMatches: null,
      steamLaunchOptions: "-nosteam",
      accountConfirmed: true,
      accountNames: ["Marlow", "Kit"],
      lastStamp: { build: 41, origin: "runtime/cvh-41.jar" },
    });
    let server = { online: true, name: "Corvanth", map: "m", players: 1, maxPlayers: 2, version: "", pingMs: 1, rules: { description: "RP", cvhws: "" } };
    const h = await openPage(env.bridge, { canned: { get_status: () => st, server_status: () => server } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.waitFor(() => document.querySelectorAll("#d-server .def").length === 5);
      assert.deepEqual(await rows(h.page, "d-patch"), [
        ["Build", "42", ""],
        ["Payload", "Unavailable", "bad"],
        ["Game version", "Unknown", "warn"],
        ["Last verified", "Build 41", "ok"],
        ["Loaded from", "runtime/cvh-41.jar", ""],
      ]);
      assert.deepEqual(await rows(h.page, "d-install"), [
        ["Path", "/games/ProjectZomboid", ""],
        ["Jar", "abababababababababab", ""],
        ["Steam ID", "76561198000000001", ""],
        ["Username", "Marlow (this Steam account)", ""],
        ["Steam options", "-nosteam", "warn"],
      ]);
      assert.deepEqual(await rows(h.page, "d-server"), [
        ["Host", "play.corvanth.example", ""],
        ["Connect port", "16261", ""],
        ["Query port", "16261", ""],
        ["description", "RP", ""],
        ["cvhws", "(empty)", ""],
      ]);
      assert.deepEqual(await rows(h.page, "d-characters"), [
        ["Playing as", "Marlow", ""],
        ["On this account", "Marlow, Kit", ""],
      ]);
      assert.equal(await h.page.isEnabled("#btn-change-username"), true);

      st = readyStatus({
        installDir: null, jarSha256: null, steamId: null, accountUsername: null, accountNames: [], patchState: "error", patchDetail: "Signature did not verify.",
        blockingLaunchOption: "-debug", steamLaunchOptions: "-debug", serverHost: null, serverConnectPort: null, serverQueryPort: null, build: null,
      });
      server = { __fail: "The server did not answer." };
      await h.page.click("#btn-refresh");
      await h.waitToast("Refreshed");
      await h.waitFor(() => document.querySelectorAll("#d-server .def").length === 3);
      assert.deepEqual((await rows(h.page, "d-patch")).slice(0, 2), [["Build", "—", ""], ["Payload", "Signature did not verify.", "bad"]]);
      assert.deepEqual(await rows(h.page, "d-install"), [
        ["Path", "Not found", "bad"],
        ["Jar", "—", ""],
        ["Steam ID", "Not signed in", "bad"],
        ["Username", "Not chosen", "warn"],
        ["Steam options", "-debug", "bad"],
      ]);
      assert.deepEqual(await rows(h.page, "d-server"), [["Host", "—", ""], ["Connect port", "—", ""], ["Query port", "—", ""]]);
      assert.deepEqual(await rows(h.page, "d-characters"), [["Playing as", "Not chosen", ""], ["On this account", "None yet", ""]]);
      assert.equal(await h.page.isDisabled("#btn-new-character"), true);
      assert.equal(await h.page.isDisabled("#btn-change-username"), true);
      assert.equal(await h.text("#s-state .pill-text"), "No response");
      assert.equal(await h.text("#s-name"), "Corvanth");
    } finally {
      await h.close();
    }
  });

  const installFolder = "install folder (real commands): typing survives a repaint; set, browse, cancel, refuse and back to automatic";
  test(installFolder, onlyThroughBridge(installFolder), async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    const install = makeGameInstall(env.bridge);
    const sys = env.bridge.sys;
    // Detection's folder: Steam's own library, on Linux in the home with the Linux build one
    // folder down, on Windows Steam's own folder on C:.
    const steam = {
      linux: () => path.join(env.bridge.home, ".local", "share", "Steam"),
      windows: () => path.join(env.bridge.wine.dir, "drive_c", "Program Files (x86)", "Steam"),
    }[SYSTEM]();
    const detected = path.join(steam, "steamapps", "common", "ProjectZomboid", ...(SYSTEM === "linux" ? ["projectzomboid"] : []));
    // A path typed by hand that names no folder, in the system's own form.
    const typed = { linux: "/typed/by/hand", windows: "C:\\typed\\by\\hand" }[SYSTEM];
    // Until the test makes its own, detection must find nothing: the player's install steps aside.
    env.player?.setInstalled(false);
    const savedInstallDir = () => JSON.parse(fs.readFileSync(path.join(env.bridge.data, "CorvanthLauncher", "state.json"), "utf8")).install_dir ?? null;
    let st = readyStatus({ installDir: null });
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    try {
      await h.ready();
      assert.equal(await h.page.isVisible("#btn-locate"), true);
      assert.equal(await h.text("#install-hint"), "Project Zomboid was not found. Pick the folder Steam installed it into.");

      // "Locate my game" with the dialog cancelled (the bridge's dialog always is): the drawer opens, nothing else.
      await h.page.click("#btn-locate");
      for (let i = 0; i < 500 && !h.replies.some((r) => r.cmd === "pick_install_dir"); i++) await sleep(20);
      assert.deepEqual(h.replies.find((r) => r.cmd === "pick_install_dir"), { cmd: "pick_install_dir", ok: true, value: null });
      await h.page.waitForTimeout(100);
      assert.equal(await h.page.isHidden("#drawer"), false);
      assert.equal(await h.page.isHidden("#install-error"), true);
      assert.equal(await h.page.inputValue("#install-path"), "");

      await h.page.click("#btn-install-apply");
      await h.waitText("#install-error", "Choose a folder first.");
      await h.page.fill("#install-path", typed);
      await h.page.click("#btn-install-apply");
      await h.waitText("#install-error", typed + "\nis not a Project Zomboid install. In Steam, right-click Project Zomboid, choose Manage > Browse local files, and pick the folder that opens.");

      // A folder inside the install, quoted as a file manager copies it.
      await h.page.fill("#install-path", `"${sys(path.join(install, "media"))}"`);
      // A repaint while the field keeps the focus.
      await h.page.evaluate(() => document.getElementById("btn-refresh").click());
      await h.waitToast("Refreshed");
      assert.equal(await h.page.inputValue("#install-path"), `"${sys(path.join(install, "media"))}"`, "a repaint never overwrites typing");

      st = readyStatus({ installDir: sys(install), installDirManual: true });
      await h.page.press("#install-path", "Enter");
      const set = await h.waitToast("Game folder set");
      assert.equal(set.sub, sys(install));
      assert.equal(await h.page.inputValue("#install-path"), sys(install));
      assert.deepEqual((await h.logLines()).at(-1), { key: "install   ", text: "set to " + sys(install), bad: false });
      assert.equal(savedInstallDir(), sys(install));
      assert.equal(await h.page.isHidden("#install-error"), true);
      assert.equal(await h.text("#install-hint"), "Set by hand. The launcher uses this folder instead of searching Steam.");
      assert.equal(await h.page.isVisible("#btn-install-clear"), true);
      assert.equal(await h.page.isHidden("#btn-locate"), true);

      // The player picking a folder stands in for the dialog; the real command takes the answer.
      h.set("pick_install_dir", () => sys(path.dirname(install)));
      await h.page.click("#btn-install-browse");
      await h.waitToast("Game folder set");
      assert.deepEqual(h.argsOf("set_install_dir").at(-1), { path: sys(path.dirname(install)) });
      assert.equal(await h.page.inputValue("#install-path"), sys(install), "the game folder found beside the picked one");

      h.set("pick_install_dir", fail("no portal"));
      await h.page.click("#btn-install-browse");
      await h.waitText("#install-error", "Could not open the folder picker (no portal). Type or paste the path instead.");

      st = readyStatus({ installDir: null });
      await h.page.click("#btn-install-clear");
      const none = await h.waitToast("Nothing found automatically");
      assert.equal(none.sub, "Pick the folder by hand, or open Steam and install the game.");
      assert.equal(savedInstallDir(), null);

      makeGameInstall(env.bridge, path.relative(env.bridge.home, detected));
      st = readyStatus({ installDirManual: true });
      await h.page.click("#btn-refresh");
      await h.waitFor(() => !document.getElementById("btn-install-clear").hidden);
      await h.page.click("#btn-install-clear");
      assert.equal((await h.waitToast("Back to automatic")).sub, sys(detected));
    } finally {
      await h.close();
      if (env.player) {
        fs.rmSync(detected, { recursive: true, force: true });
        env.player.setInstalled(true);
      } else {
        fs.rmSync(steam, { recursive: true, force: true });
      }
    }
  });

  test("a game folder typed by the player stays through later reports until it is set", async () => {
    let st = readyStatus({ installDir: "/games/Found" });
    const h = await openPage(env.bridge, { canned: { get_status: () => st, set_install_dir: (a) => a.path } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.drawerPainted();
      await h.page.fill("#install-path", "/typed/by/hand");
      // The player leaves the field for Refresh, whose report comes after the typing.
      st = readyStatus({ installDir: "/games/Moved" });
      await h.page.click("#btn-refresh");
      await h.waitToast("Refreshed");
      assert.equal(await h.page.inputValue("#install-path"), "/typed/by/hand");

      st = readyStatus({ installDir: "/typed/by/hand", installDirManual: true });
      await h.page.click("#btn-install-apply");
      await h.waitToast("Game folder set");
      assert.deepEqual(h.argsOf("set_install_dir"), [{ path: "/typed/by/hand" }]);
      // Once set, the field is the launcher's again.
      st = readyStatus({ installDir: "/games/Other" });
      await h.page.click("#btn-refresh");
      await h.waitToast("Refreshed");
      assert.equal(await h.page.inputValue("#install-path"), "/games/Other");
    } finally {
      await h.close();
    }
  });

  test("restore from the foot with the real command: a clean install has nothing to restore", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    const h = await openPage(env.bridge, { canned: { restore_now: null } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.page.click("#btn-restore");
      const toast = await h.waitToast("Nothing to restore");
      assert.deepEqual([toast.sub, toast.bad], ["Your install is already clean", false]);
    } finally {
      await h.close();
    }
  });

  test("restore and refresh from the foot", async () => {
    let restored = true;
    const h = await openPage(env.bridge, { canned: { restore_now: () => (restored === "fail" ? fail("The game is still running.") : restored) } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      const cases = [
        [true, "Restored", "ProjectZomboid64.json is back to normal", false, ["restore   ", "restored from backup", false]],
        [false, "Nothing to restore", "Your install is already clean", false, ["restore   ", "nothing to restore", false]],
        ["fail", "Restore failed", "The game is still running.", true, ["error     ", "The game is still running.", true]],
      ];
      for (const [answer, title, sub, bad, line] of cases) {
        restored = answer;
        await h.page.click("#btn-restore");
        const t = await h.waitToast(title);
        assert.deepEqual([t.sub, t.bad], [sub, bad]);
        const last = (await h.logLines()).at(-1);
        assert.deepEqual([last.key, last.text, last.bad], line);
      }
      const calls = [h.count("get_status"), h.count("server_status")];
      await h.page.click("#btn-refresh");
      const t = await h.waitToast("Refreshed");
      assert.equal(t.sub, "");
      assert.deepEqual([h.count("get_status"), h.count("server_status")], [calls[0] + 1, calls[1] + 1]);
    } finally {
      await h.close();
    }
  });
});

describe("server override (real settings commands)", () => {
  test("apply, refuse, clear; the banner opens the Advanced part and leaves it open", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    let st = readyStatus();
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.page.click("#server-advanced summary");
      const apply = async (host, connect, query) => {
        await h.page.fill("#ov-host", host);
        await h.page.fill("#ov-connect", connect);
        await h.page.fill("#ov-query", query);
        await h.page.click("#btn-ov-apply");
      };
      await apply("  test.example.net ", "16261", "16262");
      let toast = await h.waitToast("Server override set");
      assert.deepEqual([toast.sub, toast.bad], ["This launcher will now join test.example.net until you clear it.", false]);
      assert.deepEqual(h.argsOf("set_server_override").at(-1), { host: "test.example.net", connectPort: 16261, queryPort: 16262 });

      await apply("http://test.example.net/x", "16261", "16262");
      toast = await h.waitToast("Could not set the override");
      assert.deepEqual([toast.sub, toast.bad], ["Server address must be a bare host or IP, with no http:// and no path.", false]);

      await apply("other.example.net", "", "16262");
      toast = await h.waitToast("Could not set the override");
      assert.equal(toast.sub, "Both ports must be from 1 to 65535.");
      assert.equal(h.argsOf("set_server_override").at(-1).connectPort, 0, "an empty port is sent as 0");

      // The stored override is the first one; a fresh page loads it into the fields.
      st = readyStatus({ serverOverridden: true, serverHost: "test.example.net", serverConnectPort: 16261 });
      const h2 = await openPage(env.bridge, { canned: { get_status: () => st } });
      try {
        await h2.ready();
        await h2.waitFor(() => document.getElementById("ov-host").value !== "");
        assert.deepEqual(
          await h2.page.evaluate(() => ["ov-host", "ov-connect", "ov-query"].map((i) => document.getElementById(i).value)),
          ["test.example.net", "16261", "16262"]
        );
        assert.equal(await h2.text("#server-override-banner"), "Advanced override active: joining test.example.net:16261 instead of the normal server.");
        assert.equal(await h2.page.evaluate(() => document.getElementById("server-advanced").open), true);

        st = readyStatus();
        await h2.page.click("#btn-details");
        await h2.page.click("#btn-ov-clear");
        toast = await h2.waitToast("Server override cleared");
        assert.equal(toast.sub, "Back to the normal server.");
        assert.deepEqual(await h2.page.evaluate(() => ["ov-host", "ov-connect", "ov-query"].map((i) => document.getElementById(i).value)), ["", "", ""]);
        assert.equal(await h2.page.isHidden("#server-override-banner"), true);
        assert.equal(await h2.page.evaluate(() => document.getElementById("server-advanced").open), true);
      } finally {
        await h2.close();
      }

      await apply("   ", "0", "0");
      toast = await h.waitToast("Server override cleared");
      assert.equal(toast.sub, "Back to the normal server.");
    } finally {
      await h.close();
    }
  });

  // The start-up's answer held back, as a busy machine's, until the player has typed an
  // override, and let through before Apply or after it.
  test("a late answer leaves what the player typed, and Apply sets that", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    const fields = (page) => page.evaluate(() => ["ov-host", "ov-connect", "ov-query"].map((i) => document.getElementById(i).value));
    for (const answered of ["before Apply", "after Apply"]) {
      const stored = gate({ host: "old.example.net", connect_port: 16000, query_port: 16001 });
      const h = await openPage(env.bridge, { canned: { get_status: () => readyStatus(), get_server_override: stored.entry } });
      try {
        await h.page.click("#btn-details");
        await h.page.click("#server-advanced summary");
        await h.page.fill("#ov-host", "typed.example.net");
        await h.page.fill("#ov-connect", "16261");
        await h.page.fill("#ov-query", "16262");
        if (answered === "before Apply") {
          stored.open();
          await h.ready();
          assert.deepEqual(await fields(h.page), ["typed.example.net", "16261", "16262"], answered);
        }
        await h.page.click("#btn-ov-apply");
        assert.equal((await h.waitToast("Server override set")).sub, "This launcher will now join typed.example.net until you clear it.", answered);
        assert.deepEqual(h.argsOf("set_server_override"), [{ host: "typed.example.net", connectPort: 16261, queryPort: 16262 }], answered);
        stored.open();
        await h.ready();
        assert.deepEqual(await fields(h.page), ["typed.example.net", "16261", "16262"], answered);

        // Once applied, the fields are the launcher's again: "Use normal server" empties them.
        delete h.table.get_server_override;
        await h.page.click("#btn-ov-clear");
        await h.waitToast("Server override cleared");
        assert.deepEqual(await fields(h.page), ["", "", ""], answered);
      } finally {
        await h.close();
        await invokeBridge(env.bridge, "set_server_override", { host: "", connectPort: 0, queryPort: 0 });
      }
    }
  });
});
