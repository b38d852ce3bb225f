#include <gtest/gtest.h>

#include "shell/uri_rules.hpp"

namespace cvh::shell {
namespace {

TEST(UriRules, OnlyWebMailAndPhoneLinksLeaveTheWindow) {
    struct Case {
        const char* uri;
        bool external;
    };
    const Case cases[] = {
        {"https://example.org/", true},
        {"http://example.org", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:team@example.org", true},
        {"tel:+441234567", true},
        {"https:", false},  // a scheme alone names nothing
        {"file:///C:/Windows/system32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"ms-settings:privacy", false},
        {"cvh://app/index.html", false},
        {"steam://rungameid/108600", false},
        {"", false},
        {" https://example.org", false},  // not a link the page's bridge would send
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_external_uri(c.uri), c.external);
    }
}

TEST(UriRules, TheAppOriginIsItselfAndItsPathsOnly) {
    struct Case {
        const char* origin;
        const char* uri;
        bool app;
    };
    const Case cases[] = {
        {"cvh://app", "cvh://app", true},
        {"cvh://app", "cvh://app/", true},
        {"cvh://app", "cvh://app/index.html?x=1", true},
        {"cvh://app", "cvh://app.evil/", false},
        {"cvh://app", "cvh://ap", false},
        {"http://cvh.localhost", "http://cvh.localhost/index.html", true},
        {"http://cvh.localhost", "http://cvh.localhost.evil.example/", false},
        {"http://cvh.localhost", "http://cvh.localhost:8080/", false},
        {"http://cvh.localhost", "https://cvh.localhost/", false},
        {"http://cvh.localhost", "http://cvh.localhost@evil.example/", false},
        {"http://cvh.localhost", "about:blank", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_uri(c.origin, c.uri), c.app);
    }
}

}  // namespace
}  // namespace cvh::shell
