// The pieces of branding without a launcher run: the rules for stored
// values (shared with the launcher), the configuration resource, the
// version block and the icon file reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "rules/config_format.h"
#include "rules/version_family.h"
#include "tests/packer/ico_writer.h"
#include "tools/packer/branding.h"
#include "tools/packer/ico_file.h"
#include "tools/packer/version_block.h"

namespace {

using config_format::TemplateProblem;

/// The values of the name tokens, as a pack stores them.
struct Names {
  std::u16string company = u"Acme", product = u"Rocket", version = u"2.0.1.0";

  // The result holds pointers into this object's strings and copies no text, so the Names must
  // outlive every use of it and must not be changed meanwhile.
  config_format::TemplateValues values() const {
    // The braces zero the whole struct, so fields other than the three set below stay null with
    // length 0.
    config_format::TemplateValues v{};
    v.text[config_format::company_field] = company.data();
    v.length[config_format::company_field] = company.size();
    v.text[config_format::product_field] = product.data();
    v.length[config_format::product_field] = product.size();
    v.text[config_format::version_field] = version.data();
    v.length[config_format::version_field] = version.size();
    return v;
  }
};

// Runs a table of templates through template_problem and compares the one problem returned.
// Several templates break more than one rule or come close to it, so the table also fixes which
// problem wins: '{cache_dir}/Acme/Rocket' has no backslash after its folder token, yet it is
// reported as a forward slash, not as outside a folder.
TEST(StoredValueRules, Templates) {
  struct Case {
    std::u16string text;
    TemplateProblem expected;
    // A case may list fewer names than there are: {u"N"} sets the company and leaves product and
    // version at their defaults, and no list at all keeps all three.
    Names names = {};
  };
  // '{CACHE_DIR}\' is 12 units, so 4083 more make the longest template accepted, 4095, and 4084
  // make one too many. The limit also holds for the expanded text: 12 + 3900 + 9 units for
  // '{COMPANY}' are 3921 as written, but a company of 255 units makes it 4167, which is too long.
  std::vector<Case> const cases{
      {u"{CACHE_DIR}\\Acme\\Rocket\\{VERSION}", config_format::template_fine},
      {u"{TEMP}\\korbix-launcher-tests\\{PID}", config_format::template_fine},
      {u"{HOME}\\.{COMPANY}-{PRODUCT}\\{TIME}x", config_format::template_fine},
      {u"{CACHE_DIR}\\Ünïcødé €\\{Version}", config_format::template_fine},
      {u"{CACHE_DIR}\\" + std::u16string(4083, u'a'), config_format::template_fine},  // 4095 units
      {u"{CACHE_DIR}\\" + std::u16string(4084, u'a'), config_format::template_too_long},
      {u"{CACHE_DIR}\\" + std::u16string(3900, u'a') + u"{COMPANY}", config_format::template_too_long,
       {std::u16string(255, u'c')}},
      {u"", config_format::template_not_below_folder},
      {u"Acme\\Rocket", config_format::template_not_below_folder},
      {u"\\\\server\\share\\Rocket", config_format::template_not_below_folder},
      {u"{CACHE_DIR}", config_format::template_not_below_folder},
      {u"{CACHE_DIR}Rocket", config_format::template_not_below_folder},
      {u"{COMPANY}\\Rocket", config_format::template_not_below_folder},
      {u"{CACHE_DIR}\\{PROGRAM_BASE}", config_format::template_token_below},
      {u"{CACHE_DIR}\\{HOME}", config_format::template_token_below},
      {u"{CACHE_DIR}\\{NOPE}", config_format::template_unknown_token},
      {u"{CACHE_DIR}\\{}", config_format::template_unknown_token},
      {u"{NOPE}\\Rocket", config_format::template_unknown_token},
      {u"{CACHE_DIR}\\{VERSION", config_format::template_open_token},
      {u"{CACHE_DIR}\\{{VERSION}", config_format::template_open_token},
      {u"{CACHE_DIR}\\Rocket}", config_format::template_stray_brace},
      {u"{CACHE_DIR}\\", config_format::template_bad_component},
      {u"{CACHE_DIR}\\\\Rocket", config_format::template_bad_component},
      {u"{CACHE_DIR}\\..\\Windows", config_format::template_bad_component},
      {u"{CACHE_DIR}\\a\\.", config_format::template_bad_component},
      {u"{CACHE_DIR}\\Rocket \\x", config_format::template_bad_component},
      {u"{CACHE_DIR}\\NUL", config_format::template_bad_component},
      {u"{CACHE_DIR}\\com1.log\\x", config_format::template_bad_component},
      {u"{CACHE_DIR}\\x:y", config_format::template_bad_character},
      {u"{CACHE_DIR}\\what?", config_format::template_bad_character},
      {u"{CACHE_DIR}\\a\tb", config_format::template_bad_character},
      // Forward slashes: the launcher makes directories at '\' only.
      {u"{cache_dir}/Acme/Rocket", config_format::template_forward_slash},
      {u"{CACHE_DIR}\\Acme/Rocket", config_format::template_forward_slash},
      // As they expand: device names built from tokens and their values.
      {u"{CACHE_DIR}\\COM{VERSION}", config_format::template_bad_value},
      {u"{CACHE_DIR}\\{COMPANY}{PRODUCT}", config_format::template_bad_value, {u"CO", u"M1"}},
      {u"{CACHE_DIR}\\CO{COMPANY}", config_format::template_bad_value, {u"N"}},
      {u"{CACHE_DIR}\\PRN{PRODUCT}", config_format::template_bad_value, {u"Acme", u".x"}},
      {u"{CACHE_DIR}\\LPT{PID}", config_format::template_bad_value},
      {u"{CACHE_DIR}\\x\\com{TIME}.d", config_format::template_bad_value},
      {u"{CACHE_DIR}\\COM{PID}{TIME}", config_format::template_fine},  // two digits at least
      {u"{CACHE_DIR}\\{COMPANY}\\x", config_format::template_bad_value, {u"Acme Inc."}},
      {u"{CACHE_DIR}\\{PRODUCT}", config_format::template_bad_value, {u"Acme", u"Rocket: Deluxe"}},
      {u"{CACHE_DIR}\\{COMPANY}", config_format::template_bad_value, {u"..\\x"}},
      {u"{CACHE_DIR}\\{COMPANY}", config_format::template_bad_value, {u"a/b"}},
      {u"{CACHE_DIR}\\{COMPANY}", config_format::template_bad_value, {u"NUL"}},
      {u"{CACHE_DIR}\\{COMPANY}", config_format::template_bad_value, {u"."}},
      // A value that cannot name a directory is fine where no token uses it.
      {u"{CACHE_DIR}\\Acme\\Rocket", config_format::template_fine, {u"Acme Inc.", u"Rocket: Deluxe"}},
      {u"{CACHE_DIR}\\{COMPANY}\\x", config_format::template_fine, {u"Acme, Inc"}},
      // Beside the exe: a portable one.
      {u"{PROGRAM_DIR}\\Rocket-data", config_format::template_fine},
      {u"{program_dir}\\{PRODUCT}\\{VERSION}", config_format::template_fine},
      {u"{PROGRAM_BASE}-data", config_format::template_fine},
      {u"{PROGRAM_BASE}.data\\{VERSION}", config_format::template_fine},
      {u"{PROGRAM_BASE}_{COMPANY}", config_format::template_fine},
      {u"{PROGRAM_DIR}", config_format::template_not_below_folder},
      {u"{PROGRAM_DIR}Rocket", config_format::template_not_below_folder},
      {u"{PROGRAM_BASE}", config_format::template_not_below_folder},
      {u"{PROGRAM_BASE}\\data", config_format::template_not_below_folder},
      {u"{PROGRAM_BASE}data", config_format::template_not_below_folder},   // Rocket + data: COM + 1 would be a device
      {u"{PROGRAM_BASE}1", config_format::template_not_below_folder},
      {u"{PROGRAM_BASE}{VERSION}", config_format::template_not_below_folder},
      {u"{PROGRAM}\\data", config_format::template_not_below_folder},
      {u"{PROGRAM_BASE}.", config_format::template_bad_component},
      {u"{PROGRAM_DIR}\\..\\x", config_format::template_bad_component},
      {u"{PROGRAM_DIR}\\{PROGRAM_BASE}-data", config_format::template_token_below},
      {u"{PROGRAM_DIR}\\AUX{PID}", config_format::template_fine},
      {u"{PROGRAM_DIR}\\CON{COMPANY}", config_format::template_bad_value, {u".log"}},
  };
  for (const Case &c : cases) {
    // values points into c.names, which lives in the table, so it stays valid for the whole pass.
    config_format::TemplateValues const values = c.names.values();
    // The failure text narrows each UTF-16 unit to a char, so letters outside ASCII come out
    // garbled there; the comparison itself works on the full units.
    EXPECT_EQ(config_format::template_problem(c.text.data(), c.text.size(), values, nullptr), c.expected)
        << std::string(c.text.begin(), c.text.end()) << " with " << std::string(c.names.company.begin(), c.names.company.end());
  }
}

// Compares whole messages, so any change of wording in check_template has to be made here too. For
// a bad value the message names the tokens used in the failing component with their values, then
// that component as written and as expanded, then the reason.
TEST(StoredValueRules, TemplateMessagesNameTheTokenAndWhatItGives) {
  struct Case {
    std::u16string text;
    Names names;
    const char *message;
  };
  // The second case shows that just the failing component is quoted: 'x' is left out, while
  // '{COMPANY}{PRODUCT}' becomes 'CO' + 'M1' = 'COM1'. {PID} has no stored value, so its message
  // uses the digit 1 as an example, giving 'LPT1'.
  std::vector<Case> const cases{
      {u"{CACHE_DIR}\\COM{VERSION}", {},
       "{VERSION} '2.0.1.0' cannot name a directory there: 'COM{VERSION}' gives 'COM2.0.1.0', which is a device "
       "name such as NUL or COM1"},
      {u"{CACHE_DIR}\\x\\{COMPANY}{PRODUCT}", {u"CO", u"M1"},
       "{COMPANY} 'CO' and {PRODUCT} 'M1' cannot name a directory there: '{COMPANY}{PRODUCT}' gives 'COM1', which "
       "is a device name such as NUL or COM1"},
      {u"{CACHE_DIR}\\LPT{PID}", {},
       "{PID} (digits, such as 1) cannot name a directory there: 'LPT{PID}' gives 'LPT1', which is a device name "
       "such as NUL or COM1"},
      {u"{CACHE_DIR}\\{COMPANY}\\Rocket", {u"Acme Inc."},
       "{COMPANY} 'Acme Inc.' cannot name a directory there: '{COMPANY}' gives 'Acme Inc.', which ends in a dot or a "
       "space"},
      {u"{HOME}\\{PRODUCT}", {u"Acme", u"Rocket: Deluxe"},
       "{PRODUCT} 'Rocket: Deluxe' cannot name a directory there: '{PRODUCT}' gives 'Rocket: Deluxe', which holds a "
       "character Windows does not allow in names (: < > \" | ? * or a control character)"},
      {u"{HOME}\\{COMPANY}", {u"..\\up"},
       "{COMPANY} '..\\up' cannot name a directory there: '{COMPANY}' gives '..\\up', which holds a \\ or /, which "
       "would make more levels"},
      {u"{CACHE_DIR}/Acme", {}, "it holds a '/': the launcher makes directories at '\\' only, so write '\\' between them"},
      {u"{PROGRAM_BASE}data", {},
       "it must begin with {CACHE_DIR}, {HOME} or {TEMP} and a backslash (below the user's own folders), or, for a "
       "portable exe, with {PROGRAM_DIR} and a backslash or {PROGRAM_BASE} and a suffix such as '-data' (beside the "
       "exe)"},
  };
  for (const Case &c : cases) {
    // A plain check for a throw would not see the text, hence the try block. The failure is added
    // right after the call, so a template that is accepted by mistake cannot pass unnoticed.
    try {
      packer::check_template(c.text, c.names.values());
      ADD_FAILURE() << std::string(c.text.begin(), c.text.end()) << " was taken";
    } catch (const std::exception &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The same two values that fail above are accepted here because no token in the template uses
  // them. The temporary Names lives until the end of the full expression, so the pointers from
  // values() are still good during the call.
  EXPECT_NO_THROW(packer::check_template(u"{CACHE_DIR}\\Acme\\Rocket", Names{u"Acme Inc.", u"Rocket: Deluxe"}.values()));
}

// Covers the two checks on single values: text_is_storable for names and version_problem for
// versions. Neither looks at a template, which is why 'NUL' and 'a\b' count as storable names here
// although they fail as directories above.
TEST(StoredValueRules, NamesAndVersions) {
  // Any text a publisher's name has may be stored; where it names a
  // directory is the template's check.
  using Texts = std::vector<std::u16string>;
  // 255 units is the longest name accepted. Leading and trailing spaces, backslashes and letters
  // outside ASCII are all allowed.
  for (const std::u16string &name : Texts{u"Acme", u"Acme Inc.", u"Rocket: Deluxe", u"a\\b", u"NUL", u"Ünïcødé €",
                                          u" spaced ", std::u16string(255, u'n')})
    EXPECT_TRUE(config_format::text_is_storable(name.data(), name.size())) << std::string(name.begin(), name.end());
  // Refused are the empty name, control characters, with 0x7F counted among them, and 256 units,
  // one more than the limit.
  for (const std::u16string &name : Texts{u"", u"a\nb", u"a\tb", u"\x7f", std::u16string(256, u'n')})
    EXPECT_FALSE(config_format::text_is_storable(name.data(), name.size())) << std::string(name.begin(), name.end());

  struct Version {
    std::u16string text;
    config_format::VersionProblem expected;
  };
  // A version is four numbers with single dots between them, each of one to five digits and at
  // most 65535, so that it fits 16 bits. Leading zeros are allowed within the five digits. Shape
  // is judged before range: 99999 has five digits and is out of range, while 100000 has six and is
  // already the wrong shape.
  std::vector<Version> const versions{
      {u"2.0.1.0", config_format::version_fine},     {u"65535.0.00000.7", config_format::version_fine},
      {u"65536.0.0.0", config_format::version_range}, {u"99999.0.0.0", config_format::version_range},
      {u"100000.0.0.0", config_format::version_shape}, {u"1.2.3", config_format::version_shape},
      {u"1.2.3.4.", config_format::version_shape},    {u".1.2.3", config_format::version_shape},
      {u"1..2.3", config_format::version_shape},      {u"1.2.3.x", config_format::version_shape},
      {u"", config_format::version_shape},
  };
  for (const Version &v : versions) {
    std::uint16_t numbers[4] = {};
    EXPECT_EQ(config_format::version_problem(v.text.data(), v.text.size(), numbers), v.expected)
        << std::string(v.text.begin(), v.text.end());
  }
  // The loop looks at the verdicts; this part checks that the four numbers are also written out,
  // in the order of the text. The assertion ends the test on a refusal, since the array would then
  // say nothing.
  std::uint16_t numbers[4] = {};
  std::u16string const text = u"65535.0.12.7";
  ASSERT_EQ(config_format::version_problem(text.data(), text.size(), numbers), config_format::version_fine);
  EXPECT_EQ(std::vector<std::uint16_t>(numbers, numbers + 4), (std::vector<std::uint16_t>{65535, 0, 12, 7}));
}

// The options field is a list of words with exactly one space between them, in any order, matched
// by case and without repeats. One bad word makes options_read refuse the whole text, and so does
// an empty text or a space at either end.
TEST(StoredValueRules, OptionWords) {
  struct Case {
    std::u16string text;
    bool known;
    unsigned options;
  };
  // 'keep-versions' sets the same bit whatever its value, so 0, 65535 and 'all' look alike in the
  // options; the number is read by options_keep_versions, tested below. The value is 'all' in
  // lower case or a decimal up to 65535 without leading zeros, and it may not be given twice even
  // with different numbers.
  std::vector<Case> const cases = {
      {u"error-box", true, config_format::option_error_box},
      {u"check-content", true, config_format::option_check_content},
      {u"error-box check-content", true, config_format::option_error_box | config_format::option_check_content},
      {u"check-content error-box", true, config_format::option_error_box | config_format::option_check_content},
      {u"progress", true, config_format::option_progress},
      {u"error-box check-content progress", true,
       config_format::option_error_box | config_format::option_check_content | config_format::option_progress},
      {u"progres", false, 0},
      {u"", false, 0},
      {u"error-boxes", false, 0},
      {u"error-bo", false, 0},
      {u"Error-Box", false, 0},
      {u"error-box ", false, 0},
      {u" error-box", false, 0},
      {u"error-box  check-content", false, 0},
      {u"error-box\tcheck-content", false, 0},
      {u"error-box error-box", false, 0},
      {u"error-box warm-fast", false, 0},
      {u"keep-versions=0", true, config_format::option_keep_versions},
      {u"error-box keep-versions=65535", true, config_format::option_error_box | config_format::option_keep_versions},
      {u"keep-versions=all check-content", true,
       config_format::option_keep_versions | config_format::option_check_content},
      {u"keep-versions=65536", false, 0},
      {u"keep-versions=01", false, 0},
      {u"keep-versions=", false, 0},
      {u"keep-versions", false, 0},
      {u"keep-versions=ALL", false, 0},
      {u"keep-versions=-1", false, 0},
      {u"keep-versions=2 keep-versions=3", false, 0},
  };
  for (const Case &c : cases) {
    // 99 is a starting value that none of the cases expects, so a successful read that forgets to
    // write the result fails.
    unsigned options = 99;
    EXPECT_EQ(config_format::options_read(c.text.data(), c.text.size(), &options), c.known)
        << std::string(c.text.begin(), c.text.end());
    // After a refusal the value of options is left unchecked, so callers should not rely on it.
    if (c.known) {
      EXPECT_EQ(options, c.options) << std::string(c.text.begin(), c.text.end());
    }
  }
}

// Checks the number behind 'keep-versions', which may stand after other words. 'all' comes back as
// the special value keep_all_versions, not as a count.
TEST(StoredValueRules, KeepVersionsValue) {
  struct Case {
    std::u16string text;
    bool stored;
    unsigned keep;
  };
  std::vector<Case> const cases = {
      {u"keep-versions=0", true, 0},
      {u"error-box keep-versions=12", true, 12},
      {u"keep-versions=all", true, config_format::keep_all_versions},
      {u"error-box check-content", false, 0},
  };
  for (const Case &c : cases) {
    // 7 marks an untouched result. Without the option the function returns false and must leave
    // the 7 in place, so a caller can set its default before the call.
    unsigned keep = 7;
    EXPECT_EQ(config_format::options_keep_versions(c.text.data(), c.text.size(), &keep), c.stored)
        << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(keep, c.stored ? c.keep : 7u) << std::string(c.text.begin(), c.text.end());
  }
}

// A family is the set of sibling directories that one template makes over time. find works on the
// template text alone, without token values, and its kind decides how many siblings are kept, as
// the next test shows.
TEST(VersionFamily, WhichTemplatesMakeOne) {
  struct Case {
    std::u16string text;
    version_family::Kind kind;
  };
  // The last component decides: {VERSION} there makes a versioned family, {PID} or {TIME} a run.
  // If one of these tokens stands in a directory above, the siblings no longer share a parent, so
  // there is no family; {PRODUCT} above does no harm. Token names ignore case, but the hex ending
  // of an automatic name must be lower case. Templates beside the exe make no family.
  std::vector<Case> const cases = {
      {u"{CACHE_DIR}\\Acme\\Rocket\\{VERSION}", version_family::versioned},
      {u"{HOME}\\Rocket\\v{version}-beta", version_family::versioned},
      {u"{TEMP}\\{PRODUCT}\\{VERSION}", version_family::versioned},
      {u"{CACHE_DIR}\\korbix-onefile\\rocket-0123abcd", version_family::automatic},
      {u"{CACHE_DIR}\\korbix-onefile\\rocket-0123ABCD", version_family::no_family},
      {u"{CACHE_DIR}\\korbix-onefile\\rocket", version_family::no_family},
      {u"{CACHE_DIR}\\Acme\\Rocket", version_family::no_family},
      {u"{CACHE_DIR}\\{VERSION}\\app", version_family::no_family},
      // A version and a run in one name: which trees are versions and
      // which are runs is not the template's to say, so no family.
      {u"{CACHE_DIR}\\Rocket\\{VERSION}-{PID}", version_family::no_family},
      {u"{CACHE_DIR}\\Rocket\\{time}{Version}", version_family::no_family},
      {u"{TEMP}\\Rocket\\{PID}", version_family::run},
      {u"{HOME}\\{PRODUCT}\\run-{time}", version_family::run},
      {u"{TEMP}\\Rocket\\{PID}-{TIME}", version_family::run},
      {u"{TEMP}\\{PID}", version_family::run},
      {u"{TEMP}\\{TIME}\\{VERSION}", version_family::no_family},
      {u"{TEMP}\\{PID}\\{PID}", version_family::no_family},
      {u"{TEMP}\\{VERSION}\\{PID}", version_family::no_family},
      {u"{PROGRAM_DIR}\\{VERSION}", version_family::no_family},
      {u"{PROGRAM_DIR}\\runs\\{PID}", version_family::no_family},
      {u"{PROGRAM_BASE}-{TIME}", version_family::no_family},
      {u"{PROGRAM_BASE}-{VERSION}", version_family::no_family},
      {u"{CACHE_DIR}\\{VERSION}", version_family::versioned},
  };
  for (const Case &c : cases)
    EXPECT_EQ(version_family::find(c.text.data(), c.text.size()).kind, c.kind)
        << std::string(c.text.begin(), c.text.end());
}

// A family of versions keeps the number stored; one of runs keeps no tree
// of an ended run unless every tree is kept.
TEST(VersionFamily, HowManyOtherTreesAreKept) {
  // stored is the number from the options, kept is how many other trees remain for that kind of
  // family.
  struct Case {
    version_family::Kind kind;
    unsigned stored;
    unsigned kept;
  };
  unsigned const all = config_format::keep_all_versions;
  for (const Case &c : {Case{version_family::versioned, 1, 1}, Case{version_family::versioned, 0, 0},
                        Case{version_family::automatic, 3, 3}, Case{version_family::versioned, all, all},
                        Case{version_family::run, 1, 0}, Case{version_family::run, 5, 0},
                        Case{version_family::run, all, all}})
    EXPECT_EQ(version_family::kept_others(c.kind, c.stored), c.kept) << c.kind << " " << c.stored;
}

// Puts the bytes, unchecked, at the type, id and language of the configuration resource. Damaged
// bytes therefore reach read_stored_config as they are.
pe::ResourceTree tree_with_config(const pe::Bytes &bytes) {
  pe::ResourceTree tree;
  pe::set_resource(tree, config_format::resource_type, config_format::resource_id, config_format::resource_language,
                   bytes);
  return tree;
}

// Writes a configuration, reads it back, then damages it in several ways. read_stored_config has
// three outcomes that callers must tell apart: a value, an empty optional when there is no such
// resource, and a std::runtime_error when the resource is there but is damaged or breaks the
// rules.
TEST(ConfigResource, ReadsBackAndRefusesEveryDamage) {
  packer::StoredConfig config;
  config.fields[config_format::target_field] = u"{CACHE_DIR}\\{COMPANY}\\Rocket\\{VERSION}";
  config.fields[config_format::company_field] = u"Ünïcødé";
  config.fields[config_format::version_field] = u"2.0.1.0";
  pe::Bytes const bytes = packer::config_resource(config);
  std::optional<packer::StoredConfig> const read = packer::read_stored_config(tree_with_config(bytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fields, config.fields);
  // A tree without the resource is no error: the result is empty and nothing is thrown.
  EXPECT_FALSE(packer::read_stored_config(pe::ResourceTree{}));

  // Any one bit changed, and any shorter or longer resource, is refused.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    pe::Bytes damaged = bytes;
    // Flips bit 4 of one byte per pass, starting from a fresh copy, so the error is always a
    // single bit.
    damaged[at] ^= 0x10;
    EXPECT_THROW(packer::read_stored_config(tree_with_config(damaged)), std::runtime_error) << "byte " << at;
  }
  // Length 0 is included: a resource that is present but empty must throw, unlike a missing one.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    pe::Bytes const cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
    EXPECT_THROW(packer::read_stored_config(tree_with_config(cut)), std::runtime_error) << length << " bytes";
  }
  pe::Bytes longer = bytes;
  // Even a single zero byte at the end is refused, so the size has to match exactly and padding is
  // not tolerated.
  longer.push_back(0);
  EXPECT_THROW(packer::read_stored_config(tree_with_config(longer)), std::runtime_error);

  // Sound but against the rules: the launcher would refuse it, so the packer does.
  packer::StoredConfig unsafe;
  // config_resource does not apply the template rules, which lets the test build a resource that
  // is intact but holds a path with no folder token.
  unsafe.fields[config_format::target_field] = u"C:\\Windows";
  // Damage throws the same exception type, so the message has to be compared to show that the
  // rule, and not the integrity check, refused it.
  try {
    packer::read_stored_config(tree_with_config(packer::config_resource(unsafe)));
    ADD_FAILURE() << "an unsafe template was taken";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "the stored configuration holds an unsafe target directory template");
  }
  packer::StoredConfig unknown;
  // One known word beside an unknown one: the known one does not save the field.
  unknown.fields[config_format::options_field] = u"error-box no-such-option";
  try {
    packer::read_stored_config(tree_with_config(packer::config_resource(unknown)));
    ADD_FAILURE() << "an unknown option was taken";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "the stored configuration holds an option this packer does not know");
  }
}

// A configuration of format 1 from before the options field reads as it
// did: the four fields, no options.
TEST(ConfigResource, FormatOneWithoutOptionsReadsAsBefore) {
  packer::StoredConfig config;
  config.fields[config_format::target_field] = u"{CACHE_DIR}\\Acme";
  config.fields[config_format::version_field] = u"1.0.0.0";
  pe::Bytes const bytes = packer::config_resource(config);
  // Bytes 6 and 7 are a little-endian mask of the fields stored. Target and version set bits 0 and
  // 3, 1 + 8 = 0x09, so fields left empty, the options among them, are not marked.
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 0x09);  // bits 0 and 3
  config_format::Parsed parsed;
  // parsed is read below, so the test has to stop here if the parse fails.
  ASSERT_EQ(config_format::parse(bytes.data(), bytes.size(), &parsed), config_format::sound);
  EXPECT_FALSE(parsed.stored[config_format::options_field]);
  EXPECT_TRUE(parsed.stored[config_format::target_field]);
}

// Uses the version block of a launcher that was really built, and is skipped where there is none.
// It checks an unchanged round trip, then a change of version and strings, then input that must be
// refused.
TEST(VersionBlock, WritesBackWhatWindresWrote) {
  std::filesystem::path const launcher = std::filesystem::path(PACKER_WINDOWS_BUILD) / "launcher.exe";
  if (!std::filesystem::exists(launcher)) GTEST_SKIP() << "no " << launcher;
  // Binary mode matters: in text mode Windows would translate line ends and the PE data would be
  // altered.
  std::ifstream in(launcher, std::ios::binary);
  pe::Bytes const file(std::istreambuf_iterator<char>(in), {});
  std::optional<pe::Leaf> const block = pe::find_resource(pe::read_resources(pe::parse(file)), 16, 1, 1033);
  ASSERT_TRUE(block);
  pe::Bytes const original(block->data.begin(), block->data.end());
  // Reading and writing without a change must give the same bytes, padding and length fields
  // included.
  EXPECT_EQ(packer::write_version_block(packer::read_version_block(original)), original);

  packer::VersionChanges changes;
  changes.version = std::array<std::uint16_t, 4>{2, 0, 1, 0};
  // CompanyName is already in the block and is replaced; LegalCopyright is not and is added.
  changes.strings = {{u"CompanyName", u"Acme"}, {u"LegalCopyright", u"© 2026 Acme"}};
  packer::VersionNode const changed = packer::read_version_block(packer::changed_version_block(original, changes));
  ASSERT_EQ(changed.children.size(), 2u);
  const packer::VersionNode &table = changed.children[0].children.at(0);
  // The key is language and code page in hex: 0409 is 1033, the language the resource was looked
  // up with, and 04B0 is 1200, UTF-16.
  EXPECT_EQ(table.key, u"040904B0");
  std::vector<std::u16string> keys;
  for (const packer::VersionNode &entry : table.children) keys.push_back(entry.key);
  // Kept in their place, the new one behind them.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"CompanyName", u"ProductName", u"FileDescription", u"FileVersion",
                                               u"ProductVersion", u"LegalCopyright"}));
  // String values are UTF-16 little-endian with a closing zero unit: 'Acme' takes 4 + 1 units, 10
  // bytes.
  EXPECT_EQ(table.children[0].value, (pe::Bytes{'A', 0, 'c', 0, 'm', 0, 'e', 0, 0, 0}));
  // ProductName was not among the changes, so its value must match the original byte for byte.
  EXPECT_EQ(table.children[1].value, packer::read_version_block(original).children[0].children[0].children[1].value);
  // The version sits in two little-endian 32-bit words with the earlier number in the upper half:
  // 2.0 gives 0x00020000 and, on the next line, 1.0 gives 0x00010000.
  EXPECT_EQ(changed.value[8] | changed.value[9] << 8 | changed.value[10] << 16 | changed.value[11] << 24, 0x00020000);
  EXPECT_EQ(changed.value[12] | changed.value[13] << 8 | changed.value[14] << 16 | changed.value[15] << 24, 0x00010000);

  // An empty block, one cut inside its header and one cut in half must all end in an exception and
  // not in a read past the end.
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, original.size() / 2}) {
    pe::Bytes const cut(original.begin(), original.begin() + static_cast<long>(length));
    EXPECT_THROW(packer::changed_version_block(cut, changes), std::runtime_error) << length;
  }
  packer::VersionChanges huge;
  // 40000 units are 80000 bytes, more than the block's 16-bit length fields can express, so the
  // change must fail and not store a wrapped length.
  huge.strings = {{u"Comments", std::u16string(40000, u'c')}};
  EXPECT_THROW(packer::changed_version_block(original, huge), std::runtime_error);
}

// Some writers put each language's strings under a StringFileInfo of its
// own; the system may read any of them, so each one gets the new strings.
TEST(VersionBlock, SetsTheStringsInEveryStringFileInfo) {
  // Without an existing block, changed_version_block builds a new one, which serves here as a base
  // that needs no launcher.
  packer::VersionNode const plain = packer::read_version_block(packer::changed_version_block(std::nullopt, {}));
  packer::VersionNode root = plain;
  packer::VersionNode german = root.children.at(0);
  ASSERT_EQ(german.key, u"StringFileInfo");
  // A different language in the key, 0407 for German, keeps the copied table distinct from the
  // first.
  german.children.at(0).key = u"040704B0";
  // Goes directly behind the first StringFileInfo, ahead of whatever follows it.
  root.children.insert(root.children.begin() + 1, german);
  packer::VersionChanges changes;
  changes.strings = {{u"CompanyName", u"Acme"}};
  packer::VersionNode const changed =
      packer::read_version_block(packer::changed_version_block(packer::write_version_block(root), changes));
  int tables = 0;
  for (const packer::VersionNode &strings : changed.children) {
    // The block has children of other kinds too, and those hold no string tables.
    if (strings.key != u"StringFileInfo") continue;
    for (const packer::VersionNode &table : strings.children) {
      ++tables;
      // Exactly one entry shows that the string was neither missed nor added twice; it also guards
      // the index below.
      ASSERT_EQ(table.children.size(), 1u) << std::string(table.key.begin(), table.key.end());
      EXPECT_EQ(table.children[0].key, u"CompanyName");
      EXPECT_EQ(table.children[0].value, (pe::Bytes{'A', 0, 'c', 0, 'm', 0, 'e', 0, 0, 0}));
    }
  }
  // Without this count the test would pass if the loops found no table at all.
  EXPECT_EQ(tables, 2);
}

// Entries are added out of order on purpose. The PE format wants names before ids, and ids
// ascending, at each level of the directory, so set_resource has to sort while it inserts.
TEST(ResourceTree, NamedEntriesFirstIdsInOrderAndWholeTypesRemoved) {
  pe::Bytes const data{1, 2, 3};
  pe::ResourceTree tree;
  pe::set_resource(tree, 14, 7, 1033, data);
  pe::Key named;
  named.named = true;
  named.name = u"MAINICON";
  pe::set_resource(tree, 14, named, 1033, data);
  pe::Key two;
  two.id = 2;
  pe::set_resource(tree, 14, two, 0, data);
  pe::set_resource(tree, 14, two, 1033, data);  // replaces every language of 2
  // Type 3 is added last and must still come before type 14.
  pe::set_resource(tree, 3, 1, 1033, data);
  ASSERT_EQ(tree.entries.size(), 2u);
  EXPECT_EQ(tree.entries[0].first.id, 3);  // types by id
  const pe::NameTable &groups = tree.entries[1].second;
  ASSERT_EQ(groups.entries.size(), 3u);
  EXPECT_EQ(groups.entries[0].first, named);
  EXPECT_EQ(groups.entries[1].first.id, 2);
  EXPECT_EQ(groups.entries[2].first.id, 7);
  // Language 0 was set first and then replaced, so 1033 alone is left under id 2.
  ASSERT_EQ(groups.entries[1].second.entries.size(), 1u);
  EXPECT_EQ(groups.entries[1].second.entries[0].first.id, 1033);
  // Takes the type away with all its names and languages; type 3 must stay.
  pe::remove_type(tree, 14);
  ASSERT_EQ(tree.entries.size(), 1u);
  EXPECT_EQ(tree.entries[0].first.id, 3);
}

// Reads an icon file, builds the group resource from its images, and then tries other colour
// depths and a large PNG.
TEST(IconFile, ImagesAndGroup) {
  std::vector<ico_writer::Image> const images = ico_writer::two_images();
  std::string const file = ico_writer::ico_file(images);
  pe::Bytes const bytes(file.begin(), file.end());
  std::vector<packer::IconImage> const read = packer::read_icon_file(bytes, "two.ico");
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::string(read[i].data.begin(), read[i].data.end()), images[i].data);
    EXPECT_EQ(read[i].width, images[i].width);
    EXPECT_EQ(read[i].bit_count, 32);
  }
  // The second argument is the id of the first image; the following ones count up from it, so the
  // two images get 1 and 2.
  pe::Bytes const group = packer::icon_group(read, 1);
  // A header of 6 bytes and 14 for each image: 6 + 28 = 34.
  ASSERT_EQ(group.size(), 6u + 14 * 2);
  // Three little-endian 16-bit numbers: 0 reserved, 1 for icons, and the count 2.
  EXPECT_EQ(pe::Bytes(group.begin(), group.begin() + 6), (pe::Bytes{0, 0, 1, 0, 2, 0}));
  // Each entry is the file's entry with the offset replaced by the id.
  for (std::size_t i = 0; i < 2; ++i) {
    // A file entry has 16 bytes, a group entry 14. The first 12 are the same in both; then the
    // file has a 4-byte offset and the group a 2-byte id. For the second image, group bytes 20 to
    // 31 must equal file bytes 22 to 33, and its id is at 32 and 33.
    EXPECT_TRUE(std::equal(group.begin() + 6 + 14 * static_cast<long>(i), group.begin() + 18 + 14 * static_cast<long>(i),
                           bytes.begin() + 6 + 16 * static_cast<long>(i)));
    EXPECT_EQ(group[18 + 14 * i] | group[19 + 14 * i] << 8, static_cast<int>(i + 1));
  }
  // A bitmap of any colour depth that icons use reads; a PNG larger than 256 too.
  for (std::uint16_t const bits : std::vector<std::uint16_t>{1, 4, 8, 24}) {
    std::string bitmap = ico_writer::bitmap_image(32, 32, 3);
    // Byte 14 of the bitmap header is the low byte of the bit count, so this turns the generated
    // bitmap into one of the wanted depth.
    bitmap[14] = static_cast<char>(bits);
    // The size must fit the new depth: 40 header bytes, a palette of 4 bytes for each of 2^bits
    // colours up to 8 bits, then 32 rows of pixels padded to 4 bytes, each with 4 bytes of mask.
    // For 8 bits that is 40 + 1024 + (32 + 4) * 32 = 2216, for 24 bits 40 + (96 + 4) * 32 = 3240.
    bitmap.resize(40 + (bits <= 8 ? 4u << bits : 0) + ((32 * bits + 31) / 32 * 4 + 4) * 32);
    std::string const one = ico_writer::ico_file({{32, 32, bits, bitmap}});
    EXPECT_EQ(packer::read_icon_file(pe::Bytes(one.begin(), one.end()), "one.ico").size(), 1u) << bits << " bits";
  }
  // The directory has one byte each for width and height, which cannot hold 512, so both are 0
  // there and the PNG data carries the real size.
  std::string const large = ico_writer::ico_file({{0, 0, 32, ico_writer::png_image(512, 512, 2)}});
  EXPECT_EQ(packer::read_icon_file(pe::Bytes(large.begin(), large.end()), "large.ico").size(), 1u);
}

}  // namespace
