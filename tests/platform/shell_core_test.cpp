// The shell's rules without a display: the gate, the reply envelope, the event script, the byte
// list, links, navigation, the embedded files and the routing of page messages.
#include "platform/shell/core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/shell/gtk/utf16_to_utf8.h"
#include "platform/shell/instance_protocol.h"

namespace tovik::shell::core {
namespace {

// The gate needs two things at once: a first part equal to the whole key, and a page address that
// starts with the app origin and its slash. Each refused row breaks just one of them, so a failing
// row points at the check that was lost.
TEST(ShellCore, GateWantsTheKeyFirstAndTheAppOrigin) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::optional<std::string> uri;
    bool passes;
  };
  // The slash after the host belongs to the match; without it the look-alike host would start with
  // the allowed origin. The 31-character key covers a comparison that stops at the end of the
  // shorter string.
  const std::vector<Case> cases = {
      {"key and origin", {key, "call"}, "tovik://app/index.html", true},
      {"key alone", {key}, "tovik://app/", true},
      {"no parts", {}, "tovik://app/index.html", false},
      {"wrong key", {"0123456789abcdef0123456789abcdee", "call"}, "tovik://app/index.html", false},
      {"key prefix", {key.substr(0, 31), "call"}, "tovik://app/index.html", false},
      {"key not first", {"call", key}, "tovik://app/index.html", false},
      {"no page", {key, "call"}, std::nullopt, false},
      {"origin without path", {key, "call"}, "tovik://app", false},
      {"look-alike host", {key, "call"}, "tovik://app.evil/index.html", false},
      {"other scheme", {key, "call"}, "https://app/index.html", false},
      {"about blank", {key, "call"}, "about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_gate(c.parts, key, c.uri), c.passes) << c.name;
}

TEST(ShellCore, DroppedLineNamesThePageWithoutQueryOrFragment) {
  EXPECT_EQ(dropped_message_line(std::nullopt),
            "[Tovik Label] Dropped a page request without the page key (from (no page))");
  // A query or fragment can carry private values, as key=secret does here, so neither may be
  // copied into the line.
  EXPECT_EQ(dropped_message_line("https://x.test/a?key=secret#frag"),
            "[Tovik Label] Dropped a page request without the page key (from https://x.test/a)");
  // The address is 515 characters long (15 + 500) and is cut to 200, so a page can't make the line
  // grow without bound. The 200 covers the address alone, not the words around it.
  const std::string line = dropped_message_line("https://x.test/" + std::string(500, 'a'));
  EXPECT_EQ(line.size(),
            std::string("[Tovik Label] Dropped a page request without the page key (from )").size() + 200);
}

TEST(ShellCore, EnvelopeCarriesTheValueAsIsAndTheErrorAsAString) {
  // The value must already be JSON text, because it goes in without quoting or escaping. The error
  // is plain text and gets both here, so a caller must not quote it first.
  EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(true, R"({"a":[1,"x"]})"), R"({"ok":true,"value":{"a":[1,"x"]}})");
  EXPECT_EQ(reply_envelope(false, "Bad \"x\"\n"), R"({"ok":false,"error":"Bad \"x\"\n"})");
  EXPECT_EQ(reply_envelope(false, ""), R"({"ok":false,"error":""})");
}

TEST(ShellCore, EventScriptIsBuiltFromJsonValuesOnly) {
  EXPECT_EQ(event_script("tovik-label-real-orders-ready", "null"),
            R"(window.__tovikNativeEmit && window.__tovikNativeEmit("tovik-label-real-orders-ready",null))");
  // The payload is parsed and written out again, not pasted in: its keys come back sorted and its
  // space is gone. The quote in the event name is escaped, so the name can't end its string
  // literal early and turn into code.
  EXPECT_EQ(
      event_script("e\");alert(1);//", R"({"b":1, "a":"</script>"})"),
      R"(window.__tovikNativeEmit && window.__tovikNativeEmit("e\");alert(1);//",{"a":"</script>","b":1}))");
  // A payload that does not parse becomes null, so its text never reaches the script.
  EXPECT_EQ(event_script("e", "1); alert(2"),
            R"(window.__tovikNativeEmit && window.__tovikNativeEmit("e",null))");
}

// The byte list reads exactly what the strict JSON reader plus the 0-255 integer rule accepts.
TEST(ShellCore, ByteListMatchesTheStrictReaderWithoutADocument) {
  // The reference answer: parse the whole text, then accept only an array of unsigned numbers up
  // to 255. parse_byte_list must agree with it on each input below, refusals included, so a change
  // in what the JSON reader accepts has to be matched there.
  auto by_document = [](const std::string& text) -> std::optional<std::vector<uint8_t>> {
    auto v = json::parse(text);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<uint8_t> out;
    for (const auto& e : *v) {
      // The range is tested before the cast below, which would turn 256 into 0. The type is tested
      // before get, so get runs only on a number held as unsigned.
      if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return std::nullopt;
      out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
    }
    return out;
  };
  // The twenty-digit number does not fit in 64 bits, so it covers overflow while digits are added
  // up. The text with a NUL is built with its length, 4; from the literal alone it would end at
  // "[1]" and repeat a plain case.
  const std::vector<std::string> inputs = {"[]",
                                           "[ ]",
                                           " [0] ",
                                           "[1,2,255]",
                                           "[\t1,\r\n2 ]",
                                           "[256]",
                                           "[-0]",
                                           "[-1]",
                                           "[01]",
                                           "[1.0]",
                                           "[1e0]",
                                           "[1E1]",
                                           "[0x1]",
                                           "[1,]",
                                           "[,1]",
                                           "[1 2]",
                                           "[[1]]",
                                           "[\"1\"]",
                                           "[null]",
                                           "[true]",
                                           "{}",
                                           "1",
                                           "",
                                           "[",
                                           "[1",
                                           "[1]]",
                                           "[1] x",
                                           "\xEF\xBB\xBF[1]",
                                           "[1]\n",
                                           "[00]",
                                           "[0,0]",
                                           "[255,0]",
                                           "[1000]",
                                           "[99999999999999999999]",
                                           std::string("[1]\0", 4),
                                           "[+1]",
                                           "[ 1 , 2 ]",
                                           "[1,\n]"};
  for (const auto& in : inputs) EXPECT_EQ(parse_byte_list(in), by_document(in)) << in;
  // Fixed bytes are needed as well, since the loop above would also pass if both readers refused
  // everything.
  EXPECT_EQ(parse_byte_list("[0,127,255]"), (std::vector<uint8_t>{0, 127, 255}));
}

TEST(ShellCore, LinksNavigationAndFiles) {
  // Case does not matter in a scheme, but the whole word has to match: https2 is refused although
  // it starts with https.
  for (const char* s : {"http", "https", "mailto", "tel", "HTTPS", "Tel"})
    EXPECT_TRUE(is_allowed_link_scheme(s)) << s;
  for (const char* s : {"", "file", "javascript", "data", "tovik", "ftp", "https2"})
    EXPECT_FALSE(is_allowed_link_scheme(s)) << s;

  // A blob address is judged by the origin inside it, so the app's own passes and one from another
  // site does not. The app origin without its slash is refused, as it is at the gate.
  for (const char* u : {"tovik://app/index.html", "about:blank", "data:text/plain,x", "blob:tovik://app/1-2"})
    EXPECT_TRUE(is_local_navigation(u)) << u;
  for (const char* u : {"", "https://example.com/", "blob:https://x/1", "tovik://app", "file:///etc/passwd"})
    EXPECT_FALSE(is_local_navigation(u)) << u;

  // The lookup takes the full address and its path. The last check of this test pairs a known path
  // with another host and finds nothing, so the path alone does not decide.
  auto page = embedded_file("tovik://app/index.html", "/index.html");
  ASSERT_TRUE(page);
  EXPECT_STREQ(page->resource, "app/index.html");
  EXPECT_STREQ(page->type, "text/html; charset=utf-8");
  auto header = embedded_file("tovik://app/tovik-label-header.png", "/tovik-label-header.png");
  ASSERT_TRUE(header);
  EXPECT_STREQ(header->type, "image/png");
  EXPECT_FALSE(embedded_file("tovik://app/other.js", "/other.js"));
  EXPECT_FALSE(
      embedded_file("tovik://app/shell/bridge.js", "/shell/bridge.js"));  // the user script is not served
  EXPECT_FALSE(embedded_file("tovik://other/index.html", "/index.html"));
}

TEST(ShellCore, UserScriptGetsKeyAndInfoAsJson) {
  // The template has no quotes around its placeholders because each is replaced by a complete JSON
  // value. The key ab"c arrives with its own quotes and an escaped inner one, so it stays a single
  // string literal.
  EXPECT_EQ(
      user_script("k=__TOVIK_PAGE_KEY__;i=__TOVIK_APP_INFO__;", "ab\"c", "Tovik Label", "0.1.3", "id.x"),
      R"(k="ab\"c";i={"name":"Tovik Label","version":"0.1.3","identifier":"id.x"};)");
}

TEST(ShellCore, VersionNumbers) {
  const auto v = version_numbers("0.1.3");
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 3u);
  // An absent third number reads as 0, and 40 shows that a part is read as a whole number, not
  // digit by digit.
  const auto w = version_numbers("12.40");
  EXPECT_EQ(w.major, 12u);
  EXPECT_EQ(w.minor, 40u);
  EXPECT_EQ(w.patch, 0u);
}

// Collects what one or more route calls did. The callbacks write into it by reference, so it has
// to outlive any reply still open.
struct Routed {
  std::vector<std::string> envelopes;
  std::vector<std::string> opened;
  std::vector<std::string> commands;
  std::vector<platform::Payload> payloads;
};

// Sends one message through handle_message and records the replies and opened links in r. No key
// is given to the context, and the parts start with a mere "k", so the key is not checked on this
// path; that is the work of passes_gate.
void route(Routed& r, std::vector<std::string> parts, bool link_opener,
           std::function<bool(platform::CommandRequest)> body) {
  platform::CommandHandler handler = std::move(body);
  MessageContext context;
  context.link_opener = link_opener;
  context.open_link = [&](const std::string& url) { r.opened.push_back(url); };
  // The context gets the address of a local, so the handler must not be used after route returns.
  context.handler = &handler;
  handle_message(context, std::move(parts), [&](std::string e) { r.envelopes.push_back(std::move(e)); });
}

TEST(ShellCore, MessagesAreRoutedAndAnsweredOnce) {
  // The return value says whether the command is known, and the answer travels separately through
  // reply. So a command can be known and yet give no answer, as "silent" does, or announce a later
  // one, as "later" does with defer.
  auto echo = [](Routed& r) {
    return [&r](platform::CommandRequest q) {
      r.commands.push_back(q.name);
      r.payloads.push_back(q.payload);
      if (q.name == "greet") q.reply->resolve("\"hi\"");
      if (q.name == "silent") return true;
      if (q.name == "later") q.reply->defer();
      return q.name != "unknown";
    };
  };
  {
    Routed r;
    // The same message goes out with the link opener on and then off. Both get the null reply, but
    // only the first opens the link, so the page can't tell from the reply whether anything was
    // opened.
    route(r, {"k", "open", "https://example.com/"}, true, echo(r));
    route(r, {"k", "open", "https://example.com/"}, false, echo(r));
    EXPECT_EQ(r.opened, (std::vector<std::string>{"https://example.com/"}));
    EXPECT_EQ(r.envelopes, (std::vector<std::string>(2, R"({"ok":true,"value":null})")));
  }
  {
    Routed r;
    route(r, {"k", "call", "greet", "{}"}, false, echo(r));
    route(r, {"k", "call", "unknown", "{}"}, false, echo(r));
    route(r, {"k", "call", "silent", "{}"}, false, echo(r));
    route(r, {"k", "call", "later", "{}"}, false, echo(r));
    // Four calls give three envelopes. The deferred one has none yet, because its answer may still
    // come. "silent" returned true without resolving or deferring, so it gets an error and the
    // page is not left waiting.
    EXPECT_EQ(r.envelopes,
              (std::vector<std::string>{R"({"ok":true,"value":"hi"})",
                                        R"({"ok":false,"error":"Command unknown not found"})",
                                        R"({"ok":false,"error":"Command silent did not answer"})"}));
    // A plain call hands its argument on as the text it came in, while call-bytes below delivers
    // RawBytes; std::get throws if the payload holds the other kind.
    EXPECT_EQ(std::get<std::string>(r.payloads[0]), "{}");
  }
  {
    Routed r;
    route(r, {"k", "call-bytes", "greet", "[1,2,3]"}, false, echo(r));
    route(r, {"k", "call-bytes", "greet", "[1,2,300]"}, false, echo(r));
    // 300 does not fit in a byte, so the second list is refused before the handler runs. This has
    // to be an ASSERT, because the next line indexes payloads.
    ASSERT_EQ(r.payloads.size(), 1u) << "a refused byte list reaches no command";
    EXPECT_EQ(std::get<platform::RawBytes>(r.payloads[0]).bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.envelopes.back(), R"({"ok":false,"error":"Invalid bytes payload"})");
  }
  {
    Routed r;
    // The rows lack an operation, an address or a payload, or name an operation that does not
    // exist; names are matched with case, so CALL is one of those. The opener is on, so the "open"
    // row is refused for its absent address alone.
    for (auto parts : std::vector<std::vector<std::string>>{{"k"},
                                                            {"k", "open"},
                                                            {"k", "call", "greet"},
                                                            {"k", "eval", "x", "y"},
                                                            {"k", "CALL", "greet", "{}"}})
      route(r, parts, true, echo(r));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(r.envelopes, (std::vector<std::string>(
                               5, R"({"ok":false,"error":"The shell does not allow this operation"})")));
  }
  {
    Routed r;
    // A call with no handler body behind it gets the same answer as an unknown command.
    route(r, {"k", "call", "greet", "{}"}, false, nullptr);
    EXPECT_EQ(r.envelopes, (std::vector<std::string>{R"({"ok":false,"error":"Command greet not found"})"}));
  }
}

// Gives the raw bytes of the units in the host's byte order, two for each unit, which is the form
// the converters take and return. u"ab" becomes four bytes.
std::string units_of(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// Copies the number in the host's byte order, so the frames built here fit a decoder that reads
// lengths in that same order.
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// A request frame of the bytes given for each part.
std::string frame_of(uint32_t id, const std::vector<std::string>& parts) {
  // The body holds the id, the part count and then each part as a byte length and its bytes. The
  // frame's own length counts the body only: id 3 with one part "ab" gives a body of 4+4+4+2 = 14
  // and a frame of 18 bytes. The parts are not checked, so ill-formed text can be sent on purpose.
  std::string body;
  put_u32(body, id);
  put_u32(body, static_cast<uint32_t>(parts.size()));
  for (const auto& p : parts) {
    put_u32(body, static_cast<uint32_t>(p.size()));
    body += p;
  }
  std::string frame;
  put_u32(frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

// A request frame as the page's side writes it.
std::string request_frame(uint32_t id, const std::vector<std::u16string>& parts) {
  std::string body;
  put_u32(body, id);
  put_u32(body, static_cast<uint32_t>(parts.size()));
  for (const auto& p : parts) channel::append_utf8_part(body, p.data(), p.size());
  std::string frame;
  put_u32(frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

TEST(PageChannel, Utf16BecomesUtf8WithLoneHalvesReplaced) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  };
  // A lone half becomes U+FFFD (EF BF BD) and reading goes on with the next unit, so two halves in
  // the wrong order give two. U+0141 and U+2041 both have the low byte 0x41, the letter A; a fast
  // path that looked at low bytes alone would take them for ASCII. Some literals are split after a
  // hex escape, because the escape would otherwise swallow following letters such as c or a.
  const std::vector<Case> cases = {
      {"empty", u"", ""},
      {"short ascii", u"abc", "abc"},
      {"ascii past the four-unit runs", u"{\"jobs\":[1,2]}", "{\"jobs\":[1,2]}"},
      {"two-byte", u"caf\u00e9", "caf\xc3\xa9"},
      {"three-byte among ascii", u"ab\u20accdefgh", "ab\xe2\x82\xac" "cdefgh"},
      {"pair", u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},
      {"highest pair", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"lone high at the end", std::u16string(u"ab") + char16_t(0xD83D), "ab\xef\xbf\xbd"},
      {"lone high before ascii", std::u16string(1, char16_t(0xD83D)) + u"abcd", "\xef\xbf\xbd" "abcd"},
      {"lone low", std::u16string(1, char16_t(0xDE00)), "\xef\xbf\xbd"},
      {"halves reversed", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"nul kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"long ascii", u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH"},
      {"wide in the second half of a run of sixteen", u"0123456789abcdefghijklmnopqrstu\u0100vwxyz",
       "0123456789abcdefghijklmnopqrstu\xc4\x80vwxyz"},
      {"units with a low byte under 0x80", u"0123456789abcd\u0141\u2041efghijklmnopqrstuvwxyz",
       "0123456789abcd\xc5\x81\xe2\x81\x81" "efghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::utf16_to_utf8(units_of(c.in)), c.out) << c.name;
  // Five bytes are two whole units and one byte over, which is dropped.
  EXPECT_EQ(channel::utf16_to_utf8(units_of(u"ab") + "x"), "ab") << "odd last byte";
  std::u16string long_in;
  std::string long_out;
  for (int i = 0; i < 1000; ++i) {
    // One round is twelve units: seven letters, one accented letter, a pair and two letters.
    // Twelve does not divide by sixteen, so the wide characters land at changing offsets within a
    // run of sixteen.
    long_in += u"abcdefg\u00e9\U0001F600hi";
    long_out += "abcdefg\xc3\xa9\xf0\x9f\x98\x80hi";
  }
  EXPECT_EQ(channel::utf16_to_utf8(units_of(long_in)), long_out) << "wide and ascii runs in turn";
}

TEST(PageChannel, RequestsAreReadInAnyPieces) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::u16string args = u"{\"name\":\"\u00e9\U0001F600\"}";
  const std::string first = request_frame(7, {u"0123456789abcdef0123456789abcdef", u"call", u"greet", args});
  const std::string second = request_frame(8, {u"k", u"open", u""});
  const std::string stream = first + second;
  auto check = [&](const std::vector<ChannelRequest>& got) {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 7u);
    EXPECT_EQ(got[0].parts, (std::vector<std::string>{key, "call", "greet", "{\"name\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"}));
    EXPECT_EQ(got[1].id, 8u);
    EXPECT_EQ(got[1].parts, (std::vector<std::string>{"k", "open", ""}));
  };
  {
    ChannelDecoder d;
    std::vector<ChannelRequest> got;
    ASSERT_TRUE(d.feed(stream, got));
    check(got);
  }
  {
    ChannelDecoder d;
    std::vector<ChannelRequest> got;
    // With one byte a call, the decoder has to keep half-read lengths and characters between
    // calls. feed returns true while a frame is still incomplete, and it adds to got without
    // clearing it.
    for (char c : stream) ASSERT_TRUE(d.feed(std::string_view(&c, 1), got));
    check(got);
  }
  {
    // A frame split anywhere, then the next one whole.
    for (size_t cut = 0; cut <= stream.size(); cut += 13) {
      // A new decoder for each cut keeps state from the last split out of this one. The cut at 0
      // feeds an empty piece, which must count as no news and not as an error.
      ChannelDecoder d;
      std::vector<ChannelRequest> got;
      ASSERT_TRUE(d.feed(std::string_view(stream).substr(0, cut), got));
      ASSERT_TRUE(d.feed(std::string_view(stream).substr(cut), got));
      check(got);
    }
  }
  {
    // A part whose text ends a 32-byte stride, before a length whose first byte is beyond ASCII.
    ChannelDecoder d;
    std::vector<ChannelRequest> got;
    // 64 bytes fill two strides exactly, and the next part's length, 195, begins with the byte
    // 0xC3. That byte would start a two-byte UTF-8 sequence, so a text check running past the
    // part's end would see broken text and close the channel.
    ASSERT_TRUE(d.feed(frame_of(3, {std::string(64, 'k'), std::string(0xC3, 'c')}), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].parts, (std::vector<std::string>{std::string(64, 'k'), std::string(0xC3, 'c')}));
  }
  {
    // More parts than a message has: the first eight are read, the frame still is.
    std::vector<std::u16string> many(10, u"p");
    // The last part differs from the others, so it would show up if it were kept. The frame behind
    // this one is read correctly only if the two extra parts are skipped in full.
    many[9] = u"last";
    ChannelDecoder d;
    std::vector<ChannelRequest> got;
    ASSERT_TRUE(d.feed(request_frame(1, many) + first, got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].parts, std::vector<std::string>(8, "p"));
    EXPECT_EQ(got[1].id, 7u);
  }
}

TEST(PageChannel, BrokenFramingClosesTheChannel) {
  const std::string good = request_frame(1, {u"k", u"call"});
  // Puts any length before the bytes, so that the length and the content can disagree.
  auto with_length = [](uint32_t length, std::string rest) {
    std::string f;
    put_u32(f, length);
    return f + rest;
  };
  std::string overrun;
  put_u32(overrun, 1);
  put_u32(overrun, 1);
  put_u32(overrun, 100);  // a part of 100 units in a frame of 4 bytes more
  overrun += "abcd";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first row has no body at all, so the length alone must close the channel without waiting
  // for more. A length of 4 is less than the 8 bytes of id and count. In the leftover row,
  // good.size() - 4 is the body and the 2 covers "xy": the frame is complete, but its parts do not
  // fill it. In the last two rows C3 lacks its second byte, and ED A0 80 would stand for the
  // surrogate U+D800.
  const std::vector<Case> cases = {
      {"over the limit", with_length(static_cast<uint32_t>(kChannelFrameLimit + 1), "")},
      {"shorter than its id and count", with_length(4, "abcd")},
      {"a part overruns its frame", with_length(static_cast<uint32_t>(overrun.size()), overrun)},
      {"bytes left after the parts", with_length(static_cast<uint32_t>(good.size() - 4 + 2), good.substr(4) + "xy")},
      {"a part that is not UTF-8", frame_of(2, {"k", "call", "greet", "{\"a\":\"\xc3\"}"})},
      {"a surrogate written as UTF-8", frame_of(2, {"k", "call", "greet", "\xed\xa0\x80"})},
  };
  for (const auto& c : cases) {
    ChannelDecoder d;
    std::vector<ChannelRequest> got;
    // A false result does not mean that got is empty: the caller still has to handle the good
    // frame that came before the broken one.
    EXPECT_FALSE(d.feed(good + c.bytes, got)) << c.name;
    EXPECT_EQ(got.size(), 1u) << c.name << ": the frames before it are read";
  }
}

TEST(PageChannel, Utf8BecomesUtf16WithIllFormedSequencesReplaced) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  };
  const std::u16string fffd(1, u'\uFFFD');
  // A sequence that starts well and is cut short gives one U+FFFD for all its bytes, as E2 82 and
  // F0 9F 98 do. Bytes that can't start or continue a sequence are replaced one by one: C0 is
  // never a valid start and E0 can't be followed by 80, so C0 AF E0 80 AF gives five. In the same
  // way ED A0 80 gives three and F4 90 80 80 gives four.
  const std::vector<Case> cases = {
      {"empty", "", u""},
      {"long ascii", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH", u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH"},
      {"two, three and four bytes after a run of sixteen", "0123456789abcdefgh\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z",
       u"0123456789abcdefgh\u00e9\u20ac\U0001F600z"},
      {"highest", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"lone continuation", "a\x80" "b", u"a" + fffd + u"b"},
      {"truncated at the end", "a\xe2\x82", u"a" + fffd},
      {"truncated before ascii", "\xf0\x9f\x98" "x", fffd + u"x"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", fffd + fffd + fffd + fffd + fffd},
      {"surrogate encoded", "\xed\xa0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"bytes never used", "\xfe\xff", fffd + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), units_of(c.out)) << c.name;
  // Back and forth: the page's text arrives as it was sent.
  const std::u16string text = u"{\"name\":\"caf\u00e9 \u20ac \U0001F600 \u4e2d\"} and a long ascii tail past sixteen";
  // This holds only for text without lone halves; one of those would come back as U+FFFD.
  EXPECT_EQ(utf8_to_utf16(channel::utf16_to_utf8(units_of(text))), units_of(text));
}

TEST(PageChannel, ReplyFramesCarryIdAndEnvelopeAsUtf16AfterWhatIsQueued) {
  std::string expected = "queued";
  // The length counts the id (4 bytes) and the envelope's ten UTF-16 units of two bytes each, 24
  // in all, but not itself. The envelope has no length of its own, because it fills the rest of
  // the frame.
  put_u32(expected, 4 + 2 * 10);
  put_u32(expected, 42);
  expected += units_of(u"{\"ok\":\"\u00e9\"}");
  // An empty envelope still makes a frame, with a length of 4 for the id alone.
  put_u32(expected, 4);
  put_u32(expected, 43);
  std::string out = "queued";
  append_reply_frame(out, 42, "{\"ok\":\"\xc3\xa9\"}");
  append_reply_frame(out, 43, "");
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace tovik::shell::core

namespace tovik::shell {
namespace {

TEST(InstanceProtocol, FramesAreReadWholeAndBounded) {
  // The argument holds a byte that is not UTF-8 and a NUL, so the frame must carry lengths and raw
  // bytes; ending a string at its NUL would lose the "a".
  Handover h{{"--x", std::string("\xFF\0a", 3)}, "/home/ann", "token"};
  const std::string frame = encode_handover(h);
  uint32_t len = 0;
  // Three bytes do not even complete the four-byte length; the next check has the length but lacks
  // the last byte of the body. Both are a reason to read on, not errors.
  EXPECT_EQ(frame_state(frame.substr(0, 3), len), FrameState::need_more);
  EXPECT_EQ(frame_state(frame.substr(0, frame.size() - 1), len), FrameState::need_more);
  ASSERT_EQ(frame_state(frame, len), FrameState::complete);
  EXPECT_EQ(len, frame.size() - 4);
  Handover out;
  // decode_handover takes the body without its length, hence the 4. The body must be used up
  // exactly: one byte less or more is refused below.
  ASSERT_TRUE(decode_handover(frame.substr(4, len), out));
  EXPECT_EQ(out.args, h.args);
  EXPECT_EQ(out.cwd, h.cwd);
  EXPECT_EQ(out.startup_id, h.startup_id);
  EXPECT_FALSE(decode_handover(frame.substr(4, len - 1), out));
  EXPECT_FALSE(decode_handover(frame.substr(4) + "x", out));
  const std::string huge_length("\x01\x00\x01\x00", 4);  // 65537 bytes announced
  // Only the length has arrived, and that is enough to refuse, so a reader need not collect the
  // body first.
  EXPECT_EQ(frame_state(huge_length, len), FrameState::too_large);
  // Here the announced length is 0, so the refusal comes from the number of bytes held: the limit
  // plus 5 is one more than the largest body and its four-byte length.
  EXPECT_EQ(frame_state(std::string(kMaxHandoverFrame + 5, '\0'), len), FrameState::too_large);
  EXPECT_EQ(instance_socket_name("id.x", 1000, ""), "id.x.instance.1000");
  EXPECT_EQ(instance_socket_name("id.x", 1000, "t1"), "id.x.instance.1000.t1");
}

}  // namespace
}  // namespace tovik::shell
