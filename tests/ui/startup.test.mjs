import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { ARTIFACTS, fail, fileSetup, openPage, readyStatus, sleep } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const STARTUP = [
  "get_status",
  "get_server_override",
  "get_body_override",
  "get_performance_mode",
  "get_films_choices",
  "server_status",
  "mods_report",
  "news_items",
  "links",
  "check_for_update",
];

describe("start-up", () => {
  test("makes its ten calls at once, then runs its timers on the page clock", async () => {
    const h = await openPage(env.bridge, { clock: true });
    try {
      await h.waitCalls("check_for_update", 1);
      assert.deepEqual(h.calls.slice(0, 10).map((c) => c.cmd), STARTUP);
      await h.ready();
      assert.equal(h.count("fit_window"), 0, "the fit waits 220 ms after the last repaint");
      await h.page.clock.runFor(250);
      await h.waitCalls("fit_window", 1);
      const [{ contentHeight }] = h.argsOf("fit_window");
      assert.ok(contentHeight > 0 && Number.isInteger(contentHeight), `content height ${contentHeight}`);

      const counts = () => ({ server: h.count("server_status"), mods: h.count("mods_report"), update: h.count("check_for_update"), status: h.count("get_status") });
      assert.deepEqual(counts(), { server: 1, mods: 1, update: 1, status: 1 });
      await h.page.clock.runFor(15000);
      await h.waitCalls("mods_report", 2);
      await h.page.clock.runFor(15000);
      await h.waitCalls("server_status", 2);
      await h.waitCalls("mods_report", 3);
      await h.page.clock.runFor(30 * 60 * 1000 - 30000);
      await h.waitCalls("check_for_update", 2);
      // The status report has no timer of its own.
      await h.waitCalls("server_status", 61);
      await h.waitCalls("mods_report", 121);
      assert.deepEqual(counts(), { server: 61, mods: 121, update: 2, status: 1 });
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test("ten repaints in a burst give one fit request", async () => {
    const h = await openPage(env.bridge, { clock: true });
    try {
      await h.ready();
      await h.page.clock.runFor(300);
      await h.waitCalls("fit_window", 1);
      // The real status report answers after a while; the fit timer starts with its repaint.
      await h.page.click("#btn-details");
      await h.drawerPainted();
      await h.page.clock.runFor(300);
      await h.waitCalls("fit_window", 2);
      for (let i = 0; i < 10; i++) await h.page.click("#btn-refresh");
      // Each Refresh toasts once its report is painted.
      await h.waitFor(() => window.__cvhToasts.filter((t) => t.title === "Refreshed").length === 10);
      await h.page.clock.runFor(100);
      await h.page.clock.runFor(250);
      await h.waitCalls("fit_window", 3);
      await h.page.clock.runFor(1000);
      assert.equal(h.count("fit_window"), 3);
    } finally {
      await h.close();
    }
  });

  // The height the page asks for, measured in a view too short for it; then the view at
  // that height shows everything (the hero grows with the view) and a little less does not.
  test("a fitted window shows the whole page: footer, notice and the playing detail line", async () => {
    const links = { discord: "https://discord.example/cvh", website: "", tiktok: "", youtube: "" };
    const noLinks = { discord: "", website: "", tiktok: "", youtube: "" };
    const problems = readyStatus({ problems: ["The server is restarting for an update."] });
    // name, canned replies, view width, whether a session with a detail line is shown
    const cases = [
      ["no footer", { links: noLinks }, 1000, false],
      ["footer and notice", { links, get_status: problems }, 1000, false],
      ["playing, with the join-failed line", { links, get_status: problems, play: () => new Promise(() => {}) }, 1000, true],
      ["narrow, footer", { links }, 880, false],
    ];
    const heights = {};
    for (const [name, canned, width, playing] of cases) {
      const fits = [];
      const h = await openPage(env.bridge, { canned: { ...canned, fit_window: (a) => void fits.push(a.contentHeight) }, viewport: { width, height: 560 } });
      try {
        await h.ready();
        await h.waitFor(() => document.getElementById("mods-copy").textContent !== "Checking your Workshop library.");
        if (playing) {
          await h.page.click("#play");
          await h.page.evaluate(() => window.__cvhEmit("play-progress", { step: "join-failed", detail: "Username taken. You can close the game now." }));
        }
        const fitted = async () => {
          const n = fits.length;
          await h.page.evaluate(() => document.getElementById("btn-refresh").click());
          while (fits.length === n) await sleep(10);
          return fits.at(-1);
        };
        const height = await fitted();
        heights[name] = height;
        const scroll = async (hgt) => {
          await h.page.setViewportSize({ width, height: hgt });
          return h.page.evaluate(() => {
            const main = document.getElementById("main");
            return main.scrollHeight - main.clientHeight;
          });
        };
        assert.equal(await scroll(height), 0, `${name}: the view at ${height} px scrolls`);
        assert.equal(await fitted(), height, `${name}: measured again at its own height`);
        assert.ok((await scroll(height - 2)) > 0, `${name}: ${height - 2} px would do too`);
        const last = playing ? "#work-detail" : canned.get_status ? "#notice" : null;
        if (last) assert.equal(await h.page.isVisible(last), true, name);
      } finally {
        await h.close();
      }
    }
    assert.ok(heights["footer and notice"] > heights["no footer"], JSON.stringify(heights));
  });

  test("a failed status at start-up leaves the placeholders while the server fills in", async () => {
    const h = await openPage(env.bridge, { canned: { get_status: fail("Could not read <b>state</b>.") } });
    try {
      await h.waitText("#s-state .pill-text", "Online");
      await h.waitFor(() => document.querySelector("#log .log-line"));
      assert.deepEqual(await h.logLines(), [{ key: "error     ", text: "Could not read <b>state</b>.", bad: true }]);
      assert.equal(await h.text("#chip-steam"), "Steam —");
      assert.equal(await h.text("#chip-build"), "Build —");
      assert.equal(await h.text("#chip-version"), "v—");
      assert.equal(await h.page.locator("#checks > *").count(), 0);
      assert.equal(await h.page.isDisabled("#play"), true);
      assert.equal(await h.text("#play-sub"), "Checking your install");
      assert.equal(await h.text("#s-name"), "Corvanth");
    } finally {
      await h.close();
    }
  });

  test("the page at the window's default size runs under the policy and is kept as a screenshot", async () => {
    const news = [
      { title: "Season four opens", url: "https://corvanth.example/news/4", date: "2026-01-10", excerpt: "New map areas, a rebuilt hospital and the first cinema nights.", image: "", tag: "Season" },
      { title: "Workshop pack 1.3", url: "https://corvanth.example/news/3", date: "2026-01-02", excerpt: "Three mods were updated. Steam fetches them for you.", image: "", tag: "" },
      { title: "", url: "", date: "", excerpt: "", image: "", tag: "" },
    ];
    const mods = {
      total: 12, installed: 10, downloading: 0, missing: 2, outOfDate: 0, behindServer: 0, aheadOfServer: 0,
      collectionUrl: "https://steamcommunity.com/sharedfiles/filedetails/?id=1",
      requirements: [
        { kind: "collection", id: "1", name: "Corvanth pack", url: "", total: 12, installed: 10, downloading: 0, missing: 2, outOfDate: 0, behindServer: 0, aheadOfServer: 0, verified: true, missingNames: ["Better Sorting", "Mod Options"] },
      ],
      mods: [],
    };
    const h = await openPage(env.bridge, {
      canned: { news_items: news, mods_report: mods, links: { discord: "https://discord.example/cvh", website: "https://corvanth.example", tiktok: "", youtube: "" } },
    });
    try {
      await h.ready();
      await h.waitFor(() => document.querySelectorAll(".news-card").length === 3);
      await h.waitFor(() => document.getElementById("hero").complete);
      assert.equal(await h.page.title(), "Corvanth Launcher");
      const hero = await h.page.evaluate(() => [document.getElementById("hero").naturalWidth, document.getElementById("hero").naturalHeight]);
      assert.deepEqual(hero, [1922, 818]);
      const logo = await h.page.evaluate(() => [document.querySelector(".brand img").naturalWidth, document.querySelector(".brand img").naturalHeight]);
      assert.deepEqual(logo, [48, 48]);
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await h.page.screenshot({ path: path.join(ARTIFACTS, "page-1000x900.png") });
      assert.deepEqual(h.errors, [], "no policy violation and no script error");
    } finally {
      await h.close();
    }
  });
});

