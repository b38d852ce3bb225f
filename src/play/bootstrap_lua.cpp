// The bootstrap mod's script. It runs inside the game's Lua 5.1, client side, at the main
// menu; the game throws this Lua state away as soon as the server's options arrive, so
// everything it reports or shows happens before that.

#include "play/bootstrap.hpp"

namespace cvh::play {

namespace {

constexpr std::string_view kScript = R"lua(-- CVH Launcher bootstrap: a one-shot join handoff from the launcher.
local JOIN_FILE = "CVHLauncher/join.txt"
local RESULT_FILE = "CVHLauncher/result.txt"
local ROLE_FILE = "CVHLauncher/role.txt"
local WELCOME_TICKS = 90
local FAILURE_GRACE = 180
local CONNECTING = "Contacting the server..."
local LOADING_NOTES = {
    "The game is loading the server's mods and Lua now.",
    "On a first join this can take several minutes.",
    "The screen stays frozen the whole time. That is normal.",
    "Do not close the game or the launcher.",
}
local CVH_REASONS = {
    "CVHWrongCharacter", "CVHNameTaken", "CVHNotApproved", "InvalidUsername", "InvalidUsernamePassword",
    "InvalidServerPassword", "UnknownUsername", "DuplicateAccount", "MaxAccountsReached", "DebugNotAllowed",
}
local SENTINEL = string.char(1)

local S = {
    consumed = false, armed = false, reported = false, roleWritten = false, ours = false,
    note = nil, welcomeTicks = 0, failureTicks = 0, failureReason = nil,
    statusLine = "", statusNotes = nil, welcomePanel = nil, statusPanel = nil,
}

local function readIntent()
    local reader = getFileReader(JOIN_FILE, false)
    if not reader then return nil end
    local lines = {}
    for i = 1, 6 do lines[i] = reader:readLine() end
    reader:close()
    if lines[1] == nil or lines[1] == "" then return nil end
    return { host = lines[1], port = lines[2], username = lines[3], password = lines[4],
             serverName = lines[5], note = lines[6] }
end

-- Only the first result of a Lua state reaches the launcher.
local function writeResult(code, detail)
    if S.reported then return end
    S.reported = true
    local writer = getFileWriter(RESULT_FILE, true, false)
    if not writer then return end
    writer:write(code .. "\n" .. (detail or "") .. "\n")
    writer:close()
end

-- The access-level query raises while the connection has no role yet, whereas the
-- access check would answer a confident false; so the query is the probe.
local function roleName()
    if not (isClient and isClient()) or not getAccessLevel then return nil end
    local ok, name = pcall(getAccessLevel)
    if not ok or name == nil then return nil end
    return tostring(name)
end

local function writeRole()
    if S.roleWritten or not S.ours then return end
    local name = roleName()
    if name == nil or not haveAccess then return end
    local ok, grants = pcall(haveAccess, "ConnectWithDebug")
    if not ok then return end
    local writer = getFileWriter(ROLE_FILE, true, false)
    if not writer then return end
    S.roleWritten = true
    writer:write((grants and "1" or "0") .. "\n" .. name .. "\n")
    writer:close()
end

-- Which of our reason texts the refusal is, and the part that stands for its placeholder.
local function classify(message)
    if type(message) ~= "string" then return nil end
    for _, key in ipairs(CVH_REASONS) do
        local rendered = getText("UI_OnConnectFailed_" .. key, SENTINEL)
        if type(rendered) == "string" then
            local at = string.find(rendered, SENTINEL, 1, true)
            if at then
                local head = string.sub(rendered, 1, at - 1)
                local tail = string.sub(rendered, at + 1)
                if head ~= "" or tail ~= "" then
                    local room = #message - #head - #tail
                    if room > 0 and string.sub(message, 1, #head) == head
                        and (tail == "" or string.sub(message, -#tail) == tail) then
                        return key, string.sub(message, #head + 1, #head + room)
                    end
                end
            elseif rendered == message then
                return key, nil
            end
        end
    end
    return nil
end

local function serverText(key, fallback)
    if key == nil then return fallback end
    local name = "UI_servers_" .. tostring(key)
    local text = getText(name)
    if text == nil or text == "" or text == name then return fallback end
    return text
end

local function removeWelcome()
    if S.welcomePanel then
        S.welcomePanel:removeFromUIManager()
        S.welcomePanel = nil
    end
end

local function removeStatus()
    if S.statusPanel then
        S.statusPanel:removeFromUIManager()
        S.statusPanel = nil
    end
end

local function showWelcome()
    if not ISPanel or not getCore then return false end
    local core = getCore()
    local w, h = core:getScreenWidth(), core:getScreenHeight()
    local panel = ISPanel:new(0, 0, w, h)
    panel:initialise()
    panel.backgroundColor = { r = 0, g = 0, b = 0, a = 0.82 }
    panel.borderColor = { r = 0, g = 0, b = 0, a = 0 }
    panel.render = function(self)
        self:drawTextCentre("Welcome to Corvanth!", w / 2, h / 2 - 24, 1, 1, 1, 1, UIFont.Large)
        self:drawTextCentre("You are being connected to the server, please wait...", w / 2, h / 2 + 10,
            0.8, 0.8, 0.8, 1, UIFont.Medium)
    end
    panel:addToUIManager()
    panel:setAlwaysOnTop(true)
    S.welcomePanel = panel
    return true
end

-- A zero-sized top-level element: it draws anywhere but takes input only inside its own
-- rectangle, so the game's connect screen beneath keeps its abort button.
local function showStatus()
    if S.statusPanel or not ISPanel or not getCore or not getTextManager then return end
    local panel = ISPanel:new(0, 0, 0, 0)
    panel:initialise()
    panel.backgroundColor = { r = 0, g = 0, b = 0, a = 0 }
    panel.borderColor = { r = 0, g = 0, b = 0, a = 0 }
    local no = function() return false end
    panel.onMouseDown, panel.onMouseUp, panel.onMouseMove, panel.onMouseWheel = no, no, no, no
    panel.prerender = function(self)
        local core, tm = getCore(), getTextManager()
        local sw, sh = core:getScreenWidth(), core:getScreenHeight()
        local titleH, lineH = tm:getFontHeight(UIFont.Large), tm:getFontHeight(UIFont.Medium)
        local notes = S.statusNotes or {}
        local bw = math.min(sw - 120, 820)
        local bh = titleH + lineH * (#notes + 1) + 50
        local bx = (sw - bw) / 2
        local by = math.max(sh - bh - 120, 40)
        self:drawRect(bx, by, bw, bh, 0.82, 0, 0, 0)
        self:drawRectBorder(bx, by, bw, bh, 0.45, 0.75, 0.75, 0.75)
        local y = by + 16
        self:drawTextCentre("Corvanth", sw / 2, y, 1, 1, 1, 1, UIFont.Large)
        y = y + titleH + 10
        self:drawTextCentre(S.statusLine or "", sw / 2, y, 0.92, 0.92, 0.92, 1, UIFont.Medium)
        y = y + lineH + 8
        for _, note in ipairs(notes) do
            self:drawTextCentre(note, sw / 2, y, 0.72, 0.72, 0.72, 1, UIFont.Medium)
            y = y + lineH
        end
    end
    panel:addToUIManager()
    panel:setAlwaysOnTop(true)
    S.statusPanel = panel
end

local function setStatus(line, notes)
    S.statusLine = line
    S.statusNotes = notes
end

local function showFailure(reason)
    S.failureTicks = 0
    setStatus("Could not connect to Corvanth", { tostring(reason), "Wait a minute, then press Play in the launcher again." })
    showStatus()
end

local function join()
    local intent = readIntent()
    if not intent then return end
    local emptied = getFileWriter(JOIN_FILE, true, false)
    if emptied then emptied:close() end
    S.armed = true
    S.ours = true
    if intent.note and intent.note ~= "" then S.note = intent.note end

    local list = getServerList()
    local server = nil
    for i = 0, list:size() - 1 do
        local candidate = list:get(i)
        if candidate:getIp() == intent.host and tostring(candidate:getPort()) == intent.port then
            server = candidate
            break
        end
    end
    if not server then
        server = Server.new()
        server:setName(intent.serverName or "Corvanth")
        server:setIp(intent.host)
        server:setPort(tonumber(intent.port))
        server:setServerPassword(intent.password or "")
        list:add(server)
    end

    local accounts = server:getAccounts()
    local account = nil
    for i = 0, accounts:size() - 1 do
        local candidate = accounts:get(i)
        if candidate:getUserName() == intent.username then
            account = candidate
            break
        end
    end
    if not account then
        account = Account.new()
        account:setUserName(intent.username)
        accounts:add(account)
    end
    server:setName(intent.serverName or "Corvanth")
    server:setServerPassword(intent.password or "")
    account:setPwd("")
    account:setSavePwd(true)
    account:setUseSteamRelay(false)
    account:setAuthType(1)
    account:setLastLogon(getTimestamp())
    server:setCurrentAccount(account)
    server:updateAccount(account)
    setSendSecretKey(false)
    getCore():setNoSave(false)
    ConnectToServer.instance:setBackgroundTexture(server:getLoadingScreen())
    ConnectToServer.instance:connect(MainScreen.instance, server:getName(), account:getUserName(),
        account:getPwd(), server:getIp(), "", tostring(server:getPort()), server:getServerPassword(),
        false, false, account:getAuthType())
end

local function beginJoin()
    removeWelcome()
    setStatus(CONNECTING, nil)
    local ok, err = pcall(join)
    if not ok then
        S.armed = true
        writeResult("BootstrapError", tostring(err))
        return
    end
    showStatus()
end

local function handleConnected()
    if not S.armed or roleName() == nil then return end
    S.armed = false
    writeResult("OK", "")
    writeRole()
end

local function onMainMenuEnter()
    if S.consumed then return end
    S.consumed = true
    if not readIntent() then return end
    if showWelcome() then
        S.welcomeTicks = WELCOME_TICKS
    else
        beginJoin()
    end
end

local function onFETick()
    if S.failureTicks > 0 then
        S.failureTicks = S.failureTicks - 1
        if S.failureTicks == 0 and S.armed then
            S.armed = false
            writeResult("NoResponse", S.failureReason or "")
        end
    end
    if S.welcomeTicks > 0 then
        S.welcomeTicks = S.welcomeTicks - 1
        if S.welcomeTicks == 0 then beginJoin() end
    end
end

local function onConnectFailed(message)
    if not S.armed or message == nil then return end
    local key, detail = classify(message)
    showFailure(message)
    writeResult(key or "Other", detail or message)
end

local function onConnectionStateChanged(state, message, arg)
    if not S.ours or state == nil or state == "" then return end
    if state == "Connected" and (message == nil or message == "") then
        setStatus("Loading the server's content", LOADING_NOTES)
        handleConnected()
    elseif state == "Disconnecting" then
        return
    elseif state == "Failed" or state == "Disconnected" then
        showFailure(serverText(message, "The server did not answer."))
        S.failureReason = message or state
        S.failureTicks = FAILURE_GRACE
    elseif state == "FormatMessage" then
        local line = serverText(message, CONNECTING)
        local ok, formatted = pcall(string.format, line, tostring(arg))
        setStatus(ok and formatted or line, nil)
    elseif state == "Message" then
        setStatus(serverText(message, CONNECTING), nil)
    else
        setStatus(serverText(state, CONNECTING), nil)
    end
end

local function onServerWorkshopItems(state, item, done, total)
    if not S.ours then return end
    if state == "Error" then
        removeStatus()
    elseif state == "Success" then
        return
    elseif state == "Required" or state == "Details" then
        local notes = {}
        if S.note then notes[#notes + 1] = S.note end
        notes[#notes + 1] = "Click Install at the bottom of the screen to download it."
        setStatus("A server mod was updated since you last played", notes)
    elseif state == "Progress" then
        local mb = function(n) return tostring(math.floor((tonumber(n) or 0) / 1048576)) end
        setStatus("Downloading the updated mod", { mb(done) .. " of " .. mb(total) .. " MB" })
    else
        setStatus("Checking your Workshop mods against the server...", nil)
    end
end

Events.OnMainMenuEnter.Add(onMainMenuEnter)
Events.OnFETick.Add(onFETick)
Events.OnConnectFailed.Add(onConnectFailed)
Events.OnConnectionStateChanged.Add(onConnectionStateChanged)
Events.OnServerWorkshopItems.Add(onServerWorkshopItems)
Events.OnConnected.Add(handleConnected)
Events.OnGameStart.Add(writeRole)
)lua";

}  // namespace

std::string_view bootstrap_lua_source() { return kScript; }

}  // namespace cvh::play
