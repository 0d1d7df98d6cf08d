#include "drox/src/term/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::term {
inline namespace QEL_TEST_LOCAL {

using mods::kAlt;
using mods::kCtrl;
using mods::kShift;
using mods::kSuper;

std::vector<Key> decode_all(std::string_view bytes) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.feed(bytes, keys);
  d.flush(keys);
  return keys;
}

std::string describe(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& k : keys) out += (out.empty() ? "" : " ") + k.text();
  return out;
}

// Fed in two reads cut at every point, `stream` gives `whole`.
void expect_alike_at_every_cut(std::string_view stream, const std::vector<Key>& whole) {
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    KeyDecoder d;
    std::vector<Key> keys;
    d.feed(stream.substr(0, cut), keys);
    d.feed(stream.substr(cut), keys);
    d.flush(keys);
    EXPECT_EQ(keys, whole) << "cut at " << cut;
  }
}

struct Case {
  std::string bytes;
  Key key;
};

TEST(KeyDecoder, DecodesEveryKeyTheConsoleUses) {
  const std::vector<Case> table = {
      // Tab selection and quit keys.
      {"1", Key::character(U'1')}, {"2", Key::character(U'2')}, {"3", Key::character(U'3')},
      {"4", Key::character(U'4')}, {"5", Key::character(U'5')}, {"6", Key::character(U'6')},
      {"7", Key::character(U'7')}, {"8", Key::character(U'8')}, {"9", Key::character(U'9')},
      {"0", Key::character(U'0')}, {"U", Key::character(U'U')}, {"H", Key::character(U'H')},
      {"V", Key::character(U'V')}, {"B", Key::character(U'B')}, {"q", Key::character(U'q')},
      {"?", Key::character(U'?')}, {"/", Key::character(U'/')}, {":", Key::character(U':')},
      // Arrows, CSI and SS3.
      {"\x1b[A", Key::named(KeyCode::Up)}, {"\x1b[B", Key::named(KeyCode::Down)},
      {"\x1b[C", Key::named(KeyCode::Right)}, {"\x1b[D", Key::named(KeyCode::Left)},
      {"\x1bOA", Key::named(KeyCode::Up)}, {"\x1bOB", Key::named(KeyCode::Down)},
      {"\x1bOC", Key::named(KeyCode::Right)}, {"\x1bOD", Key::named(KeyCode::Left)},
      // Tab, BackTab, Enter, Space, Backspace.
      {"\t", Key::named(KeyCode::Tab)}, {"\x1b[Z", Key::named(KeyCode::BackTab, kShift)},
      {"\r", Key::named(KeyCode::Enter)}, {"\n", Key::named(KeyCode::Enter)},
      {" ", Key::character(U' ')}, {"\x7f", Key::named(KeyCode::Backspace)}, {"\x08", Key::named(KeyCode::Backspace)},
      // Ctrl and Alt.
      {"\x03", Key::character(U'c', kCtrl)}, {"\x11", Key::character(U'q', kCtrl)},
      {"\x01", Key::character(U'a', kCtrl)}, {"\x1a", Key::character(U'z', kCtrl)},
      {"\x1bq", Key::character(U'q', kAlt)}, {"\x1bQ", Key::character(U'Q', kAlt)},
      {"\x1b\x03", Key::character(U'c', kCtrl | kAlt)}, {"\x1b\r", Key::named(KeyCode::Enter, kAlt)},
      // UTF-8 characters.
      {"\xc3\xa9", Key::character(U'\u00e9')}, {"\xe2\x96\xb6", Key::character(U'\u25b6')},
      {"\xf0\x9f\x98\x80", Key::character(U'\U0001F600')}, {"\x1b\xc3\xa9", Key::character(U'\u00e9', kAlt)},
      // Function keys: SS3, CSI with the VT220 numbers, the Linux console.
      {"\x1bOP", Key::function(1)}, {"\x1bOQ", Key::function(2)}, {"\x1bOR", Key::function(3)},
      {"\x1bOS", Key::function(4)}, {"\x1b[15~", Key::function(5)}, {"\x1b[17~", Key::function(6)},
      {"\x1b[21~", Key::function(10)}, {"\x1b[23~", Key::function(11)}, {"\x1b[24~", Key::function(12)},
      {"\x1b[11~", Key::function(1)}, {"\x1b[[A", Key::function(1)}, {"\x1b[[E", Key::function(5)},
      {"\x1b[1;2P", Key::function(1, kShift)}, {"\x1b[15;5~", Key::function(5, kCtrl)},
      // Editing keys in their CSI forms.
      {"\x1b[3~", Key::named(KeyCode::Delete)}, {"\x1b[2~", Key::named(KeyCode::Insert)},
      {"\x1b[H", Key::named(KeyCode::Home)}, {"\x1b[F", Key::named(KeyCode::End)},
      {"\x1b[1~", Key::named(KeyCode::Home)}, {"\x1b[4~", Key::named(KeyCode::End)},
      {"\x1b[7~", Key::named(KeyCode::Home)}, {"\x1b[8~", Key::named(KeyCode::End)},
      {"\x1b[5~", Key::named(KeyCode::PageUp)}, {"\x1b[6~", Key::named(KeyCode::PageDown)},
      // ... and their SS3 forms (Home and End; the application keypad's editing keys).
      {"\x1bOH", Key::named(KeyCode::Home)}, {"\x1bOF", Key::named(KeyCode::End)},
      {"\x1bOn", Key::named(KeyCode::Delete)}, {"\x1bOy", Key::named(KeyCode::PageUp)},
      {"\x1bOs", Key::named(KeyCode::PageDown)}, {"\x1bOw", Key::named(KeyCode::Home)},
      {"\x1bOq", Key::named(KeyCode::End)}, {"\x1bOM", Key::named(KeyCode::Enter)},
      // Modifier parameters and the extended reports that carry Super.
      {"\x1b[1;5A", Key::named(KeyCode::Up, kCtrl)}, {"\x1b[1;3D", Key::named(KeyCode::Left, kAlt)},
      {"\x1b[3;2~", Key::named(KeyCode::Delete, kShift)}, {"\x1b[1;9C", Key::named(KeyCode::Right, kSuper)},
      {"\x1b[99;5u", Key::character(U'c', kCtrl)}, {"\x1b[113;9u", Key::character(U'q', kSuper)},
      {"\x1b[113;3u", Key::character(U'q', kAlt)}, {"\x1b[97:65;2u", Key::character(U'a', kShift)},
      {"\x1b[13u", Key::named(KeyCode::Enter)}, {"\x1b[27u", Key::named(KeyCode::Esc)},
      {"\x1b[9;2u", Key::named(KeyCode::BackTab, kShift)}, {"\x1b[27;5;99~", Key::character(U'c', kCtrl)},
  };
  for (const auto& [bytes, key] : table) {
    const auto keys = decode_all(bytes);
    ASSERT_EQ(keys.size(), 1u) << testing::PrintToString(bytes) << " -> " << describe(keys);
    EXPECT_EQ(keys[0], key) << testing::PrintToString(bytes) << " -> " << keys[0].text() << ", want " << key.text();
  }
}

TEST(KeyDecoder, KeyEventReportsSayPressRepeatOrRelease) {
  struct KindCase {
    std::string bytes;
    Key key;
    KeyKind kind;
  };
  for (const KindCase& c : {KindCase{"\x1b[113;1:1u", Key::character(U'q'), KeyKind::Press},
                            KindCase{"\x1b[113;1:2u", Key::character(U'q'), KeyKind::Repeat},
                            KindCase{"\x1b[113;5:3u", Key::character(U'q', kCtrl), KeyKind::Release},
                            KindCase{"\x1b[97:65;2:3u", Key::character(U'a', kShift), KeyKind::Release},
                            KindCase{"\x1b[1;1:3A", Key::named(KeyCode::Up), KeyKind::Release},
                            KindCase{"\x1b[3;1:2~", Key::named(KeyCode::Delete), KeyKind::Repeat},
                            KindCase{"\x1b[113u", Key::character(U'q'), KeyKind::Press}}) {
    Key expected = c.key;
    expected.kind = c.kind;
    EXPECT_EQ(decode_all(c.bytes), std::vector<Key>{expected}) << describe(decode_all(c.bytes));
  }
}

TEST(KeyDecoder, ALoneEscWaitsForTheNextByteUntilFlushed) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.feed("\x1b", keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(d.pending());
  d.flush(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], Key::named(KeyCode::Esc));
  EXPECT_FALSE(d.pending());

  // Two Esc presses in one read are two Esc keys, not Alt+Esc.
  EXPECT_EQ(decode_all("\x1b\x1b"), (std::vector<Key>{Key::named(KeyCode::Esc), Key::named(KeyCode::Esc)}));
  // Esc then an arrow in one read.
  EXPECT_EQ(decode_all("\x1b\x1b[A"), (std::vector<Key>{Key::named(KeyCode::Esc), Key::named(KeyCode::Up)}));
  // What an unfinished sequence means when no more bytes come.
  EXPECT_EQ(decode_all("\x1b["), std::vector<Key>{Key::character(U'[', kAlt)});
  EXPECT_EQ(decode_all("\x1bO"), std::vector<Key>{Key::character(U'O', kAlt)});
  EXPECT_EQ(decode_all("\x1b[1;5"), std::vector<Key>{});
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAreJoined) {
  const std::vector<std::pair<std::string, std::string>> splits = {
      {"\x1b", "[A"}, {"\x1b[", "A"}, {"\x1b[1;", "5A"}, {"\x1b[15", "~"}, {"\x1bO", "P"},
      {"\xc3", "\xa9"}, {"\xf0\x9f", "\x98\x80"}, {"\x1b", "q"}, {"\x1b[[", "B"},
  };
  for (const auto& [first, second] : splits) {
    KeyDecoder d;
    std::vector<Key> keys;
    d.feed(first, keys);
    EXPECT_TRUE(keys.empty()) << testing::PrintToString(first) << " gave " << describe(keys);
    EXPECT_TRUE(d.pending());
    d.feed(second, keys);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(keys, decode_all(first + second)) << testing::PrintToString(first + second);
    EXPECT_EQ(keys.size(), 1u);
  }
}

TEST(KeyDecoder, EverySplitPointOfAStreamGivesTheSameKeys) {
  const std::string stream =
      "ab\x1b[A\x1bq\xc3\xa9\x1b[15;5~\x1bOH\x03\x1b[Z\x1b[99;9u\xe2\x96\xb6\x1b[[C\x1b\x1b[B\r \x7f"
      "\x1b[<0;1;2M\x1b[Iz";
  const auto whole = decode_all(stream);
  ASSERT_EQ(describe(whole),
            "a b Up Alt+q U+00E9 Ctrl+F5 Home Ctrl+c Shift+BackTab Super+c U+25B6 F3 Esc Down Enter U+0020 "
            "Backspace z");
  expect_alike_at_every_cut(stream, whole);
}

// A bracketed paste is one Paste key: keys, controls and sequences inside it are not keys, however
// the reads split it, and the keys around it decode as usual.
TEST(KeyDecoder, ABracketedPasteIsOneKeyWhateverTheSplits) {
  const std::string body = "q c\x03\x1b[A\r\n\xc3\xa9\x1b[201";
  const std::string stream = "a\x1b[200~" + body + "~x\x1b[200~\x1b[201~b";
  const auto whole = decode_all(stream);
  EXPECT_EQ(describe(whole), "a Paste x Paste b");
  expect_alike_at_every_cut(stream, whole);
}

// A start marker whose end never comes: the open paste holds no more than the start of an end
// marker however much follows, the escape delay's flush leaves it open, and `end_paste` cuts it
// off; q and Ctrl-C after the cut are keys again. What it held of a possible end marker goes with
// it.
TEST(KeyDecoder, ALoneStartMarkerIsCutOffByEndPaste) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.feed("\x1b[200~q\x03", keys);
  EXPECT_TRUE(d.in_paste());
  EXPECT_FALSE(d.pending());
  const std::string chunk(4096, 'z');
  for (int i = 0; i < 64; ++i) d.feed(chunk, keys);
  d.feed("q\x1b[20", keys);
  d.flush(keys);
  EXPECT_TRUE(keys.empty()) << describe(keys);
  EXPECT_TRUE(d.in_paste()) << "the escape delay does not end a paste";

  d.end_paste(keys);
  EXPECT_FALSE(d.in_paste());
  EXPECT_FALSE(d.pending()) << "the held start of an end marker went with the paste";
  d.feed("q\x03", keys);
  EXPECT_EQ(describe(keys), "Paste q Ctrl+c");

  keys.clear();
  d.end_paste(keys);
  EXPECT_TRUE(keys.empty()) << "nothing to end without an open paste";
  d.feed("1~", keys);
  EXPECT_EQ(describe(keys), "1 ~") << "the rest of a cut-off end marker is plain keys";
}

TEST(KeyDecoder, DropsWhatIsNoKey) {
  // Invalid UTF-8, C1 characters, surrogates, reports, mouse and unknown sequences leave no key
  // and do not swallow the key after them.
  for (const std::string noise : {"\xff", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xc2\x9b", "\x1b[<0;10;5M",
                                  "\x1b[?1;2c", "\x1b[I", "\x1b[O", "\x1b[201~", "\x1b[99x", "\x1b[1$y",
                                  "\x1b[57399u", "\x1b[55296u"}) {
    EXPECT_EQ(describe(decode_all(noise + "k")), "k") << testing::PrintToString(noise);
  }
  // A control byte inside a sequence ends it; the byte is read as a key of its own.
  EXPECT_EQ(describe(decode_all("\x1b[1\x03")), "Ctrl+c");
}

TEST(KeyDecoder, HoldsAtMostOneSequenceOfBytes) {
  KeyDecoder d;
  std::vector<Key> keys;
  const std::string endless = "\x1b[" + std::string(1000, '1');
  for (char c : endless) {
    d.feed(std::string_view(&c, 1), keys);
  }
  // The overlong sequence is dropped at 64 bytes; the digits after it are plain keys.
  EXPECT_EQ(keys.size(), endless.size() - KeyDecoder::kMaxSequence);
  for (const Key& k : keys) EXPECT_EQ(k, Key::character(U'1'));
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace qel::drox::term
