"use strict";
// Drives the shell from inside the page and reports what it saw through "report".
(async () => {
  const r = {};
  r.globals = typeof window.invoke === "function" && typeof window.listen === "function";
  r.origin = location.href;
  r.bodyMargin = getComputedStyle(document.body).marginTop;
  r.styleAttribute = getComputedStyle(document.getElementById("styled")).paddingLeft;
  r.echo = await invoke("echo", { a: 1, s: "quote \" and </script>", list: [true, null] });
  r.noArgs = await invoke("echo");
  try { await invoke("fail"); r.failed = "resolved"; } catch (e) { r.failType = typeof e; r.failed = e; }
  try { await invoke("no such"); r.unknown = "resolved"; } catch (e) { r.unknown = e; }
  r.event = await new Promise((resolve) => {
    listen("test-event", (e) => resolve(e));
    invoke("emit", { n: 42, text: "'); alert(1); ('" });
  });
  r.picked = await invoke("pick");

  // Links: which clicks go to the system's handler instead of the web view.
  const click = (href, target, init, handled) => {
    const a = document.createElement("a");
    a.href = href;
    if (target) a.target = target;
    a.textContent = "link";
    if (handled) a.addEventListener("click", (e) => e.preventDefault());
    document.body.appendChild(a);
    a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
    a.remove();
  };
  click("https://example.org/blank", "_blank");
  click("mailto:someone@example.org", null, { ctrlKey: true });
  click("tel:+100", null, { shiftKey: true });
  click("https://example.org/alt", "_blank", { altKey: true });
  click("https://example.org/meta", "_blank", { metaKey: true });
  click("https://example.org/middle", "_blank", { button: 1 });
  click("https://example.org/handled", "_blank", {}, true);
  click("ftp://example.org/ftp", "_blank");
  window.webkit.messageHandlers.cvhOpen.postMessage("file:///etc/passwd");
  await new Promise((resolve) => setTimeout(resolve, 100));  // let the broken picture fail
  r.inlineRan = window.__inlineRan === true;
  r.handlerRan = window.__handlerRan === true;
  await invoke("report", r);

  // A refused navigation leaves the page where it is; it reports again.
  const elsewhere = await invoke("elsewhere");
  setTimeout(() => invoke("report", { after: "navigation", href: location.href }), 500);
  location.href = elsewhere;
})();
