/*
 * Checks how qdl::URL splits text into components, writes them back, joins URLs, stores its bytes
 * and looks up query parameters. Describe flattens a URL into one line, so a single comparison
 * covers all its components and tells an absent one from an empty one. The larger cases are tables
 * of input and expected result, looped over with the input streamed into the failure message.
 * Expected texts often differ from the input, because parsing decodes and normalizes while writing
 * escapes again.
 */
#include "qdl_dl2/fetcher/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_base/source/base/diag.h"

namespace {

using qdl::URL;

// Absent components print as "-" so a row can tell them from empty ones.
std::string Show(const char* component) { return component ? std::string("'") + component + "'" : "-"; }

// Returns before reading a component when the URL is invalid, so a row for rejected text needs
// only the word "invalid". An absent port shows as 0.
std::string Describe(const URL& url) {
    if (!url.IsValid()) return "invalid";
    return "scheme=" + Show(url.GetScheme()) + " user=" + Show(url.GetUserInfo()) + " host=" + Show(url.GetHost()) +
           " port=" + std::to_string(url.GetPort()) + " path=" + Show(url.GetPath()) + " query=" + Show(url.GetQuery()) +
           " fragment=" + Show(url.GetFragment());
}

TEST(URL, ParsesAndWritesTheEdgeCases) {
    const struct {
        const char* text;
        const char* parsed;   // Describe() of the result
        const char* written;  // ToString(), or null when invalid
    } cases[] = {
        {"http://h1:8080/a/b?x=1#f", "scheme='http' user=- host='h1' port=8080 path='a/b' query='x=1' fragment='f'",
         "http://h1:8080/a/b?x%3d1#f"},
        {"  http://h/", "scheme='http' user=- host='h' port=0 path='' query=- fragment=-", "http://h/"},
        {"http://h", "scheme='http' user=- host='h' port=0 path=- query=- fragment=-", "http://h"},
        {"http://h?", "scheme='http' user=- host=- port=0 path='h' query='' fragment=-", "http:/h?"},
        {"localhost:8080", "scheme=- user=- host='localhost' port=8080 path=- query=- fragment=-", "//localhost:8080"},
        {"localhost:0", "scheme='localhost' user=- host='0' port=0 path=- query=- fragment=-", "localhost://0"},
        {"http://h:0/", "invalid", nullptr},
        {"http://h:65536/", "invalid", nullptr},
        {"http://h:/", "invalid", nullptr},
        {"http://h:65535/", "scheme='http' user=- host='h' port=65535 path='' query=- fragment=-", "http://h:65535/"},
        {"http://h?q=1", "scheme='http' user=- host=- port=0 path='h' query='q=1' fragment=-", "http:/h?q%3d1"},
        {"/a//b", "scheme=- user=- host=- port=0 path='a//b' query=- fragment=-", "/a//b"},
        {"http://h//a", "scheme='http' user=- host='h' port=0 path='a' query=- fragment=-", "http://h/a"},
        {"http://u%40x:pw@h/p", "scheme='http' user='u@x:pw' host='h' port=0 path='p' query=- fragment=-",
         "http://u%40x:pw@h/p"},
        {"http://h/p@q", "scheme='http' user=- host='h' port=0 path='p@q' query=- fragment=-", "http://h/p%40q"},
        {"http://[::1]:80/", "scheme='http' user=- host='::1' port=80 path='' query=- fragment=-", "http://[::1]:80/"},
        {"http://[::1/", "invalid", nullptr},
        {"http://h/a?b/c", "invalid", nullptr},
        {"http://h/a b", "scheme='http' user=- host='h' port=0 path='a b' query=- fragment=-", "http://h/a%20b"},
        {"/x%41", "scheme=- user=- host=- port=0 path='xA' query=- fragment=-", "/xA"},
        {"/x%4", "invalid", nullptr},
        {"/x%zz", "invalid", nullptr},
        {"http://[a%4]/", "scheme='http' user=- host='a%4' port=0 path='' query=- fragment=-", "http://a%254/"},
        {"http://8080/x", "scheme=- user=- host='http' port=8080 path='x' query=- fragment=-", "//http:8080/x"},
        {"http://h/#a/b", "invalid", nullptr},
        // The run before the first ':' or '/' is no valid host, so it is read as the path.
        {"f.txt?z=2", "scheme=- user=- host=- port=0 path='f.txt' query='z=2' fragment=-", "/f.txt?z%3d2"},
    };
    // A row with a null written form stops after the Describe check, since an invalid URL has no
    // expected text.
    for (const auto& c : cases) {
        const URL url(c.text);
        EXPECT_EQ(Describe(url), c.parsed) << c.text;
        if (c.written) {
            EXPECT_EQ(url.ToString(), c.written) << c.text;
        }
    }
}

// Format returns the length of the whole text, here 26, whatever room it gets. A call with a null
// buffer and size 0 can therefore measure before allocating.
TEST(URL, FormatIsBoundedAndAlwaysMeasuresTheWhole) {
    const URL url("http://h1:8080/a/b?x=1#f");
    const std::string full = "http://h1:8080/a/b?x%3d1#f";
    EXPECT_EQ(url.Format(nullptr, 0, URL::URL_ALL), full.size());
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(url.Format(buffer, 10, URL::URL_ALL), full.size());
    EXPECT_EQ(std::string(buffer, 10), full.substr(0, 10));
    for (size_t i = 10; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << "no byte past the buffer, no terminator";

    // Masks: an authority alone, path and query only.
    char text[64];
    // The array starts uninitialized, so these string comparisons also need Format to write a
    // terminator when there is room for one. URL_NO_SLASHES removes the "//" that otherwise
    // precedes a host.
    url.Format(text, sizeof text, URL::URL_HOST | URL::URL_PORT | URL::URL_NO_SLASHES);
    EXPECT_STREQ(text, "h1:8080");
    url.Format(text, sizeof text, URL::URL_HOST | URL::URL_PORT);
    EXPECT_STREQ(text, "//h1:8080");
    url.Format(text, sizeof text, URL::URL_PATH | URL::URL_QUERY);
    EXPECT_STREQ(text, "/a/b?x%3d1");
    // The component constructor accepts a port that the parser would refuse, so the digit limit
    // shows up only when the URL is written.
    const URL wide(nullptr, nullptr, "h", 123456, nullptr, nullptr, nullptr);
    wide.Format(text, sizeof text, URL::URL_ALL);
    EXPECT_STREQ(text, "//h:") << "a port of more than five digits writes nothing after ':'";
}

// The constructor neither decodes nor trims. The path "/p" keeps its slash and the writer adds its
// own, which gives "//p"; the '=' and '&' of the query are escaped only on output.
TEST(URL, ComponentConstructorStoresTextsAsGiven) {
    const URL url("http", nullptr, "h", 0, "/p", "a=1&b=2", nullptr);
    EXPECT_TRUE(url.IsValid());
    EXPECT_EQ(url.ToString(), "http://h//p?a%3d1%26b%3d2");
    // A URL built from nothing but absent components is valid, unlike a default-constructed one.
    EXPECT_TRUE(URL(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr).IsValid());
    // The mask selects what is copied: scheme, host, port and the fragment "z" are all left
    // behind.
    const URL pathAndQuery(URL("http://h:1/x?y=2#z"), URL::URL_PATH | URL::URL_QUERY);
    EXPECT_EQ(Describe(pathAndQuery), "scheme=- user=- host=- port=0 path='x' query='y=2' fragment=-");
}

// AppendPath puts exactly one slash between the parts, whether the base ends with one, the
// component starts with one, or neither does. A base with an empty or absent path takes the
// component alone, and a component of nothing but slashes adds nothing.
TEST(URL, AppendPathJoinAndFromPath) {
    const struct {
        const char* base;
        const char* component;
        const char* path;
    } cases[] = {
        {"/a", "/x", "a/x"}, {"/a/", "x", "a/x"}, {"http://h/", "x", "x"}, {"http://h", "x", "x"},
        {"/a", "", "a"},     {"/a", "///", "a"},
    };
    for (const auto& c : cases) {
        URL url(c.base);
        url.AppendPath(c.component);
        EXPECT_STREQ(url.GetPath(), c.path) << c.base << " + " << c.component;
    }
    // Join yields a URL with the blank stored as it is, and only ToString turns it into "%20".
    EXPECT_STREQ(URL("http://h/a").Join("b c").ToString().c_str(), "http://h/a/b%20c");
    // FromPath drops the leading slashes and takes the rest literally, so "%41" is not decoded to
    // 'A' as the parser would do.
    EXPECT_EQ(Describe(URL::FromPath("//f%41")), "scheme=- user=- host=- port=0 path='f%41' query=- fragment=-");
}

// Adding URLs appends the right path to the left one and links the two queries with '&'. The
// stored query is "k=1&z=2"; its written form has the separator escaped as "%26".
TEST(URL, CombinesWithABase) {
    URL base("http://h/base?k=1");
    const URL combined = base + URL("/f.txt?z=2");
    EXPECT_EQ(combined.ToString(), "http://h/base/f.txt?k%3d1%26z%3d2");
    EXPECT_STREQ(combined.GetQuery(), "k=1&z=2");
    // Components that both sides carry must agree: two different hosts, or ports 80 and 81 below,
    // make the result invalid, while an equal host and port are accepted.
    EXPECT_FALSE((URL("http://h1/") + URL("http://h2/x")).IsValid());
    EXPECT_EQ((base + URL("f.txt?z=2")).ToString(), combined.ToString()) << "'f.txt' is read as the path";
    EXPECT_EQ((URL("http://h:80/") + URL("//h:80/y")).ToString(), "http://h:80/y");
    EXPECT_FALSE((URL("http://h:80/") + URL("//h:81/y")).IsValid());
    EXPECT_EQ((URL("//h") + URL("http:/p")).ToString(), "http://h/p") << "the base takes what it lacks";
}

// Names match whole and case-sensitively. A parameter counts as found even without a usable number
// and then yields 0. Values wrap at 32 bits, so 4294967297 becomes 1. The query is decoded before
// the search, which is why "a%3d1" has a parameter "a".
TEST(URL, QueryParameters) {
    const struct {
        const char* query;
        const char* name;
        bool found;
        uint32_t value;
    } cases[] = {
        {"fallback=1&maxhosts=3", "maxhosts", true, 3}, {"maxhosts", "maxhosts", true, 0},
        {"maxhostsx=1", "maxhosts", false, 0},          {"a=1&Maxhosts=2", "maxhosts", false, 0},
        {"maxhosts=x7", "maxhosts", true, 0},           {"maxhosts=4294967297", "maxhosts", true, 1},
        {"a%3d1", "a", true, 1},
    };
    for (const auto& c : cases) {
        const URL url(std::string("http://h/?") + c.query);
        ASSERT_TRUE(url.IsValid()) << c.query;
        // Starting at 99 proves that a found parameter without a number really writes 0. Nothing
        // is claimed about the value when the name is not found.
        uint32_t value = 99;
        EXPECT_EQ(url.GetQueryValue(c.name, &value), c.found) << c.query;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.query;
        }
    }
    const char* start = nullptr;
    // Starts at 1 so that the expected 0 must come from the call. The URL is a named variable
    // because start points into its query and is read afterwards.
    uint32_t length = 1;
    const URL url("http://h/?a=1&k");
    ASSERT_TRUE(url.FindQueryParameter("k", &start, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(*start, '\0') << "the empty value sits at the end of the query";
    EXPECT_FALSE(URL("http://h/").FindQueryParameter("k", &start, &length));
}

// A URL whose components need exactly the given number of bytes of storage.
URL WithStorage(size_t bytes) {
    // For 128 bytes this makes 122 characters: 5 for the scheme, 122 for the path and 1 for its
    // terminator. The count must be at least 6, or the unsigned subtraction wraps.
    const std::string path(bytes - 1 - 5, 'p');  // "http" + NUL, then the path and its NUL
    return URL("http", nullptr, nullptr, 0, path.c_str(), nullptr, nullptr);
}

// Runs the same copies and moves on both sides of the inline limit, because each kind of storage
// has its own way to be copied, handed over and released.
TEST(URL, InlineUpTo128BytesThenOneBlockForCopiesAndMoves) {
    for (const size_t bytes : {size_t{128}, size_t{129}}) {
        const URL original = WithStorage(bytes);
        EXPECT_EQ(original.IsInline(), bytes == 128) << bytes;
        URL copy(original);
        EXPECT_TRUE(copy == original);
        EXPECT_EQ(copy.IsInline(), original.IsInline());
        URL assigned;
        assigned = original;
        EXPECT_TRUE(assigned == original);
        URL moved(std::move(copy));
        EXPECT_TRUE(moved == original);
        EXPECT_FALSE(copy.IsValid()) << "the source is left empty";
        // The target already holds another URL, so the move has to replace existing content, not
        // just fill an empty object.
        URL moveAssigned("http://other/");
        moveAssigned = std::move(moved);
        EXPECT_TRUE(moveAssigned == original);
        EXPECT_FALSE(moved.IsValid());
        // Self-assignment must keep the value; an assignment that released its storage before
        // copying would lose it.
        assigned = assigned;
        EXPECT_TRUE(assigned == original);
        assigned = URL();
        EXPECT_FALSE(assigned.IsValid());
    }
}

TEST(URL, EqualityComparesComponents) {
    EXPECT_TRUE(URL("http://h/a") == URL("http://h/a"));
    EXPECT_FALSE(URL("http://h/") == URL("http://h")) << "empty against absent path";
    EXPECT_FALSE(URL("http://h:1/") == URL("http://h:2/"));
    // A rejected text leaves the same state as default construction, so two invalid URLs compare
    // equal and equality alone does not imply validity.
    EXPECT_TRUE(URL() == URL("http://h:0/"));
}

TEST(URL, FormatterAppendsTheWholeText) {
    char text[512];
    // The long path pushes the URL past 128 bytes of component storage, while the finished line of
    // 214 characters still fits the 512-byte buffer.
    const std::string longPath(200, 'a');
    for (const std::string& source : {std::string("http://h/x?y=1"), "http://h/" + longPath}) {
        qdl::Diag::Formatter f(nullptr, "url %s.", text, sizeof text, 0, nullptr);
        f << URL(source);
        // The text is compared only after Finish, which must first add what follows the argument,
        // here the final '.'.
        f.Finish();
        EXPECT_EQ(std::string(text), "url " + URL(source).ToString() + ".");
    }
}

}  // namespace
