// The far end of the stand-in web view runtime's forwarding mode: the stand-in DLL inside
// the launcher (CVH_WEBVIEW_FORWARD=127.0.0.1:PORT) connects here, and each connection is
// one web view, shown as a real page in Debian's Chromium driven by playwright-core. The
// launcher stays in charge of everything the runtime would ask it: every navigation of the
// page asks its NavigationStarting first, every request of the page is answered by its
// WebResourceRequested handler (nothing reaches a network), the page's
// window.chrome.webview.postMessage reaches its WebMessageReceived, its
// PostWebMessageAsString arrives as the page's "message" event, and its controller's bounds
// are the page's viewport.
//
// The link is one line per message, both ways: a verb, then its fields separated by one
// space; numbers in decimal, texts as base64 of their UTF-8 bytes, "-" for no text.
//   stand-in -> host: script T | navigate URI | post T | bounds X Y W H | visible 0/1 | stop
//                     navigation-answer ID CANCEL | new-window-answer ID HANDLED
//                     response ID STATUS REASON HEADERS BODY   (status 0: left unanswered)
//   host -> stand-in: navigation ID URI USER | new-window ID URI
//                     request ID URI METHOD HEADERS | message SOURCE T | completed OK
//                     loading | process-failed
// "loading" is the runtime's ContentLoading: a new document of the page has begun and none
// of its scripts has run yet, so it reaches the stand-in before any message of that document.
import net from "node:net";
import { EventEmitter } from "node:events";

const text64 = (s) => (s === null || s === undefined ? "-" : Buffer.from(String(s), "utf8").toString("base64"));
const untext64 = (f) => (f === "-" ? null : Buffer.from(f, "base64").toString("utf8"));

// The page's side of window.chrome.webview, before any script of the launcher's runs.
const WEBVIEW_SHIM = () => {
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) {
      if (typeof message === "string") window.__cvhForwardPost(message, "string");
      else window.__cvhForwardPost(JSON.stringify(message === undefined ? null : message), "json");
    },
    addEventListener: (type, handler, options) => target.addEventListener(type, handler, options),
    removeEventListener: (type, handler, options) => target.removeEventListener(type, handler, options),
  });
  if (!window.chrome) Object.defineProperty(window, "chrome", { value: {}, configurable: true });
  Object.defineProperty(window.chrome, "webview", { value: webview, configurable: false, enumerable: true });
  Object.defineProperty(window, "__cvhForwardDeliver", {
    value: (data) => target.dispatchEvent(new MessageEvent("message", { data })),
    configurable: false, enumerable: false,
  });
  // The page's own document begins (not the blank one a new page starts with).
  if (window === window.top && location.href !== "about:blank") window.__cvhForwardPost(null, "loading");
};

// One web view: the stand-in's connection and the page it drives.
class Session extends EventEmitter {
  constructor(socket, context, page) {
    super();
    this.socket = socket;
    this.context = context;
    this.page = page;
    this.bounds = null;
    this.visible = null;
    this.scripts = 0;
    this.documents = 0;     // documents of the page that began (each one "loading")
    this.loads = [];        // the address of every page that loaded, in order
    this.navigations = [];  // {uri, cancelled}
    this.requests = [];     // {uri, method, status}
    this.newWindows = [];   // {uri, handled}
    this.toLauncher = [];   // texts the page posted that reached the launcher
    this.toPage = [];       // texts the launcher posted to the page
    // A page message the launcher never sees (a test's stand-in for a command's answer):
    // answers undefined to pass the message on, or a promise of the text to post back to
    // the page instead. Later messages do not wait for that answer.
    this.intercept = null;
    this.nextId = 1;
    this.waiting = new Map();
    this.closed = false;
    this.work = Promise.resolve();  // the stand-in's messages, handled one after another
    this.posting = Promise.resolve();  // posts to the page, in order
    this.ended = new Promise((resolve) => this.once("end", resolve));
  }

  send(verb, ...fields) {
    if (!this.closed) this.socket.write([verb, ...fields].join(" ") + "\n");
  }

  // Asks the launcher and waits for its answer; a closed link answers `gone`.
  ask(verb, fields, gone) {
    if (this.closed) return Promise.resolve(gone);
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, { resolve, gone });
      this.send(verb, id, ...fields);
    });
  }

  answer(id, value) {
    const w = this.waiting.get(Number(id));
    if (!w) return;
    this.waiting.delete(Number(id));
    w.resolve(value);
  }

  end(why) {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiting.values()) w.resolve(w.gone);
    this.waiting.clear();
    this.socket.destroy();
    this.emit("end", why);
  }

  // Resolves once a page whose address satisfies `pred(url)` (any by default) has loaded.
  loaded(pred = () => true) {
    const done = this.loads.find(pred);
    if (done !== undefined) return Promise.resolve(done);
    return new Promise((resolve, reject) => {
      const check = (url) => {
        if (pred(url)) {
          off();
          resolve(url);
        }
      };
      const ended = (why) => {
        off();
        reject(new Error("the launcher's web view ended before its page loaded: " + why));
      };
      const off = () => {
        this.off("completed", check);
        this.off("end", ended);
      };
      this.on("completed", check);
      this.on("end", ended);
    });
  }

  // What the page's side of window.chrome.webview says from `frame`: a post ("string" or
  // "json": postMessage) or the start of a document ("loading").
  fromPage(frame, text, kind) {
    if (kind === "loading") {
      if (frame !== this.page.mainFrame()) return;
      this.documents++;
      this.send("loading");
      return;
    }
    const isString = kind === "string";
    const reply = isString && this.intercept ? this.intercept(text) : undefined;
    if (reply !== undefined) {
      Promise.resolve(reply).then((t) => this.postToPage(t));
      return;
    }
    if (isString) this.toLauncher.push(text);
    this.send("message", text64(frame.url()), isString ? text64(text) : "-");
  }

  postToPage(text) {
    this.posting = this.posting.then(() =>
      this.page.evaluate((t) => window.__cvhForwardDeliver && window.__cvhForwardDeliver(t), text).catch(() => {
        // no document at this moment: the message is lost, as it is for the runtime
      })
    );
    return this.posting;
  }

  async handle(verb, f) {
    switch (verb) {
      case "script":
        this.scripts++;
        await this.page.addInitScript({ content: untext64(f[0]) });
        break;
      case "navigate":
        // Not awaited: the launcher's later messages go on while the page loads.
        this.page.goto(untext64(f[0]), { waitUntil: "commit" }).catch(() => {});
        break;
      case "post": {
        const text = untext64(f[0]);
        this.toPage.push(text);
        this.emit("post", text);
        this.postToPage(text);
        break;
      }
      case "bounds": {
        const [x, y, w, h] = f.map(Number);
        this.bounds = { x, y, width: w, height: h };
        if (w > 0 && h > 0) await this.page.setViewportSize({ width: w, height: h });
        this.emit("bounds", this.bounds);
        break;
      }
      case "visible":
        this.visible = f[0] === "1";
        this.emit("visible", this.visible);
        break;
      case "stop":
        this.end("the launcher closed its web view");
        break;
      case "navigation-answer":
      case "new-window-answer":
        this.answer(f[0], f[1] === "1");
        break;
      case "response":
        this.answer(f[0], {
          status: Number(f[1]),
          reason: untext64(f[2]) || "",
          headers: untext64(f[3]) || "",
          body: f[4] === "-" ? Buffer.alloc(0) : Buffer.from(f[4], "base64"),
        });
        break;
      default:
        throw new Error("the stand-in sent an unknown message: " + verb);
    }
  }

  // Every request of every page of the context, answered by the launcher or failed.
  async route(route, request) {
    let frame = null;
    try {
      frame = request.frame();
    } catch {
      // a worker's request: no frame, and nothing of the launcher's answers it
      return route.abort("failed");
    }
    const uri = request.url();
    if (frame.page() !== this.page) {
      // A page of its own: the runtime would have asked NewWindowRequested for it. Opened or
      // not by the launcher's answer, no second window exists here.
      const handled = await this.ask("new-window", [text64(uri)], false);
      this.newWindows.push({ uri, handled });
      await route.abort("aborted").catch(() => {});
      await frame.page().close().catch(() => {});
      return;
    }
    if (request.isNavigationRequest() && frame === this.page.mainFrame()) {
      const cancelled = await this.ask("navigation", [text64(uri), "0"], true);
      this.navigations.push({ uri, cancelled });
      if (cancelled) {
        // An aborted navigation commits nothing: the page stays where it is.
        this.send("completed", "0");
        return route.abort("aborted");
      }
    }
    const headers = (await request.headersArray()).map((h) => `${h.name}: ${h.value}\r\n`).join("");
    const r = await this.ask("request", [text64(uri), text64(request.method()), text64(headers)], { status: 0 });
    this.requests.push({ uri, method: request.method(), status: r.status });
    if (!r.status) return route.abort("failed");
    const out = {};
    for (const line of r.headers.split("\r\n")) {
      const colon = line.indexOf(":");
      if (colon <= 0) continue;
      const name = line.slice(0, colon).trim();
      const value = line.slice(colon + 1).trim();
      out[name] = out[name] === undefined ? value : out[name] + ", " + value;
    }
    return route.fulfill({ status: r.status, headers: out, body: r.body });
  }
}

// Listens on 127.0.0.1 (port 0: any free one). Every stand-in that connects gets a fresh
// context of `browser` with one page; `onSession(session)` is told of it before the first
// message of the stand-in is handled. Answers {port, address, sessions, close()}.
export async function startForwardHost(browser, { viewport = { width: 1000, height: 900 }, onSession = () => {} } = {}) {
  const sessions = [];
  const server = net.createServer(async (socket) => {
    socket.setNoDelay(true);
    socket.pause();
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    const session = new Session(socket, context, page);
    sessions.push(session);
    await context.exposeBinding("__cvhForwardPost", ({ frame }, text, kind) => session.fromPage(frame, text, kind));
    await context.addInitScript(WEBVIEW_SHIM);
    await context.route("**/*", (route, request) => session.route(route, request));
    page.on("load", () => {
      const url = page.url();
      session.loads.push(url);
      session.send("completed", "1");
      session.emit("completed", url);
    });
    page.on("crash", () => session.send("process-failed"));
    page.on("close", () => session.end("the page was closed"));
    await onSession(session);

    let buffered = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf("\n")) >= 0) {
        const line = buffered.slice(0, nl).replace(/\r$/, "");
        buffered = buffered.slice(nl + 1);
        if (!line) continue;
        const [verb, ...fields] = line.split(" ");
        session.work = session.work.then(() => session.handle(verb, fields)).catch((e) => {
          session.emit("error-message", e);
          session.end(String(e));
        });
      }
    });
    socket.on("close", () => session.end("the stand-in closed the link"));
    socket.on("error", () => session.end("the link failed"));
    socket.resume();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    port,
    address: `127.0.0.1:${port}`,
    sessions,
    async close() {
      for (const s of sessions) {
        s.end("the host stopped");
        await s.context.close().catch(() => {});
      }
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
