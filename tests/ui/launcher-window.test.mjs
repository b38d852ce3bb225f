// Only through the launcher's own window (the page suite's third kind, LAUNCHER_WINDOW):
// what the stand-in web-view runtime's forwarding must keep of the runtime's contract. The
// view is the window's client area; a navigation away is refused and leaves the page where
// and as it was; a request the launcher does not answer fails and reaches no network; an
// answer belongs to the document that asked.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { fileSetup, LAUNCHER_WINDOW, openPage, sleep, WAIT_MS } from "./harness.mjs";

const skip = LAUNCHER_WINDOW ? false : "only through the launcher's own window (CVH_UI_LAUNCHER_WINDOW)";
let env;
before(async () => {
  if (!skip) env = await fileSetup();
});
after(async () => {
  await env?.teardown();
});

async function until(what, pred) {
  const end = Date.now() + WAIT_MS;
  while (!pred()) {
    if (Date.now() > end) throw new Error("waited in vain for " + what);
    await sleep(20);
  }
}

describe("the launcher's window through the forwarding runtime", { skip }, () => {
  test("view, refused navigation and unanswered requests", async () => {
    // Another origin that counts what reaches it.
    let reached = 0;
    const elsewhere = http.createServer((req, res) => {
      reached++;
      res.end("x");
    });
    await new Promise((resolve) => elsewhere.listen(0, "127.0.0.1", resolve));
    const away = `http://127.0.0.1:${elsewhere.address().port}`;
    const h = await openPage(env.bridge);
    try {
      await h.ready();
      const s = h.session;
      assert.ok(s.bounds && s.bounds.width > 0 && s.bounds.height > 0, JSON.stringify(s.bounds));
      assert.deepEqual(h.page.viewportSize(), { width: s.bounds.width, height: s.bounds.height });
      assert.equal(s.visible, true);
      assert.ok(s.scripts >= 1, "the launcher's page script was added");

      const page = h.page.url();
      const started = s.navigations.length;
      await h.page.evaluate((to) => { location.href = to + "/page"; }, away);
      await until("the launcher's answer on the navigation", () => s.navigations.length > started);
      assert.deepEqual(s.navigations.at(-1), { uri: away + "/page", cancelled: true });
      assert.equal(h.page.url(), page);
      // The same document still talks to the launcher.
      assert.equal(typeof (await h.page.evaluate(() => window.invoke("get_performance_mode"))), "object");

      const failed = await h.page.evaluate((src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(false);
        img.onerror = () => resolve(true);
        img.src = src;
      }), away + "/picture.png");
      assert.equal(failed, true, "a request the launcher left unanswered must fail");
      assert.deepEqual(s.requests.filter((r) => r.uri.startsWith(away)), [{ uri: away + "/picture.png", method: "GET", status: 0 }]);
      assert.equal(reached, 0, "a request of the page reached the network");
      // Every request of the page went to the launcher and every one of the app's was answered.
      assert.deepEqual(s.requests.filter((r) => r.uri.startsWith("http://cvh.localhost/") && r.status !== 200), []);
    } finally {
      await h.close();
      elsewhere.close();
    }
  });

  test("a reload leaves the old document's answers behind", async () => {
    // Every document records what the launcher posts to it.
    const h = await openPage(env.bridge, {
      preload: () => {
        window.__cvhSeen = [];
        window.chrome.webview.addEventListener("message", (e) => window.__cvhSeen.push(e.data));
      },
    });
    let release = null;
    try {
      await h.ready();
      const s = h.session;
      const documents = s.documents;
      assert.ok(documents >= 1, "the runtime told the launcher that the page's document began");
      // A call of this document held at the server, with a number the new document's calls
      // will not reach: its answer is ready only after the reload.
      const OLD = 900001;
      release = env.update.hold("/update/latest.json");
      await h.page.evaluate((id) => window.chrome.webview.postMessage(JSON.stringify({ id, cmd: "check_for_update", args: {} })), OLD);
      await release.reached;
      await h.page.reload();
      await h.ready();
      assert.equal(s.documents, documents + 1, "the reload began one new document");
      release();
      release = null;
      // The held answer left the server before this call of the new document was made.
      assert.equal(typeof (await h.page.evaluate(() => window.invoke("check_for_update"))), "object");
      const old = (texts) => texts.filter((t) => typeof t === "string" && t.includes(`"id":${OLD}`));
      assert.deepEqual(old(s.toPage), [], "the launcher posted the old document's answer");
      assert.deepEqual(old(await h.page.evaluate(() => window.__cvhSeen)), []);
    } finally {
      release?.();
      await h.close();
    }
  });
});
