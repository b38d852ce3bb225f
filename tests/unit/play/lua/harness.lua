-- Runs the bootstrap script under plain Lua 5.1 with the game's functions stubbed.
-- Usage: lua5.1 harness.lua <Bootstrap.lua> <scratch folder>
local script, dir = arg[1], arg[2]
local failures = 0

local function check(cond, what)
    if not cond then
        failures = failures + 1
        io.stderr:write("FAILED: " .. what .. "\n")
    end
end

local function path(p) return dir .. "/" .. p end

local function slurp(p)
    local f = io.open(path(p), "rb")
    if not f then return nil end
    local s = f:read("*a")
    f:close()
    return s
end

local function put(p, text)
    local f = assert(io.open(path(p), "wb"))
    f:write(text)
    f:close()
end

local TEXTS = {
    UI_OnConnectFailed_CVHWrongCharacter =
        "This Steam account already plays on Corvanth as %1. Ask staff about another character slot.",
    UI_OnConnectFailed_InvalidUsername = "The server refused that username.",
    UI_servers_Failed = "Connection failed.",
}

-- One game per scenario: fresh stubs, fresh handlers, a fresh load of the script.
local function newGame(opts)
    opts = opts or {}
    local g = { handlers = {}, connects = {}, servers = {} }
    Events = setmetatable({}, { __index = function(t, name)
        local ev = { Add = function(f) g.handlers[name] = f end }
        rawset(t, name, ev)
        return ev
    end })
    getFileReader = function(p)
        local f = io.open(path(p), "rb")
        if not f then return nil end
        return {
            readLine = function() return f:read("*l") end,
            close = function() f:close() end,
        }
    end
    getFileWriter = function(p)
        local f = io.open(path(p), "wb")
        if not f then return nil end
        return { write = function(_, s) f:write(s) end, close = function() f:close() end }
    end
    getText = function(key, a)
        local t = TEXTS[key]
        if not t then return key end
        if a ~= nil then t = string.gsub(t, "%%1", function() return a end) end
        return t
    end
    local function list()
        local items = {}
        return { size = function() return #items end, get = function(_, i) return items[i + 1] end,
                 add = function(_, x) items[#items + 1] = x end }
    end
    local serverList = list()
    getServerList = opts.getServerList or function() return serverList end
    local function object(fields)
        return setmetatable(fields, { __index = function(t, k)
            local field = string.match(k, "^get(.+)$")
            if field then return function(self) return rawget(self, field) end end
            field = string.match(k, "^set(.+)$")
            if field then return function(self, v) rawset(self, field, v) end end
            return nil
        end })
    end
    Server = { new = function()
        local s = object({})
        local accounts = list()
        rawset(s, "getAccounts", function() return accounts end)
        rawset(s, "updateAccount", function() end)
        g.servers[#g.servers + 1] = s
        return s
    end }
    Account = { new = function() return object({}) end }
    ConnectToServer = { instance = {
        setBackgroundTexture = function() end,
        connect = function(_, ...) g.connects[#g.connects + 1] = { ... } end,
    } }
    MainScreen = { instance = {} }
    getCore = function() return { setNoSave = function() end, getScreenWidth = function() return 1280 end,
                                  getScreenHeight = function() return 720 end } end
    getTextManager = function() return { getFontHeight = function() return 20 end } end
    UIFont = { Large = 1, Medium = 2 }
    setSendSecretKey = function() end
    getTimestamp = function() return 1700000000 end
    isClient = function() return true end
    g.role = nil  -- nil: the access-level query raises (no role yet)
    getAccessLevel = function()
        if g.role == nil then error("no role yet") end
        return g.role
    end
    haveAccess = function(what) return what == "ConnectWithDebug" and g.role == "admin" end
    if opts.panels then
        ISPanel = { new = function(_, x, y, w, h)
            local p = { shown = false }
            p.initialise = function() end
            p.addToUIManager = function() p.shown = true end
            p.removeFromUIManager = function() p.shown = false end
            p.setAlwaysOnTop = function() end
            return p
        end }
    else
        ISPanel = nil
    end
    os.remove(path("CVHLauncher/result.txt"))
    os.remove(path("CVHLauncher/role.txt"))
    dofile(script)
    g.fire = function(name, ...) return g.handlers[name](...) end
    return g
end

local INTENT = "127.0.0.1\n16261\nalice\n\nCorvanth | Test\nmods note\n"

-- Refusal classification with the placeholder filled by two names, and one result per state.
do
    put("CVHLauncher/join.txt", INTENT)
    local g = newGame()
    g.fire("OnMainMenuEnter")
    check(#g.connects == 1, "joined at once without panels")
    local c = g.connects[1] or {}
    check(c[2] == "Corvanth | Test" and c[3] == "alice" and c[5] == "127.0.0.1" and c[7] == "16261",
        "connect arguments")
    check(slurp("CVHLauncher/join.txt") == "", "join.txt emptied")
    g.fire("OnConnectFailed",
        "This Steam account already plays on Corvanth as Ann, Bob. Ask staff about another character slot.")
    check(slurp("CVHLauncher/result.txt") == "CVHWrongCharacter\nAnn, Bob\n", "wrong character detail")
    g.fire("OnConnectFailed", "The server refused that username.")
    check(slurp("CVHLauncher/result.txt") == "CVHWrongCharacter\nAnn, Bob\n", "only the first result is written")
    -- The intent is consumed at the first main menu only.
    put("CVHLauncher/join.txt", INTENT)
    g.fire("OnMainMenuEnter")
    check(#g.connects == 1, "second main menu does nothing")
end

-- A reason text without a placeholder, and a refusal that matches none.
for _, case in ipairs({
    { "The server refused that username.", "InvalidUsername\nThe server refused that username.\n" },
    { "Server is full", "Other\nServer is full\n" },
    -- The placeholder may not stand for nothing.
    { "This Steam account already plays on Corvanth as . Ask staff about another character slot.",
      "Other\nThis Steam account already plays on Corvanth as . Ask staff about another character slot.\n" },
}) do
    put("CVHLauncher/join.txt", INTENT)
    local g = newGame()
    g.fire("OnMainMenuEnter")
    g.fire("OnConnectFailed", case[1])
    check(slurp("CVHLauncher/result.txt") == case[2], "classify " .. case[1])
end

-- A transport failure alone becomes NoResponse after the grace; a refusal within it wins.
do
    put("CVHLauncher/join.txt", INTENT)
    local g = newGame()
    g.fire("OnMainMenuEnter")
    g.fire("OnConnectionStateChanged", "Failed", nil)
    for _ = 1, 179 do g.fire("OnFETick") end
    check(slurp("CVHLauncher/result.txt") == nil, "nothing before the grace ends")
    g.fire("OnFETick")
    check(slurp("CVHLauncher/result.txt") == "NoResponse\nFailed\n", "NoResponse after 180 ticks")

    put("CVHLauncher/join.txt", INTENT)
    g = newGame()
    g.fire("OnMainMenuEnter")
    g.fire("OnConnectionStateChanged", "Disconnected", "Failed")
    for _ = 1, 50 do g.fire("OnFETick") end
    g.fire("OnConnectFailed", "Server is full")
    for _ = 1, 300 do g.fire("OnFETick") end
    check(slurp("CVHLauncher/result.txt") == "Other\nServer is full\n", "refusal within the grace")
end

-- Connected only counts once the connection has a role; then OK and the role file.
do
    put("CVHLauncher/join.txt", INTENT)
    local g = newGame()
    g.fire("OnMainMenuEnter")
    g.fire("OnConnectionStateChanged", "Connected", nil)
    check(slurp("CVHLauncher/result.txt") == nil, "no result without a role")
    g.role = "admin"
    g.fire("OnConnected")
    check(slurp("CVHLauncher/result.txt") == "OK\n\n", "OK once the role is known")
    check(slurp("CVHLauncher/role.txt") == "1\nadmin\n", "admin may connect with debug")
    g.role = "user"
    g.fire("OnGameStart")
    check(slurp("CVHLauncher/role.txt") == "1\nadmin\n", "the role is written once")

    put("CVHLauncher/join.txt", INTENT)
    g = newGame()
    g.fire("OnMainMenuEnter")
    g.role = "moderator"
    g.fire("OnConnectionStateChanged", "Connected", nil)
    check(slurp("CVHLauncher/role.txt") == "0\nmoderator\n", "moderator may not")
end

-- No intent: idle; a script error during the join: BootstrapError.
do
    os.remove(path("CVHLauncher/join.txt"))
    local g = newGame()
    g.fire("OnMainMenuEnter")
    check(#g.connects == 0, "idle without join.txt")
    put("CVHLauncher/join.txt", "\n16261\n")
    g = newGame()
    g.fire("OnMainMenuEnter")
    check(#g.connects == 0, "idle with an empty host")

    put("CVHLauncher/join.txt", INTENT)
    g = newGame({ getServerList = function() error("server list broke") end })
    g.fire("OnMainMenuEnter")
    local r = slurp("CVHLauncher/result.txt") or ""
    check(string.find(r, "^BootstrapError\n.*server list broke") ~= nil, "BootstrapError: " .. r)
end

-- With the game's panels, the join waits for the welcome ticks.
do
    put("CVHLauncher/join.txt", INTENT)
    local g = newGame({ panels = true })
    g.fire("OnMainMenuEnter")
    for _ = 1, 89 do g.fire("OnFETick") end
    check(#g.connects == 0, "welcome shown first")
    g.fire("OnFETick")
    check(#g.connects == 1, "join after 90 ticks")
end

if failures > 0 then os.exit(1) end
print("all scenarios passed")
