// Build-time tool: turns Brotli-compressed front-end files into a C++ source that
// defines the asset table, plus the policy hash of the page script.
//
//   cvh_embedgen --out FILE.cpp --namespace NS --assets-fn NAME --hash-fn NAME
//                --script SCRIPT.js KEY=FILE.br...
//
// The hash is SHA-256 over the script with every CR LF read as LF, in base64, in the
// hash-source form "'sha256-...'".

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "cvh_embedgen: %s\n", msg.c_str());
    std::exit(1);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string script_hash(std::string text) {
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf.push_back(text[i]);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(lf.data(), lf.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        die("SHA-256 failed");
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal of the same bytes: quotes, backslashes, question marks (no
// trigraph warnings) and every byte outside printable ASCII escaped.
std::string cpp_literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '?') { out += '\\'; out += static_cast<char>(c); }
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, ns, assets_fn, hash_fn, script;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--out") out = value();
        else if (a == "--namespace") ns = value();
        else if (a == "--assets-fn") assets_fn = value();
        else if (a == "--hash-fn") hash_fn = value();
        else if (a == "--script") script = value();
        else {
            auto eq = a.find('=');
            if (eq == std::string::npos || eq == 0) die("expected KEY=FILE, got " + a);
            files.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    }
    if (out.empty() || ns.empty() || assets_fn.empty() || hash_fn.empty() || script.empty())
        die("--out, --namespace, --assets-fn, --hash-fn and --script are required");

    std::ostringstream src;
    src << "// Generated at build time by cvh_embedgen from the front-end files. Do not edit.\n"
           "#include <cstdint>\n#include <string>\n#include <vector>\n\n"
           "#include \"shell/shell.hpp\"\n\n"
        << "namespace " << ns << " {\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string bytes = read_all(files[i].second);
        if (bytes.empty()) die("empty compressed stream " + files[i].second);
        // A string literal compiles far faster than a list of integers of the same size.
        src << "const char asset_" << i << "[] =";
        for (std::size_t j = 0; j < bytes.size(); j += 64)
            src << "\n    " << cpp_literal(bytes.substr(j, 64));
        src << ";\n";
    }
    src << "}  // namespace\n\n"
        << "std::vector<::cvh::shell::EmbeddedAsset> " << assets_fn << "() {\n    return {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        src << "        {" << cpp_literal(files[i].first)
            << ", {reinterpret_cast<const std::uint8_t*>(asset_" << i << "), sizeof asset_" << i
            << " - 1}},\n";
    src << "    };\n}\n\n"
        << "std::string " << hash_fn << "() { return " << cpp_literal(script_hash(read_all(script)))
        << "; }\n\n}  // namespace " << ns << "\n";

    // Write through a temporary so an interrupted build never leaves half a source.
    std::string tmp = out + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << src.str();
        if (!o.flush()) die("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) die("cannot rename " + tmp);
    return 0;
}
