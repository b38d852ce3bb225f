// The news feed and the press pages' images.

#include <string>

#include <nlohmann/json.hpp>

#include "content/news.hpp"
#include "content/press_image.hpp"
#include "core/utf8.hpp"
#include "fuzz.hpp"

namespace cvh::fuzz {

namespace {

namespace fs = std::filesystem;

// Seeds cover a bare JSON array, a JSON object with item lists, RSS and Atom. The javascript:
// address in the first one exercises the link check in run.
std::unique_ptr<Runner> news_runner() {
    auto r = std::make_unique<Runner>();
    r->seeds = {
        bytes_of(R"([{"title":"Wipe","url":"https://x.example/w","date":"2026-12-01","excerpt":"Soon","image":)"
                 R"j("https://x.example/i.png","tag":"News"},{"title":"Two","url":"javascript:alert(1)"}])j"),
        bytes_of(R"({"items":[{"title":"A","link":"https://a"}],"posts":[]})"),
        bytes_of("<?xml version=\"1.0\"?><rss><channel><item><title>One &amp; two</title><link>https://x.example/1"
                 "</link><pubDate>Tue, 01 Dec 2026</pubDate><description><![CDATA[<p>Hi</p>]]></description></item>"
                 "<item><title>B</title></item></channel></rss>"),
        bytes_of("<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title type=\"html\">T</title><link "
                 "href=\"https://x.example/a\"/><updated>2026-12-01T00:00:00Z</updated><summary>S</summary>"
                 "</entry></feed>"),
    };
    // Tags, entities and JSON punctuation let a mutant change structure in one step; the \xC3\x28
    // pair is malformed UTF-8, which the decoding in run has to absorb.
    r->dictionary = {"<item>", "</item>", "<entry>", "</entry>", "<title>", "</title>", "<link>", "</link>",
                     "<link href=\"", "<![CDATA[", "]]>", "&amp;", "&#x1F600;", "&#0;", "&", ";", "<", ">",
                     "\"title\"", "\"url\"", "\"items\"", "https://", "\xC3\x28", "{", "[", "}", "]"};
    r->run = [](Input in) {
        // The feed reaches the reader as UTF-8 (the download's bytes decoded with
        // replacement characters, a local file refused unless it is UTF-8).
        const std::string owned = encode_utf8(decode_utf8(text_of(in)));
        // A view into owned, which must outlive the parsing calls below.
        const std::string_view text = owned;
        (void)content::parse_feed_xml(text, content::kNewsItemsMax);
        (void)content::parse_feed_json(text);
        // The two format parsers above get every input whatever it looks like, and their answers
        // are dropped; only the items from parse_feed are checked.
        auto items = content::parse_feed(text);
        expect(items.size() <= content::kNewsItemsMax, "more news items than the panel holds");
        // The cards reach the page as JSON.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& i : items) {
            for (const std::string* link : {&i.url, &i.image})
                expect(link->empty() || link->starts_with("https://") || link->starts_with("http://"),
                       "a link that is not an http(s) address reached the cards");
            out.push_back({{"title", i.title}, {"url", i.url}, {"date", i.date}, {"excerpt", i.excerpt},
                           {"image", i.image}, {"tag", i.tag}});
        }
        (void)out.dump();
        // dump throws on a string that is not valid UTF-8, which run_one turns into a finding.
        // parse_feed answers a list, so an empty one is what counts as an error here.
        return items.empty() ? Outcome::Error : Outcome::Value;
    };
    return r;
}

// The size the image says it has, asked of the checker itself: with a 0x0 index entry it
// names the file's own size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> own_size(Input in, content::PageExt ext) {
    // An empty answer means the check passed, so there is no message to take a size from.
    auto why = content::check_page_image(in, ext, 0, 0);
    if (!why) return std::nullopt;
    unsigned w = 0, h = 0;
    // The size is read out of the checker's message, so these forms must follow its wording:
    // "640x480, index says" gives 640 and 480. sscanf counts only converted numbers, so text after
    // the second one does not affect the match. If neither form fits, the caller skips the
    // full-size check.
    for (const char* form : {"%ux%u, index says", "not a JPEG: image of %ux%u exceeds"})
        if (std::sscanf(why->c_str(), form, &w, &h) == 2) return std::pair{w, h};
    return std::nullopt;
}

// Seeds come from a folder of real images named by the build, since a decoder gets little from
// input that fails at the header.
std::unique_ptr<Runner> press_image_runner() {
    auto r = std::make_unique<Runner>();
    const fs::path dir = CVH_FUZZ_PRESS_IMAGES;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto ext = e.path().extension();
        // Other files in the folder are ignored; the comparison is case-sensitive, so ".PNG" is
        // not taken.
        if (ext == ".png" || ext == ".jpg") r->seeds.push_back(read_whole(e.path()));
    }
    // Without seeds the mutants would start from empty buffers, so setup fails here and main exits
    // with 2.
    if (r->seeds.empty()) throw std::runtime_error("no press images in " + dir.string());
    // PNG signature and chunk names beside JPEG markers, as both formats share this dictionary.
    r->dictionary = {std::string("\x89PNG\r\n\x1a\n", 8), "IHDR", "IDAT", "IEND", "PLTE", "acTL", "fcTL", "tRNS",
                     std::string("\xff\xd8\xff", 3), std::string("\xff\xc0", 2), std::string("\xff\xc2", 2),
                     std::string("\xff\xda", 2), std::string("\xff\xd9", 2), std::string("\xff\xdb", 2), "JFIF",
                     "Adobe"};
    r->run = [](Input in) {
        bool passed = false;
        // Each input is tried as both types, so a PNG also reaches the JPEG path. The check at
        // 724x1024 is run for its own sake and its answer dropped. In the second, the call stands
        // left of the ||, so it runs even when the other type has already passed.
        for (auto ext : {content::PageExt::Png, content::PageExt::Jpg}) {
            (void)content::check_page_image(in, ext, 724, 1024);
            // At the size the file names, so the decoder reads it whole.
            if (auto size = own_size(in, ext))
                passed = !content::check_page_image(in, ext, size->first, size->second) || passed;
        }
        return passed ? Outcome::Value : Outcome::Error;
    };
    return r;
}

}  // namespace

// The names are what the command line matches, and they also feed each target's random stream.
void add_content_targets(std::vector<TargetDef>& out) {
    out.push_back({"news", "content::parse_feed (JSON, RSS, Atom)", 1, news_runner});
    // Cost 2 halves the mutants, as each input is checked up to six times, three per type.
    out.push_back({"press-image", "content::check_page_image (libpng, libjpeg-turbo)", 2, press_image_runner});
}

}  // namespace cvh::fuzz
