import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { configuredMemoryMb, fail, fileSetup, filmsChoicesFile, gate, makeGameInstall, openPage, readyStatus, SYSTEM, writeFilmsChoices } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const memory = (page) =>
  page.evaluate(() => {
    const s = document.getElementById("select-memory");
    return {
      chip: !document.getElementById("memory-chip").hidden,
      options: [...s.options].map((o) => o.textContent),
      value: s.value,
      shown: s.options[s.selectedIndex] ? s.options[s.selectedIndex].textContent : null,
      disabled: s.disabled,
      title: document.getElementById("memory-chip").title,
      warn: !document.getElementById("memory-warn").hidden,
    };
  });

// The system's own error text when a folder stands where the films choices are written.
const FOLDER_IN_THE_WAY = { linux: "Is a directory (os error 21)", windows: "Permission denied (os error 13)" }[SYSTEM];

const PRESETS = ["—", "3 GB (default)", "4 GB", "6 GB", "8 GB", "12 GB", "16 GB", "24 GB", "32 GB"];

async function invokeBridge(bridge, cmd, args = {}) {
  const res = await fetch(bridge.origin + "/__ipc/invoke", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ cmd, args }) });
  const reply = await res.json();
  if (!reply.ok) throw new Error(String(reply.error));
  return reply.value;
}

async function refreshWith(h, setStatus, st) {
  setStatus(st);
  await h.refresh();
}

describe("memory", () => {
  test("the select follows the report: presets, a custom size, unknown and unsupported", async () => {
    let st = readyStatus({ memoryMb: 5120 });
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    const set = (v) => (st = v);
    try {
      await h.ready();
      assert.deepEqual(await memory(h.page), { chip: true, options: [...PRESETS, "5 GB (custom)"], value: "5120", shown: "5 GB (custom)", disabled: false, title: "Memory allocated to Project Zomboid", warn: false });
      await refreshWith(h, set, readyStatus({ memoryMb: 4096 }));
      assert.deepEqual(await memory(h.page), { chip: true, options: PRESETS, value: "4096", shown: "4 GB", disabled: false, title: "Memory allocated to Project Zomboid", warn: false });
      await refreshWith(h, set, readyStatus({ memoryMb: 3072, memoryIsDefault: true }));
      assert.equal((await memory(h.page)).warn, true);
      await refreshWith(h, set, readyStatus({ memoryMb: 10752 }));
      assert.equal((await memory(h.page)).shown, "10.5 GB (custom)");
      await refreshWith(h, set, readyStatus({ memoryMb: null }));
      assert.deepEqual(await memory(h.page), { chip: true, options: PRESETS, value: "", shown: "—", disabled: false, title: "Could not read ProjectZomboid64.json", warn: false });
      await refreshWith(h, set, readyStatus({ installDir: null }));
      assert.equal((await memory(h.page)).disabled, true);
      await refreshWith(h, set, readyStatus({ memorySupported: false, memoryMb: 8192 }));
      assert.equal((await memory(h.page)).chip, false);
    } finally {
      await h.close();
    }
  });

  test("choosing a size sets it (real command); a refused size goes back to the size in force", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    const install = makeGameInstall(env.bridge, "games/memory/ProjectZomboid", ["-Xms1g", "-Xmx4096m", "-Dzomboid.steam=1"]);
    const config = path.join(install, "ProjectZomboid64.json");
    assert.equal(await invokeBridge(env.bridge, "set_install_dir", { path: env.bridge.sys(install) }), env.bridge.sys(install));
    const h = await openPage(env.bridge, { canned: { get_status: () => readyStatus({ installDir: env.bridge.sys(install), memoryMb: configuredMemoryMb(install) }) } });
    try {
      await h.ready();
      assert.equal((await memory(h.page)).value, "4096");
      await h.page.selectOption("#select-memory", "6144");
      assert.equal((await h.waitToast("Memory set to 6 GB")).sub, "Takes effect next time Project Zomboid starts.");
      assert.deepEqual(h.argsOf("set_memory_mb"), [{ mb: 6144 }]);
      assert.equal((await memory(h.page)).value, "6144");
      assert.equal(fs.readFileSync(config, "utf8"), JSON.stringify({ mainClass: "zombie/gameStates/MainScreenState", classpath: ["projectzomboid.jar"], vmArgs: ["-Xms1g", "-Xmx6144m", "-Dzomboid.steam=1"] }, null, 2) + "\n");

      // A configuration the game cannot start from is refused with the launcher's own text.
      const bom = "\uFEFF" + fs.readFileSync(config, "utf8");
      fs.writeFileSync(config, bom);
      await h.page.selectOption("#select-memory", "32768");
      const t = await h.waitToast("Could not change memory");
      assert.deepEqual([t.sub, t.bad], ["ProjectZomboid64.json already has a UTF-8 BOM, which stops the game launching. Verify the game files in Steam.", true]);
      await h.waitFor(() => document.getElementById("select-memory").value === "6144" && !document.getElementById("select-memory").disabled);
      assert.equal(fs.readFileSync(config, "utf8"), bom);

      // With the status unreadable after a failure the select still goes back.
      h.set("get_status", fail("state unreadable"));
      await h.page.selectOption("#select-memory", "32768");
      await h.waitToast("Could not change memory");
      await h.waitFor(() => document.getElementById("select-memory").value === "6144" && !document.getElementById("select-memory").disabled);
    } finally {
      await h.close();
      await invokeBridge(env.bridge, "clear_install_dir");
    }
  });
});

describe("body overhaul and debug switches (real settings commands)", () => {
  test("the body switch writes its file; a failure puts it back", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    const lua = path.join(env.bridge.home, "Zomboid", "Lua");
    const ini = path.join(lua, "CVHBodyOverride.ini");
    const h = await openPage(env.bridge, { canned: {} });
    try {
      await h.ready();
      await h.waitCalls("get_body_override", 1);
      await h.page.click("#btn-details");
      await h.waitFor(() => document.getElementById("body-override").checked);
      await h.page.click("#body-override");
      const off = await h.waitToast("Vessard bodies off");
      assert.equal(off.sub, "Applies the next time you connect. It only changes what you see.");
      assert.equal(fs.readFileSync(ini, "latin1"), "enabled=false\r\n");
      await h.page.click("#body-override");
      await h.waitToast("Vessard bodies on");
      assert.equal(fs.readFileSync(ini, "latin1"), "enabled=true\r\n");

      // A Lua folder that cannot hold the file: the real error text, the switch back on.
      fs.rmSync(lua, { recursive: true, force: true });
      fs.writeFileSync(lua, "not a folder");
      await h.page.click("#body-override");
      const bad = await h.waitToast("Could not change that");
      assert.equal(bad.bad, true);
      assert.ok(bad.sub.length > 0);
      assert.equal(await h.page.isChecked("#body-override"), true);
    } finally {
      fs.rmSync(lua, { recursive: true, force: true });
      await h.close();
    }
  });

  test("debug switches: toasts, the log line, and a failed save putting the switch back", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    let st = readyStatus({ debugLaunchOption: "-debug" });
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    const dataDir = path.join(env.bridge.data, "CorvanthLauncher");
    try {
      await h.ready();
      await h.page.click("#btn-details");
      assert.equal(await h.page.isVisible("#debug-toggle-row"), true);
      await h.page.click("#launch-debug");
      assert.equal((await h.waitToast("Debug mode on")).sub, "The game will start with -debug. Only the server's built-in admin role can join like that.");
      assert.deepEqual((await h.logLines()).at(-1), { key: "debug     ", text: "launching with -debug", bad: false });
      await h.page.click("#allow-debug");
      assert.equal((await h.waitToast("Debug joins allowed")).sub, "Only works if the server grants your role debug access. It will confirm on your next join.");
      assert.deepEqual(h.argsOf("set_allow_debug"), [{ allowed: true }]);
      const saved = JSON.parse(fs.readFileSync(path.join(dataDir, "state.json"), "utf8"));
      assert.equal(saved.launch_debug, true);
      assert.equal(saved.allow_debug, true);

      // The state cannot be saved: the switch goes back and the real text is shown.
      fs.rmSync(dataDir, { recursive: true, force: true });
      fs.writeFileSync(dataDir, "not a folder");
      const before = await h.page.isChecked("#launch-debug");
      await h.page.click("#launch-debug");
      const bad = await h.waitToast("Could not change that");
      assert.equal(bad.bad, true);
      assert.equal(await h.page.isChecked("#launch-debug"), before);
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
      await h.close();
    }
  });

  test("the debug section follows the role", async () => {
    let st = readyStatus({ debugLaunchOption: "-debug" });
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    const set = (v) => (st = v);
    const debug = () =>
      h.page.evaluate(() => ({
        allowRow: !document.getElementById("debug-toggle-row").hidden,
        warn: document.getElementById("launch-debug-warn").className.replace("hint", "").trim(),
        note: document.getElementById("debug-role-note").hidden ? null : document.getElementById("debug-role-note").textContent,
      }));
    try {
      await h.ready();
      assert.deepEqual(await debug(), { allowRow: true, warn: "danger", note: null });
      await refreshWith(h, set, readyStatus({ debugLaunchOption: "-debug", roleGrantsDebug: true, roleName: "admin" }));
      assert.deepEqual(await debug(), { allowRow: false, warn: "", note: "The server confirmed your role (admin) may use debug mode." });
      await refreshWith(h, set, readyStatus({ launchDebug: true, roleGrantsDebug: false }));
      assert.deepEqual(await debug(), { allowRow: false, warn: "danger armed", note: "The server says your role may not use debug mode." });
      await refreshWith(h, set, readyStatus({}));
      assert.deepEqual(await debug(), { allowRow: false, warn: "danger", note: null });
    } finally {
      await h.close();
    }
  });
});

describe("films and performance mode", () => {
  test("unanswered films questions open the dialog, which refuses Escape and closes on save", async () => {
    // The real commands on the bridge's game folder: copyright answered, background not.
    writeFilmsChoices(env.bridge, "copyrighted=keep\r\n");
    const h = await openPage(env.bridge);
    try {
      await h.waitFor(() => document.getElementById("films-dialog").open);
      assert.deepEqual(await h.page.evaluate(() => [document.getElementById("films-dialog-skip").checked, document.getElementById("films-dialog-background").checked]), [false, true]);
      for (let i = 0; i < 3; i++) await h.page.keyboard.press("Escape");
      await h.page.waitForTimeout(100);
      assert.equal(await h.page.evaluate(() => document.getElementById("films-dialog").open), true);
      assert.equal(await h.page.isHidden("#films-dialog-later"), true);
      await h.page.click("#films-dialog-skip");
      await h.page.click("#films-dialog-save");
      await h.waitFor(() => !document.getElementById("films-dialog").open);
      assert.deepEqual(h.argsOf("set_films_choices"), [{ skipCopyrighted: true, background: true }]);
      assert.equal(fs.readFileSync(filmsChoicesFile(env.bridge), "utf8"), "copyrighted=skip\r\nbackground=on\r\n");
      assert.deepEqual(await h.page.evaluate(() => [document.getElementById("films-skip-copyrighted").checked, document.getElementById("films-background").checked]), [true, true]);
    } finally {
      await h.close();
      writeFilmsChoices(env.bridge);
    }
  });

  test("a films save that keeps failing can be put aside for this run", async () => {
    // Nothing answered, and the choices file cannot be written: a folder stands in its place.
    writeFilmsChoices(env.bridge, null);
    fs.mkdirSync(filmsChoicesFile(env.bridge));
    const h = await openPage(env.bridge);
    try {
      await h.waitFor(() => document.getElementById("films-dialog").open);
      await h.page.click("#films-dialog-save");
      const t = await h.waitToast("Could not save that");
      assert.deepEqual([t.sub, t.bad], [FOLDER_IN_THE_WAY, true]);
      assert.equal(await h.page.evaluate(() => document.getElementById("films-dialog").open), true);
      await h.page.click("#films-dialog-later");
      await h.waitFor(() => !document.getElementById("films-dialog").open);
      await h.page.click("#btn-details");
      assert.equal(await h.page.isVisible("#drawer"), true, "the page is usable again");
    } finally {
      await h.close();
      writeFilmsChoices(env.bridge);
    }
  });

  test("answered films questions: no dialog; the drawer switches save both and put back on failure", async () => {
    writeFilmsChoices(env.bridge);
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      await h.page.click("#btn-details");
      assert.equal(await h.page.evaluate(() => document.getElementById("films-dialog").open), false);
      const cases = [
        ["#films-skip-copyrighted", "Skipping copyrighted videos", "Takes effect the next time you press Play."],
        ["#films-skip-copyrighted", "Keeping every video", "Takes effect the next time you press Play."],
        ["#films-background", "New videos wait for your next Play", "A download already under way finishes first."],
        ["#films-background", "Downloading new videos while you play", "Takes effect within a few minutes, even mid-session."],
      ];
      for (const [box, title, sub] of cases) {
        await h.page.click(box);
        assert.equal((await h.waitToast(title)).sub, sub);
      }
      assert.deepEqual(h.argsOf("set_films_choices").at(-1), { skipCopyrighted: false, background: true });
      assert.equal(fs.readFileSync(filmsChoicesFile(env.bridge), "utf8"), "copyrighted=keep\r\nbackground=on\r\n");
      // The file cannot be written any more: the switch goes back.
      writeFilmsChoices(env.bridge, null);
      fs.mkdirSync(filmsChoicesFile(env.bridge));
      await h.page.click("#films-background");
      const t = await h.waitToast("Could not change that");
      assert.deepEqual([t.sub, t.bad], [FOLDER_IN_THE_WAY, true]);
      assert.equal(await h.page.isChecked("#films-background"), true);
    } finally {
      await h.close();
      writeFilmsChoices(env.bridge);
    }
  });

  test("performance mode (real commands) follows the options file; the switch reverts on failure", async (t) => {
    if (!env.bridge.real) return t.skip("needs the test bridge");
    const ini = path.join(env.bridge.home, "Zomboid", "options.ini");
    fs.mkdirSync(path.dirname(ini), { recursive: true });
    fs.writeFileSync(ini, "water=3\r\nfullscreen=true\r\n");
    // The game running is the one state a test folder cannot make: the bridge watches the
    // machine's real process list, so that answer stands in.
    const h = await openPage(env.bridge, { canned: { get_performance_mode: { enabled: false, keyCount: 16, canChange: false } } });
    try {
      await h.ready();
      await h.waitFor(() => !document.getElementById("performance-mode-note").hidden);
      assert.equal(await h.page.isDisabled("#performance-mode"), true);
      assert.equal(await h.text("#performance-mode-note"), "Project Zomboid is running. Quit it before changing this — the game rewrites its settings file when it closes and would overwrite the change.");

      // Reloading the page re-reads it, now from the real command.
      delete h.table.get_performance_mode;
      await h.page.reload();
      await h.waitCalls("get_performance_mode", 2);
      await h.page.click("#btn-details");
      await h.waitFor(() => !document.getElementById("performance-mode").disabled);
      assert.equal(await h.page.isHidden("#performance-mode-note"), true);
      assert.equal(await h.page.isChecked("#performance-mode"), false);
      await h.page.click("#performance-mode");
      assert.equal((await h.waitToast("Performance mode on")).sub, "16 graphics settings lowered. Press Play to apply them.");
      await h.waitCalls("get_performance_mode", 3);
      assert.equal(await h.page.isChecked("#performance-mode"), true);
      const on = fs.readFileSync(ini, "utf8");
      assert.ok(on.startsWith("water=1\r\nfullscreen=true\r\n3DGroundItem=true\r\n"), on);

      await h.page.click("#performance-mode");
      assert.equal((await h.waitToast("Performance mode off")).sub, "Your previous graphics settings are back. Press Play to apply them.");
      assert.equal(fs.readFileSync(ini, "utf8"), "water=3\r\nfullscreen=true\r\n");
      await h.waitCalls("get_performance_mode", 4);

      // A folder where the options file should be: the real error, the switch back off.
      fs.rmSync(ini);
      fs.mkdirSync(ini);
      await h.page.click("#performance-mode");
      const t = await h.waitToast("Could not change that");
      assert.deepEqual([t.sub, t.bad], ["Is a directory (os error 21)", true]);
      await h.waitCalls("get_performance_mode", 5);
      await h.until(() => h.page.evaluate(() => [document.getElementById("performance-mode").checked, document.getElementById("performance-mode").disabled]), [false, false]);
    } finally {
      await h.close();
      fs.rmSync(ini, { recursive: true, force: true });
    }
  });
});

// Answers held back, as a busy machine's, until the player has changed the control they
// fill: the player's choice stays, and the answer that comes late paints nothing over it.
describe("late answers and the player's changes", () => {
  test("the body switch keeps the player's change over the start-up answer that comes after its save", async () => {
    const stored = gate(false);
    const h = await openPage(env.bridge, { canned: { get_body_override: stored.entry, set_body_override: () => true } });
    try {
      await h.page.click("#btn-details");
      await h.page.click("#body-override");
      await h.waitToast("Vessard bodies on");
      assert.deepEqual(h.argsOf("set_body_override"), [{ enabled: true }]);
      stored.open();
      await h.ready();
      assert.equal(await h.page.isChecked("#body-override"), true);
    } finally {
      await h.close();
    }
  });

  test("a size being saved keeps the select, locked, through a report asked before it", async () => {
    let mb = 4096;
    const status = gate(() => readyStatus({ memoryMb: mb }));
    status.open();
    const save = gate((a) => {
      mb = a.mb;
      return null;
    });
    const h = await openPage(env.bridge, { canned: { get_status: status.entry, set_memory_mb: save.entry } });
    try {
      await h.ready();
      status.shut();
      await h.page.click("#btn-details");  // its report waits
      await h.waitCalls("get_status", 2);
      await h.page.selectOption("#select-memory", "8192");
      await h.waitCalls("set_memory_mb", 1);
      status.open();
      await h.idle(1);
      assert.deepEqual(await h.page.evaluate(() => [document.getElementById("select-memory").value, document.getElementById("select-memory").disabled]), ["8192", true]);
      save.open();
      await h.waitToast("Memory set to 8 GB");
      assert.deepEqual(await h.page.evaluate(() => [document.getElementById("select-memory").value, document.getElementById("select-memory").disabled]), ["8192", false]);
    } finally {
      await h.close();
    }
  });

  test("performance mode keeps the player's switch through the start-up answer that comes during its save", async () => {
    let on = false;
    const mode = gate(() => ({ enabled: on, keyCount: 16, canChange: true }));
    const save = gate((a) => {
      on = a.enabled;
      return { enabled: on, keyCount: 16, canChange: true };
    });
    const h = await openPage(env.bridge, { canned: { get_performance_mode: mode.entry, set_performance_mode: save.entry } });
    try {
      await h.page.click("#btn-details");
      await h.page.click("#performance-mode");
      await h.waitCalls("set_performance_mode", 1);
      mode.open();
      await h.idle(1);
      assert.equal(await h.page.isChecked("#performance-mode"), true);
      save.open();
      await h.waitToast("Performance mode on");
      await h.idle();
      assert.equal(await h.page.isChecked("#performance-mode"), true);
    } finally {
      await h.close();
    }
  });

  test("the films switches wait for their answer, so a change never sends the other's blank", async () => {
    const choices = gate({ skipCopyrighted: false, background: true });
    const h = await openPage(env.bridge, { canned: { get_films_choices: choices.entry, set_films_choices: (a) => a } });
    try {
      await h.page.click("#btn-details");
      assert.deepEqual(await h.page.evaluate(() => ["films-skip-copyrighted", "films-background"].map((i) => document.getElementById(i).disabled)), [true, true]);
      choices.open();
      await h.ready();
      await h.page.click("#films-skip-copyrighted");
      await h.waitToast("Skipping copyrighted videos");
      assert.deepEqual(h.argsOf("set_films_choices"), [{ skipCopyrighted: true, background: true }]);
    } finally {
      await h.close();
    }
  });
});
