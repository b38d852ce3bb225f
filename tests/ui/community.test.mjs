import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fail, fileSetup, openPage, readyStatus, serverSetup } from "./harness.mjs";

let env;
before(async () => {
  env = await fileSetup();
});
after(async () => {
  await env.teardown();
});

const req = (over) => ({ kind: "item", id: "100", name: "Mod", url: "", total: 1, installed: 1, downloading: 0, missing: 0, outOfDate: 0, behindServer: 0, aheadOfServer: 0, verified: true, missingNames: [], ...over });
const report = (requirements, totals = {}) => ({ total: 0, installed: 0, downloading: 0, missing: 0, outOfDate: 0, behindServer: 0, aheadOfServer: 0, collectionUrl: "https://steamcommunity.com/c", requirements, mods: [], ...totals });

const panel = (page) =>
  page.evaluate(() => ({
    copy: document.getElementById("mods-copy").textContent,
    subscribe: !document.getElementById("btn-preload-mods").disabled,
    rows: [...document.querySelectorAll("#req-list .req")].map((r) => ({
      kind: r.className.replace("req ", ""),
      detail: r.querySelector(".req-detail").textContent,
      names: r.querySelector(".req-names").hidden ? null : r.querySelector(".req-names").textContent,
      title: r.title,
    })),
  }));

describe("Workshop panel", () => {
  test("rows: kind, detail and names line; the explanation from the totals", async () => {
    let answer = report([]);
    const h = await openPage(env.bridge, { clock: true, canned: { mods_report: () => answer } });
    try {
      await h.waitFor(() => document.getElementById("mods-copy").textContent !== "Checking your Workshop library.");
      assert.deepEqual(await panel(h.page), { copy: "No Workshop pack has been published yet.", subscribe: true, rows: [] });

      // [requirement, kind, detail, names line]
      const rows = [
        [req({ missing: 1, installed: 0 }), "warn", "Not subscribed.", null],
        [req({ kind: "collection", total: 5, missing: 4, missingNames: ["A", "B", "C"] }), "warn", "4 of 5 not subscribed.", "A, B, C, and 1 more"],
        [req({ total: 3, behindServer: 1, missing: 2, missingNames: ["X"] }), "bad", "1 mod is older than this release. Let Steam update it.", "X, and 1 more"],
        [req({ total: 3, behindServer: 2 }), "bad", "2 mods are older than this release. Let Steam update them.", null],
        [req({ behindServer: 1 }), "bad", "Older than this release. Let Steam update it.", null],
        [req({ total: 4, outOfDate: 1 }), "warn", "1 update is waiting in Steam.", null],
        [req({ total: 4, outOfDate: 3 }), "warn", "3 updates are waiting in Steam.", null],
        [req({ outOfDate: 1 }), "warn", "An update is waiting in Steam.", null],
        [req({ total: 4, downloading: 2 }), "info", "Steam is downloading 2 of 4.", null],
        [req({ downloading: 1 }), "info", "Steam is downloading it.", null],
        [req({ total: 7 }), "ok", "All 7 mods installed.", null],
        [req({}), "ok", "Installed.", null],
        [req({ verified: false, total: 9, behindServer: 3 }), "info", "Open it in Steam and choose Subscribe to all.", null],
      ];
      answer = report(rows.map((r) => r[0]), { behindServer: 1, missing: 3 });
      await h.page.clock.runFor(15000);
      await h.waitFor((n) => document.querySelectorAll("#req-list .req").length === n, rows.length);
      const got = await panel(h.page);
      assert.equal(got.copy, "Play is blocked until Steam finishes updating. Leave the game closed and let it run.");
      got.rows.forEach((r, i) => {
        assert.deepEqual([r.kind, r.detail, r.names], rows[i].slice(1), JSON.stringify(rows[i][0]));
      });
      assert.equal(got.rows[1].title, "Open the collection in Steam");
      assert.equal(got.rows[0].title, "Open this mod in Steam");

      const copies = [
        [{ outOfDate: 1, missing: 1 }, [req({})], "Let Steam apply its updates first, or the server will refuse the join."],
        [{ missing: 2, downloading: 1 }, [req({})], "Anything missing downloads when you join. Subscribing now means not waiting on the connect screen."],
        [{ downloading: 1 }, [req({})], "Steam is still fetching some of these. You can play; the join waits for them."],
        [{}, [req({}), req({ verified: false })], "This release cannot check the collection for you. Subscribe to it once and Steam keeps it current."],
        [{ collectionUrl: "" }, [req({})], "Nothing to do. Steam keeps these up to date on its own."],
      ];
      for (const [totals, reqs, copy] of copies) {
        answer = report(reqs, totals);
        await h.page.clock.runFor(15000);
        await h.waitText("#mods-copy", copy);
      }
      assert.equal((await panel(h.page)).subscribe, false, "no collection, no Subscribe");

      // A failed poll names the failure and keeps the rows.
      answer = fail("Steam is not installed.");
      await h.page.clock.runFor(15000);
      await h.waitText("#mods-copy", "Could not read your Workshop library.");
      assert.equal((await panel(h.page)).rows.length, 1);
    } finally {
      await h.close();
    }
  });

  test("a failed start-up report says the patch server is out of reach", async () => {
    const h = await openPage(env.bridge, { canned: { mods_report: fail("network: timed out") } });
    try {
      await h.waitText("#mods-copy", "Your mods cannot be checked until the launcher reaches the patch server.");
    } finally {
      await h.close();
    }
  });

  test("Steam pages open only through the Workshop commands; Subscribe re-reads the mods", async () => {
    let openItem = null;
    let openCollection = null;
    const h = await openPage(env.bridge, {
      clock: true,
      canned: {
        mods_report: report([req({ id: "2001", name: "Alpha" })]),
        mods_open_item: () => openItem,
        mods_open_collection: () => openCollection,
      },
    });
    try {
      await h.waitFor(() => document.querySelector("#req-list .req"));
      await h.page.click("#req-list .req .req-name");
      await h.waitCalls("mods_open_item", 1);
      assert.deepEqual(h.argsOf("mods_open_item"), [{ id: "2001" }]);
      openItem = fail("refusing to open a non-Steam URL");
      await h.page.click("#req-list .req");
      const bad = await h.waitToast("Could not open Workshop item");
      assert.deepEqual([bad.sub, bad.bad], ["refusing to open a non-Steam URL", true]);

      const before = h.count("mods_report");
      await h.page.click("#btn-preload-mods");
      const ok = await h.waitToast("Steam opened");
      assert.equal(ok.sub, "Choose \u2018Subscribe to all\u2019, then come back here.");
      await h.page.clock.runFor(2400);
      assert.equal(h.count("mods_report"), before);
      await h.page.clock.runFor(200);
      await h.waitCalls("mods_report", before + 1);

      openCollection = fail("No Workshop collection is set for this server yet.");
      await h.page.click("#btn-preload-mods");
      const t = await h.waitToast("Could not open Workshop");
      assert.deepEqual([t.sub, t.bad], ["No Workshop collection is set for this server yet.", true]);
    } finally {
      await h.close();
    }
  });
});

describe("server headline and news", () => {
  test("the headline from the real server status, and the no-response state", async (t) => {
    const srv = await serverSetup();
    try {
      if (!srv.real) return t.skip("needs the test bridge and the test query server");
      // The player's server override points the launcher at the test query servers.
      await srv.setServerOverride(await srv.startQueryServer(["--name", "", "--rule", "description=RP"]));
      const h = await openPage(srv.bridge, { clock: true, canned: { server_status: null } });
      const headline = () =>
        h.page.evaluate(() => {
          const t = (id) => document.getElementById(id).textContent;
          const pill = document.getElementById("s-state");
          return [pill.className.replace("pill", "").trim(), t("s-name"), t("s-map"), t("s-version"), t("s-ping"), t("s-players") + t("s-max")];
        });
      try {
        await h.waitText("#s-state .pill-text", "Online");
        let shown = await headline();
        assert.match(shown[4], /^\d+ ms$/);
        assert.deepEqual(shown, ["on", "Corvanth", "Muldraugh, KY", "—", shown[4], "7 / 64"]);
        await srv.setServerOverride(await srv.startQueryServer(["--name", "Corvanth RP", "--rule", "version=42.13"]));
        await h.page.clock.runFor(30000);
        await h.waitText("#s-version", "B42.13");
        shown = await headline();
        assert.deepEqual(shown, ["on", "Corvanth RP", "Muldraugh, KY", "B42.13", shown[4], "7 / 64"]);
        // A server that never answers: the query gives up after its budget.
        await srv.setServerOverride(srv.silentPort);
        await h.page.clock.runFor(30000);
        await h.waitText("#s-state .pill-text", "No response");
        assert.deepEqual(await headline(), ["off", "Corvanth RP", "—", "—", "—", "—"]);
      } finally {
        await h.close();
      }
    } finally {
      await srv.teardown();
    }
  });

  // The headline shares its width: the username block gives up room first, down to what
  // the player's name needs (up to its 380 px); then the server name is cut.
  test("the headline's width: the username block shrinks to what the name needs, then the server name gives way", async () => {
    const medium = "Corvanth | Knox Country RP [EU]";
    const long = "Corvanth | Knox Country Hardcore RP [EU] #2";
    const longPlayer = "Marlowe Fitzgerald-Kensington of Riverside";
    // server name, player's name, view width
    const cases = [];
    for (const width of [1000, 880]) cases.push([medium, "Marlow", width], [long, "Marlow", width], [long, longPlayer, width]);
    cases.push([long, "Marlow", 760], [long, longPlayer, 720]);
    for (const [server, player, width] of cases) {
      const name = `${server.length} chars, ${player} at ${width}`;
      const h = await openPage(env.bridge, {
        viewport: { width, height: 900 },
        canned: {
          server_status: { online: true, name: server, map: "m", players: 1, maxPlayers: 2, version: "", pingMs: 1, rules: {} },
          get_status: readyStatus({ accountUsername: player, accountNames: [player] }),
        },
      });
      const measure = () =>
        h.page.evaluate(() => {
          const $ = (id) => document.getElementById(id);
          const fits = (e) => e.scrollWidth <= e.clientWidth;
          return {
            server: fits($("s-name")),
            serverShown: $("s-name").clientWidth,
            player: fits($("identity-name")),
            identity: $("identity").getBoundingClientRect().width,
            input: $("name-input").getBoundingClientRect().width,
            // nothing of the headline is pushed out of the column
            inside: $("play").getBoundingClientRect().right <= $("main").getBoundingClientRect().right,
          };
        });
      try {
        await h.waitText("#s-name", server);
        await h.waitText("#identity-name", player);
        const m = await measure();
        assert.ok(m.inside, `${name}: ${JSON.stringify(m)}`);
        assert.ok(m.identity <= 380, `${name}: ${JSON.stringify(m)}`);
        assert.ok(m.serverShown >= 30, `${name}: the server name still shows: ${JSON.stringify(m)}`);
        if (width >= 880) {
          // Down to the window's least width the name is whole, or the block is at its most.
          assert.ok(m.player || m.identity === 380, `${name}: ${JSON.stringify(m)}`);
          // With room to spare the block gives its own up first.
          if (server === medium && player === "Marlow" && width === 1000) assert.ok(m.server && m.identity < 380, `${name}: ${JSON.stringify(m)}`);
          if (server === long) assert.equal(m.server, false, `${name}: the server name gives way`);
        } else {
          assert.ok(m.identity >= 200, `${name}: ${JSON.stringify(m)}`);
        }
        // The name form gets the same room: its field shows a name, not a letter.
        await h.page.click("#btn-edit-name");
        const edit = await measure();
        assert.ok(edit.input >= 120 && edit.inside, `${name}, editing: ${JSON.stringify(edit)}`);
      } finally {
        await h.close();
      }
    }
  });

  test("news cards: meta line, fallbacks and pictures; an empty feed says so", async () => {
    // The real command: the signed manifest names the feed on the loopback update server.
    env.update.route("/feed.json", JSON.stringify([
      { title: "T1", url: "https://n.example/1", image: "data:image/png;base64,iVBORw0KGgo=" },
      ["", "https://n.example/2", "2026-01-02", "E2", "https://img.example/a.png"],
      { title: "T3", url: "https://n.example/3", date: "2026-01-03", excerpt: "E3", tag: "Event" },
    ]));
    env.update.setManifest({ newsUrl: env.update.url("/feed.json") });
    const h = await openPage(env.bridge);
    try {
      await h.waitFor(() => document.querySelectorAll(".news-card").length === 3);
      const cards = await h.page.evaluate(() =>
        [...document.querySelectorAll(".news-card")].map((c) => [c.querySelector(".news-meta").textContent, c.querySelector(".news-title").textContent, c.querySelector(".news-excerpt").textContent, c.querySelector("img") ? c.querySelector("img").getAttribute("src") : null])
      );
      assert.deepEqual(cards, [
        ["UPDATE", "T1", "Read the latest from Corvanth.", null],
        ["2026-01-02", "Read update", "E2", "https://img.example/a.png"],
        ["Event · 2026-01-03", "T3", "E3", null],
      ]);
    } finally {
      await h.close();
    }
    env.update.setManifest({});
    const empty = await openPage(env.bridge);
    try {
      await empty.waitText("#news-grid", "Updates will appear here when the community feed is connected.");
    } finally {
      await empty.close();
    }
  });
});
