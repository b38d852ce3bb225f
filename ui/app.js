"use strict";
// The launcher's page. Everything it shows comes from the launcher's commands;
// texts from the launcher, the server, the news feed and the game are always
// inserted as plain text. Only the icons below are ours and go in as markup.
(function () {
  const call = window.invoke;
  const on = window.listen;

  const $ = (id) => document.getElementById(id);
  const errText = (e) => (e instanceof Error ? e.message : String(e));

  // ---------------------------------------------------------------- constants

  const ICON = {
    check: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3.5 8.5l3 3 6-7"/></svg>',
    alert: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M8 2.2l6.2 11H1.8z"/><path d="M8 6.5v3"/><path d="M8 11.6v.1"/></svg>',
    cross: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" aria-hidden="true"><circle cx="8" cy="8" r="6.2"/><path d="M5.6 5.6l4.8 4.8M10.4 5.6l-4.8 4.8"/></svg>',
    download: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M8 2.5v8"/><path d="M4.5 7.5L8 11l3.5-3.5"/><path d="M3 13.5h10"/></svg>',
    discord: '<svg viewBox="0 0 16 16" width="16" height="16" fill="currentColor" aria-hidden="true"><path d="M13.3 3.3A12.6 12.6 0 0 0 10.2 2.3l-.4.8a11.7 11.7 0 0 0-3.6 0l-.4-.8c-1.1.2-2.1.5-3.1 1C.7 6.3.2 9.2.4 12c1.3 1 2.6 1.6 3.8 2l.8-1.3c-.5-.2-.9-.4-1.3-.7l.3-.2a8.9 8.9 0 0 0 8 0l.3.2c-.4.3-.8.5-1.3.7l.8 1.3c1.2-.4 2.5-1 3.8-2 .3-3.2-.5-6-2.3-8.7zM5.6 10.3c-.8 0-1.4-.7-1.4-1.6s.6-1.6 1.4-1.6c.8 0 1.4.7 1.4 1.6s-.6 1.6-1.4 1.6zm4.8 0c-.8 0-1.4-.7-1.4-1.6s.6-1.6 1.4-1.6c.8 0 1.4.7 1.4 1.6s-.6 1.6-1.4 1.6z"/></svg>',
    link: '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M6.8 9.2a3 3 0 0 0 4.2 0l2.1-2.1a3 3 0 0 0-4.2-4.2l-.9.9"/><path d="M9.2 6.8a3 3 0 0 0-4.2 0L2.9 8.9a3 3 0 0 0 4.2 4.2l.9-.9"/></svg>',
  };
  const KIND_ICON = { ok: "check", warn: "alert", bad: "cross", info: "download" };

  const STEPS = [
    ["repair", "Checking last session"],
    ["preflight", "Locating Project Zomboid"],
    ["manifest", "Verifying manifest"],
    ["verify", "Checking game version"],
    ["server", "Checking server"],
    ["mods", "Checking Workshop mods"],
    ["download", "Syncing patch"],
    ["films", "Syncing cinema videos"],
    ["patch", "Patching launch config"],
    ["account", "Preparing Steam account"],
    ["launch", "Starting through Steam"],
    ["running", "Waiting for patch stamp"],
    ["playing", "Playing"],
    ["restore", "Restoring game files"],
  ];

  const MEMORY_PRESETS = [
    [3072, "3 GB (default)"],
    [4096, "4 GB"],
    [6144, "6 GB"],
    [8192, "8 GB"],
    [12288, "12 GB"],
    [16384, "16 GB"],
    [24576, "24 GB"],
    [32768, "32 GB"],
  ];

  const TOAST_MS = 3600;
  const FIT_DELAY_MS = 220;
  const DRAWER_HIDE_MS = 260;
  const MODS_AFTER_SUBSCRIBE_MS = 2500;
  const SERVER_EVERY_MS = 30000;
  const MODS_EVERY_MS = 15000;
  const UPDATE_EVERY_MS = 30 * 60 * 1000;

  // ---------------------------------------------------------------- page state

  const state = {
    playing: false,
    editingName: false,
    nameMode: null,
    joinError: null,
    status: null,
    server: null,
    mods: null,
    startedAt: 0,
    timer: null,
  };
  let fitTimer = null;
  let toastTimer = null;
  let drawerTimer = null;
  // The first status request whose answer may show the drawer's facts again.
  let drawerFactsFrom = 0;
  let updateReady = null;
  let installing = false;
  // A films dialog whose save failed may be put aside for this run.
  let filmsDialogMayClose = false;
  // What the player has changed in the controls that answers fill (see playerEdits).
  let overrideEdits, installEdits, memoryEdits, bodyEdits, perfEdits;

  // Replies arrive in any order. Each kind of call is numbered; a reply older
  // than one already painted for the same kind is dropped, so it cannot put
  // back values that a newer reply replaced.
  const seqIssued = Object.create(null);
  const seqShown = Object.create(null);
  function ask(kind, cmd, args) {
    const n = (seqIssued[kind] = (seqIssued[kind] || 0) + 1);
    const p = args === undefined ? call(cmd) : call(cmd, args);
    return Promise.resolve(p).then(
      (value) => ({ ok: true, value, fresh: takeTurn(kind, n), n }),
      (error) => ({ ok: false, error: errText(error), fresh: takeTurn(kind, n), n })
    );
  }
  function takeTurn(kind, n) {
    if ((seqShown[kind] || 0) > n) return false;
    seqShown[kind] = n;
    return true;
  }
  // A plain call whose answer paints nothing that a later call could race.
  function run(cmd, args) {
    const p = args === undefined ? call(cmd) : call(cmd, args);
    return Promise.resolve(p).then(
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error: errText(error) })
    );
  }

  // Controls that the launcher's answers fill and the player changes. An answer
  // fills them only while they hold what the page last put there: once the
  // player has typed or chosen something, it stays until it has been sent (or
  // taken back), so that a late answer (a busy machine's start-up, a report
  // already under way) never replaces it. An answer to a load asked before the
  // last save is older than what was saved, and fills nothing either.
  function playerEdits(ids) {
    let edits = 0;
    let settled = 0;
    let saves = 0;
    for (const id of ids) $(id).addEventListener("input", () => edits++);
    return {
      // Whether the player has changed the controls since they were filled or sent.
      changed: () => edits !== settled,
      // The player's changes so far, for `sent` or `reverted` once they are answered.
      taken: () => edits,
      // Taken when a load is asked, for `mayFill` when it is answered.
      asked: () => saves,
      mayFill: (asked) => asked === saves && edits === settled,
      // The changes up to `mark` are saved: loads asked before are out of date.
      sent(mark) {
        settled = Math.max(settled, mark);
        saves++;
      },
      // The changes up to `mark` were refused and the controls put back.
      reverted(mark) {
        settled = Math.max(settled, mark);
      },
    };
  }

  // ---------------------------------------------------------------- small DOM helpers

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function iconEl(name, cls) {
    const span = el("span", cls || "icon");
    span.innerHTML = ICON[name] || "";
    return span;
  }
  function setText(id, text) {
    $(id).textContent = text;
  }
  const isSet = (v) => v !== null && v !== undefined && v !== "";

  // ---------------------------------------------------------------- shared widgets

  function toast(title, sub, bad) {
    const t = $("toast");
    $("toast-title").textContent = title;
    const s = $("toast-sub");
    s.textContent = sub || "";
    s.hidden = !sub;
    t.classList.toggle("bad", !!bad);
    t.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => t.classList.remove("show"), TOAST_MS);
  }

  function log(key, text, bad) {
    const box = $("log");
    const empty = box.querySelector(".log-empty");
    if (empty) empty.remove();
    const line = el("div", "log-line");
    line.appendChild(el("span", bad ? "e" : "k", String(key).padEnd(10, " ")));
    line.appendChild(document.createTextNode(String(text)));
    box.appendChild(line);
    scrollLogToEnd();
  }

  // A hidden box cannot scroll, so lines logged while the drawer is closed are scrolled
  // to once it opens.
  function scrollLogToEnd() {
    const box = $("log");
    box.scrollTop = box.scrollHeight;
  }

  // Scrolls the drawer so that the Activity log's last lines are in view: a failed Play
  // sends the player there to read why.
  function revealLogEnd() {
    scrollLogToEnd();
    const box = $("log");
    const body = box.closest(".drawer-body");
    if (!body) return;
    const shown = body.getBoundingClientRect();
    const pad = parseFloat(getComputedStyle(body).paddingBottom) || 0;
    const below = box.getBoundingClientRect().bottom + pad - shown.bottom;
    if (below > 0) body.scrollTop += below;
  }

  function defList(list, rows) {
    list.replaceChildren();
    for (const [label, value, cls] of rows) {
      const row = el("div", "def");
      row.appendChild(el("dt", null, label));
      row.appendChild(el("dd", cls || null, value));
      list.appendChild(row);
    }
  }

  function mmss(ms) {
    const s = Math.floor(ms / 1000);
    return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }

  function plural(n, one, many) {
    return n === 1 ? one : many;
  }

  // ---------------------------------------------------------------- window fit

  function measureContentHeight() {
    const page = $("page");
    const main = $("main");
    if (!page || !main) return 0;
    const mainRect = main.getBoundingClientRect();
    let reach = 0;
    for (const child of main.children) {
      if (child.hasAttribute("hidden")) continue;
      const bottom = child.getBoundingClientRect().bottom - mainRect.top + main.scrollTop;
      if (bottom > reach) reach = bottom;
    }
    reach += parseFloat(getComputedStyle(main).paddingBottom) || 0;
    const needed = page.getBoundingClientRect().height - main.clientHeight + Math.max(main.scrollHeight, reach);
    const hero = document.querySelector(".hero");
    const root = getComputedStyle(document.documentElement);
    const css = (name) => parseFloat(root.getPropertyValue(name));
    const heroMin = css("--hero-min");
    if (!hero || !Number.isFinite(heroMin)) return Math.ceil(needed);
    // The hero and the gaps between the regions follow the view's height, so the window
    // that shows everything is measured with them as they will be at that height.
    const gaps = Math.max(0, [...main.children].filter((c) => getComputedStyle(c).display !== "none").length - 1);
    const rest = needed - hero.getBoundingClientRect().height - gaps * (parseFloat(getComputedStyle(main).rowGap) || 0);
    return Math.ceil(heightShowingAll(rest, gaps, heroMin, css("--hero-share"), css("--hero-max"), css("--gap-short"), css("--gap-tall")));
  }

  // theme.css: a view at most this tall has the least hero and the short gaps.
  const SHORT_VIEW_PX = 640;

  // The least view height H that holds `rest` plus the hero and `gaps` gaps as they are
  // at H: a short view has the least hero, a taller one a hero of `share` x H held
  // between its least and most height.
  function heightShowingAll(rest, gaps, heroMin, share, heroMax, gapShort, gapTall) {
    const short = rest + gaps * gapShort + heroMin;
    if (short <= SHORT_VIEW_PX) return short;
    const base = rest + gaps * gapTall;
    const atLeast = base + heroMin;
    if (share * atLeast <= heroMin) return atLeast;
    return Math.min(base / (1 - share), base + heroMax);
  }

  function fitWindow() {
    clearTimeout(fitTimer);
    fitTimer = setTimeout(() => {
      fitTimer = null;
      const h = measureContentHeight();
      if (h > 0) run("fit_window", { contentHeight: h });
    }, FIT_DELAY_MS);
  }

  // ---------------------------------------------------------------- status

  async function refreshStatus() {
    const r = await ask("status", "get_status");
    // A failed report leaves the drawer with what it had, as everything else.
    if (r.n >= drawerFactsFrom && !r.ok) $("drawer").classList.remove("waiting");
    if (!r.ok) {
      log("error", r.error, true);
      return;
    }
    if (!r.fresh) return;
    const st = r.value || {};
    state.status = st;
    const steam = $("chip-steam");
    steam.textContent = isSet(st.steamId) ? "Steam ready" : "Steam offline";
    steam.classList.toggle("off", !isSet(st.steamId));
    setText("chip-build", st.build !== null && st.build !== undefined ? "Build " + st.build : "Build —");
    paintVersionChip();
    paintMemory(st);
    paintIdentity(st);
    paintChecks(st);
    paintNotice(st);
    paintPlay(st);
    paintDrawer(st, state.server);
    if (r.n >= drawerFactsFrom) $("drawer").classList.remove("waiting");
    fitWindow();
  }

  function debugCheck(st) {
    if (isSet(st.blockingLaunchOption)) return ["Debug mode on", "bad"];
    if (!st.launchDebug && !isSet(st.debugLaunchOption)) return ["Launch options ok", "ok"];
    if (st.roleGrantsDebug === true) return ["Debug mode allowed", "ok"];
    if (st.roleGrantsDebug === false) return ["Debug mode refused", "bad"];
    return ["Debug mode on (unverified)", "warn"];
  }

  function paintChecks(st) {
    const chips = [
      isSet(st.installDir) ? ["Game found", "ok"] : ["Game not found", "bad"],
      isSet(st.steamId) ? ["Steam ready", "ok"] : ["Steam not signed in", "bad"],
      isSet(st.accountUsername) ? ["Username set", "ok"] : ["No username", "warn"],
      debugCheck(st),
      st.jarMatches === true ? ["Version matched", "ok"] : st.jarMatches === false ? ["Update required", "bad"] : ["Version unknown", "warn"],
      st.patchState === "ready" ? ["Patch ready", "ok"] : st.patchState === "pending" ? ["Patch downloads on Play", "info"] : ["Patch unavailable", "bad"],
    ];
    const box = $("checks");
    box.replaceChildren();
    for (const [text, kind] of chips) {
      const chip = el("span", "check " + kind);
      chip.appendChild(iconEl(KIND_ICON[kind]));
      chip.appendChild(el("span", null, text));
      box.appendChild(chip);
    }
  }

  function paintNotice(st) {
    const entries = Array.isArray(st.problems) ? st.problems.map(String) : [];
    if (st.repairedOnStart === true) {
      entries.unshift("A previous session ended unexpectedly. Your game files have been restored.");
    }
    const notice = $("notice");
    const icon = notice.querySelector(".notice-icon");
    const text = notice.querySelector(".notice-text");
    if (entries.length === 0) {
      notice.hidden = true;
      icon.replaceChildren();
      text.textContent = "";
      return;
    }
    const bad = st.jarMatches === false || !isSet(st.installDir) || isSet(st.blockingLaunchOption);
    notice.classList.toggle("bad", bad);
    icon.innerHTML = ICON[bad ? "cross" : "alert"];
    let line = entries[0];
    if (entries.length > 1) line += "  (+" + (entries.length - 1) + " more in Details)";
    text.textContent = line;
    notice.hidden = false;
  }

  // ---------------------------------------------------------------- play

  function paintPlay(st) {
    const btn = $("play");
    let enabled = false;
    let sub;
    if (state.playing) {
      sub = "Restoring when you quit";
    } else if (!st) {
      sub = "Checking your install";
    } else if (!isSet(st.installDir)) {
      sub = "Project Zomboid was not found";
    } else if (!isSet(st.steamId)) {
      sub = "Open and sign in to Steam";
    } else if (isSet(st.blockingLaunchOption)) {
      sub = "Remove " + st.blockingLaunchOption + " from Steam launch options";
    } else if (!isSet(st.accountUsername)) {
      sub = "Choose a username first";
    } else if (st.jarMatches === false) {
      sub = "Waiting for a launcher update";
    } else if (st.jarMatches === null || st.jarMatches === undefined || st.build === null || st.build === undefined) {
      sub = "Cannot reach the patch server";
    } else {
      enabled = true;
      sub = st.payloadInstalled === true ? "Launches through Steam" : "Downloads the patch first";
    }
    btn.disabled = !enabled;
    setText("play-label", state.playing ? "Running" : "Play");
    setText("play-sub", sub);
  }

  function stepIndex(key) {
    return STEPS.findIndex(([k]) => k === key);
  }

  function setStep(key) {
    const i = stepIndex(key);
    if (i < 0) return;
    $("bar-fill").style.width = ((i + 1) / STEPS.length) * 100 + "%";
    setText("work-step", STEPS[i][1]);
  }

  function setStepDetail(key, detail) {
    const i = stepIndex(key);
    const label = i < 0 ? "" : STEPS[i][1];
    const text = String(detail === null || detail === undefined ? "" : detail).trim();
    const line = $("work-detail");
    if (text !== "" && text !== label) {
      line.textContent = text;
      line.hidden = false;
    } else {
      line.textContent = "";
      line.hidden = true;
    }
  }

  function onProgress(event) {
    const p = (event && event.payload) || {};
    const key = String(p.step === null || p.step === undefined ? "" : p.step);
    const detail = p.detail === null || p.detail === undefined ? "" : String(p.detail);
    setStep(key);
    setStepDetail(key, detail);
    log(key, detail);
  }

  function enterWorking() {
    state.playing = true;
    state.startedAt = Date.now();
    $("checks").hidden = true;
    $("progress").hidden = false;
    $("bar-fill").style.width = "0%";
    setText("work-step", "Starting");
    setText("work-time", mmss(0));
    const detail = $("work-detail");
    detail.textContent = "";
    detail.hidden = true;
    clearInterval(state.timer);
    state.timer = setInterval(paintWorkTime, 1000);
    paintPlay(state.status);
  }

  // The elapsed time is written only where it can be seen: while the window is hidden (as it
  // mostly is while the game runs) each tick would be a layout nobody looks at. Showing the
  // page brings the time up to date at once (see start).
  function paintWorkTime() {
    if (state.playing && !document.hidden) setText("work-time", mmss(Date.now() - state.startedAt));
  }

  function exitWorking() {
    state.playing = false;
    clearInterval(state.timer);
    state.timer = null;
    $("progress").hidden = true;
    $("checks").hidden = false;
  }

  async function pressPlay() {
    if (state.playing) return;
    state.joinError = null;
    if (state.status) paintIdentity(state.status);
    enterWorking();
    const r = await run("play");
    let opened = null;
    if (r.ok) {
      const res = r.value || {};
      for (const note of Array.isArray(res.notes) ? res.notes : []) log("note", note);
      if (isSet(res.boundUsername)) log("account", "the server knows this Steam account as " + res.boundUsername);
      const origin = res.stamp && res.stamp.origin !== undefined ? res.stamp.origin : "";
      if (res.patchVerified === true) log("verified", "shadow classes loaded from " + origin);
      if (isSet(res.joinError)) {
        state.joinError = String(res.joinError);
        log("join", state.joinError, true);
        toast("Could not join", state.joinError, true);
      } else if (res.patchVerified === true) {
        toast("Session finished", "Patch was active. Game files restored.");
      } else {
        toast("Session finished", "The patch could not be verified. See Details.", true);
      }
      if (res.restored === true) log("restore", "ProjectZomboid64.json restored");
    } else {
      log("error", r.error, true);
      toast("Cannot launch", r.error, true);
      opened = setDrawer(true);
      revealLogEnd();
    }
    exitWorking();
    await refreshStatus();
    // Without a fresh report the button would stay in its working look.
    if (state.playing === false) paintPlay(state.status);
    if (opened) {
      // The reports repaint the sections above the log and can push it out of view again.
      await opened;
      if (!drawerIsHidden()) revealLogEnd();
    }
  }

  // ---------------------------------------------------------------- identity

  function paintIdentity(st) {
    const name = isSet(st.accountUsername) ? String(st.accountUsername) : null;
    const names = Array.isArray(st.accountNames) ? st.accountNames.map(String) : [];
    const many = names.length > 1;
    const nameEl = $("identity-name");
    nameEl.hidden = many;
    nameEl.textContent = name !== null ? name : "Not chosen";
    nameEl.classList.toggle("unset", name === null);
    const picker = $("identity-picker");
    picker.hidden = !many;
    if (many) {
      picker.replaceChildren();
      for (const n of names) {
        const opt = el("option", null, n);
        opt.value = n;
        picker.appendChild(opt);
      }
      // No entry equal to the name: leave the default, the first entry.
      const at = names.indexOf(name);
      if (at >= 0) picker.selectedIndex = at;
    }
    const confirmed = st.accountConfirmed === true;
    const edit = $("btn-edit-name");
    edit.hidden = confirmed;
    edit.textContent = name !== null ? "Change" : "Choose";
    $("identity-locked").hidden = !confirmed;
    if (state.editingName) return;
    if (isSet(state.joinError)) {
      setIdentityHelp(state.joinError, true);
      return;
    }
    let help;
    if (many) help = "Pick the character you want to play, then press Play.";
    else if (confirmed) help = "Locked to this Steam account. An admin can change it.";
    else if (name !== null) help = "Locks in the first time you join.";
    else help = "The name other players will see.";
    setIdentityHelp(help, false);
  }

  function setIdentityHelp(text, bad) {
    const help = $("identity-help");
    help.textContent = text || "";
    help.classList.toggle("bad", !!bad);
    help.hidden = !text;
  }

  function nameModeHelp(mode) {
    if (mode === "add") {
      return "The name for a new character. It is permanent, other players see it, and the server refuses it unless staff have given you a character slot.";
    }
    if (mode === "rename") {
      return "The new name an admin has given your account. Only save it once they have said the rename is done, or the server turns you away.";
    }
    return "Max 50 characters. Your in-game character can use your full name.";
  }

  function startEditingName(mode) {
    state.editingName = true;
    state.nameMode = mode;
    state.joinError = null;
    $("identity-view").hidden = true;
    $("identity-edit").hidden = false;
    const input = $("name-input");
    const current = state.status && isSet(state.status.accountUsername) ? String(state.status.accountUsername) : "";
    input.value = mode === "add" ? "" : current;
    input.focus();
    input.select();
    setIdentityHelp(nameModeHelp(mode), false);
  }

  function stopEditingName() {
    state.editingName = false;
    state.nameMode = null;
    $("identity-edit").hidden = true;
    $("identity-view").hidden = false;
    if (state.status) paintIdentity(state.status);
  }

  async function saveName(ev) {
    ev.preventDefault();
    const mode = state.nameMode || "choose";
    const cmd = mode === "rename" ? "rename_account_username" : "set_account_username";
    const r = await run(cmd, { name: $("name-input").value });
    if (!r.ok) {
      setIdentityHelp(r.error, true);
      return;
    }
    stopEditingName();
    await refreshStatus();
    const name = state.status && isSet(state.status.accountUsername) ? state.status.accountUsername : "";
    toast(mode === "rename" ? "Username changed" : "Username saved", "Press Play to join as " + name + ".");
  }

  async function pickCharacter() {
    const chosen = $("identity-picker").value;
    const r = await run("set_account_username", { name: chosen });
    if (!r.ok) {
      setIdentityHelp(r.error, true);
      return;
    }
    await refreshStatus();
    toast("Character switched", "Press Play to join as " + chosen + ".");
  }

  async function refreshSteamAccounts() {
    const r = await ask("accounts", "steam_accounts");
    let list = [];
    if (r.ok) list = Array.isArray(r.value) ? r.value : [];
    else log("error", "steam accounts: " + r.error, true);
    if (!r.fresh) return;
    const row = $("steam-account-row");
    const select = $("steam-account");
    const anySelected = list.some((a) => a && a.selected === true);
    row.hidden = list.length < 2 && anySelected;
    select.replaceChildren();
    if (list.length === 0) {
      const none = el("option", null, "No Steam accounts found");
      none.value = "";
      select.appendChild(none);
      return;
    }
    let at = -1;
    list.forEach((a, i) => {
      const id = String(a.steamId === undefined || a.steamId === null ? "" : a.steamId);
      const label = isSet(a.personaName) ? a.personaName : isSet(a.accountName) ? a.accountName : id;
      const opt = el("option", null, String(label) + (a.mostRecent === true ? " (signed in)" : ""));
      opt.value = id;
      select.appendChild(opt);
      if (a.selected === true && at < 0) at = i;
    });
    if (at >= 0) select.selectedIndex = at;
  }

  async function chooseSteamAccount() {
    const r = await run("set_steam_account", { steamId: $("steam-account").value });
    if (!r.ok) {
      toast("Could not set that account", r.error, true);
      return;
    }
    await Promise.all([refreshStatus(), refreshSteamAccounts()]);
    toast("Account set", "The server will confirm it on your next join.");
  }

  async function copySteamId() {
    const id = state.status && isSet(state.status.steamId) ? String(state.status.steamId) : null;
    if (id === null) {
      toast("Not signed in", "Open Steam first.", true);
      return;
    }
    try {
      await navigator.clipboard.writeText(id);
      toast("Steam ID copied", "Send it to an admin to get access.");
    } catch (_) {
      toast("Could not copy", id, true);
    }
  }

  // ---------------------------------------------------------------- server and community

  async function refreshServer() {
    const r = await ask("server", "server_status");
    if (r.fresh) {
      state.server = r.ok ? r.value || {} : null;
      paintServer(state.server);
    }
    if (state.status) paintDrawer(state.status, state.server);
  }

  function paintServer(s) {
    const pill = $("s-state");
    const pillText = pill.querySelector(".pill-text");
    if (!s) {
      pill.classList.remove("on");
      pill.classList.add("off");
      pillText.textContent = "No response";
      setText("s-map", "—");
      setText("s-version", "—");
      setText("s-ping", "—");
      setText("s-players", "—");
      setText("s-max", "");
      return;
    }
    pill.classList.remove("off");
    pill.classList.add("on");
    pillText.textContent = "Online";
    setText("s-name", isSet(s.name) ? String(s.name) : "Corvanth");
    setText("s-map", isSet(s.map) ? String(s.map) : "—");
    setText("s-version", isSet(s.version) ? "B" + s.version : "—");
    setText("s-ping", s.pingMs + " ms");
    setText("s-players", String(s.players));
    setText("s-max", " / " + s.maxPlayers);
  }

  const count = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

  function requirementKind(r) {
    if (r.verified !== true) return "info";
    if (count(r.behindServer) > 0) return "bad";
    if (count(r.outOfDate) > 0) return "warn";
    if (count(r.missing) > 0) return "warn";
    if (count(r.downloading) > 0) return "info";
    return "ok";
  }

  function requirementDetail(r) {
    const total = count(r.total);
    const many = total > 1;
    if (r.verified !== true) return "Open it in Steam and choose Subscribe to all.";
    const behind = count(r.behindServer);
    if (behind > 0) {
      if (!many) return "Older than this release. Let Steam update it.";
      return plural(behind, behind + " mod is older than this release. Let Steam update it.", behind + " mods are older than this release. Let Steam update them.");
    }
    const stale = count(r.outOfDate);
    if (stale > 0) {
      if (!many) return "An update is waiting in Steam.";
      return plural(stale, stale + " update is waiting in Steam.", stale + " updates are waiting in Steam.");
    }
    const missing = count(r.missing);
    if (missing > 0) return many ? missing + " of " + total + " not subscribed." : "Not subscribed.";
    const downloading = count(r.downloading);
    if (downloading > 0) return many ? "Steam is downloading " + downloading + " of " + total + "." : "Steam is downloading it.";
    return many ? "All " + total + " mods installed." : "Installed.";
  }

  function modsExplanation(report, rows) {
    if (rows.length === 0) return "No Workshop pack has been published yet.";
    if (count(report.behindServer) > 0) return "Play is blocked until Steam finishes updating. Leave the game closed and let it run.";
    if (count(report.outOfDate) > 0) return "Let Steam apply its updates first, or the server will refuse the join.";
    if (count(report.missing) > 0) return "Anything missing downloads when you join. Subscribing now means not waiting on the connect screen.";
    if (count(report.downloading) > 0) return "Steam is still fetching some of these. You can play; the join waits for them.";
    if (rows.some((r) => r && r.verified !== true)) return "This release cannot check the collection for you. Subscribe to it once and Steam keeps it current.";
    return "Nothing to do. Steam keeps these up to date on its own.";
  }

  function paintMods(report) {
    report = report || {};
    state.mods = report;
    const rows = Array.isArray(report.requirements) ? report.requirements.filter((r) => r && typeof r === "object") : [];
    setText("mods-copy", modsExplanation(report, rows));
    $("btn-preload-mods").disabled = !isSet(report.collectionUrl);
    const list = $("req-list");
    list.replaceChildren();
    for (const r of rows) {
      const kind = requirementKind(r);
      const row = el("button", "req " + kind);
      row.type = "button";
      row.dataset.id = String(r.id === undefined || r.id === null ? "" : r.id);
      row.title = r.kind === "collection" ? "Open the collection in Steam" : "Open this mod in Steam";
      row.appendChild(iconEl(KIND_ICON[kind], "req-mark"));
      const body = el("span", "req-text");
      body.appendChild(el("span", "req-name", r.name === undefined || r.name === null ? "" : r.name));
      body.appendChild(el("span", "req-detail", requirementDetail(r)));
      const names = Array.isArray(r.missingNames) ? r.missingNames.map(String) : [];
      const namesLine = el("span", "req-names");
      if (count(r.total) > 1 && names.length > 0) {
        let text = names.join(", ");
        const rest = count(r.missing) - names.length;
        if (rest > 0) text += ", and " + rest + " more";
        namesLine.textContent = text;
      } else {
        namesLine.hidden = true;
      }
      body.appendChild(namesLine);
      row.appendChild(body);
      row.appendChild(iconEl("link", "req-link"));
      list.appendChild(row);
    }
  }

  async function refreshMods() {
    const r = await ask("mods", "mods_report");
    if (r.fresh) {
      if (r.ok) paintMods(r.value);
      else setText("mods-copy", "Could not read your Workshop library.");
    }
    fitWindow();
  }

  async function refreshCommunity() {
    const [mods, news, links] = await Promise.all([ask("mods", "mods_report"), run("news_items"), run("links")]);
    if (mods.fresh) {
      if (mods.ok) paintMods(mods.value);
      else setText("mods-copy", "Your mods cannot be checked until the launcher reaches the patch server.");
    }
    if (news.ok) paintNews(news.value);
    if (links.ok) paintLinks(links.value);
    fitWindow();
  }

  function safeWebUrl(value) {
    return typeof value === "string" && /^https?:\/\//i.test(value) ? value : "";
  }

  function paintNews(items) {
    const grid = $("news-grid");
    grid.replaceChildren();
    const list = Array.isArray(items) ? items.filter((i) => i && typeof i === "object") : [];
    if (list.length === 0) {
      grid.appendChild(el("p", "news-empty", "Updates will appear here when the community feed is connected."));
      return;
    }
    const txt = (v) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
    for (const item of list) {
      const card = el("button", "news-card");
      card.type = "button";
      const url = safeWebUrl(item.url);
      if (url) card.dataset.url = url;
      const image = safeWebUrl(item.image);
      if (image) {
        const img = el("img", "news-img");
        img.alt = "";
        img.src = image;
        card.appendChild(img);
      }
      const body = el("span", "news-body");
      const meta = [txt(item.tag), txt(item.date)].filter((v) => v !== "").join(" · ");
      body.appendChild(el("span", "news-meta", meta || "UPDATE"));
      body.appendChild(el("span", "news-title", txt(item.title) || "Read update"));
      body.appendChild(el("span", "news-excerpt", txt(item.excerpt) || "Read the latest from Corvanth."));
      card.appendChild(body);
      grid.appendChild(card);
    }
  }

  function socialIcon(name) {
    return name === "discord" ? "discord" : "link";
  }

  function paintLinks(links) {
    const foot = $("community-links");
    foot.replaceChildren();
    const src = links && typeof links === "object" ? links : {};
    for (const key of ["discord", "website", "tiktok", "youtube"]) {
      const url = safeWebUrl(src[key]);
      if (!url) continue;
      const b = el("button", "link-btn");
      b.type = "button";
      b.dataset.url = url;
      b.appendChild(iconEl(socialIcon(key)));
      b.appendChild(el("span", "link-name", key));
      foot.appendChild(b);
    }
    foot.hidden = foot.children.length === 0;
  }

  async function openUrl(url, failTitle) {
    const r = await run("open_link", { url });
    if (!r.ok) toast(failTitle, r.error, true);
  }

  // ---------------------------------------------------------------- drawer

  function drawerIsHidden() {
    return $("drawer").hidden;
  }

  // Opening answers a promise that settles once the opening's own refreshes have painted.
  function setDrawer(open) {
    const drawer = $("drawer");
    const scrim = $("drawer-backdrop");
    $("btn-details").setAttribute("aria-expanded", open ? "true" : "false");
    clearTimeout(drawerTimer);
    drawerTimer = null;
    if (open) {
      drawer.hidden = false;
      scrim.hidden = false;
      scrollLogToEnd();
      // The facts stay out of sight until a report asked for from now on has come: the
      // one on hand may be minutes old (a session changes the patch and the stamp).
      drawerFactsFrom = (seqIssued.status || 0) + 1;
      drawer.classList.add("waiting");
      const refreshed = Promise.all([refreshSteamAccounts(), refreshStatus()]);
      requestAnimationFrame(() => {
        drawer.classList.add("in");
        scrim.classList.add("in");
      });
      return refreshed;
    } else {
      drawer.classList.remove("in");
      scrim.classList.remove("in");
      drawerTimer = setTimeout(() => {
        drawerTimer = null;
        drawer.hidden = true;
        scrim.hidden = true;
      }, DRAWER_HIDE_MS);
    }
  }

  function paintDrawer(st, s) {
    // Patch
    const stamp = st.lastStamp && typeof st.lastStamp === "object" ? st.lastStamp : null;
    let payload;
    if (st.patchState === "ready") payload = ["Payload", "Installed", "ok"];
    else if (st.patchState === "pending") payload = ["Payload", "Downloads on first Play"];
    else payload = ["Payload", isSet(st.patchDetail) ? String(st.patchDetail) : "Unavailable", "bad"];
    defList($("d-patch"), [
      ["Build", st.build !== null && st.build !== undefined ? String(st.build) : "—"],
      payload,
      st.jarMatches === true ? ["Game version", "Matches patch", "ok"] : st.jarMatches === false ? ["Game version", "Stale", "bad"] : ["Game version", "Unknown", "warn"],
      stamp ? ["Last verified", "Build " + stamp.build, "ok"] : ["Last verified", "Never"],
      ["Loaded from", stamp && isSet(stamp.origin) ? String(stamp.origin) : "—"],
    ]);

    paintInstall(st);

    // Install rows
    const name = isSet(st.accountUsername) ? String(st.accountUsername) : null;
    const opts = isSet(st.steamLaunchOptions) ? String(st.steamLaunchOptions) : null;
    defList($("d-install"), [
      isSet(st.installDir) ? ["Path", String(st.installDir)] : ["Path", "Not found", "bad"],
      ["Jar", isSet(st.jarSha256) ? String(st.jarSha256).slice(0, 20) : "—"],
      isSet(st.steamId) ? ["Steam ID", String(st.steamId)] : ["Steam ID", "Not signed in", "bad"],
      name !== null
        ? ["Username", name + (st.accountConfirmed === true ? " (this Steam account)" : " (not joined yet)")]
        : ["Username", "Not chosen", "warn"],
      ["Steam options", opts !== null ? opts : "None", isSet(st.blockingLaunchOption) ? "bad" : opts !== null ? "warn" : null],
    ]);

    // Server rows
    const num = (v) => (v !== null && v !== undefined ? String(v) : "—");
    const rows = [
      ["Host", isSet(st.serverHost) ? String(st.serverHost) : "—"],
      ["Connect port", num(st.serverConnectPort)],
      ["Query port", num(st.serverQueryPort)],
    ];
    if (s && s.rules && typeof s.rules === "object") {
      for (const [k, v] of Object.entries(s.rules)) {
        rows.push([k, v === "" || v === null || v === undefined ? "(empty)" : String(v)]);
      }
    }
    defList($("d-server"), rows);

    // Characters
    const names = Array.isArray(st.accountNames) ? st.accountNames.map(String) : [];
    defList($("d-characters"), [
      ["Playing as", name !== null ? name : "Not chosen"],
      ["On this account", names.length ? names.join(", ") : "None yet"],
    ]);
    const confirmed = st.accountConfirmed === true;
    $("btn-change-username").disabled = !confirmed;
    $("btn-new-character").disabled = !confirmed;

    // Override banner
    const banner = $("server-override-banner");
    if (st.serverOverridden === true) {
      const host = isSet(st.serverHost) ? st.serverHost : "?";
      const port = isSet(st.serverConnectPort) ? st.serverConnectPort : "?";
      banner.textContent = "Advanced override active: joining " + host + ":" + port + " instead of the normal server.";
      banner.hidden = false;
      $("server-advanced").open = true;
    } else {
      banner.hidden = true;
      banner.textContent = "";
    }

    paintDebug(st);
  }

  function paintInstall(st) {
    const hint = $("install-hint");
    if (!isSet(st.installDir)) hint.textContent = "Project Zomboid was not found. Pick the folder Steam installed it into.";
    else if (st.installDirManual === true) hint.textContent = "Set by hand. The launcher uses this folder instead of searching Steam.";
    else hint.textContent = "Found automatically. Only change this if the launcher is looking in the wrong place.";
    const field = $("install-path");
    if (document.activeElement !== field && !installEdits.changed()) field.value = isSet(st.installDir) ? String(st.installDir) : "";
    $("btn-install-clear").hidden = st.installDirManual !== true;
    $("btn-locate").hidden = isSet(st.installDir) || state.playing;
  }

  function setInstallError(text) {
    const e = $("install-error");
    e.textContent = text || "";
    e.hidden = !text;
  }

  async function applyInstallDir(path) {
    setInstallError("");
    const mark = installEdits.taken();
    const r = await run("set_install_dir", { path });
    if (!r.ok) {
      setInstallError(r.error);
      return false;
    }
    const folder = String(r.value === null || r.value === undefined ? "" : r.value);
    installEdits.sent(mark);
    if (!installEdits.changed()) $("install-path").value = folder;
    await refreshStatus();
    log("install", "set to " + folder);
    toast("Game folder set", folder);
    return true;
  }

  async function browseForInstall() {
    setInstallError("");
    const r = await run("pick_install_dir");
    if (!r.ok) {
      setInstallError("Could not open the folder picker (" + r.error + "). Type or paste the path instead.");
      return;
    }
    if (r.value === null || r.value === undefined) return;
    $("install-path").value = String(r.value);
    await applyInstallDir(String(r.value));
  }

  async function clearInstallDir() {
    setInstallError("");
    const mark = installEdits.taken();
    const r = await run("clear_install_dir");
    if (!r.ok) {
      setInstallError(r.error);
      return;
    }
    installEdits.sent(mark);
    await refreshStatus();
    if (isSet(r.value)) toast("Back to automatic", String(r.value));
    else toast("Nothing found automatically", "Pick the folder by hand, or open Steam and install the game.");
  }

  async function loadServerOverride() {
    const asked = overrideEdits.asked();
    const r = await ask("override", "get_server_override");
    if (!r.ok || !r.fresh || !overrideEdits.mayFill(asked)) return;
    const o = r.value && typeof r.value === "object" ? r.value : null;
    $("ov-host").value = o && o.host !== undefined && o.host !== null ? String(o.host) : "";
    $("ov-connect").value = o && o.connect_port !== undefined && o.connect_port !== null ? String(o.connect_port) : "";
    $("ov-query").value = o && o.query_port !== undefined && o.query_port !== null ? String(o.query_port) : "";
  }

  function portOf(id) {
    const v = $(id).value.trim();
    if (v === "") return 0;
    const n = Number(v);
    return Number.isNaN(n) ? 0 : n;
  }

  async function applyOverride() {
    const host = $("ov-host").value.trim();
    const mark = overrideEdits.taken();
    const r = await run("set_server_override", { host, connectPort: portOf("ov-connect"), queryPort: portOf("ov-query") });
    if (!r.ok) {
      toast("Could not set the override", r.error);
      return;
    }
    overrideEdits.sent(mark);
    await refreshStatus();
    if (r.value === true) toast("Server override set", "This launcher will now join " + host + " until you clear it.");
    else toast("Server override cleared", "Back to the normal server.");
  }

  async function clearOverride() {
    const mark = overrideEdits.taken();
    const r = await run("set_server_override", { host: "", connectPort: 0, queryPort: 0 });
    if (!r.ok) {
      toast("Could not clear the override", r.error);
      return;
    }
    overrideEdits.sent(mark);
    await loadServerOverride();
    await refreshStatus();
    toast("Server override cleared", "Back to the normal server.");
  }

  async function restoreNow() {
    const r = await run("restore_now");
    if (!r.ok) {
      toast("Restore failed", r.error, true);
      log("error", r.error, true);
      return;
    }
    if (r.value === true) {
      toast("Restored", "ProjectZomboid64.json is back to normal");
      log("restore", "restored from backup");
    } else {
      toast("Nothing to restore", "Your install is already clean");
      log("restore", "nothing to restore");
    }
    await refreshStatus();
  }

  async function refreshAll() {
    await Promise.all([refreshStatus(), refreshServer()]);
    toast("Refreshed", "");
  }

  // ---------------------------------------------------------------- update

  function paintVersionChip() {
    const chip = $("chip-version");
    const st = state.status;
    let text = st && isSet(st.launcherVersion) ? "v" + st.launcherVersion : "v—";
    if (updateReady) {
      chip.classList.add("has-update");
      chip.disabled = false;
      text += " · update";
      chip.title = "Version " + updateReady.version + " is available. Click to install.";
    } else {
      chip.classList.remove("has-update");
      chip.disabled = true;
      chip.removeAttribute("title");
    }
    chip.textContent = text;
  }

  function paintUpdate(info) {
    const note = $("update-note");
    if (info && info.available === true) {
      updateReady = info;
      note.textContent = "Version " + info.version + " is available.";
      note.classList.add("ready");
      setText("btn-update", "Install " + info.version);
    } else {
      updateReady = null;
      note.textContent = "Up to date (" + (info ? info.currentVersion : "") + ").";
      note.classList.remove("ready");
      setText("btn-update", "Check for updates");
    }
    paintVersionChip();
  }

  async function checkForUpdate(quiet) {
    const r = await ask("update", "check_for_update");
    if (r.ok) {
      if (!r.fresh) return;
      const info = r.value || {};
      paintUpdate(info);
      if (info.available === true) log("update", "launcher " + info.version + " available");
      else if (!quiet) toast("Up to date", "Launcher " + info.currentVersion + " is the latest.");
    } else {
      $("update-note").textContent = "Could not check for updates.";
      $("update-note").classList.remove("ready");
      if (!quiet) toast("Update check failed", r.error, true);
      log("error", "update check: " + r.error, true);
    }
  }

  // Answers "busy" when another install is running, "failed" or "done".
  async function installUpdate(report) {
    if (installing || !updateReady) return "busy";
    installing = true;
    report("Downloading " + updateReady.version + "...", false);
    const r = await run("install_update");
    installing = false;
    if (r.ok) return "done";
    report(r.error, true);
    toast("Update failed", r.error, true);
    log("error", "update install: " + r.error, true);
    return "failed";
  }

  function openUpdateDialog() {
    if (!updateReady) return;
    const current = state.status && isSet(state.status.launcherVersion) ? state.status.launcherVersion : "?";
    setText(
      "update-dialog-body",
      "Version " + updateReady.version + " is ready (you have " + current + "). Install it now? The launcher closes, updates and opens again."
    );
    const note = $("update-dialog-note");
    note.textContent = "";
    note.hidden = true;
    note.classList.remove("bad");
    $("update-dialog-later").disabled = false;
    $("update-dialog-install").disabled = false;
    const dlg = $("update-dialog");
    if (!dlg.open) dlg.showModal();
  }

  async function dialogInstall() {
    const later = $("update-dialog-later");
    const install = $("update-dialog-install");
    later.disabled = true;
    install.disabled = true;
    const note = $("update-dialog-note");
    const outcome = await installUpdate((text, bad) => {
      note.textContent = text;
      note.hidden = !text;
      note.classList.toggle("bad", !!bad);
    });
    if (outcome !== "done") {
      later.disabled = false;
      install.disabled = false;
    }
  }

  async function drawerUpdateButton() {
    const btn = $("btn-update");
    btn.disabled = true;
    if (updateReady) {
      const note = $("update-note");
      await installUpdate((text) => {
        note.textContent = text;
      });
    } else {
      await checkForUpdate(false);
    }
    btn.disabled = false;
  }

  // ---------------------------------------------------------------- preferences

  function memoryText(mb) {
    return String(Math.round((mb / 1024) * 10) / 10).replace(/\.0$/, "") + " GB (custom)";
  }

  function buildMemoryOptions() {
    const select = $("select-memory");
    for (const [mb, text] of MEMORY_PRESETS) {
      const opt = el("option", null, text);
      opt.value = String(mb);
      select.appendChild(opt);
    }
  }

  function paintMemory(st) {
    const chip = $("memory-chip");
    if (st.memorySupported !== true) {
      chip.hidden = true;
      return;
    }
    chip.hidden = false;
    const select = $("select-memory");
    const mb = typeof st.memoryMb === "number" ? st.memoryMb : null;
    chip.title = mb !== null ? "Memory allocated to Project Zomboid" : "Could not read ProjectZomboid64.json";
    $("memory-warn").hidden = st.memoryIsDefault !== true;
    // A choice being saved keeps the select, locked, until its own report has come.
    if (memoryEdits.changed()) return;
    const preset = mb !== null && MEMORY_PRESETS.some(([v]) => v === mb);
    let custom = select.querySelector("option[data-custom]");
    if (mb !== null && !preset) {
      if (!custom) {
        custom = el("option");
        custom.dataset.custom = "1";
        select.appendChild(custom);
      }
      custom.value = String(mb);
      custom.textContent = memoryText(mb);
    } else if (custom) {
      custom.remove();
    }
    select.value = mb !== null ? String(mb) : "";
    select.disabled = state.playing || !isSet(st.installDir);
  }

  async function chooseMemory() {
    const select = $("select-memory");
    const mark = memoryEdits.taken();
    const mb = parseInt(select.value, 10);
    if (!Number.isInteger(mb)) {
      memoryEdits.reverted(mark);
      return;
    }
    select.disabled = true;
    const r = await run("set_memory_mb", { mb });
    if (r.ok) {
      await refreshStatus();
      memoryEdits.sent(mark);
      toast("Memory set to " + mb / 1024 + " GB", "Takes effect next time Project Zomboid starts.");
    } else {
      toast("Could not change memory", r.error, true);
      await refreshStatus();
      memoryEdits.reverted(mark);
    }
    // A failed status read must not leave the select locked on a value that
    // was never applied: fall back to the last known report.
    if (state.status) paintMemory(state.status);
  }

  async function loadBodyOverride() {
    const asked = bodyEdits.asked();
    const r = await ask("body", "get_body_override");
    if (!r.fresh || !bodyEdits.mayFill(asked)) return;
    $("body-override").checked = r.ok ? r.value !== false : true;
  }

  async function changeBodyOverride() {
    const box = $("body-override");
    const enabled = box.checked;
    const mark = bodyEdits.taken();
    const r = await run("set_body_override", { enabled });
    if (r.ok) {
      bodyEdits.sent(mark);
      toast(enabled ? "Vessard bodies on" : "Vessard bodies off", "Applies the next time you connect. It only changes what you see.");
    } else {
      box.checked = !enabled;
      bodyEdits.reverted(mark);
      toast("Could not change that", r.error, true);
    }
  }

  function paintFilms(choice) {
    const c = choice && typeof choice === "object" ? choice : {};
    $("films-skip-copyrighted").checked = c.skipCopyrighted === true;
    $("films-background").checked = c.background === true;
  }

  async function loadFilmsChoices() {
    // The switches are saved together: one changed before the answer has filled the
    // other would send that one's blank as the player's choice.
    const boxes = [$("films-skip-copyrighted"), $("films-background")];
    for (const b of boxes) b.disabled = true;
    const r = await ask("films", "get_films_choices");
    for (const b of boxes) b.disabled = false;
    if (!r.ok || !r.fresh) return;
    const c = r.value && typeof r.value === "object" ? r.value : {};
    paintFilms(c);
    const unanswered = (v) => v === null || v === undefined;
    if (unanswered(c.skipCopyrighted) || unanswered(c.background)) {
      $("films-dialog-skip").checked = c.skipCopyrighted === true;
      $("films-dialog-background").checked = c.background !== false;
      const dlg = $("films-dialog");
      if (!dlg.open) dlg.showModal();
    }
  }

  async function saveFilmsChoices(skip, background) {
    const r = await ask("films", "set_films_choices", { skipCopyrighted: skip, background });
    if (!r.ok) throw r.error;
    if (r.fresh) paintFilms(r.value);
    return r.value;
  }

  async function changeFilmsSwitch(which) {
    const skipBox = $("films-skip-copyrighted");
    const bgBox = $("films-background");
    const box = which === "skip" ? skipBox : bgBox;
    const wanted = box.checked;
    try {
      await saveFilmsChoices(skipBox.checked, bgBox.checked);
    } catch (e) {
      box.checked = !wanted;
      toast("Could not change that", errText(e), true);
      return;
    }
    const now = box.checked;
    if (which === "skip") {
      toast(now ? "Skipping copyrighted videos" : "Keeping every video", "Takes effect the next time you press Play.");
    } else if (now) {
      toast("Downloading new videos while you play", "Takes effect within a few minutes, even mid-session.");
    } else {
      toast("New videos wait for your next Play", "A download already under way finishes first.");
    }
  }

  async function saveFilmsDialog() {
    const save = $("films-dialog-save");
    save.disabled = true;
    try {
      await saveFilmsChoices($("films-dialog-skip").checked, $("films-dialog-background").checked);
    } catch (e) {
      save.disabled = false;
      toast("Could not save that", errText(e), true);
      // A save that keeps failing (a read-only game folder, say) must not
      // lock the player out of the launcher: let them put it aside.
      filmsDialogMayClose = true;
      $("films-dialog-later").hidden = false;
      return;
    }
    save.disabled = false;
    closeFilmsDialog();
  }

  function closeFilmsDialog() {
    filmsDialogMayClose = true;
    const dlg = $("films-dialog");
    if (dlg.open) dlg.close();
  }

  async function loadPerformanceMode() {
    const asked = perfEdits.asked();
    const r = await ask("perf", "get_performance_mode");
    if (!r.fresh || !perfEdits.mayFill(asked)) return;
    const box = $("performance-mode");
    const note = $("performance-mode-note");
    if (!r.ok) {
      box.checked = false;
      note.hidden = true;
      return;
    }
    const m = r.value || {};
    box.checked = m.enabled === true;
    box.disabled = m.canChange === false;
    if (m.canChange === false) {
      note.textContent =
        "Project Zomboid is running. Quit it before changing this — the game rewrites its settings file when it closes and would overwrite the change.";
      note.hidden = false;
    } else {
      note.textContent = "";
      note.hidden = true;
    }
  }

  async function changePerformanceMode() {
    const box = $("performance-mode");
    const wanted = box.checked;
    box.disabled = true;
    const mark = perfEdits.taken();
    const r = await ask("perf", "set_performance_mode", { enabled: wanted });
    if (r.ok) {
      perfEdits.sent(mark);
      const m = r.value || {};
      if (r.fresh) box.checked = m.enabled === true;
      if (m.enabled === true) toast("Performance mode on", m.keyCount + " graphics settings lowered. Press Play to apply them.");
      else toast("Performance mode off", "Your previous graphics settings are back. Press Play to apply them.");
    } else {
      box.checked = !wanted;
      perfEdits.reverted(mark);
      toast("Could not change that", r.error, true);
    }
    box.disabled = false;
    loadPerformanceMode();
  }

  function paintDebug(st) {
    const confirmed = st.roleGrantsDebug === true;
    const hasOption = isSet(st.debugLaunchOption);
    const relevant = hasOption || st.debugAllowed === true || st.launchDebug === true || (st.roleGrantsDebug !== null && st.roleGrantsDebug !== undefined);
    $("debug-toggle-row").hidden = confirmed || (!hasOption && st.debugAllowed !== true);
    $("allow-debug").checked = st.debugAllowed === true;
    $("launch-debug").checked = st.launchDebug === true;
    const warn = $("launch-debug-warn");
    warn.classList.toggle("danger", !confirmed);
    warn.classList.toggle("armed", st.launchDebug === true && !confirmed);
    const role = isSet(st.roleName) ? String(st.roleName) : null;
    let text = "";
    if (confirmed) {
      text = role !== null ? "The server confirmed your role (" + role + ") may use debug mode." : "The server confirmed your role may use debug mode.";
    } else if (st.roleGrantsDebug === false) {
      text = role !== null ? "The server says your role (" + role + ") may not use debug mode." : "The server says your role may not use debug mode.";
    }
    const note = $("debug-role-note");
    note.textContent = text;
    note.hidden = !relevant || text === "";
  }

  async function changeLaunchDebug() {
    const box = $("launch-debug");
    const enabled = box.checked;
    const r = await run("set_launch_debug", { enabled });
    if (!r.ok) {
      box.checked = !enabled;
      toast("Could not change that", r.error, true);
      return;
    }
    await refreshStatus();
    log("debug", enabled ? "launching with -debug" : "launching normally");
    if (enabled) toast("Debug mode on", "The game will start with -debug. Only the server's built-in admin role can join like that.");
    else toast("Debug mode off", "The game will start normally.");
  }

  async function changeAllowDebug() {
    const box = $("allow-debug");
    const allowed = box.checked;
    const r = await run("set_allow_debug", { allowed });
    if (!r.ok) {
      box.checked = !allowed;
      toast("Could not change that", r.error, true);
      return;
    }
    await refreshStatus();
    if (allowed) toast("Debug joins allowed", "Only works if the server grants your role debug access. It will confirm on your next join.");
    else toast("Debug joins blocked", "The launcher will refuse to start with -debug set.");
  }

  // ---------------------------------------------------------------- wiring

  function attach() {
    overrideEdits = playerEdits(["ov-host", "ov-connect", "ov-query"]);
    installEdits = playerEdits(["install-path"]);
    memoryEdits = playerEdits(["select-memory"]);
    bodyEdits = playerEdits(["body-override"]);
    perfEdits = playerEdits(["performance-mode"]);
    $("play").addEventListener("click", pressPlay);
    on("play-progress", onProgress);

    const hero = $("hero");
    hero.addEventListener("error", () => {
      hero.hidden = true;
    });

    // identity
    $("btn-edit-name").addEventListener("click", () => startEditingName("choose"));
    $("identity-edit").addEventListener("submit", saveName);
    $("btn-cancel-name").addEventListener("click", stopEditingName);
    $("identity-picker").addEventListener("change", pickCharacter);
    $("steam-account").addEventListener("change", chooseSteamAccount);
    $("btn-copy-steamid").addEventListener("click", copySteamId);

    // community
    $("btn-preload-mods").addEventListener("click", async () => {
      const r = await run("mods_open_collection");
      if (!r.ok) {
        toast("Could not open Workshop", r.error, true);
        return;
      }
      toast("Steam opened", "Choose \u2018Subscribe to all\u2019, then come back here.");
      setTimeout(refreshMods, MODS_AFTER_SUBSCRIBE_MS);
    });
    $("req-list").addEventListener("click", async (ev) => {
      const row = ev.target.closest(".req");
      if (!row) return;
      const r = await run("mods_open_item", { id: row.dataset.id });
      if (!r.ok) toast("Could not open Workshop item", r.error, true);
    });
    $("news-grid").addEventListener("click", (ev) => {
      const card = ev.target.closest(".news-card");
      if (!card || !card.dataset.url) return;
      openUrl(card.dataset.url, "Could not open update");
    });
    $("community-links").addEventListener("click", (ev) => {
      const b = ev.target.closest(".link-btn");
      if (!b || !b.dataset.url) return;
      openUrl(b.dataset.url, "Could not open link");
    });

    // drawer
    $("btn-details").addEventListener("click", () => setDrawer(drawerIsHidden()));
    $("btn-close").addEventListener("click", () => setDrawer(false));
    $("drawer-backdrop").addEventListener("click", () => setDrawer(false));
    document.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && !drawerIsHidden()) setDrawer(false);
    });
    $("btn-locate").addEventListener("click", () => {
      setDrawer(true);
      browseForInstall();
    });
    $("btn-install-browse").addEventListener("click", browseForInstall);
    $("btn-install-apply").addEventListener("click", () => applyInstallDir($("install-path").value));
    $("install-path").addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        applyInstallDir($("install-path").value);
      }
    });
    $("btn-install-clear").addEventListener("click", clearInstallDir);
    $("btn-ov-apply").addEventListener("click", applyOverride);
    $("btn-ov-clear").addEventListener("click", clearOverride);
    $("btn-change-username").addEventListener("click", () => {
      setDrawer(false);
      startEditingName("rename");
    });
    $("btn-new-character").addEventListener("click", () => {
      setDrawer(false);
      startEditingName("add");
    });
    $("btn-refresh").addEventListener("click", refreshAll);
    $("btn-restore").addEventListener("click", restoreNow);

    // update
    $("btn-update").addEventListener("click", drawerUpdateButton);
    $("chip-version").addEventListener("click", openUpdateDialog);
    $("update-dialog-later").addEventListener("click", () => $("update-dialog").close());
    $("update-dialog-install").addEventListener("click", dialogInstall);
    const updateDialog = $("update-dialog");
    updateDialog.addEventListener("cancel", (ev) => {
      if (installing) ev.preventDefault();
    });
    updateDialog.addEventListener("close", () => {
      // An install under way keeps its dialog, however it was closed.
      if (installing) updateDialog.showModal();
    });

    // preferences
    buildMemoryOptions();
    $("select-memory").addEventListener("change", chooseMemory);
    $("body-override").addEventListener("change", changeBodyOverride);
    $("films-skip-copyrighted").addEventListener("change", () => changeFilmsSwitch("skip"));
    $("films-background").addEventListener("change", () => changeFilmsSwitch("background"));
    $("performance-mode").addEventListener("change", changePerformanceMode);
    $("launch-debug").addEventListener("change", changeLaunchDebug);
    $("allow-debug").addEventListener("change", changeAllowDebug);
    $("films-dialog-save").addEventListener("click", saveFilmsDialog);
    $("films-dialog-later").addEventListener("click", closeFilmsDialog);
    const filmsDialog = $("films-dialog");
    filmsDialog.addEventListener("cancel", (ev) => {
      if (!filmsDialogMayClose) ev.preventDefault();
    });
    filmsDialog.addEventListener("close", () => {
      if (!filmsDialogMayClose) filmsDialog.showModal();
    });
    // Chromium lets a second Escape close a modal even when its cancel was
    // refused; refusing the key itself keeps a dialog that must stay.
    document.addEventListener(
      "keydown",
      (ev) => {
        if (ev.key !== "Escape") return;
        if ((filmsDialog.open && !filmsDialogMayClose) || (updateDialog.open && installing)) ev.preventDefault();
      },
      true
    );
  }

  function start() {
    attach();
    const box = $("log");
    box.replaceChildren(el("div", "log-empty", "No activity yet"));
    $("memory-warn").innerHTML = ICON.alert;

    refreshStatus();
    loadServerOverride();
    loadBodyOverride();
    loadPerformanceMode();
    loadFilmsChoices();
    refreshServer();
    refreshCommunity();
    checkForUpdate(true);

    setInterval(() => checkForUpdate(true), UPDATE_EVERY_MS);
    setInterval(refreshServer, SERVER_EVERY_MS);
    setInterval(refreshMods, MODS_EVERY_MS);
    document.addEventListener("visibilitychange", paintWorkTime);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
