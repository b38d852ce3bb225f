import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fail, fileSetup, openPage, readyStatus } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const block = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      name: $("identity-name").hidden ? null : $("identity-name").textContent,
      unset: $("identity-name").classList.contains("unset"),
      picker: $("identity-picker").hidden ? null : [...$("identity-picker").options].map((o) => o.value),
      picked: $("identity-picker").hidden ? null : $("identity-picker").value,
      locked: !$("identity-locked").hidden,
      edit: $("btn-edit-name").hidden ? null : $("btn-edit-name").textContent,
      help: $("identity-help").textContent,
      bad: $("identity-help").classList.contains("bad"),
    };
  });

describe("identity", () => {
  test("the username block follows the report", async () => {
    let st = readyStatus();
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      // status -> view row and help line
      const cases = [
        [{ accountUsername: null, accountNames: [] }, { name: "Not chosen", unset: true, picker: null, picked: null, locked: false, edit: "Choose", help: "The name other players will see.", bad: false }],
        [{ accountUsername: "Marlow", accountNames: ["Marlow"] }, { name: "Marlow", unset: false, picker: null, picked: null, locked: false, edit: "Change", help: "Locks in the first time you join.", bad: false }],
        [{ accountUsername: "Marlow", accountNames: ["Marlow"], accountConfirmed: true }, { name: "Marlow", unset: false, picker: null, picked: null, locked: true, edit: null, help: "Locked to this Steam account. An admin can change it.", bad: false }],
        [{ accountUsername: "Kit", accountNames: ["Marlow", "Kit"], accountConfirmed: true }, { name: null, unset: false, picker: ["Marlow", "Kit"], picked: "Kit", locked: true, edit: null, help: "Pick the character you want to play, then press Play.", bad: false }],
        [{ accountUsername: "kit", accountNames: ["Marlow", "Kit"], accountConfirmed: true }, { name: null, unset: false, picker: ["Marlow", "Kit"], picked: "Marlow", locked: true, edit: null, help: "Pick the character you want to play, then press Play.", bad: false }],
      ];
      for (const [over, want] of cases) {
        st = readyStatus(over);
        await h.refresh();
        assert.deepEqual(await block(h.page), want, JSON.stringify(over));
      }
    } finally {
      await h.close();
    }
  });

  test("the three form modes: input, help, command and toast; a failed save keeps the form", async () => {
    let st = readyStatus({ accountUsername: "Marlow", accountNames: ["Marlow"], accountConfirmed: true });
    const h = await openPage(env.bridge, {
      canned: {
        get_status: () => st,
        set_account_username: (args) => (args.name.trim() === "admin" ? fail("Usernames cannot start with admin.") : args.name.trim()),
        rename_account_username: (args) => args.name.trim(),
      },
    });
    try {
      await h.ready();
      const modes = [
        ["#btn-new-character", "", "The name for a new character.", "set_account_username", "Username saved"],
        ["#btn-change-username", "Wren", "The new name an admin has given your account.", "rename_account_username", "Username changed"],
      ];
      for (const [button, startsWith, help, cmd, title] of modes) {
        await h.page.click("#btn-details");
        await h.waitFor(() => document.getElementById("drawer").classList.contains("in"));
        await h.page.click(button);
        await h.waitFor(() => document.getElementById("drawer").hidden);
        assert.equal(await h.page.inputValue("#name-input"), startsWith);
        assert.ok((await h.text("#identity-help")).startsWith(help));
        const selected = await h.page.evaluate(() => {
          const i = document.getElementById("name-input");
          return document.activeElement === i && i.selectionStart === 0 && i.selectionEnd === i.value.length;
        });
        assert.ok(selected, "the input has the focus with its text selected");
        await h.page.fill("#name-input", "  Wren ");
        st = readyStatus({ accountUsername: "Wren", accountNames: ["Marlow", "Wren"], accountConfirmed: true });
        await h.page.press("#name-input", "Enter");
        const t = await h.waitToast(title);
        assert.equal(t.sub, "Press Play to join as Wren.");
        assert.deepEqual(h.argsOf(cmd).at(-1), { name: "  Wren " });
        assert.equal(await h.page.isHidden("#identity-edit"), true);
      }

      // "choose" from the front page; a refused name leaves the form open with the text
      st = readyStatus({ accountUsername: "Marlow", accountNames: ["Marlow"] });
      await h.page.click("#btn-details");
      await h.page.click("#btn-refresh");
      await h.waitFor(() => !document.getElementById("btn-edit-name").hidden);
      await h.page.click("#btn-close");
      await h.waitFor(() => document.getElementById("drawer").hidden);
      await h.page.click("#btn-edit-name");
      assert.equal(await h.page.inputValue("#name-input"), "Marlow");
      assert.equal(await h.text("#identity-help"), "Max 50 characters. Your in-game character can use your full name.");
      assert.equal(await h.page.getAttribute("#name-input", "maxlength"), "50");
      await h.page.fill("#name-input", "admin");
      await h.page.click("#identity-edit button[type=submit]");
      await h.waitText("#identity-help", "Usernames cannot start with admin.");
      assert.equal(await h.page.locator("#identity-help.bad").count(), 1);
      assert.equal(await h.page.isVisible("#identity-edit"), true);
      assert.equal(await h.page.inputValue("#name-input"), "admin");
      await h.page.click("#btn-cancel-name");
      assert.equal(await h.page.isVisible("#identity-view"), true);
      assert.equal(await h.text("#identity-help"), "Locks in the first time you join.");
    } finally {
      await h.close();
    }
  });

  test("the character picker switches with the chosen name", async () => {
    const h = await openPage(env.bridge, {
      canned: {
        get_status: readyStatus({ accountUsername: "Marlow", accountNames: ["Marlow", "Kit"], accountConfirmed: true }),
        set_account_username: (args) => (args.name === "Kit" ? "Kit" : fail("no")),
      },
    });
    try {
      await h.ready();
      await h.page.selectOption("#identity-picker", "Kit");
      const t = await h.waitToast("Character switched");
      assert.equal(t.sub, "Press Play to join as Kit.");
      assert.deepEqual(h.argsOf("set_account_username"), [{ name: "Kit" }]);
    } finally {
      await h.close();
    }
  });

  test("Steam accounts: the list, the choice and its failure", async () => {
    let accounts = [{ steamId: "76561198000000001", personaName: "Marl", accountName: "marl_acc", mostRecent: true, selected: true }];
    const h = await openPage(env.bridge, {
      canned: {
        steam_accounts: () => accounts,
        set_steam_account: (args) => (args.steamId === "76561198000000003" ? fail("That is not a SteamID. It is a 17-digit number.") : null),
      },
    });
    try {
      await h.ready();
      const row = () =>
        h.page.evaluate(() => ({
          shown: !document.getElementById("steam-account-row").hidden,
          options: [...document.querySelectorAll("#steam-account option")].map((o) => o.value + "=" + o.textContent),
          value: document.getElementById("steam-account").value,
        }));
      const openDrawer = async () => {
        const n = h.count("steam_accounts");
        if (!(await h.page.isHidden("#drawer"))) {
          await h.page.click("#btn-close");
          await h.waitFor(() => document.getElementById("drawer").hidden);
        }
        await h.page.click("#btn-details");
        await h.waitCalls("steam_accounts", n + 1);
      };
      await openDrawer();
      await h.until(row, { shown: false, options: ["76561198000000001=Marl (signed in)"], value: "76561198000000001" });

      accounts = [{ ...accounts[0], selected: false }];
      await openDrawer();
      await h.until(async () => (await row()).shown, true, "one account that is not selected");

      accounts = [];
      await openDrawer();
      await h.until(row, { shown: true, options: ["=No Steam accounts found"], value: "" });

      accounts = [
        { steamId: "76561198000000001", personaName: "Marl", accountName: "marl_acc", mostRecent: true, selected: false },
        { steamId: "76561198000000002", personaName: "", accountName: "second", mostRecent: false, selected: true },
        { steamId: "76561198000000003", personaName: "", accountName: "", mostRecent: false, selected: false },
      ];
      await openDrawer();
      await h.until(row, {
        shown: true,
        options: ["76561198000000001=Marl (signed in)", "76561198000000002=second", "76561198000000003=76561198000000003"],
        value: "76561198000000002",
      });

      const n = h.count("steam_accounts");
      await h.page.selectOption("#steam-account", "76561198000000001");
      const ok = await h.waitToast("Account set");
      assert.equal(ok.sub, "The server will confirm it on your next join.");
      assert.ok(h.count("steam_accounts") > n, "the list is read again");
      await h.page.selectOption("#steam-account", "76561198000000003");
      const bad = await h.waitToast("Could not set that account");
      assert.deepEqual({ sub: bad.sub, bad: bad.bad }, { sub: "That is not a SteamID. It is a 17-digit number.", bad: true });

      h.set("steam_accounts", fail("loginusers.vdf is unreadable"));
      await openDrawer();
      await h.until(async () => (await h.logLines()).at(-1), { key: "error     ", text: "steam accounts: loginusers.vdf is unreadable", bad: true });
    } finally {
      await h.close();
    }
  });

  test("Copy my Steam ID writes the id, or says why not", async () => {
    let st = readyStatus({ steamId: "76561198000000042" });
    const h = await openPage(env.bridge, { canned: { get_status: () => st } });
    try {
      await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
      await h.ready();
      await h.page.click("#btn-details");
      await h.page.click("#btn-copy-steamid");
      const ok = await h.waitToast("Steam ID copied");
      assert.equal(ok.sub, "Send it to an admin to get access.");
      assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), "76561198000000042");

      await h.page.evaluate(() => navigator.clipboard.writeText("untouched"));
      st = readyStatus({ steamId: null });
      await h.page.click("#btn-refresh");
      await h.waitText("#chip-steam", "Steam offline");
      await h.page.click("#btn-copy-steamid");
      const none = await h.waitToast("Not signed in");
      assert.deepEqual({ sub: none.sub, bad: none.bad }, { sub: "Open Steam first.", bad: true });
      assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), "untouched");
    } finally {
      await h.close();
    }
  });

  test("a refused clipboard shows the id to read off", async () => {
    const h = await openPage(env.bridge, {
      canned: { get_status: readyStatus({ steamId: "76561198000000042" }) },
      preload: () => {
        Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
      },
    });
    try {
      await h.ready();
      await h.page.click("#btn-details");
      await h.page.click("#btn-copy-steamid");
      const t = await h.waitToast("Could not copy");
      assert.deepEqual({ sub: t.sub, bad: t.bad }, { sub: "76561198000000042", bad: true });
    } finally {
      await h.close();
    }
  });
});
