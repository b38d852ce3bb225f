"use strict";
// Stand-in for the launcher page's start-up: ask for the status as soon as it runs.
invoke("get_status").catch(() => {});
