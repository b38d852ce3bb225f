// The window "main" on Windows: a Win32 window holding a WebView2 web view that shows the
// embedded page from the origin http://cvh.localhost (answered from the asset table, never
// the network), carries the page's commands to the launcher and its answers and events
// back to the page.
//
// Every window and web-view call happens on the window's thread, the thread that runs
// run_app. Answers and events may come from any thread; they are turned into JSON text
// where they arise and queued for the window's thread, which posts them to the page as
// web messages: data the page parses, never script source.
//
// The web view's loader, WebView2Loader.dll, is loaded at run time from the launcher's own
// folder. Without it, or without the WebView2 runtime it starts, the window shows what is
// missing instead of a page, and the same goes to the standard error stream.

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/detached_thread.hpp"
#include "platform/system.hpp"
#include "platform/windows/com.hpp"
#include "platform/windows/wide.hpp"
#include "shell/app_origin.hpp"
#include "shell/folder_answer.hpp"
#include "shell/folder_dialog_windows.hpp"
#include "shell/page_call.hpp"
#include "shell/shell.hpp"
#include "shell/uri_rules.hpp"
#include "shell/win32_window_ops.hpp"
#include "shell/windows_resources.h"

namespace cvh::shell {
namespace {

constexpr wchar_t kWindowClass[] = L"CvhLauncherMain";
constexpr UINT kRunQueued = WM_APP + 1;  // the window's thread runs what other threads queued
// Runs the queue now and then in case a wake-up message was lost (a full message queue).
constexpr UINT_PTR kQueueTimer = 1;
constexpr UINT kQueueTimerMs = 250;
constexpr const char* kBridgeScript =
#include "bridge_webview2.js.inc"
    ;

using platform::windows::to_utf8;
using platform::windows::to_wide;

// A text the web view allocated, freed with it.
struct CoText {
    LPWSTR p = nullptr;
    ~CoText() { CoTaskMemFree(p); }
    std::string utf8() const { return p ? to_utf8(p) : std::string(); }
};

using platform::windows::ComPtr;

// Holds a new reference to `p`, which the caller lends.
template <class T>
void hold(ComPtr<T>& slot, T* p) {
    if (p) p->AddRef();
    *slot.put() = p;
}

// The web view's completion and event handlers are COM objects with one Invoke method; this
// makes one from a function with Invoke's parameters.
template <class Interface, class Method>
class Handler;
template <class Interface, class Owner, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Owner::*)(Args...)> final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // The runtime's frames are not C++: an exception must not unwind through them.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return fn_(args...);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error in a web-view callback: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "error in a web-view callback\n");
        }
        return E_UNEXPECTED;
    }

private:
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
};

// A handler of `Interface` calling `fn`, owned by the returned reference.
template <class Interface, class Fn>
void make_handler(ComPtr<Interface>& out, const IID& iid, Fn&& fn) {
    *out.put() = new Handler<Interface, decltype(&Interface::Invoke)>(iid, std::forward<Fn>(fn));
}

// "#rrggbb" or "#rgb"; nullopt for anything else (the system's window colour is kept).
std::optional<COLORREF> parse_css_colour(std::string_view css) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (css.empty() || css.front() != '#') return std::nullopt;
    css.remove_prefix(1);
    int v[6];
    if (css.size() != 3 && css.size() != 6) return std::nullopt;
    for (std::size_t i = 0; i < css.size(); ++i)
        if ((v[i] = hex(css[i])) < 0) return std::nullopt;
    if (css.size() == 3) return RGB(v[0] * 17, v[1] * 17, v[2] * 17);
    return RGB(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
}

std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Where the web view keeps its data: the player's local application data, in the
// launcher's own folder (the program's folder may not be writable).
std::wstring web_view_data_folder(const std::string& identifier) {
    PWSTR base = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)))
        folder = std::wstring(base) + L"\\" + to_wide(identifier);
    CoTaskMemFree(base);
    return folder;
}

UINT dpi_of(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto get = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = get ? get(window) : 0;
    return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// The window's scale follows its monitor (the program's manifest says so too; this covers
// a start without it).
void become_dpi_aware() {
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    const auto set = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
    if (set) set(reinterpret_cast<HANDLE>(-4));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
}

class Shell final : public AppHandle, public std::enable_shared_from_this<Shell> {
public:
    Shell(AppConfig config, InvokeHandler handler) : config_(std::move(config)), handler_(std::move(handler)) {}
    ~Shell() override {
        if (brush_) DeleteObject(brush_);
        if (font_) DeleteObject(font_);
    }

    // ---- AppHandle, from any thread ----

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        emit_to(std::nullopt, event, payload);
    }

    // An event for the document `document` only (any document: nullopt).
    void emit_to(std::optional<std::uint64_t> document, const std::string& event,
                 const nlohmann::ordered_json& payload) {
        nlohmann::ordered_json message;
        message["event"] = event;
        message["payload"] = payload;
        post_to_page(to_json_text(message), document);
    }

    std::optional<std::filesystem::path> pick_folder(
        const std::string& title, const std::optional<std::filesystem::path>& start_in) override {
        if (std::this_thread::get_id() == thread_) return window_ ? show_folder_dialog(window_, title, start_in) : std::nullopt;
        return await_folder([&](std::shared_ptr<FolderPromise> promise) {
            return post([self = shared_from_this(), title, start_in, promise = std::move(promise)] {
                promise->set_value(self->window_ ? show_folder_dialog(self->window_, title, start_in) : std::nullopt);
            });
        });
    }

    // ---- the window's thread ----

    int run(std::function<void(WindowOps&)> setup);

private:
    // Queues `fn` for the window's thread; false once the window is gone (nothing runs).
    bool post(std::function<void()> fn) {
        std::lock_guard lock(queue_mutex_);
        if (!queue_window_) return false;
        queue_.push_back(std::move(fn));
        // A wake-up that could not be posted is tried again with the next item (and the
        // queue timer runs the queue meanwhile).
        if (!woken_) woken_ = PostMessageW(queue_window_, kRunQueued, 0, 0) != 0;
        return true;
    }

    // Runs what is queued, in order. A queued task that runs a modal loop (the folder
    // dialog) has the window's messages dispatched inside it: the queue is not run again
    // in there, so nothing queued after the task overtakes what is still waiting; the
    // outer run goes on once the task returns.
    void run_queued() {
        if (running_queue_) return;
        running_queue_ = true;
        for (;;) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(queue_mutex_);
                now.swap(queue_);
                if (now.empty()) {
                    woken_ = false;
                    break;
                }
            }
            for (auto& fn : now) fn();
        }
        running_queue_ = false;
    }

    // Posts `text` to the page, when `document` is given only while that document is
    // still the current one: an answer belongs to the document that asked.
    void post_to_page(std::string text, std::optional<std::uint64_t> document = std::nullopt) {
        post([self = shared_from_this(), text = to_wide(text), document] {
            if (!self->view_ || (document && *document != self->document_)) return;
            self->view_->PostWebMessageAsString(text.c_str());
        });
    }

    // The window's text instead of the page: what is missing and what the player can do.
    void show_notice(const std::string& text, const std::string& error_line) {
        if (closing_) return;  // the player closed the window: nothing is missing
        std::fprintf(stderr, "error while running the launcher: %s\n", error_line.c_str());
        std::fflush(stderr);
        if (!window_) return;
        if (!notice_) {
            notice_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0, window_,
                                      nullptr, GetModuleHandleW(nullptr), nullptr);
            if (font_) SendMessageW(notice_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
        }
        SetWindowTextW(notice_, to_wide(text).c_str());
        layout();
    }

    void make_font() {
        if (font_) DeleteObject(font_);
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return;
        LOGFONTW f = metrics.lfMessageFont;
        f.lfHeight = -MulDiv(15, static_cast<int>(dpi_of(window_)), USER_DEFAULT_SCREEN_DPI);
        font_ = CreateFontIndirectW(&f);
        if (notice_) SendMessageW(notice_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    }

    void layout() {
        if (!window_) return;
        RECT r{};
        GetClientRect(window_, &r);
        if (controller_) controller_->put_Bounds(r);
        if (notice_) {
            const int margin = MulDiv(48, static_cast<int>(dpi_of(window_)), USER_DEFAULT_SCREEN_DPI);
            const int top = (r.bottom - r.top) / 3;
            MoveWindow(notice_, margin, top, std::max(0L, r.right - 2 * margin), std::max(0L, r.bottom - top - margin),
                       TRUE);
        }
    }

    void start_web_view();
    void web_view_ready(ICoreWebView2Controller* controller);
    void navigate_to_page();
    void page_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    void receive(ICoreWebView2WebMessageReceivedEventArgs* args);
    void runtime_failed(HRESULT hr) {
        show_notice("The launcher cannot show its window: the Microsoft Edge WebView2 Runtime could not be "
                    "started on this computer (error " + fmt::format("0x{:08X}", static_cast<unsigned>(hr)) +
                        ").\n\nInstall the WebView2 Runtime from Microsoft, then start the launcher again.",
                    fmt::format("the WebView2 runtime cannot be started (0x{:08X})", static_cast<unsigned>(hr)));
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    AppConfig config_;
    InvokeHandler handler_;
    std::thread::id thread_;
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;  // under queue_mutex_
    HWND queue_window_ = nullptr;               // under queue_mutex_; null once the window is gone
    bool woken_ = false;                        // under queue_mutex_: a kRunQueued is on its way

    // The window's thread only.
    HWND window_ = nullptr;
    HWND notice_ = nullptr;
    bool running_queue_ = false;
    bool closing_ = false;   // the window is being closed: what the runtime aborts now is no fault
    bool minimised_ = false;
    // The page's current document, counted from each ContentLoading: answers and events
    // are bound to the document of the call that caused them.
    std::uint64_t document_ = 0;
    HBRUSH brush_ = nullptr;
    HFONT font_ = nullptr;
    COLORREF background_ = 0;
    std::unique_ptr<Win32WindowOps> ops_;
    HMODULE loader_ = nullptr;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
};

// What one document's calls see of the shell: their events reach that document only.
class DocumentHandle final : public AppHandle {
public:
    DocumentHandle(std::shared_ptr<Shell> shell, std::uint64_t document)
        : shell_(std::move(shell)), document_(document) {}
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        shell_->emit_to(document_, event, payload);
    }
    std::optional<std::filesystem::path> pick_folder(
        const std::string& title, const std::optional<std::filesystem::path>& start_in) override {
        return shell_->pick_folder(title, start_in);
    }

private:
    std::shared_ptr<Shell> shell_;
    std::uint64_t document_;
};

void Shell::start_web_view() {
    const std::wstring folder = program_folder();
    const std::wstring dll = folder + L"\\WebView2Loader.dll";
    loader_ = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    CreateFn create = nullptr;
    VersionFn version = nullptr;
    const DWORD load_error = loader_ ? 0 : GetLastError();
    if (loader_) {
        create = reinterpret_cast<CreateFn>(
            reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
        version = reinterpret_cast<VersionFn>(
            reinterpret_cast<void*>(GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
    }
    if (!create || !version) {
        show_notice("The launcher cannot show its window: its file WebView2Loader.dll is missing or damaged.\n\n"
                    "Install the launcher again, make sure the Microsoft Edge WebView2 Runtime is installed, "
                    "then start the launcher again.",
                    loader_ ? fmt::format("{} is not the WebView2 loader", to_utf8(dll))
                            : fmt::format("cannot load {} (error {})", to_utf8(dll), load_error));
        return;
    }

    CoText installed;
    const HRESULT found = version(nullptr, &installed.p);
    if (FAILED(found) || !installed.p) {
        show_notice("The launcher needs the Microsoft Edge WebView2 Runtime to show its window, and it is not "
                    "installed on this computer.\n\nInstall the WebView2 Runtime from Microsoft, then start the "
                    "launcher again.",
                    fmt::format("the WebView2 runtime is not installed (0x{:08X})", static_cast<unsigned>(found)));
        return;
    }

    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> created;
    make_handler(created, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                 [self = shared_from_this()](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
                     if (!self->window_ || self->closing_) return S_OK;  // closed meanwhile
                     if (FAILED(hr) || !environment) {
                         self->runtime_failed(FAILED(hr) ? hr : E_FAIL);
                         return S_OK;
                     }
                     hold(self->environment_, environment);
                     ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> made;
                     make_handler(made, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  [self](HRESULT hr2, ICoreWebView2Controller* controller) -> HRESULT {
                                      if (!self->window_ || self->closing_) return S_OK;
                                      if (FAILED(hr2) || !controller) {
                                          self->runtime_failed(FAILED(hr2) ? hr2 : E_FAIL);
                                          return S_OK;
                                      }
                                      self->web_view_ready(controller);
                                      return S_OK;
                                  });
                     const HRESULT asked = environment->CreateCoreWebView2Controller(self->window_, made.get());
                     if (FAILED(asked)) self->runtime_failed(asked);
                     return S_OK;
                 });
    const std::wstring data = web_view_data_folder(config_.identifier);
    const HRESULT started = create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, created.get());
    if (FAILED(started)) runtime_failed(started);
}

void Shell::web_view_ready(ICoreWebView2Controller* controller) {
    hold(controller_, controller);
    if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) {
        runtime_failed(E_NOINTERFACE);
        return;
    }

    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, controller2.put_void())) &&
        brush_) {
        controller2->put_DefaultBackgroundColor(
            COREWEBVIEW2_COLOR{255, GetRValue(background_), GetGValue(background_), GetBValue(background_)});
    }
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
        settings->put_IsScriptEnabled(TRUE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsZoomControlEnabled(FALSE);
#ifdef NDEBUG
        settings->put_AreDevToolsEnabled(FALSE);
#endif
    }

    const std::wstring origin = to_wide(kWebViewOrigin);
    view_->AddWebResourceRequestedFilter((origin + L"/*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

    EventRegistrationToken token{};
    ComPtr<ICoreWebView2WebResourceRequestedEventHandler> requested;
    make_handler(requested, IID_ICoreWebView2WebResourceRequestedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                     serve(args);
                     return S_OK;
                 });
    view_->add_WebResourceRequested(requested.get(), &token);

    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> received;
    make_handler(received, IID_ICoreWebView2WebMessageReceivedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                     receive(args);
                     return S_OK;
                 });
    view_->add_WebMessageReceived(received.get(), &token);

    // The page never leaves its origin: other addresses are refused, and links meant to
    // leave go to the system's handler through the page's bridge.
    ComPtr<ICoreWebView2NavigationStartingEventHandler> navigating;
    make_handler(navigating, IID_ICoreWebView2NavigationStartingEventHandler,
                 [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                     CoText uri;
                     if (FAILED(args->get_Uri(&uri.p)) || !is_app_uri(kWebViewOrigin, uri.utf8()))
                         args->put_Cancel(TRUE);
                     return S_OK;
                 });
    view_->add_NavigationStarting(navigating.get(), &token);
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    make_handler(new_window, IID_ICoreWebView2NewWindowRequestedEventHandler,
                 [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                     args->put_Handled(TRUE);  // handled by opening nothing
                     return S_OK;
                 });
    view_->add_NewWindowRequested(new_window.get(), &token);

    // A new document begins: answers and events of the one before no longer reach the page.
    ComPtr<ICoreWebView2ContentLoadingEventHandler> loading;
    make_handler(loading, IID_ICoreWebView2ContentLoadingEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
                     ++document_;
                     return S_OK;
                 });
    view_->add_ContentLoading(loading.get(), &token);

    ComPtr<ICoreWebView2ProcessFailedEventHandler> failed;
    make_handler(failed, IID_ICoreWebView2ProcessFailedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                     COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
                     args->get_ProcessFailedKind(&kind);
                     page_process_failed(kind);
                     return S_OK;
                 });
    view_->add_ProcessFailed(failed.get(), &token);

    layout();
    minimised_ = IsIconic(window_) != FALSE;
    controller_->put_IsVisible(minimised_ ? FALSE : TRUE);
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

    // The page's script must be in place before its document starts, and adding it
    // completes later: the page is opened from its completion.
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> added;
    make_handler(added, IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                 [self = shared_from_this()](HRESULT hr, LPCWSTR) -> HRESULT {
                     if (!self->view_ || self->closing_) return S_OK;
                     if (FAILED(hr)) {
                         self->runtime_failed(hr);
                         return S_OK;
                     }
                     self->navigate_to_page();
                     return S_OK;
                 });
    const HRESULT asked = view_->AddScriptToExecuteOnDocumentCreated(to_wide(kBridgeScript).c_str(), added.get());
    if (FAILED(asked)) runtime_failed(asked);
}

void Shell::navigate_to_page() {
    std::string page = config_.window.url;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    view_->Navigate((to_wide(kWebViewOrigin) + L"/" + to_wide(page)).c_str());
}

// The page's process ended (or hangs): the window would stay blank for the rest of the
// session. The page is loaded again and rebuilds itself from the launcher, as at start-up;
// when the runtime itself is gone, the web view is made again.
void Shell::page_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (closing_ || !view_) return;
    const bool runtime_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    const bool page_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    std::fprintf(stderr, "the page's process ended (kind %d)%s\n", static_cast<int>(kind),
                 runtime_gone || page_gone ? "; loading the page again" : "");
    std::fflush(stderr);
    if (page_gone) {
        navigate_to_page();
    } else if (runtime_gone) {
        // Not from inside the dying web view's own event.
        post([self = shared_from_this()] {
            if (self->closing_ || !self->window_) return;
            if (self->controller_) self->controller_->Close();
            self->view_.reset();
            self->controller_.reset();
            self->environment_.reset();
            self->start_web_view();
        });
    }
}

void Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoText uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri.p))) return;
    const OriginResponse r = answer_origin_request(config_, uri.utf8());
    ComPtr<IStream> body;
    *body.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), r.status, to_wide(r.reason).c_str(),
                                                          to_wide(r.headers).c_str(), response.put())))
        args->put_Response(response.get());
}

void Shell::receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoText source, text;
    // Only the page of the app's own origin may call the launcher.
    if (FAILED(args->get_Source(&source.p)) || !is_app_uri(kWebViewOrigin, source.utf8())) return;
    if (FAILED(args->TryGetWebMessageAsString(&text.p))) return;
    const auto message = nlohmann::ordered_json::parse(text.utf8(), nullptr, false);
    if (!message.is_object()) return;

    if (message.contains("open")) {
        // The page asks; the shell decides. Only web, mail and phone links leave. Opening
        // one can run a modal loop (the system asking which program): not inside the web
        // view's event, so on a thread of its own.
        const auto& uri = message["open"];
        if (!uri.is_string() || !is_external_uri(uri.get_ref<const std::string&>())) return;
        platform::start_detached("open link", [uri = uri.get<std::string>()] {
            if (auto st = platform::system_platform()->open_uri(uri); !st)
                std::fprintf(stderr, "could not open a link: %s\n", launch_error_text(st.error()).c_str());
        });
        return;
    }

    // Without its number a call cannot be answered, so it is not taken.
    if (!message.contains("id") || !message["id"].is_number_integer()) return;
    const auto id = message["id"];
    const std::uint64_t document = document_;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [self = shared_from_this(), id, document, answered](bool ok, const nlohmann::ordered_json& value) {
        if (answered->exchange(true)) return;
        nlohmann::ordered_json envelope;
        envelope["id"] = id;
        envelope.update(answer_envelope(ok, value));
        self->post_to_page(to_json_text(envelope), document);
    };
    std::optional<InvokeCall> call = read_page_call(message);
    if (!call) {
        answer(false, "invalid command message");
        return;
    }
    call->window = ops_.get();
    call->app = std::make_shared<DocumentHandle>(shared_from_this(), document);
    call->reply = answer;
    const std::string name = call->cmd;
    if (!handler_ || !handler_(*call)) answer(false, fmt::format("Command {} not found", name));
}

LRESULT CALLBACK Shell::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<Shell*>(create->lpCreateParams)->window_ = hwnd;
    }
    auto* self = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
}

LRESULT Shell::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_GETMINMAXINFO:
            if (ops_ && ops_->on_get_min_max_info(reinterpret_cast<MINMAXINFO*>(lp))) return 0;
            break;
        case WM_SIZE:
            // A minimised window hides its page, which then sees itself hidden.
            if (controller_ && (wp == SIZE_MINIMIZED) != minimised_)
                controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
            minimised_ = wp == SIZE_MINIMIZED;
            if (!minimised_) layout();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            // The web view places its pop-ups (the page's drop-down lists) from this.
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_CLOSE:
            closing_ = true;
            break;
        case WM_TIMER:
            if (wp != kQueueTimer) break;
            run_queued();
            return 0;
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            make_font();
            layout();
            return 0;
        }
        case WM_SETFOCUS:
            if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_CTLCOLORSTATIC:
            if (brush_) {
                const HDC dc = reinterpret_cast<HDC>(wp);
                SetTextColor(dc, RGB(0xe4, 0xe4, 0xe7));
                SetBkColor(dc, background_);
                return reinterpret_cast<LRESULT>(brush_);
            }
            break;
        case kRunQueued:
            run_queued();
            return 0;
        case WM_DESTROY: {
            closing_ = true;
            KillTimer(hwnd, kQueueTimer);
            std::lock_guard lock(queue_mutex_);
            queue_window_ = nullptr;
        }
            if (ops_) ops_->detach();
            if (controller_) controller_->Close();
            view_.reset();
            controller_.reset();
            window_ = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int Shell::run(std::function<void(WindowOps&)> setup) {
    thread_ = std::this_thread::get_id();
    become_dpi_aware();
    // The web view and the folder dialog are single-threaded COM objects of this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (auto colour = parse_css_colour(config_.window.background)) {
        background_ = *colour;
        brush_ = CreateSolidBrush(background_);
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Shell::window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = brush_ ? brush_ : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(CVH_IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(CVH_IDI_APP), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!RegisterClassExW(&wc)) {
        std::fprintf(stderr, "error while running the launcher: cannot register the window class (error %lu)\n",
                     GetLastError());
        if (SUCCEEDED(com)) CoUninitialize();
        return 1;
    }

    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(config_.window.title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!hwnd) {
        std::fprintf(stderr, "error while running the launcher: cannot create the window (error %lu)\n",
                     GetLastError());
        if (SUCCEEDED(com)) CoUninitialize();
        return 1;
    }
    // The window's own icons too, not only its class's: the taskbar and other programs ask
    // the window for them (WM_GETICON).
    if (wc.hIcon) SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(wc.hIcon));
    if (wc.hIconSm) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(wc.hIconSm));
    {
        std::lock_guard lock(queue_mutex_);
        queue_window_ = hwnd;
    }
    // The configured content size in logical pixels, at the scale of the window's monitor.
    if (config_.window.width > 0 && config_.window.height > 0) {
        const int dpi = static_cast<int>(dpi_of(hwnd));
        RECT r{0, 0, MulDiv(config_.window.width, dpi, USER_DEFAULT_SCREEN_DPI),
               MulDiv(config_.window.height, dpi, USER_DEFAULT_SCREEN_DPI)};
        AdjustWindowRectEx(&r, style, FALSE, 0);
        SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ops_ = std::make_unique<Win32WindowOps>(hwnd, config_.window.min_width, config_.window.min_height);
    make_font();

    SetTimer(hwnd, kQueueTimer, kQueueTimerMs, nullptr);
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    UpdateWindow(hwnd);
    start_web_view();
    if (setup) setup(*ops_);

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }

    if (window_) {  // the loop was left while the window still stands
        closing_ = true;
        DestroyWindow(window_);
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        queue_window_ = nullptr;
        dropped.swap(queue_);  // answers still queued go unanswered; a waiting dialog gets none
    }
    dropped.clear();
    view_.reset();
    controller_.reset();
    environment_.reset();
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}

}  // namespace

int run_app(AppConfig config, InvokeHandler handler, std::function<void(WindowOps&)> setup) {
    auto shell = std::make_shared<Shell>(std::move(config), std::move(handler));
    return shell->run(std::move(setup));
}

}  // namespace cvh::shell
