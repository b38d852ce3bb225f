// The manifest and the state record (the strict JSON reader), and Steam's KeyValues files.

#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "core/vdf.hpp"
#include "fuzz.hpp"
#include "payload/manifest.hpp"
#include "payload/signature.hpp"
#include "payload/verified_manifest.hpp"
#include "steam/accounts.hpp"
#include "steam/folders.hpp"
#include "steam/install.hpp"
#include "steam/workshop.hpp"

namespace cvh::fuzz {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kJsonTokens = {"{",    "}",    "[",      "]",     ",",    ":",     "\"",   "null",
                                              "true", "false", "-0",    "1e999", "\\u0000", "\\ud800", "0.5",
                                              "18446744073709551616", "340282366920938463463374607431768211456",
                                              "\"\":", "\xEF\xBB\xBF", "\xC3\x28", "  \n"};

std::unique_ptr<Runner> manifest_runner() {
    auto r = std::make_unique<Runner>();
    // Two characters and 62 zeros make the 64 hex digits of a SHA-256.
    const std::string sha = "ab" + std::string(62, '0');
    const std::string server = R"({"host":"play.example","connectPort":16261,"queryPort":16262,"name":"Corvanth"})";
    const std::string file = R"({"path":"a.class","sha256":")" + sha + R"(","size":3})";
    // Left without its closing brace, so that a seed can either end the object at once or append
    // the optional fields first.
    const std::string head = R"({"schema":1,"build":42,"builtAgainstJarSha256":")" + sha +
                             R"(","classReleaseTarget":17,"server":)" + server +
                             R"(,"requiredServerBuild":42,"files":[)" + file + "]";
    // The manifest appears as an object and as a positional array, and the second seed mixes both
    // forms inside one document. The last two seeds are shaped for parse_rollback_guard, again one
    // in each form.
    r->seeds = {
        bytes_of(head + "}"),
        bytes_of(head + R"(,"serverFiles":[["s.jar","y",9]],"mods":[{"id":"1","name":"One","timeUpdated":1700000000},)"
                        R"(["2","Two"]],"collectionId":"99","collectionName":"Pack","collectionMods":[["3","Three",null]],)"
                        R"("newsUrl":"https://news","links":{"discord":"d","website":"w","tiktok":"t","youtube":"y"},)"
                        R"("performanceProfile":{"b":"1","a":"2"},"unknown":[{"x":[1,2.5,"\u00e9"]}]})"),
        bytes_of("[1,42,\"" + sha + "\",17," + server + ",42,[" + file + "]]"),
        bytes_of(R"({"highestSeenBuild":42})"),
        bytes_of("[42]"),
    };
    r->dictionary = kJsonTokens;
    // The quotes belong to each token, so inserting one gives a complete JSON string rather than
    // loose letters.
    for (const char* k : {"\"schema\"", "\"build\"", "\"files\"", "\"server\"", "\"mods\"", "\"highestSeenBuild\""})
        r->dictionary.emplace_back(k);
    // The key is looked up once, when the runner is built, and kept in the closure for every
    // input.
    r->run = [key_hex = production_deployment().manifest_key_hex](Input in) {
        // The same bytes reach the rollback record's reader and the plain value reader,
        // which the manifest reader's errors come from.
        (void)payload::parse_rollback_guard(text_of(in));
        (void)json::parse_value(text_of(in));
        // And its detached signature's check, the bytes taken as the signature too.
        (void)payload::verify_detached_signature(key_hex, in, in);
        // Only the manifest reader decides the outcome. The results above are dropped, so those
        // calls matter only for faults they bring out.
        return outcome_of(payload::parse_manifest(in));
    };
    return r;
}

std::unique_ptr<Runner> state_runner() {
    auto r = std::make_unique<Runner>();
    State full;
    full.install_dir = "/home/ann/.local/share/Steam/steamapps/common/ProjectZomboid";
    full.installed_build = 42;
    // The cast comes before the shift because shifting a plain int by 70 is undefined. The value
    // needs 71 bits, so a reader or writer that narrows it to 64 bits would keep only the 5 and
    // fail the round trip.
    full.jar = JarFingerprint{"ab", 12, (u128(1) << 70) + 5};
    ActivePatch patch;
    patch.json_path = "/games/ProjectZomboid/ProjectZomboid64.json";
    patch.backup_path = "/data/backup/ProjectZomboid64.json";
    patch.original_sha256 = std::string(64, 'c');
    patch.installed_files = {"a.class", "b/c.class"};
    patch.build = 42;
    patch.patched_at_millis = 1'741'064'767'000;
    full.active_patch = patch;
    // Quotes, a backslash and a tab all need escaping in JSON, so this name exercises the writer's
    // escapes as well as the reader's.
    full.account_username = "Ann \"the\" \\ tab\t";
    full.account_confirmed = true;
    full.account_names = {"ann", "Ann2"};
    // This id is above 2^53. Passed through a double it would become 76561198000000000, so it has
    // to stay an integer all the way.
    full.identity_steam_id = 76561198000000001ull;
    full.identities["76561198000000001"] = SavedIdentity{"ann", true, {"ann"}};
    full.role_grants_debug = false;
    full.role_name = "admin";
    full.server_override = ServerOverride{"127.0.0.1", 16261, 16262};
    // vsync is present without a value, which is a different record from one where the key is
    // absent.
    full.performance_mode = Applied{{{"fps", "30"}}, {{"fps", "60"}, {"vsync", std::nullopt}}};
    // The emptiest and the fullest state both become seeds through the real writer. A state that
    // fails to render is skipped and adds no seed.
    for (const State& s : {State{}, full})
        if (auto text = render_state(s)) r->seeds.push_back(bytes_of(*text));
    // Written by hand, so the positional forms of jar and server_override are seeded whatever form
    // render_state prefers.
    r->seeds.push_back(bytes_of(R"({"jar":["ab",1,2],"server_override":["h",1,2],"allow_debug":true})"));
    r->dictionary = kJsonTokens;
    for (const char* k : {"\"active_patch\"", "\"jar\"", "\"identities\"", "\"performance_mode\"", "\"previous\""})
        r->dictionary.emplace_back(k);
    r->run = [](Input in) {
        auto state = parse_state(text_of(in));
        if (!state) return Outcome::Error;
        // Whatever the reader accepts, the store must be able to write and read back the
        // same, or a save after a load would change the player's record.
        auto text = render_state(*state);
        if (!text) return Outcome::Value;  // a path without a UTF-8 form: refused, documented
        auto again = parse_state(*text);
        // This check must come first, since the next line dereferences the result.
        expect(again.has_value(), "the rendered state does not read back");
        expect(*again == *state, "the rendered state reads back different");
        return Outcome::Value;
    };
    return r;
}

// Every node reached through the lookups callers use.
std::size_t walk(const VdfValue& v, int depth) {
    // Counts the node itself, so a string gives 1. A root holding a string and a block with one
    // string gives 1 + 1 + (1 + 1) = 4.
    std::size_t n = 1;
    if (const VdfObject* o = v.as_object()) {
        for (const auto& [key, child] : *o) {
            (void)vdf_find(v, key);
            (void)vdf_find_string(v, key);
            // Descends into the child being iterated, not the one a lookup returned, so a repeated
            // key cannot hide a block from the walk.
            n += walk(child, depth + 1);
        }
    }
    return n;
}

// Shared with the run closure, so the directory and the paths into it outlive vdf_runner and serve
// every input.
struct VdfState {
    ScratchDir dir;
    Folders folders;
    fs::path steam;
};

std::unique_ptr<Runner> vdf_runner() {
    auto r = std::make_unique<Runner>();
    auto st = std::make_shared<VdfState>();
    st->steam = st->dir.path() / "steam";
    st->folders.data = st->dir.path() / "data";
    st->folders.game_user = st->dir.path() / "Zomboid";
    // The only candidate lies inside the scratch directory, which points the Steam readers at the
    // files written there.
    st->folders.steam_candidates = {st->steam};
    // Must hold a value, because run dereferences it when it writes the registry file.
    st->folders.steam_registry = st->dir.path() / "registry.vdf";
    // One seed for each kind of file, then one that mixes comments, directives, bare words,
    // escapes and a condition. The ids agree across files: ActiveUser 39734273 is the low 32 bits
    // of 76561198000000001 in the users block.
    r->seeds = {
        bytes_of("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/ann/.local/share/Steam\"\n"
                 "\t\t\"apps\"\n\t\t{\n\t\t\t\"108600\"\t\t\"1234\"\n\t\t}\n\t}\n}\n"),
        bytes_of("\"users\"\n{\n\t\"76561198000000001\"\n\t{\n\t\t\"AccountName\"\t\t\"ann\"\n\t\t\"PersonaName\"\t\t"
                 "\"Ann \\\"A\\\" \\\\\"\n\t\t\"MostRecent\"\t\t\"1\"\n\t\t\"Timestamp\"\t\t\"1700000000\"\n\t}\n}\n"),
        bytes_of("\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n"
                 "\t\t\t\t{\n\t\t\t\t\t\"ActiveProcess\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"ActiveUser\"\t\t\"39734273\"\n"
                 "\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n"),
        bytes_of("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"108600\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"2169435993\"\n"
                 "\t\t{\n\t\t\t\"size\"\t\t\"1\"\n\t\t\t\"timeupdated\"\t\t\"1700000000\"\n\t\t\t\"manifest\"\t\t\"123\"\n"
                 "\t\t}\n\t}\n\t\"WorkshopItemDetails\"\n\t{\n\t\t\"2169435993\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"123\"\n"
                 "\t\t\t\"timeupdated\"\t\t\"1700000001\"\n\t\t\t\"latest_manifest\"\t\t\"124\"\n\t\t}\n\t}\n}\n"),
        bytes_of("\"UserLocalConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
                 "\t\t\t\t\"apps\"\n\t\t\t\t{\n\t\t\t\t\t\"108600\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"LaunchOptions\"\t\t"
                 "\"-debug -Xmx4g %command%\"\n\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n"),
        bytes_of("// comment\n#base \"other.vdf\"\nbare { key value \"q\" { } } \"esc\\n\" \"\\t\\\\\" [$WIN32]\n"),
    };
    r->dictionary = {"\"", "{", "}", "\\", "\\\"", "//", "#include", "#base", "[$WIN32]", "\"users\"", "\"path\"",
                     "\"apps\"", "\"108600\"", "\"LaunchOptions\"", "\"ActiveUser\"", "\"HKCU\"", "\r\n", "\t"};
    r->run = [st](Input in) {
        const std::string_view text = text_of(in);
        const VdfValue root = parse_vdf(text);
        // parse_vdf returns a plain value with no error case, so even malformed text must yield an
        // object as its root.
        expect(root.is_object(), "the root is not a block");
        walk(root, 0);
        // Fuzzed text can make users a plain string, so its type is tested before as_object() is
        // dereferenced.
        if (const VdfValue* users = vdf_find(root, "users"); users && users->is_object())
            for (const auto& [key, child] : *users->as_object()) (void)steam::parse_login_user(key, child);
        // Starts empty for each input, so no item carries over from the previous one.
        steam::WorkshopItemStates states;
        steam::merge_workshop_item_states(text, states);
        if (auto options = steam::find_launch_options(text)) (void)steam::scan_debug_launch_flags(*options);

        // The same text as each file Steam keeps, through the calls that read them.
        for (const fs::path& f : {st->steam / "config" / "loginusers.vdf", st->steam / "steamapps" / "libraryfolders.vdf",
                                  *st->folders.steam_registry})
            put_file(f, in);
        (void)steam::read_login_users(st->folders);
        (void)steam::steam_library_dirs(st->folders);
        // Reads the files just overwritten with this input, and alone decides the outcome.
        return outcome_of(steam::active_steam_account(st->folders, std::nullopt));
    };
    return r;
}

}  // namespace

// Registers the factories themselves, not finished runners. No seeds are built and no scratch
// directory is made until a factory is called.
void add_core_targets(std::vector<TargetDef>& out) {
    out.push_back({"manifest", "payload::parse_manifest, parse_rollback_guard, json::parse_value", 1, manifest_runner});
    out.push_back({"state", "parse_state, and render_state of what it read back through it", 1, state_runner});
    out.push_back({"vdf", "parse_vdf, Steam's account, library, workshop, launch-option and registry readers", 2,
                   vdf_runner});
}

}  // namespace cvh::fuzz
