/*
 * Feeds literal XML, HTTP heads, durations and log lines to the text helpers and compares what
 * they write and return. The extractors report found or not found as 1 or 0 and put the text in a
 * buffer of the caller's, so buffer size and truncation are part of what is checked. Larger sets
 * are tables walked by one loop, where a null expected value means not found. The tests share no
 * state and can run in any order.
 */
#include "renderers/dlna_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace dlna;

// Fills the buffer with a marker before the call, so a caller can see whether a failed search left
// the output alone. The result ends at the first NUL, not at size, and size must have room for the
// marker.
std::string text_of(const char* xml, const char* tag, size_t size = 2048, int* found = nullptr, bool* cut = nullptr) {
  std::string out(size, '\0');
  std::strcpy(&out[0], "unchanged");
  int f = extract_xml_text(xml, tag, &out[0], size, cut);
  if (found) *found = f;
  return out.c_str();
}

// The cases fix these rules: prefix and letter case are ignored, the name must match whole
// (CurrentURIMetaData is not CurrentURI), the first match wins, and an element that is empty or
// never closed is not found. CDATA is taken verbatim; other text is decoded once, so &amp;amp;
// becomes &amp; and not a bare ampersand.
TEST(DlnaText, ElementText) {
  // {xml, tag, text found}; no text: not found, the output left as it was
  const char* const cases[][3] = {
      {"<CurrentURIMetaData>m</CurrentURIMetaData><CurrentURI>u</CurrentURI>", "CurrentURI", "u"},
      {"<u:CurrentURI>http://a/b</u:CurrentURI>", "CurrentURI", "http://a/b"},
      {"<currenturi>x</CURRENTURI>", "CurrentURI", "x"},
      {"<CurrentURI></CurrentURI>", "CurrentURI", nullptr},
      {"<CurrentURI/>", "CurrentURI", nullptr},
      {"<CurrentURI>open", "CurrentURI", nullptr},
      {"<a><![CDATA[x &amp; <b>]]></a>", "a", "x &amp; <b>"},
      {"<Meta>&lt;DIDL-Lite&gt;&quot;q&quot; &apos;s&apos; &amp;amp;</Meta>", "Meta", "<DIDL-Lite>\"q\" 's' &amp;"},
      {"<dc:title>One</dc:title><upnp:title>Two</upnp:title>", "title", "One"},
      {"<x:title attr=\"1\">T</x:title>", "title", "T"},
      {"<", "a", nullptr},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that neither expected result can pass unless the function returned it.
    int found = -1;
    EXPECT_EQ(text_of(c[0], c[1], 2048, &found), c[2] ? c[2] : "unchanged") << c[0];
    EXPECT_EQ(found, c[2] ? 1 : 0) << c[0];
  }
}

TEST(DlnaText, ElementTextAmongBrokenMarkup) {
  // Runs of '<' without names or ends (what a hostile body holds) neither
  // hide a later element nor make one up.
  char out[64];
  std::string junk;
  for (int i = 0; i < 4000; i++) junk += "<a";
  EXPECT_EQ(dlna::extract_xml_text((junk + "<CurrentURI>x</CurrentURI>").c_str(), "CurrentURI", out, sizeof out), 1);
  EXPECT_STREQ(out, "x");
  // The junk is now inside the element and longer than the buffer. The element still counts as
  // found, and out holds the start of its text.
  EXPECT_EQ(dlna::extract_xml_text(("<CurrentURI>y" + junk + "</</CurrentURI>").c_str(), "CurrentURI", out, sizeof out),
            1);
  EXPECT_EQ(std::string(out).compare(0, 3, "y<a"), 0);
  EXPECT_EQ(dlna::extract_xml_text(junk.c_str(), "a", out, sizeof out), 0);
  EXPECT_EQ(dlna::extract_xml_text(("<a" + std::string(5000, '<') + "</a>").c_str(), "a", out, sizeof out), 0);
  // The unfinished <a must not swallow the tag that follows it.
  EXPECT_EQ(dlna::extract_xml_text("<a<b>t</b>", "b", out, sizeof out), 1);
  EXPECT_STREQ(out, "t");
}

TEST(DlnaText, ElementTextTellsWhenCut) {
  std::string long_uri = "<CurrentURI>http://h/" + std::string(2000, 'a') + "</CurrentURI>";
  bool cut = false;
  int found = 0;
  std::string got = text_of(long_uri.c_str(), "CurrentURI", 1024, &found, &cut);
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(cut);
  EXPECT_EQ(got.size(), 1023u);
  // Escaped DIDL larger than the old 2 KiB window comes back whole.
  std::string didl = "<DIDL-Lite><item><dc:title>" + std::string(6000, 't') + "</dc:title></item></DIDL-Lite>";
  std::string esc = "<CurrentURIMetaData>" + xml_escape(didl.c_str()) + "</CurrentURIMetaData>";
  got = text_of(esc.c_str(), "CurrentURIMetaData", 16384, &found, &cut);
  // cut was left true by the first call, so this also checks that it is cleared when the text
  // fits.
  EXPECT_FALSE(cut);
  EXPECT_EQ(got, didl);
}

TEST(DlnaText, Attributes) {
  // Attribute names must match with their prefix, so profileID does not find dlna:profileID.
  // Values may be in either quote or none, are returned without decoding, and count as missing if
  // the quote never closes. The self-closing variant looks only at res elements, with or without a
  // prefix, that end in "/>".
  struct Case {
    bool self_closing_res;  // extract_xml_selfclosing_attr, else extract_xml_attr
    const char* xml;
    const char* attr;
    const char* value;  // nullptr: not found
  } cases[] = {
      {false, "<res duration=\"0:03:25.000\" size=\"5\">u</res>", "duration", "0:03:25.000"},
      {false, "<res protocolInfo=\"http-get:*:audio/flac:a b\" size='77'>", "size", "77"},
      {false, "<res dlna:profileID=\"JPEG_TN\">", "profileID", nullptr},
      {false, "<a x=1 y=2>", "y", "2"},
      {false, "<a x=\"&amp;\">", "x", "&amp;"},  // not decoded
      {false, "<a x=\"open>", "x", nullptr},
      {true, "<res src=\"http://a/1\" />", "src", "http://a/1"},
      {true, "<res src=\"http://a/1\">t</res>", "src", nullptr},
      {true, "<x:res albumArtURI='http://a/c.jpg'/>", "albumArtURI", "http://a/c.jpg"},
      {true, "<item src=\"x\"/>", "src", nullptr},
      {true, "<res src=\"open/>", "src", nullptr},
  };
  for (const Case& c : cases) {
    char out[256] = "";
    int found = c.self_closing_res ? extract_xml_selfclosing_attr(c.xml, c.attr, out, sizeof out)
                                   : extract_xml_attr(c.xml, c.attr, out, sizeof out);
    EXPECT_EQ(found, c.value ? 1 : 0) << c.xml;
    if (c.value) {
      EXPECT_STREQ(out, c.value) << c.xml;
    }
  }
}

TEST(DlnaText, ResAndHttpUrls) {
  char res[kResUrlMax];
  // The address may be in the url attribute or in the element's text, and the text is decoded.
  EXPECT_EQ(extract_res_url("<res url=\"http://a/u\"/>", res), 1);
  EXPECT_STREQ(res, "http://a/u");
  EXPECT_EQ(extract_res_url("<res protocolInfo=\"x\">http://a/b?x=1&amp;y=2</res>", res), 1);
  EXPECT_STREQ(res, "http://a/b?x=1&y=2");
  EXPECT_EQ(extract_res_url("<item/>", res), 0);

  char url[kHttpUrlMax];
  // Namespace addresses come first in a SOAP body and must be passed over, or the player would be
  // sent to a schema. The URL found ends before the '<' and is decoded.
  extract_http_url(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><u:Set xmlns:u=\"urn:schemas-upnp-org:x\">"
      "<a>http://www.w3.org/2001/XMLSchema.xsd</a><b>http://10.0.0.5:8200/MediaItems/22.flac?a=1&amp;b=2</b>",
      url);
  EXPECT_STREQ(url, "http://10.0.0.5:8200/MediaItems/22.flac?a=1&b=2");
  extract_http_url("xmlns:dc=\"http://purl.org/dc/elements/1.1/\" then https://m/a.mp3 ", url);
  EXPECT_STREQ(url, "https://m/a.mp3");
  // The space ends the URL after 7 characters. Here a miss empties the output, unlike
  // extract_xml_text, which leaves it alone.
  extract_http_url("http:// x", url);
  EXPECT_STREQ(url, "") << "shorter than 8 characters";
  // Too long to fit is skipped whole, including a URL inside its query.
  std::string longone = "http://proxy/?u=http://inner/a.mp3&pad=" + std::string(1100, 'p') + " https://ok/b.mp3";
  extract_http_url(longone.c_str(), url);
  EXPECT_STREQ(url, "https://ok/b.mp3");
}

TEST(DlnaText, HeadValues) {
  const char head[] = "POST / HTTP/1.1\r\ncontent-length:  42\r\nHost: x\r\n\r\n";
  EXPECT_EQ(header_content_length(head, (int)std::strlen(head)), 42);
  const char none[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // -1 means that the header is absent, which a length of 0 could not express.
  EXPECT_EQ(header_content_length(none, (int)std::strlen(none)), -1);
  const char ch[] = "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n";
  EXPECT_EQ(header_is_chunked(ch, (int)std::strlen(ch)), 1);
  EXPECT_EQ(header_is_chunked(none, (int)std::strlen(none)), 0);
}

TEST(DlnaText, Durations) {
  // Two fields are minutes and seconds, three are hours first: 1:02:03 is 3600 + 120 + 3 seconds.
  // An empty last field is ignored, so "1:02:" is 62 seconds. One field alone, a minus sign or a
  // number above 2147483647 gives -1.
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1:02:03", 3723000},
      {"1:30", 90000},
      {"00:01:30", 90000},
      {"0:03:25.000", 205000},
      {"5", -1},
      {"", -1},
      {"abc", -1},
      {"-1:00:00", -1},
      {"1:-30", -1},
      {"2147483647:00:00", 2147483647LL * 3600000},
      {"2147483648:00:00", -1},
      {"99999999999999999999:00:00", -1},
      {"0:0:99999999999", -1},
      {" 1:00", 60000},
      {"1:02:", 62000},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration_to_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(parse_duration_to_ms(nullptr), -1);

  char out[32];
  // Milliseconds are dropped, not rounded, negative times show as zero, and hours run on past 24
  // instead of wrapping.
  format_duration_ms(3599999, out, sizeof out);
  EXPECT_STREQ(out, "00:59:59");
  format_duration_ms(-5, out, sizeof out);
  EXPECT_STREQ(out, "00:00:00");
  format_duration_ms(360000000, out, sizeof out);
  EXPECT_STREQ(out, "100:00:00");
  format_duration_ms(INT64_MAX, out, sizeof out);
  EXPECT_STREQ(out, "2562047788015:12:55");
}

TEST(DlnaText, EscapingAndCopies) {
  char out[16];
  // "a&amp;b&lt;c" takes 12 characters; "&gt;" would make 16 and leave no room for the terminator
  // in 16 bytes. Output stops before it, since half an entity would be broken XML.
  xml_escape("a&b<c>\"'", out, sizeof out);
  EXPECT_STREQ(out, "a&amp;b&lt;c");  // the next entity would not fit whole
  EXPECT_EQ(xml_escape("<\">"), "&lt;&quot;&gt;");
  char back[64];
  // One pass only: &amp;lt; turns into &lt; and is not decoded again. Numeric references stay as
  // they are.
  xml_unescape("&lt;x&gt; &amp;lt; &#38;", back, sizeof back);
  EXPECT_STREQ(back, "<x> &lt; &#38;");
  copy_trunc(out, 4, "abcdef");
  EXPECT_STREQ(out, "abc");
  EXPECT_STREQ(strcasestr_local("Hello SOAPAction: x", "soapaction:"), "SOAPAction: x");
  char line[16];
  // 9 is the length of the input, and each run of blanks and line breaks becomes one space, which
  // keeps the result on one line.
  clean_inline("a\r\n\tb   c", 9, line, sizeof line);
  EXPECT_STREQ(line, "a b c");
}

TEST(DlnaText, QueriesNeverReachTheLog) {
  EXPECT_EQ(redact_urls("play http://h/a.flac?token=SECRET&x=1 now"), "play http://h/a.flac?... now");
  EXPECT_EQ(redact_urls("<res>https://h/p#frag</res>"), "<res>https://h/p?...</res>");
  // In escaped XML, &amp; is part of the query and is hidden with it, while &lt; ends the URL, so
  // the markup after it survives.
  EXPECT_EQ(redact_urls("&lt;res&gt;http://h/x?sig=SECRET&amp;e=2&lt;/res&gt;"),
            "&lt;res&gt;http://h/x?...&lt;/res&gt;");
  EXPECT_EQ(redact_urls("no urls ? here"), "no urls ? here");
}

}  // namespace
