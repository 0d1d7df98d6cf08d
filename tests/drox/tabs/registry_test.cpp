// The tab descriptors against what is generated from them: every tab has its line, key, title and
// drawing; each key a tab acts on is described in the help overlay and hinted under its own name;
// and no tab's key is one that selects a tab or that the console keeps for itself.

#include "drox/src/tabs/registry.hpp"
#include "drox/src/widgets/help.hpp"
#include "wire/src/utf8.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

std::string key_name(const TabKey& key) {
  if (key.code == term::KeyCode::Enter) return "Enter";
  if (key.code == term::KeyCode::Esc) return "Esc";
  std::string out;
  wire::append_utf8(out, key.ch);
  return out;
}

// Whether the help overlay shows `row` (by its key and text) in some section.
bool shown_in_help(const KeyHelp& row) {
  for (const widgets::HelpSection& section : widgets::help_sections()) {
    for (const widgets::HelpRow& r : section.rows) {
      if (r.key == row.key && r.description == row.text) return true;
    }
  }
  return false;
}

TEST(TabDescriptors, EveryTabHasItsLineATitleAKeyOfItsOwnAndADrawing) {
  ASSERT_EQ(all_tabs().size(), kTabCount);
  std::set<char32_t> keys;
  for (size_t i = 0; i < kTabCount; ++i) {
    const TabDescriptor* d = all_tabs()[i];
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(find_tab(static_cast<Tab>(i)), d);
    EXPECT_FALSE(d->title.empty()) << i;
    EXPECT_NE(d->draw, nullptr) << d->title;
    EXPECT_TRUE(keys.insert(d->key).second) << d->title << ": its key selects another tab too";
    EXPECT_EQ(tab_for_key(d->key), static_cast<Tab>(i)) << d->title;
    if (d->cursor != nullptr) {
      EXPECT_NE(d->last_row, nullptr) << d->title << ": a cursor needs its last row";
    }
  }
  EXPECT_EQ(find_tab(static_cast<Tab>(kTabCount)), nullptr);
}

TEST(TabDescriptors, HelpHintsAndDispatchAgreeForEveryTab) {
  // Keys the tab layer takes before a tab's actions: quitting, help, the cluster picker and the
  // row cursor.
  const std::set<char32_t> console_keys = {U'q', U'?', U':', U'j', U'k', U's', U'w', U'g', U'G'};
  for (const TabDescriptor* d : all_tabs()) {
    std::set<std::string> taken;
    for (const TabKey& key : d->keys) {
      const std::string name = key_name(key);
      SCOPED_TRACE(std::string(d->title) + " " + name);
      EXPECT_TRUE(taken.insert(name).second) << "two actions for one key";
      if (!key.hint.key.empty()) {
        EXPECT_EQ(key.hint.key.substr(0, name.size()), name) << key.hint.key;
      }
      if (key.code != term::KeyCode::Char) {
        EXPECT_NE(key.run, nullptr);
        continue;
      }
      // A key of the tab's own: described in the help overlay under a row that names it, and
      // neither selecting a tab nor kept by the console (either would hide the other).
      ASSERT_NE(key.help, nullptr);
      EXPECT_NE(key.help->key.find(name), std::string_view::npos) << key.help->key;
      EXPECT_TRUE(shown_in_help(*key.help)) << key.help->key;
      EXPECT_EQ(tab_for_key(key.ch), std::nullopt);
      EXPECT_EQ(console_keys.count(key.ch), 0u);
      if (key.run == nullptr) {
        EXPECT_NE(d->cursor_keys, nullptr) << "a listed key nothing takes";
      }
    }
  }
}

TEST(TabDescriptors, EachTabOutsideTheBarHasAHelpRowAndEachSharedRowIsShownOnce) {
  for (const TabDescriptor* d : all_tabs()) {
    if (d->in_bar) continue;
    std::string key;
    wire::append_utf8(key, d->key);
    bool found = false;
    for (const KeyHelp& r : help_rows()) found |= r.key == key && r.text.find(d->title) == 0;
    EXPECT_TRUE(found) << d->title;
  }
  std::set<std::pair<std::string_view, std::string_view>> rows;
  for (const KeyHelp& r : help_rows()) EXPECT_TRUE(rows.insert({r.key, r.text}).second) << r.key;
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
