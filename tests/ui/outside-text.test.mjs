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

// Markup with an event handler: if any of it were parsed, an element of class
// "inj" would exist, or the handler would bump window.__pwned.
const EVIL = '<img src="x:" onerror="window.__pwned=(window.__pwned||0)+1"><b class="inj">x</b>';

describe("outside text stays text", () => {
  test("every place that shows outside text shows it literally and creates no element", async () => {
    const mods = {
      total: 3, installed: 0, downloading: 0, missing: 3, outOfDate: 0, behindServer: 0, aheadOfServer: 0,
      collectionUrl: "https://steamcommunity.com/x",
      requirements: [{ kind: "collection", id: EVIL, name: EVIL, url: "", total: 3, installed: 0, downloading: 0, missing: 3, outOfDate: 0, behindServer: 0, aheadOfServer: 0, verified: true, missingNames: [EVIL] }],
      mods: [],
    };
    const h = await openPage(env.bridge, {
      canned: {
        get_status: readyStatus({
          problems: [EVIL],
          launcherVersion: EVIL,
          accountUsername: EVIL,
          accountNames: [EVIL, "Second"],
          steamLaunchOptions: EVIL,
          installDir: EVIL,
          patchState: "error",
          patchDetail: EVIL,
          roleName: EVIL,
          roleGrantsDebug: true,
          serverHost: EVIL,
          serverOverridden: true,
          lastStamp: { build: EVIL, origin: EVIL },
        }),
        server_status: { online: true, name: EVIL, map: EVIL, version: EVIL, players: 1, maxPlayers: 2, pingMs: 3, rules: { [EVIL]: EVIL } },
        news_items: [{ title: EVIL, url: "https://n.example/1", date: EVIL, excerpt: EVIL, image: "", tag: EVIL }],
        mods_report: mods,
        steam_accounts: [{ steamId: "1", personaName: EVIL, accountName: "a", mostRecent: true, selected: true }, { steamId: "2", personaName: "", accountName: "b", mostRecent: false, selected: false }],
        check_for_update: { available: true, currentVersion: "0.8.0", version: EVIL, notes: EVIL },
        set_body_override: fail(EVIL),
        play: fail(EVIL),
      },
    });
    try {
      await h.ready();
      await h.waitFor(() => document.querySelectorAll(".news-card").length === 1 && document.querySelector(".req"));
      await h.page.evaluate((evil) => window.__cvhEmit("play-progress", { step: "download", detail: evil }), EVIL);
      await h.page.click("#btn-details");
      await h.waitFor(() => document.querySelectorAll("#steam-account option").length === 2);
      await h.page.click("#body-override");
      await h.waitToast("Could not change that");
      await h.page.click("#btn-close");
      await h.waitFor(() => document.getElementById("drawer").hidden);
      await h.page.click("#chip-version");
      await h.page.click("#update-dialog-later");
      await h.page.click("#play");
      await h.waitToast("Cannot launch");

      const seen = await h.page.evaluate(() => {
        const t = (s) => document.querySelector(s).textContent;
        return {
          notice: t("#notice .notice-text"),
          name: t("#s-name"),
          map: t("#s-map"),
          version: t("#s-version"),
          news: t(".news-card"),
          mod: t(".req"),
          picker: t("#identity-picker"),
          persona: t("#steam-account"),
          chip: t("#chip-version"),
          updateBody: t("#update-dialog-body"),
          updateNote: t("#update-note"),
          drawer: t("#drawer"),
          log: t("#log"),
          toast: t("#toast-sub"),
        };
      });
      for (const [where, text] of Object.entries(seen)) {
        assert.ok(text.includes(EVIL), `${where} shows the markup as text: ${text}`);
      }
      assert.ok(seen.log.includes("download  " + EVIL), "progress detail reaches the log as text");
      const leaked = await h.page.evaluate(() => ({ inj: document.querySelectorAll(".inj").length, pwned: window.__pwned || 0 }));
      assert.deepEqual(leaked, { inj: 0, pwned: 0 });
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test("only web addresses are opened, and only through open_link", async () => {
    const h = await openPage(env.bridge, {
      canned: {
        news_items: [
          { title: "web", url: "HTTPS://news.example/a", date: "", excerpt: "", image: "javascript:alert(1)", tag: "" },
          { title: "not web", url: "javascript:alert(1)", date: "", excerpt: "", image: "", tag: "" },
        ],
        links: { discord: "https://discord.example/x", website: "file:///etc/passwd", tiktok: "steam://run/1", youtube: " https://yt.example" },
        open_link: () => null,
      },
    });
    try {
      await h.waitFor(() => document.querySelectorAll(".news-card").length === 2);
      assert.equal(await h.page.locator(".news-card img").count(), 0, "a picture of another scheme is not loaded");
      await h.page.locator(".news-card").nth(1).click();
      await h.page.locator(".news-card").nth(0).click();
      const links = await h.page.evaluate(() => [...document.querySelectorAll(".link-btn")].map((b) => b.textContent));
      assert.deepEqual(links, ["discord"]);
      await h.page.click(".link-btn");
      await h.waitCalls("open_link", 2);
      assert.deepEqual(h.argsOf("open_link"), [{ url: "HTTPS://news.example/a" }, { url: "https://discord.example/x" }]);
    } finally {
      await h.close();
    }
  });
});
