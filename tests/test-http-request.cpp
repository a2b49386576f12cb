#include <plexa/znr-error.h>
#include <plexa/znr-http-request.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::uint64_t> Errors;  // a braced list evaluates in order
std::uint64_t const kInvalid = ZNRUserError(1);
std::uint64_t const kControl = ZNRUserError(55);
std::int64_t const kNow = 1000000000;  // 2001-09-09

ZNRString U(std::string const& utf8) {
    ZNRString s;
    EXPECT_TRUE(s.NewFromUtf8Str(utf8));
    return s;
}

std::string Build(ZNRHttpRequest const& r) {
    std::string out = "unchanged";
    EXPECT_EQ(0u, r.Build(&out, kNow));
    return out;
}

ZNRHttpCookie Cookie(char const* line, char const* host = "www.example.com", char const* path = "/docs/guide") {
    ZNRHttpCookie c;
    EXPECT_EQ(0u, c.Parse(line, host, path, kNow)) << line;
    return c;
}

// name|value|domain|path|expires|flags (S secure, H http-only, O host-only)
std::string Show(ZNRHttpCookie const& c) {
    std::int64_t const e = c.GetExpires();
    return c.GetName().ToStdCStr() + "|" + c.GetValue().ToStdCStr() + "|" + c.GetDomain().ToStdCStr() + "|" +
           c.GetPath().ToStdCStr() + "|" +
           (e == ZNRHttpCookie::NO_EXPIRY ? "session" : e == INT64_MIN ? "gone" : std::to_string(e)) + "|" +
           (c.IsSecure() ? "S" : "") + (c.IsHttpOnly() ? "H" : "") + (c.IsHostOnly() ? "O" : "");
}

TEST(HttpRequest, BuildsRequestTexts) {
    using R = ZNRHttpRequest;
    struct Case {
        std::function<void(R&)> set;
        std::string text;
    } const cases[] = {
        {[](R& r) { r.SetHost("example.com"); }, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {[](R& r) {
             r.SetMethod("POST"); r.SetHost("example.com", 8080); r.SetPath(U("/a b/\xC3\xBC?x"));
             r.AddQuery("q", "a&b=c d+"); r.AddQuery(U("\xC3\xA9"), "~._-");
             r.AddHeader("X-One", "1"); r.AddHeader("x-two", " two words "); r.SetBody("hello", 5);
         },
         "POST /a%20b/%C3%BC%3Fx?q=a%26b%3Dc%20d%2B&%C3%A9=~._- HTTP/1.1\r\nHost: example.com:8080\r\n"
         "X-One: 1\r\nx-two:  two words \r\nContent-Length: 5\r\n\r\nhello"},
        {[](R& r) { r.SetHost("h", 443, true); r.SetPath("/a:b@c!$&'()*+,;=/%#[]"); r.SetBody(nullptr, 0); },
         "GET /a:b@c!$&'()*+,;=/%25%23%5B%5D HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {[](R& r) { r.SetHost("h", 80, true); }, "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n"},
        {[](R& r) {
             r.SetHost("h"); r.AddHeader("Accept", "*/*"); r.SetRange(0, 499);
             r.SetProxyAuth("u", ""); r.SetBasicAuth("Aladdin", "open sesame");
         },
         "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
         "Proxy-Authorization: Basic dTo=\r\nRange: bytes=0-499\r\n\r\n"},
        {[](R& r) { r.SetHost("h"); r.SetBasicAuth(U("\xC3\xBC"), "p"); r.SetRangeFrom(500); },
         "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic w7w6cA==\r\nRange: bytes=500-\r\n\r\n"},
        {[](R& r) { r.SetHost("h"); r.SetRange(7, 7); r.SetRangeSuffix(200); },
         "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=-200\r\n\r\n"},
        {[](R& r) { r.SetHost("h"); r.SetRange(1, 2); r.ClearRange(); r.SetBody("x", 1); r.ClearBody(); },
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {[](R& r) { r.SetHost("::1", 8080); r.SetPath("/x"); r.AddQuery("k", ""); r.SetAbsoluteForm(true); },
         "GET http://[::1]:8080/x?k= HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
        {[](R& r) { r.SetHost("example.com", 0, true); r.SetAbsoluteForm(true); },
         "GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {[](R& r) { r.SetMethod("CONNECT"); r.SetHost("example.com", 443); r.SetProxyAuth("u", "p"); },
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
    };
    for (Case const& c : cases) {
        R r;
        c.set(r);
        EXPECT_EQ(c.text, Build(r));
    }
}

TEST(HttpRequest, RefusesInjectionAndInvalidFields) {
    ZNRStdWString nul{'a', 0, 'b'};
    ZNRHttpRequest r;
    ASSERT_EQ(0u, r.SetHost("h"));
    // A CR, LF or NUL in any field; then invalid values.
    EXPECT_EQ(Errors(9, kControl),
              (Errors{r.SetMethod("GET / HTTP/1.1\r\nX:"), r.SetPath("/a\nb"), r.SetHost("a\r\nb"),
                      r.AddQuery("a", "b\r\n"), r.AddHeader("X\r\nY", "v"), r.AddHeader("X", "v\r\nEvil: 1"),
                      r.AddHeader("X", ZNRString(nul)), r.SetBasicAuth("u\r", "p"), r.SetProxyAuth("u", "p\n")}));
    // The port has its own argument: a host with one colon is refused.
    EXPECT_EQ(Errors(15, kInvalid),
              (Errors{r.SetMethod(""), r.SetMethod("GE T"), r.SetHost(""), r.SetHost("a/b"), r.SetHost("h:80"),
                      r.SetPath("relative"), r.SetPath(""), r.AddQuery("", "v"), r.AddHeader("Bad Name", "v"),
                      r.AddHeader("", "v"), r.AddHeader("host", "evil"), r.AddHeader("Content-Length", "1"),
                      r.SetBasicAuth("a:b", "c"), r.SetRange(5, 4), r.SetRangeSuffix(0)}));
    // Nothing refused left a trace.
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\n\r\n", Build(r));

    std::string out = "kept";
    EXPECT_EQ(kInvalid, ZNRHttpRequest().Build(&out, kNow));  // no host
    EXPECT_EQ(kInvalid, r.Build(nullptr, kNow));
    ASSERT_EQ(0u, r.AddHeader("authorization", "Bearer t"));
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\nauthorization: Bearer t\r\n\r\n", Build(r));
    ASSERT_EQ(0u, r.SetBasicAuth("u", "p"));
    EXPECT_EQ(kInvalid, r.Build(&out, kNow));  // the same header twice
    EXPECT_EQ("kept", out);

    ZNRHttpCookie c;
    EXPECT_EQ(kControl, c.Parse("a=b\r\nX-Evil: 1", "h", "/", kNow));
    EXPECT_EQ(kControl, c.Parse("a=b", "h\n", "/", kNow));
}

TEST(HttpRequest, ParsesSetCookie) {
    struct {
        char const* line;
        char const* shown;
    } const cases[] = {
        {"Set-Cookie: sid=abc; Path=/; Secure; HttpOnly", "sid|abc|www.example.com|/|session|SHO"},
        {"lang = en-US ; Domain=.Example.COM; max-age=3600", "lang|en-US|example.com|/docs|1000003600|"},
        {"a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "a|b|www.example.com|/docs|1445412480|O"},
        {"a=b; Expires=Sun, 06-Nov-94 08:49:37 GMT", "a|b|www.example.com|/docs|784111777|O"},
        {"a=b; expires=Sun Nov  6 08:49:37 1994", "a|b|www.example.com|/docs|784111777|O"},
        {"a=b; Expires=Tue, 29 Feb 2000 00:00:00 GMT", "a|b|www.example.com|/docs|951782400|O"},
        {"a=b; Expires=Thu, 31 Apr 2015 07:28:00 GMT", "a|b|www.example.com|/docs|session|O"},
        {"a=b; Expires=Mon, 29 Feb 2100 00:00:00 GMT", "a|b|www.example.com|/docs|session|O"},
        {"a=b; Expires=Wed, 21 Oct 2015 25:28:00 GMT", "a|b|www.example.com|/docs|session|O"},
        {"a=b; Expires=soon", "a|b|www.example.com|/docs|session|O"},
        {"a=b; Max-Age=0; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "a|b|www.example.com|/docs|gone|O"},
        {"a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60", "a|b|www.example.com|/docs|1000000060|O"},
        {"a=b; Max-Age=-5", "a|b|www.example.com|/docs|gone|O"},
        {"a=b; Max-Age=1x; Max-Age=", "a|b|www.example.com|/docs|session|O"},
        {"a=b; Max-Age=99999999999999999999", "a|b|www.example.com|/docs|session|O"},
        {"a=; Path=relative; Domain=", "a||www.example.com|/docs|session|O"},
        {"a=b=c; path=/docs/; unknown=1", "a|b=c|www.example.com|/docs/|session|O"},
        {"a=b; Domain=www.example.com", "a|b|www.example.com|/docs|session|"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.shown, Show(Cookie(c.line))) << c.line;
    EXPECT_EQ("a|b|1.2.3.4|/|session|O", Show(Cookie("a=b", "1.2.3.4", "/x")));
    EXPECT_EQ("a|b|h|/|session|O", Show(Cookie("a=b", "H", "")));

    char const* const refused[][2] = {
        {"noequals", "www.example.com"},      {"=value", "www.example.com"},
        {" =value; Path=/", "www.example.com"}, {"a=b; Domain=other.com", "www.example.com"},
        {"a=b; Domain=le.com", "www.example.com"}, {"a=b; Domain=3.4", "1.2.3.4"},
    };
    ZNRHttpCookie kept = Cookie("k=v");
    for (auto const& r : refused) EXPECT_EQ(kInvalid, kept.Parse(r[0], r[1], "/", kNow)) << r[0];
    EXPECT_EQ("k|v|www.example.com|/docs|session|O", Show(kept));
}

TEST(HttpRequest, MatchesCookies) {
    struct {
        char const *host, *domain;
        bool match;
    } const domains[] = {
        {"example.com", "example.com", true},      {"WWW.Example.com", "example.com", true},
        {"a.b.example.com", "example.com", true},  {"notexample.com", "example.com", false},
        {"example.com", "www.example.com", false}, {"example.com", "", false},
        {"1.2.3.4", "1.2.3.4", true},              {"1.2.3.4", "2.3.4", false},
    };
    for (auto const& c : domains)
        EXPECT_EQ(c.match, ZNRHttpCookie::DomainMatch(c.host, c.domain)) << c.host << " " << c.domain;

    struct {
        char const *request, *cookie;
        bool match;
    } const paths[] = {
        {"/docs", "/docs", true},   {"/docs/x", "/docs", true}, {"/docs/x", "/docs/", true},
        {"/docsx", "/docs", false}, {"/doc", "/docs", false},   {"/", "/", true},
        {"/x/y", "/", true},        {"/docs?q=/", "/docs", true}, {"/docs", "/docs/", false},
    };
    for (auto const& c : paths)
        EXPECT_EQ(c.match, ZNRHttpCookie::PathMatch(c.request, c.cookie)) << c.request << " " << c.cookie;

    ZNRHttpCookie const host_only = Cookie("a=1; Path=/docs");
    ZNRHttpCookie const domain = Cookie("b=2; Domain=example.com; Path=/; Secure; Max-Age=10");
    struct {
        ZNRHttpCookie const* cookie;
        char const *host, *path;
        bool secure;
        std::int64_t now;
        bool match;
    } const matches[] = {
        {&host_only, "www.example.com", "/docs/a", false, kNow, true},
        {&host_only, "WWW.EXAMPLE.COM", "/docs", false, kNow, true},
        {&host_only, "sub.www.example.com", "/docs", false, kNow, false},
        {&host_only, "example.com", "/docs", false, kNow, false},
        {&host_only, "www.example.com", "/", false, kNow, false},
        {&domain, "sub.example.com", "/", true, kNow, true},
        {&domain, "sub.example.com", "/", false, kNow, false},
        {&domain, "example.com", "/any", true, kNow + 9, true},
        {&domain, "example.com", "/any", true, kNow + 10, false},
    };
    for (auto const& c : matches)
        EXPECT_EQ(c.match, c.cookie->Matches(c.host, c.path, c.secure, c.now)) << c.host << c.path;
    EXPECT_FALSE(ZNRHttpCookie().Matches("www.example.com", "/", true, kNow));

    // Only matching cookies are sent, longest path first, in one header.
    ZNRHttpRequest r;
    r.SetHost("WWW.example.com", 0, true);
    r.SetPath("/docs/api/x");
    for (ZNRHttpCookie const& c : {Cookie("root=r; Path=/"), Cookie("api=x; Path=/docs/api"), host_only, domain,
                                   Cookie("old=o; Max-Age=0"), Cookie("other=o", "other.com", "/"),
                                   Cookie("deep=d; Path=/docs/api/x/y")})
        r.AddCookie(c);
    EXPECT_EQ("GET /docs/api/x HTTP/1.1\r\nHost: WWW.example.com\r\nCookie: api=x; a=1; root=r; b=2\r\n\r\n", Build(r));
    r.SetHost("www.example.com");  // not secure: b stays home
    EXPECT_EQ("GET /docs/api/x HTTP/1.1\r\nHost: www.example.com\r\nCookie: api=x; a=1; root=r\r\n\r\n", Build(r));
}

}  // namespace
